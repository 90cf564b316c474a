// The chunk store: its path and size, and the check run.
#include "run/check.h"
#include "server/api.h"

namespace tnvk {

// Both lambdas capture config and svc by reference, so the objects they name must stay alive as
// long as the router can call these routes.
void registerStoreRoutes(Router& router, const StoreRoutesDeps& deps) {
  const Config& config = deps.config;
  RunServices& svc = deps.services;

  router.add("GET", "/api/repo", [&config, &svc](Call& c) {
    JSON j = JSON::object();
    j["path"] = config.store_path;
    j["used_bytes"] = svc.chunks.usage();
    writeJSON(c.res, 200, j);
  });

  router.add("POST", "/api/repo/check", [&svc](Call& c) {
    // When StartStoreCheck returns false the answer is 409. On success the answer only says the
    // check began, so its result has to be followed in Activity.
    if (!StartStoreCheck(svc)) return fail(c.res, 409, "a check is already running; see Activity");
    JSON j = JSON::object();
    j["note"] = "check started; watch Activity";
    writeJSON(c.res, 200, j);
  });
}

}  // namespace tnvk
