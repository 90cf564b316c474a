/*
 * Runs an OVA export of a backup as a recorded run, and lists and sizes the exports folder. A
 * claim, kept in a mutex-guarded set of work paths, keeps two exports off one file. Export checks
 * that its claim matches the work path it computes, opens the run, and writes the OVA under the
 * ".partial" name with progress in percent. On success it renames the file into place and flushes
 * the folder. On any outcome it gives the claim back before recording the run's end, and it
 * removes the partial file when the run did not succeed.
 */
#include "export/run.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include "common/sys.h"
#include "common/text.h"
#include "export/ova.h"

namespace tnvk {

namespace {

namespace fs = std::filesystem;

// Guards the set of claimed work paths, which lives in a function-local static and is shared by
// all exports in the process.
std::mutex claims_mu;
std::set<std::string>& claimedPaths() {
  static std::set<std::string> paths;
  return paths;
}

std::string_view targetTitle(ExportTarget t) {
  return t == ExportTarget::kVMware ? "VMware Workstation / Fusion" : "VirtualBox";
}

std::string_view targetShort(ExportTarget t) {
  return t == ExportTarget::kVMware ? "VMware" : "VirtualBox";
}

// A full volume is recognised either by errno ENOSPC or by the message text, compared in lower
// case. For example "No space left on device" matches even when no errno was kept.
bool outOfSpace(const Error& e) {
  if (e.sysErrno() == ENOSPC) return true;
  std::string text = e.message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text.find("no space left") != std::string::npos;
}

}  // namespace

Result<ExportClaim> ExportClaim::take(std::string work_path) {
  std::lock_guard lock(claims_mu);
  // insert reports false when the path is already in the set, which means another run holds it.
  if (!claimedPaths().insert(work_path).second) {
    return err("an export of this backup for this target is already running; wait until it ends",
               ErrorKind::kConflict);
  }
  return ExportClaim(std::move(work_path));
}

void ExportClaim::release() {
  // A moved-from or already released claim holds no path. This makes a second release, and the
  // destructor after an explicit release, do nothing.
  if (!path_) return;
  std::lock_guard lock(claims_mu);
  claimedPaths().erase(*path_);
  path_.reset();
}

std::string exportPathFor(const std::string& dir, const Manifest& m, ExportTarget target) {
  return (fs::path(dir) / exportFileName(m, target)).string();
}

Result<> Export(RunServices& svc, const Manifest& m, NormalizedExport opts, ExportClaim claim) {
  if (m.type == "lxc") return err("containers cannot be exported; only VMs can");
  TNVK_TRY_CTX(makeDirs(svc.export_dir, 0755), "the exports folder");
  const std::string final_path = exportPathFor(svc.export_dir, m, opts.target);
  const std::string work_path = final_path + std::string(kPartialSuffix);
  // The claim must be for exactly this work path. A claim on any other path would leave this file
  // open to a concurrent export.
  if (claim.path() != work_path) {
    return err("the export's work file was not claimed", ErrorKind::kConflict);
  }
  const std::string file = fs::path(final_path).filename().string();

  RunStart start;
  start.record.kind = RunKind::kExport;
  start.record.job_name = "export for " + std::string(targetShort(opts.target));
  start.record.host_id = m.host_id;
  start.record.vmid = m.vmid;
  start.record.guest_name = m.name;
  start.record.guest_type = m.type;
  auto run = TNVK_TRY(OpenRun::open(svc, std::move(start)));
  const RunContext& ctx = run->context();
  const LogFn& log = ctx.log;

  const ExportVM vm = vmFromBackup(m);
  logTo(log, "Exporting backup {} of {} (VMID {}) as an OVA for {}\n", m.id,
        m.name.empty() ? "VM" : m.name, m.vmid, targetTitle(opts.target));
  logTo(log,
        "{} CPU(s), {} MB memory, {}, {} disk(s) on {}, {} network card(s) (Intel E1000 on "
        "NAT)\n",
        vm.cpus, vm.memory, vm.efi ? "UEFI" : "BIOS", vm.disks.size(),
        opts.controller == DiskController::kSATA ? "SATA" : "IDE", std::clamp(vm.nics, 1, 4));
  logTo(log, "about {} of data to write (less after compression)\n", humanBytes(exportSize(m)));

  const ProgressFn& progress = ctx.progress;
  Result<> r = writeOVA(svc.chunks, m, opts.target, opts.controller, work_path, ctx.stop,
                        [&progress](int64_t done, int64_t total) {
                          if (!progress) return;
                          // A total of 0 is treated as 1 to avoid dividing by zero. For example,
                          // done 50 of total 200 reports 25.
                          const int64_t whole = std::max<int64_t>(total, 1);
                          progress(done, static_cast<int>(done * 100 / whole));
                        });
  // The rename happens only after a complete write. Until then, no file with a valid export name
  // exists for this run.
  if (r && ::rename(work_path.c_str(), final_path.c_str()) != 0) {
    r = unexpected(sysError("renaming " + work_path, errno));
  }
  if (r) {
    // The name is visible now; the folder's flush makes it survive a power
    // loss (the content was flushed before the rename).
    ignoreError(syncDir(svc.export_dir));
    struct stat st {};
    // If stat fails, the run is recorded with size 0 rather than failing after the file is already
    // in place.
    const int64_t size = ::stat(final_path.c_str(), &st) == 0 ? st.st_size : 0;
    logTo(log, "\nDone: {} ({}) in the shared folder \"tarnvik\", folder \"exports\".\n", file,
          humanBytes(size));
    logTo(log, "Download it under Backups -> Exported files, or copy it from the shared folder.\n");
    logTo(log,
          "Before starting it on a desktop, read the notes in the export dialog (Windows "
          "drivers, network, UEFI).\n");
    claim.release();
    run->finish(RunStatus::kOk, m.id, size);
    return {};
  }

  // The partial file is removed and the claim released before the run's end is recorded, for both
  // a stop and a failure.
  ignoreError(removeFile(work_path));
  claim.release();
  if (r.error().stopped()) {
    logTo(log, "\nSTOPPED by user; the unfinished file was removed\n");
    run->finish(RunStatus::kStopped, "", 0);
    return r;
  }
  // A full volume is reported with a clearer message but keeps ENOSPC as its errno. Any other
  // error is passed on unchanged.
  Error e = outOfSpace(r.error())
                ? Error("the NAS ran out of space; the unfinished file was removed",
                        ErrorKind::kOther, ENOSPC)
                : r.error();
  logTo(log, "\nFAILED: {}\n", e.message());
  run->finish(RunStatus::kFailed, "", 0);
  return unexpected(std::move(e));
}

bool validExportName(std::string_view name) {
  // Anchored at both ends. A work file such as "x.ova.partial" fails the "\.ova$" ending, and a
  // name starting with "." fails the first character.
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._-]*\\.ova$");
  return std::regex_match(name.begin(), name.end(), re);
}

std::vector<ExportFile> listExports(const std::string& dir) {
  std::vector<ExportFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // An error while advancing ends the listing, keeping the entries already gathered.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!validExportName(name)) continue;
    struct stat st {};
    // stat follows symbolic links. Directories are skipped even when their name is valid, for
    // example a folder called "a.ova".
    if (::stat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({.name = name, .size = st.st_size, .modified = st.st_mtim.tv_sec});
  }
  // Newest modification time first; entries with the same time are ordered by name, ascending.
  std::stable_sort(out.begin(), out.end(), [](const ExportFile& a, const ExportFile& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name < b.name;
  });
  return out;
}

int64_t freeSpaceFor(const std::string& path) {
  fs::path p(path);
  // Walks up from the path until statvfs succeeds on some folder. The root and "." themselves are
  // never asked, so if only they exist the result is 0.
  while (!p.empty() && p != "/" && p != ".") {
    struct statvfs sv {};
    if (::statvfs(p.c_str(), &sv) == 0) {
      // Available blocks times the fragment size gives the bytes an unprivileged writer can use.
      return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
    }
    fs::path parent = p.parent_path();
    // A path that is its own parent cannot go higher, so the loop stops instead of repeating.
    if (parent == p) break;
    p = parent;
  }
  return 0;
}

}  // namespace tnvk
