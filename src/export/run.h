// The export run: a VM backup written as an OVA file into the exports folder
// as a recorded run with a log, progress and a stop, and the finished files
// of that folder as the console lists, serves and deletes them.
//
// The file is written under its final name followed by ".partial" and
// renamed only when complete; a failed or stopped run removes it, so the
// folder only ever shows finished exports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "export/ovf.h"
#include "run/context.h"
#include "store/manifest.h"

namespace tnvk {

// The suffix of an export's file while it is written.
inline constexpr std::string_view kPartialSuffix = ".partial";

// Two exports of the same backup for the same target would write the same
// file. The second is refused while the first runs: a claim on the work path
// is held for the whole run, and only one claim per path exists in the
// process at a time.
class ExportClaim {
 public:
  // Claims the path; a held one fails with a conflict ("an export of this
  // backup for this target is already running; wait until it ends").
  static Result<ExportClaim> take(std::string work_path);
  ExportClaim(ExportClaim&& o) noexcept : path_(std::move(o.path_)) { o.path_.reset(); }
  ExportClaim& operator=(ExportClaim&&) = delete;
  ExportClaim(const ExportClaim&) = delete;
  ~ExportClaim() { release(); }
  const std::string& path() const { return *path_; }
  // Gives the path back before the claim goes. A run does this before its
  // end is recorded, so whoever sees the run ended can start the next one.
  void release();

 private:
  explicit ExportClaim(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> path_;
};

// The final path of the export of `m` for `target` in `dir`.
std::string exportPathFor(const std::string& dir, const Manifest& m, ExportTarget target);

// Runs one export of backup `m` to its end as a run of kind "export" and
// returns its outcome. `claim` must hold the work path (the final path with
// ".partial"). A container backup and a folder that cannot be created fail
// without a run; every later failure is recorded in the run too, which ends
// "failed" (a full volume: "the NAS ran out of space; the unfinished file was
// removed") or "stopped", and leaves no file behind.
Result<> Export(RunServices& svc, const Manifest& m, NormalizedExport opts, ExportClaim claim);

// One finished export as listed.
struct ExportFile {
  std::string name;
  int64_t size = 0;
  int64_t modified = 0;  // Unix seconds
};

// True for names the folder may list, serve and delete: a letter or digit,
// then letters, digits, ".", "_" or "-", ending in ".ova". Such a name can
// neither leave the folder nor name a file still being written.
bool validExportName(std::string_view name);

// The regular files of the folder with a valid export name, newest first.
// A missing or unreadable folder gives an empty list; entries whose details
// cannot be read are left out.
std::vector<ExportFile> listExports(const std::string& dir);

// The available space of the volume of `path`: of the nearest existing
// folder going up from it (the exports folder may not exist yet); 0 when
// none can be asked.
int64_t freeSpaceFor(const std::string& path);

}  // namespace tnvk
