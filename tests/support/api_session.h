// The built server's HTTP API as its administrator uses it, for end-to-end
// tests and benchmarks that drive a ServerProcess: requests carry the
// session's cookie, answers come back as JSON, and runs are waited for
// through the run list the server reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <httplib.h>

#include "common/error.h"
#include "common/json.h"

namespace tnvk::testing {

class DevHost;
class ServerProcess;

class APISession {
 public:
  // Creates the administrator account of a fresh server and signs in.
  explicit APISession(ServerProcess& server);

  // An answer's body as JSON; null when there was no answer or it is not
  // JSON. `status` gets the HTTP status (-1 without an answer).
  JSON post(const std::string& path, const JSON& body, int* status = nullptr) const;
  JSON put(const std::string& path, const JSON& body, int* status = nullptr) const;
  JSON get(const std::string& path) const;
  const httplib::Headers& cookie() const { return cookie_; }

  // The highest run id so far (0 for none): runs started later have higher ones.
  int64_t newestRunId() const;
  // The run's log; "" for a run that is not one (a wait that ended without it).
  std::string runLog(const JSON& run) const;
  // The first run of that kind and VMID with an id above `after`, once it
  // has ended; looks every `poll`. An error that shows the run as last seen
  // when none ended within `limit`.
  Result<JSON> waitRun(int64_t after, const std::string& kind, int64_t vmid,
                       std::chrono::seconds limit = std::chrono::seconds(240),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(100)) const;

  // Adds the stand-in host under that name, with a password login or, with
  // Login::kKey, the server's own key (which it first adds to the host's
  // authorized_keys); its host id, or an error with the server's answer when
  // the server could not log in over SSH.
  enum class Login { kPassword, kKey };
  Result<int64_t> addHost(const DevHost& host, const std::string& name,
                          Login login = Login::kPassword) const;

 private:
  ServerProcess& server_;
  httplib::Headers cookie_;
};

}  // namespace tnvk::testing
