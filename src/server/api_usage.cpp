#include "server/api_usage.h"

namespace tnvk {

void registerUsageRoutes(Router& router, ChunkStore* chunks) {
  router.add("GET", "/api/backups/usage", [chunks](Call& c) {
    if (!chunks) return fail(c.res, 500, "no backup store");
    auto usage = chunks->usageInfo();
    if (!usage) return fail(c.res, 500, usage.error().message());
    writeJSON(c.res, 200, toJson(*usage));
  });
}

}  // namespace tnvk
