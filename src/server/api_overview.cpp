// GET /api/overview: the dashboard, from the records as they are now.
#include "runner/runner.h"
#include "server/api.h"
#include "server/overview.h"

namespace tnvk {

// deps is copied into d and the route captures d by value, so the route keeps using that copy
// after this function returns.
void registerOverviewRoutes(Router& router, const OverviewRoutesDeps& deps) {
  OverviewRoutesDeps d = deps;
  router.add("GET", "/api/overview", [d](Call& c) {
    OverviewInputs in;
    in.hosts = d.state.hosts();
    in.jobs = d.state.jobs();
    in.restore_tasks = d.state.standbyTasks();
    in.runs = d.state.runs(0);
    in.days = d.state.days();
    // Only the list of backups is needed; everything else may be missing.
    if (d.cache) {
      auto view = d.cache->get();
      if (!view) return fail(c.res, 500, view.error().message());
      in.backups = view->snapshot->manifests;
      if (view->snapshot->usage) {
        in.usage = *view->snapshot->usage;
        in.usage->volume_total = view->volume_total;
        in.usage->volume_free = view->volume_free;
      }
    } else {
      auto backups = d.chunks.manifests(0);
      if (!backups) return fail(c.res, 500, backups.error().message());
      in.backups = std::move(*backups);
      if (auto u = d.chunks.usageInfo()) in.usage = std::move(*u);
    }
    // Without a runner the next-run callbacks stay unset.
    if (d.runner) {
      Runner* r = d.runner;
      in.next_run = [r](int64_t id) { return r->nextRun(id); };
      in.next_restore_run = [r](int64_t id) { return r->nextStandbyRun(id); };
    }
    // d.now lets a clock be supplied; otherwise the current time is used.
    writeJSON(c.res, 200, toJSON(buildOverview(in, d.now ? d.now() : ::time(nullptr))));
  });
}

}  // namespace tnvk
