/*
 * Serves GET /api/backups/usage. When a cache is given and its snapshot already holds usage
 * figures, those figures are answered with the cache's volume size and free space filled in.
 * Otherwise the chunk store computes the figures afresh.
 */
#include "server/api.h"

namespace tnvk {

void registerUsageRoutes(Router& router, const UsageRoutesDeps& deps) {
  ChunkStore* chunks = &deps.chunks;
  router.add("GET", "/api/backups/usage", [chunks, cache = deps.cache](Call& c) {
    if (cache) {
      auto view = cache->get();
      // A cache error is answered with 500 at once; it does not fall back to the store.
      if (!view) return fail(c.res, 500, view.error().message());
      if (view->snapshot->usage) {
        UsageInfo u = *view->snapshot->usage;
        u.volume_total = view->volume_total;
        u.volume_free = view->volume_free;
        return writeJSON(c.res, 200, toJSON(u));
      }
    }
    auto usage = chunks->usageInfo();
    if (!usage) return fail(c.res, 500, usage.error().message());
    writeJSON(c.res, 200, toJSON(*usage));
  });
}

}  // namespace tnvk
