// GET /api/backups/usage: the space the backups take in total, per guest and
// per backup, and the size and free space of the volume holding the store.
#pragma once

#include "server/http.h"
#include "store/chunkstore.h"

namespace tnvk {

// Registers GET /api/backups/usage: 200 with the usage figures, or 500 with
// the error's text when the backups cannot be listed. The store must outlive
// the routes; null answers 500.
void registerUsageRoutes(Router& router, ChunkStore* chunks);

}  // namespace tnvk
