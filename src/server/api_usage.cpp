#include "server/api.h"

namespace tnvk {

void registerUsageRoutes(Router& router, const UsageRoutesDeps& deps) {
  ChunkStore* chunks = &deps.chunks;
  router.add("GET", "/api/backups/usage", [chunks](Call& c) {
    auto usage = chunks->usageInfo();
    if (!usage) return fail(c.res, 500, usage.error().message());
    writeJSON(c.res, 200, toJSON(*usage));
  });
}

}  // namespace tnvk
