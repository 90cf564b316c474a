// The exports API: the facts for the export dialog, the start of an export
// run, and the finished OVA files of the exports folder, listed, downloaded
// (resumable: ranges and conditional requests) and deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>

#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"
#include "export/ovf.h"
#include "export/run.h"
#include "server/api.h"

namespace tnvk {

namespace {

namespace fs = std::filesystem;

struct ExportIn {
  ExportOptions options;
};

Result<> fromJSON(const JSON& j, ExportIn& v) {
  JSONIn in(j);
  in.get("target", v.options.target);
  in.get("controller", v.options.controller);
  return in.done();
}

// The backup named by the path, "?vmid=" saying whose when the id alone
// could name several; answers the request itself when there is none.
std::optional<Manifest> findBackup(Call& c, const ChunkStore& chunks) {
  int64_t vmid = 0;
  if (c.req.has_param("vmid")) {
    vmid = parseInt(c.req.get_param_value("vmid")).value_or(0);
    if (vmid <= 0) {
      fail(c.res, 400, "vmid must be a guest's VMID");
      return std::nullopt;
    }
  }
  auto m =
      vmid != 0 ? chunks.findManifest(vmid, c.param("id")) : chunks.findManifest(c.param("id"));
  if (!m) {
    const bool ambiguous = m.error().is(ErrorKind::kAmbiguous);
    fail(c.res, ambiguous ? 409 : 404,
         ambiguous ? m.error().message() + "; add ?vmid= with the guest's VMID to say which"
                   : m.error().message());
    return std::nullopt;
  }
  return std::move(*m);
}

// The file of the request's {name} in the folder, or none (the answer is
// then 404): only valid export names are joined to the folder, so nothing
// outside it, and no unfinished file, can be named.
std::optional<std::string> exportPath(Call& c, const std::string& dir) {
  const std::string name = c.param("name");
  if (!validExportName(name)) {
    fail(c.res, 404, "no such export");
    return std::nullopt;
  }
  return (fs::path(dir) / name).string();
}

std::string httpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// An HTTP date in its preferred form (the one every client sends); other
// forms give none, and the request is then answered in full.
std::optional<time_t> parseHTTPDate(const std::string& text) {
  struct tm tm {};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

}  // namespace

void registerExportRoutes(Router& router, const ExportRoutesDeps& deps) {
  RunServices& svc = deps.services;

  router.add("GET", "/api/backups/{id}/export", [&svc](Call& c) {
    auto m = findBackup(c, svc.chunks);
    if (!m) return;
    const ExportVM vm = vmFromBackup(*m);
    JSON disks = JSON::array();
    for (const DiskManifest& d : vm.disks) disks.push_back(JSON{{"key", d.key}, {"size", d.size}});
    JSON j = JSON::object();
    j["container"] = m->type == "lxc";
    j["name"] = vm.name;
    j["cpus"] = vm.cpus;
    j["memory_mb"] = vm.memory;
    j["efi"] = vm.efi;
    j["ostype"] = vm.ostype;
    j["windows"] = vm.ostype.starts_with("w");
    j["disks"] = std::move(disks);
    j["nics"] = vm.nics;
    j["estimate"] = exportSize(*m);
    j["free"] = freeSpaceFor(svc.export_dir);
    j["file"] = exportFileName(*m, ExportTarget::kVMware);
    writeJSON(c.res, 200, j);
  });

  router.add("POST", "/api/backups/{id}/export", [&svc](Call& c) {
    ExportIn in;
    if (!readJSON(c, in)) return;
    auto opts = normalize(in.options);
    if (!opts) return fail(c.res, 400, opts.error().message());
    auto m = findBackup(c, svc.chunks);
    if (!m) return;
    if (m->type == "lxc") return fail(c.res, 400, "containers cannot be exported; only VMs can");
    const ExportVM vm = vmFromBackup(*m);
    if (auto ovf = buildOVF(opts->target, opts->controller, {}, vm); !ovf) {
      return fail(c.res, 400, ovf.error().message());
    }
    if (vm.disks.empty()) return fail(c.res, 400, "this backup has no VM disks to export");
    const std::string final_path = exportPathFor(svc.export_dir, *m, opts->target);
    auto claim = ExportClaim::take(final_path + std::string(kPartialSuffix));
    if (!claim) return fail(c.res, 409, claim.error().message());
    // The run records its own outcome; the claim goes with it and is given
    // back when the run ends.
    auto held = std::make_shared<ExportClaim>(std::move(*claim));
    svc.runs.spawn([&svc, m = std::move(*m), o = *opts, held] {
      ignoreError(Export(svc, m, o, std::move(*held)));
    });
    JSON j = JSON::object();
    j["note"] = "export started; watch Activity";
    j["file"] = fs::path(final_path).filename().string();
    writeJSON(c.res, 200, j);
  });

  router.add("GET", "/api/exports", [&svc](Call& c) {
    JSON out = JSON::array();
    for (const ExportFile& f : listExports(svc.export_dir)) {
      out.push_back(JSON{{"name", f.name}, {"size", f.size}, {"modified", f.modified}});
    }
    writeJSON(c.res, 200, out);
  });

  router.add("GET", "/api/exports/{name}", [&svc](Call& c) {
    auto path = exportPath(c, svc.export_dir);
    if (!path) return;
    auto fd = openFile(*path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(c.res, 404, "no such export");
    }
    const std::string name = c.param("name");
    c.res.set_header("Last-Modified", httpDate(st.st_mtim.tv_sec));
    c.res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    c.res.set_header("Accept-Ranges", "bytes");
    if (c.req.has_header("If-Modified-Since")) {
      auto since = parseHTTPDate(c.req.get_header_value("If-Modified-Since"));
      if (since && st.st_mtim.tv_sec <= *since) {
        c.res.status = 304;
        return;
      }
    }
    // The status stays unset, so that the library answers a range request
    // with 206 and the bytes asked for, read from the file as they are sent.
    auto file = std::make_shared<Fd>(std::move(*fd));
    c.res.set_content_provider(static_cast<size_t>(st.st_size), "application/x-virtualbox-ova",
                               [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string buf(std::min<size_t>(length, 1 << 20), '\0');
                                 ssize_t n;
                                 do {
                                   n = ::pread(file->get(), buf.data(), buf.size(),
                                               static_cast<off_t>(offset));
                                 } while (n < 0 && errno == EINTR);
                                 // A file cut short while it is sent ends the answer early.
                                 if (n <= 0) return false;
                                 return sink.write(buf.data(), static_cast<size_t>(n));
                               });
  });

  router.add("DELETE", "/api/exports/{name}", [&svc](Call& c) {
    auto path = exportPath(c, svc.export_dir);
    if (!path) return;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::unlink(path->c_str()) != 0) {
      return fail(c.res, 404, "no such export");
    }
    logf("export {} deleted", c.param("name"));
    writeJSON(c.res, 200, okJSON());
  });
}

}  // namespace tnvk
