// The activity list: runs, their logs, and clearing finished ones.
#include <climits>

#include "common/text.h"
#include "server/server.h"

namespace tnvk {

namespace {

// "limit": 100 when missing or not an integer; 0 or below means all runs.
int runsLimit(const httplib::Request& req) {
  if (!req.has_param("limit")) return 100;
  auto n = parseInt(req.get_param_value("limit"));
  if (!n) return 100;
  if (*n < 1) return 0;
  return *n > INT_MAX ? INT_MAX : static_cast<int>(*n);
}

}  // namespace

void Server::registerRunRoutes() {
  Store& st = *parts_.store;

  router_.add("GET", "/api/runs", [&st](Call& c) {
    Json out = Json::array();
    for (const Run& r : st.runs(runsLimit(c.req))) out.push_back(toJson(r));
    writeJSON(c.res, 200, out);
  });

  router_.add("DELETE", "/api/runs", [&st](Call& c) {
    Json out = Json::object();
    out["removed"] = st.clearRuns();
    writeJSON(c.res, 200, out);
  });

  router_.add("GET", "/api/runs/{id}/log", [&st](Call& c) {
    auto text = st.runLog(c.pathInt("id"));
    if (!text) return fail(c.res, 404, "no log for this run");
    Json out = Json::object();
    out["log"] = std::move(*text);
    writeJSON(c.res, 200, out);
  });
}

}  // namespace tnvk
