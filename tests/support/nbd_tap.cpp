#include "support/nbd_tap.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "common/sys.h"
#include "support/devhost.h"

namespace tnvk::testing {
namespace {

namespace fs = std::filesystem;

// Python as the stand-in's tools are: the path rewriting for a throttled
// image is easier there than in a shell.
constexpr const char* kWrapper = R"(#!/usr/bin/python3
import os, re, shutil, sys
ctl = "@CTL@"
args = sys.argv[1:]
base, path = args[:-1], args[-1]
ro = "--read-only" in base
pid = os.getpid()
def setting(name):
    try:
        return open(os.path.join(ctl, name)).read().strip()
    except OSError:
        return ""
with open(os.path.join(ctl, ("reader-%d" if ro else "writer-%d") % pid), "w") as f:
    f.write(path)
if not ro:
    m = re.search(r"vm-(\d+)-disk", path)
    conf = os.path.join(os.path.dirname(path), m.group(1) + ".conf") if m else ""
    if conf and os.path.exists(conf):
        shutil.copyfile(conf, os.path.join(ctl, "conf-%d" % pid))
    base += ["--trace", "blk_co_pwritev,file=" + os.path.join(ctl, "trace-%d" % pid)]
slow = setting("slow-read" if ro else "slow-write")
if slow and slow in path:
    fmt = [a.split("=", 1)[1] for a in base if a.startswith("--format=")][0]
    base = [a for a in base if not a.startswith("--format=")]
    limit = "x-bps-read=1048576" if ro else "x-bps-write=262144"
    base += ["--object", "throttle-group,id=slow," + limit, "--image-opts"]
    path = ("driver=throttle,throttle-group=slow,file.driver=" + fmt +
            ",file.file.driver=file,file.file.filename=" + path)
os.execv("/usr/bin/qemu-nbd", ["qemu-nbd"] + base + [path])
)";

std::string text(const fs::path& p) {
  return readFile(p.string()).value_or("");
}

}  // namespace

NBDTap::NBDTap(const DevHost& host)
    : control_(host.dir() + "/nbdctl"), wrapper_(host.dir() + "/bin/qemu-nbd") {
  std::error_code ec;
  fs::create_directories(control_, ec);
  // The host's sessions run as the test user.
  if (ec || ::chmod(control_.c_str(), 0777) != 0) return;
  std::string script = kWrapper;
  script.replace(script.find("@CTL@"), 5, control_);
  ok_ = writeFileAtomic(wrapper_, script, 0755).has_value();
  clear();
}

NBDTap::~NBDTap() {
  std::error_code ec;
  fs::remove(wrapper_, ec);
  fs::remove_all(control_, ec);
}

void NBDTap::clear() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(control_, ec)) fs::remove_all(e.path(), ec);
}

void NBDTap::setting(const std::string& name, const std::string& value) {
  ignoreError(writeFileAtomic(control_ + "/" + name, value, 0644));
}

void NBDTap::slowReads(const std::string& part) {
  setting("slow-read", part);
}

void NBDTap::slowWrites(const std::string& part) {
  setting("slow-write", part);
}

std::vector<NBDServer> NBDTap::servers() const {
  std::vector<NBDServer> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(control_, ec)) {
    const std::string name = e.path().filename().string();
    const bool writer = name.starts_with("writer-");
    if (!writer && !name.starts_with("reader-")) continue;
    NBDServer s{name.substr(7), text(e.path()), writer, false};
    if (writer) {
      const fs::path trace = fs::path(control_) / ("trace-" + s.pid);
      s.wrote = fs::exists(trace, ec) && fs::file_size(trace, ec) > 0;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<NBDWrite> NBDTap::writes() const {
  std::vector<NBDWrite> out;
  static const std::regex line(R"(blk_co_pwritev .* offset (\d+) bytes (\d+) flags (0x[0-9a-f]+))");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(control_, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("trace-")) continue;
    const std::string image = readFile(control_ + "/writer-" + name.substr(6)).value_or("?");
    const std::string t = text(e.path());
    for (auto it = std::sregex_iterator(t.begin(), t.end(), line); it != std::sregex_iterator();
         ++it) {
      // Flag 0x2: BDRV_REQ_ZERO_WRITE.
      out.push_back({image, std::stoll((*it)[1]), std::stoll((*it)[2]),
                     (std::stoul((*it)[3], nullptr, 16) & 0x2) != 0});
    }
  }
  return out;
}

std::vector<std::string> NBDTap::confsWhileWriting() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(control_, ec)) {
    if (e.path().filename().string().starts_with("conf-")) out.push_back(text(e.path()));
  }
  return out;
}

}  // namespace tnvk::testing
