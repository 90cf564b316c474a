#include "support/nbd_tap.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "common/sys.h"
#include "support/devhost.h"

namespace tnvk::testing {
namespace {

namespace fs = std::filesystem;

// A bash script rather than Python like the stand-in's tools: every server
// a run starts waits for it, and Python's start (about 50 ms) would be most
// of a small restore's server start, which the benchmarks time.
constexpr const char* kWrapper = R"sh(#!/bin/bash
ctl='@CTL@'
args=("$@")
path=${args[-1]}
unset 'args[-1]'
ro=0
for a in "${args[@]}"; do [[ $a == --read-only ]] && ro=1; done
setting() {
  local v
  v=$(cat "$ctl/$1" 2>/dev/null)
  v=${v#"${v%%[![:space:]]*}"}
  printf '%s' "${v%"${v##*[![:space:]]}"}"
}
if (( ro )); then
  printf '%s' "$path" >"$ctl/reader-$$"
  slow=$(setting slow-read)
else
  printf '%s' "$path" >"$ctl/writer-$$"
  if [[ $path =~ vm-([0-9]+)-disk ]]; then
    conf="$(dirname -- "$path")/${BASH_REMATCH[1]}.conf"
    [[ -e $conf ]] && cp -- "$conf" "$ctl/conf-$$"
  fi
  args+=(--trace "blk_co_pwritev,file=$ctl/trace-$$")
  slow=$(setting slow-write)
fi
if [[ -n $slow && $path == *"$slow"* ]]; then
  fmt=
  rest=()
  for a in "${args[@]}"; do
    if [[ $a == --format=* ]]; then fmt=${a#--format=}; else rest+=("$a"); fi
  done
  if (( ro )); then limit=x-bps-read=1048576; else limit=x-bps-write=262144; fi
  args=("${rest[@]}" --object "throttle-group,id=slow,$limit" --image-opts)
  path="driver=throttle,throttle-group=slow,file.driver=$fmt,file.file.driver=file,file.file.filename=$path"
fi
exec -a qemu-nbd /usr/bin/qemu-nbd "${args[@]}" "$path"
)sh";

std::string text(const fs::path& p) {
  return readFile(p.string()).value_or("");
}

}  // namespace

// ok_ stays false, and no wrapper is written, if the folder cannot be made or opened to all users.
NBDTap::NBDTap(const DevHost& host)
    : control_(host.dir() + "/nbdctl"), wrapper_(host.dir() + "/bin/qemu-nbd") {
  std::error_code ec;
  fs::create_directories(control_, ec);
  // The host's sessions run as the test user.
  if (ec || ::chmod(control_.c_str(), 0777) != 0) return;
  std::string script = kWrapper;
  // The script holds a single @CTL@ placeholder, replaced by the control folder path.
  script.replace(script.find("@CTL@"), 5, control_);
  ok_ = writeFileAtomic(wrapper_, script, 0755).has_value();
  // Removes leftovers from an earlier tap on the same host, so queries see only this tap's
  // servers.
  clear();
}

NBDTap::~NBDTap() {
  std::error_code ec;
  fs::remove(wrapper_, ec);
  fs::remove_all(control_, ec);
}

// Also drops slow-read and slow-write, since they are plain files in the same folder.
void NBDTap::clear() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(control_, ec)) fs::remove_all(e.path(), ec);
}

void NBDTap::setting(const std::string& name, const std::string& value) {
  // Written atomically, so a wrapper starting at the same moment never reads half a value. The
  // wrapper trims surrounding whitespace.
  ignoreError(writeFileAtomic(control_ + "/" + name, value, 0644));
}

// Only servers started afterwards read this, since the wrapper checks the setting once at its own
// start.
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
    // "writer-" and "reader-" are both seven characters long, so the rest of the name is the pid.
    NBDServer s{name.substr(7), text(e.path()), writer, false};
    if (writer) {
      const fs::path trace = fs::path(control_) / ("trace-" + s.pid);
      // A trace file that exists but is empty means the server was traced yet received no write.
      s.wrote = fs::exists(trace, ec) && fs::file_size(trace, ec) > 0;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<NBDWrite> NBDTap::writes() const {
  std::vector<NBDWrite> out;
  // Captures offset, length and hex flags from each trace event line.
  static const std::regex line(R"(blk_co_pwritev .* offset (\d+) bytes (\d+) flags (0x[0-9a-f]+))");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(control_, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("trace-")) continue;
    // The image comes from the writer file with the same pid; "?" if that file is gone.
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
    // One conf file per writable server whose image path matched vm-N-disk and whose N.conf
    // existed beside the image.
    if (e.path().filename().string().starts_with("conf-")) out.push_back(text(e.path()));
  }
  return out;
}

}  // namespace tnvk::testing
