#include "backup/stopped.h"

#include <algorithm>

#include "common/json.h"

namespace tnvk {

std::string stoppedSocket(int64_t vmid, std::string_view key) {
  return fmt::format("/tmp/tarnvik-{}-{}.nbd", vmid, key);
}

namespace {

// A qemu-nbd server the helper started; stopped when this goes.
class NbdServer {
 public:
  NbdServer(HostAgent& agent, int64_t pid) : agent_(agent), pid_(pid) {}
  ~NbdServer() { stop(); }
  NbdServer(const NbdServer&) = delete;
  NbdServer& operator=(const NbdServer&) = delete;

  // Its outcome does not matter: a helper that lost its connection stops its
  // servers itself.
  void stop() {
    if (pid_ <= 0) return;
    ignoreError(agent_.call("kill", Json{{"pid", pid_}}));
    pid_ = 0;
  }

 private:
  HostAgent& agent_;
  int64_t pid_;
};

Result<DiskResult> readStoppedDisk(HostAgent& agent, int64_t vmid, const VMDisk& disk,
                                   const DiskReadEnv& env, const LogFn& log,
                                   DiskProgressFn progress) {
  const std::string sock = stoppedSocket(vmid, disk.key);
  Json answer;
  TNVK_TRY(agent.call(
      "nbd-serve",
      Json{{"format", disk.format}, {"path", disk.path}, {"readonly", true}, {"sock", sock}},
      &answer));
  int64_t pid = 0;
  JsonIn in(answer);
  in.get("pid", pid);
  TNVK_TRY_CTX(in.done(), "nbd-serve answer");
  if (pid <= 0) return err("nbd-serve answered without a process id");
  NbdServer server(agent, pid);
  HostExport ex{sock, "", {std::string(kBaseAllocation)}};
  auto r = readHostDisk(agent, ex, disk, {}, "", env, log, std::move(progress));
  server.stop();
  return r;
}

}  // namespace

Result<> backupStopped(HostAgent& agent, const VMInfo& info, Manifest& m, const DiskReadEnv& env,
                       const LogFn& log, const ProgressFn& progress) {
  int64_t total = 0;
  for (const VMDisk& d : info.disks) total += d.size;
  total = std::max<int64_t>(total, 1);
  int64_t size_before = 0;
  for (const VMDisk& d : info.disks) {
    auto r = readStoppedDisk(agent, m.vmid, d, env, log,
                             overallProgress(progress, m.bytes_read, size_before, total));
    if (!r) return unexpected(std::move(r.error()).wrap(d.key));
    m.bytes_read += r->read;
    m.bytes_stored += r->stored;
    m.disks.push_back(std::move(r->disk));
    size_before += d.size;
  }
  return {};
}

}  // namespace tnvk
