/*
 * Installs or removes a Python program at the host's bin/qemu-nbd, with the settings of `w`
 * written into its source. The script serves an image whose path holds nbdkit_for through nbdkit
 * with the error filter, and the rate filter when rate is set. Otherwise it serves an image
 * matching `failing` through blkdebug with failing reads, or applies a read throttle when rate is
 * set. Any other case runs the real qemu-nbd unchanged.
 */
#include "support/nbd_wrap.h"

#include <filesystem>

#include <fmt/format.h>

#include "common/sys.h"

namespace tnvk::testing {

Result<> wrapQemuNBD(const DevHost& host, const QemuNBDWrap& w) {
  const std::string path = host.dir() + "/bin/qemu-nbd";
  // nbdkit_error_file alone does not keep the wrapper. Removal ignores errors, so removing an
  // absent wrapper still succeeds.
  if (w.rate == 0 && w.failing.empty() && w.nbdkit_for.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {};
  }
  // The host helper starts "qemu-nbd --socket=S --format=F ... [--read-only] PATH"
  // and keeps its pid, so nbdkit runs in the foreground in its place.
  return writeFileAtomic(path,
                         fmt::format(R"(#!/usr/bin/python3
import os, sys
args = sys.argv[1:]
path = args.pop()
fmt = [a.split("=", 1)[1] for a in args if a.startswith("--format=")][0]
args = [a for a in args if not a.startswith("--format=")]
rate, failing, nbdkit_for, error_file = {}, "{}", "{}", "{}"
if nbdkit_for and nbdkit_for in path:
    sock = [a.split("=", 1)[1] for a in args if a.startswith("--socket=")][0]
    cmd = ["nbdkit", "--foreground", "--unix", sock, "--filter=error"]
    if rate:
        cmd += ["--filter=rate"]
    if "--read-only" in args:
        cmd += ["--readonly"]
    cmd += ["file", "file=" + path, "error=EIO", "error-pread-rate=100%",
            "error-file=" + error_file]
    if rate:
        cmd += ["rate=%d" % (rate * 8)]
    os.execvp("nbdkit", cmd)
if failing and failing in path:
    opts = ("driver=" + fmt + ",file.driver=blkdebug,file.inject-error.0.event=read_aio,"
            "file.inject-error.0.errno=5,file.image.driver=file,file.image.filename=" + path)
elif rate:
    args += ["--object", "throttle-group,id=slow,x-bps-read=%d" % rate]
    opts = ("driver=throttle,throttle-group=slow,file.driver=" + fmt +
            ",file.file.driver=file,file.file.filename=" + path)
else:
    os.execv("/usr/bin/qemu-nbd", ["qemu-nbd"] + sys.argv[1:])
os.execv("/usr/bin/qemu-nbd", ["qemu-nbd"] + args + ["--image-opts", opts])
)",
                                     w.rate, w.failing, w.nbdkit_for, w.nbdkit_error_file),
                         0755);
}

}  // namespace tnvk::testing
