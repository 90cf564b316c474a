// A server process of a test, started with fork and exec: killed with
// SIGTERM (then SIGKILL after 10 s) and waited for when the object goes,
// also when the test fails; killed by the kernel if the test process dies.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tnvk::testing {

class ServerChild {
 public:
  // Starts argv[0] (looked up on PATH) with the test's environment. `fd3`,
  // when given, becomes the child's descriptor 3. With `activation` it is a
  // listening socket handed over the systemd way (LISTEN_FDS and
  // LISTEN_PID): it listens before the server starts, so a test never waits
  // for a socket to appear.
  static Result<std::unique_ptr<ServerChild>> start(const std::vector<std::string>& argv,
                                                    int fd3 = -1, bool activation = false);
  ~ServerChild() { stop(); }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the process: SIGTERM, and SIGKILL when it has not gone within 10 s.
  void stop();

 private:
  explicit ServerChild(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace tnvk::testing
