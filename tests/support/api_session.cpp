/*
 * Drives the server's HTTP API as its administrator. The constructor creates the admin account
 * through the ServerProcess and keeps the returned cookie, and every request then goes through the
 * process's HTTP client with that cookie, with the answer turned into JSON by parsed. Runs are
 * tracked only through /api/runs: a test takes newestRunId before it acts, and waitRun then polls
 * for a later run of a given kind and VMID until it leaves "running". addHost builds the host
 * record from the DevHost's env values and, for a key login, first installs the server's public
 * key on the host.
 */
#include "support/api_session.h"

#include <algorithm>
#include <thread>

#include "support/devhost.h"
#include "support/server_process.h"

namespace tnvk::testing {

namespace {

// No answer gives status -1 and null JSON. A body that does not parse also gives null JSON but
// keeps the real HTTP status, so callers can tell the two cases apart.
JSON parsed(const httplib::Result& r, int* status) {
  if (status) *status = r ? r->status : -1;
  if (!r) return JSON();
  return parseJSON(r->body).value_or(JSON());
}

}  // namespace

// The cookie is fetched once, at construction, so every request of this session reuses the same
// sign-in.
APISession::APISession(ServerProcess& server) : server_(server), cookie_(server.setupAdmin()) {}

JSON APISession::post(const std::string& path, const JSON& body, int* status) const {
  return parsed(server_.client().Post(path, cookie_, jsonCompact(body), "application/json"),
                status);
}

JSON APISession::put(const std::string& path, const JSON& body, int* status) const {
  return parsed(server_.client().Put(path, cookie_, jsonCompact(body), "application/json"), status);
}

JSON APISession::get(const std::string& path) const {
  return parsed(server_.client().Get(path, cookie_), nullptr);
}

int64_t APISession::newestRunId() const {
  int64_t id = 0;
  // Takes the maximum instead of the last entry, so the order in which the server lists runs does
  // not matter. With no runs the result stays 0.
  for (const JSON& r : get("/api/runs")) id = std::max(id, r["id"].get<int64_t>());
  return id;
}

std::string APISession::runLog(const JSON& run) const {
  // A null or id-less value, such as the last-seen run of a timed-out wait, gives "" without a
  // request.
  if (!run.is_object() || !run.contains("id")) return "";
  return get("/api/runs/" + std::to_string(run["id"].get<int64_t>()) + "/log").value("log", "");
}

Result<JSON> APISession::waitRun(int64_t after, const std::string& kind, int64_t vmid,
                                 std::chrono::seconds limit, std::chrono::milliseconds poll) const {
  JSON last;
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(poll)) {
    for (const JSON& r : get("/api/runs")) {
      // Runs with ids at or below `after` existed before the test acted, so they cannot be the one
      // being waited for.
      if (r["id"].get<int64_t>() <= after || r["kind"] != kind || r["vmid"] != vmid) continue;
      // Remembered so that a timeout error can show the newest state seen of a matching run.
      last = r;
      // Any status other than "running" counts as ended, including failures; the caller judges the
      // status.
      if (r["status"] != "running") return r;
    }
  }
  return errf("the {} run of VMID {} did not end within {} s: {}", kind, vmid, limit.count(),
              jsonCompact(last));
}

Result<int64_t> APISession::addHost(const DevHost& host, const std::string& name,
                                    Login login) const {
  JSON body{{"address", host.address()},
            {"port", host.apiPort()},
            {"username", host.apiUser()},
            {"password", host.password()},
            {"name", name}};
  if (login == Login::kKey) {
    const std::string key = get("/api/ssh/key").value("public_key", "");
    if (key.empty()) return errf("adding host {}: the server has no public key", name);
    TNVK_TRY(host.authorizeKey(key));
    body["ssh_auth"] = "key";
  }
  JSON add = post("/api/hosts", body);
  // Both are required: a login the server could not make over SSH, or an answer without a nonzero
  // id, is reported with the whole answer.
  if (!add.value("ssh_ok", false) || add.value("id", int64_t{0}) == 0) {
    return errf("adding host {}: {}", name, jsonCompact(add));
  }
  return add["id"].get<int64_t>();
}

}  // namespace tnvk::testing
