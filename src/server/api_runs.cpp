// The activity list: runs, their logs, clearing finished ones, and stopping one.
#include <climits>

#include "common/text.h"
#include "server/api.h"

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

void registerRunRoutes(Router& router, const RunRoutesDeps& deps) {
  Store& st = deps.state;
  RunRegistry& runs = deps.runs;

  router.add("GET", "/api/runs", [&st](Call& c) {
    JSON out = JSON::array();
    for (const Run& r : st.runs(runsLimit(c.req))) out.push_back(toJSON(r));
    writeJSON(c.res, 200, out);
  });

  router.add("DELETE", "/api/runs", [&st](Call& c) {
    JSON out = JSON::object();
    out["removed"] = st.clearRuns();
    writeJSON(c.res, 200, out);
  });

  router.add("GET", "/api/runs/{id}/log", [&st](Call& c) {
    auto text = st.runLog(c.pathInt("id"));
    if (!text) return fail(c.res, 404, "no log for this run");
    JSON out = JSON::object();
    out["log"] = std::move(*text);
    writeJSON(c.res, 200, out);
  });

  router.add("POST", "/api/runs/{id}/stop", [&runs](Call& c) {
    if (!runs.stopRun(c.pathInt("id"))) {
      return fail(c.res, 409, "this run is not running or cannot be stopped");
    }
    writeJSON(c.res, 200, okJSON());
  });
}

}  // namespace tnvk
