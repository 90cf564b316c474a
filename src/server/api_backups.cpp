// Stored backups: the list and deletion with space reclaim.
#include "common/log.h"
#include "common/text.h"
#include "server/api.h"

namespace tnvk {

namespace {

JSON backupInfo(const Manifest& m) {
  JSON j = JSON::object();
  j["id"] = m.id;
  j["vmid"] = m.vmid;
  j["name"] = m.name;
  j["type"] = m.type;
  j["host"] = m.host;
  j["host_id"] = m.host_id;
  j["time"] = formatRfc3339(m.time);
  j["size"] = m.size;
  j["bytes_read"] = m.bytes_read;
  j["bytes_stored"] = m.bytes_stored;
  j["incremental"] = m.incremental;
  j["disks"] = m.disks.size();
  return j;
}

}  // namespace

void registerBackupRoutes(Router& router, const BackupRoutesDeps& deps) {
  ChunkStore& chunks = deps.chunks;

  router.add("GET", "/api/backups", [&chunks](Call& c) {
    int64_t vmid = 0;
    if (c.req.has_param("vmid")) vmid = parseInt(c.req.get_param_value("vmid")).value_or(0);
    auto list = chunks.manifests(vmid);
    if (!list) return fail(c.res, 500, list.error().message());
    JSON out = JSON::array();
    for (const Manifest& m : *list) out.push_back(backupInfo(m));
    writeJSON(c.res, 200, out);
  });

  // Backup ids are unique per VMID only: "?vmid=N" says whose backup; without
  // it an id that several guests have is refused rather than guessed.
  router.add("DELETE", "/api/backups/{id}", [&chunks](Call& c) {
    int64_t vmid = 0;
    if (c.req.has_param("vmid")) {
      vmid = parseInt(c.req.get_param_value("vmid")).value_or(0);
      if (vmid <= 0) return fail(c.res, 400, "vmid must be a guest's VMID");
    }
    auto m =
        vmid != 0 ? chunks.findManifest(vmid, c.param("id")) : chunks.findManifest(c.param("id"));
    if (!m) {
      const bool ambiguous = m.error().is(ErrorKind::kAmbiguous);
      return fail(c.res, ambiguous ? 409 : 404,
                  ambiguous
                      ? m.error().message() + "; add ?vmid= with the guest's VMID to say which"
                      : m.error().message());
    }
    if (auto r = chunks.deleteManifest(m->vmid, m->id); !r) {
      return fail(c.res, 500, r.error().message());
    }
    // Chunks younger than the grace may be about to be named by a backup in
    // progress; the answer says what a later reclaim will free of them.
    GcResult gc;
    if (auto r = chunks.gc(std::chrono::hours(1)); r) gc = *r;
    logf("backup {} of guest {} deleted", m->id, m->vmid);
    JSON j = okJSON();
    j["freed_bytes"] = gc.bytes;
    j["pending_bytes"] = gc.pending_bytes;
    writeJSON(c.res, 200, j);
  });
}

}  // namespace tnvk
