// POST /api/restore: checks the request, then restores on a thread of its
// own; the run shows what happens.
#include "restore/vm.h"
#include "server/api.h"

namespace tnvk {

namespace {

struct RestoreIn {
  std::string backup_id;
  int64_t backup_vmid = 0;
  int64_t host_id = 0;
  int64_t vmid = 0;
  std::string storage;
  bool unique = false;
  bool force = false;
  std::optional<bool> thin;
};

Result<> fromJSON(const JSON& j, RestoreIn& v) {
  JSONIn in(j);
  in.get("backup_id", v.backup_id);
  in.get("backup_vmid", v.backup_vmid);
  in.get("host_id", v.host_id);
  in.get("vmid", v.vmid);
  in.get("storage", v.storage);
  in.get("unique", v.unique);
  in.get("force", v.force);
  in.get("thin", v.thin);
  return in.done();
}

}  // namespace

void registerRestoreRoutes(Router& router, const RestoreRoutesDeps& deps) {
  RunServices& svc = deps.services;

  router.add("POST", "/api/restore", [&svc](Call& c) {
    RestoreIn in;
    if (!readJSON(c, in)) return;
    if (!svc.state.host(in.host_id)) return fail(c.res, 400, "no such host");
    if (in.backup_id.empty() || in.vmid < 100 || in.storage.empty()) {
      return fail(c.res, 400, "backup, storage and a VMID of 100 or above are required");
    }
    // Backup ids are unique per VMID only: "backup_vmid" says whose backup;
    // without it an id that several guests have is refused, not guessed.
    auto m = in.backup_vmid != 0 ? svc.chunks.findManifest(in.backup_vmid, in.backup_id)
                                 : svc.chunks.findManifest(in.backup_id);
    if (!m) {
      if (m.error().is(ErrorKind::kAmbiguous)) {
        return fail(c.res, 409,
                    m.error().message() + "; add backup_vmid with the guest's VMID to say which");
      }
      return fail(c.res, 404, m.error().message());
    }
    RestoreRequest req{.backup_id = m->id,
                       .backup_vmid = m->vmid,
                       .host_id = in.host_id,
                       .vmid = in.vmid,
                       .storage = in.storage,
                       .unique = in.unique,
                       .force = in.force,
                       .thin = in.thin.value_or(true)};
    // The restore records its own run and its failures.
    svc.runs.spawn([&svc, req] { ignoreError(Restore(svc, req)); });
    JSON j = JSON::object();
    j["note"] = "restore started; watch Activity";
    writeJSON(c.res, 200, j);
  });
}

}  // namespace tnvk
