/*
 * Backs up a stopped VM one disk at a time. For each disk, the host agent starts an NBD server on
 * a socket named from the run folder, the VM id and the disk key. The shared disk pipeline then
 * reads that export, and an RAII guard kills the server on every way out. Each disk's progress is
 * placed inside a whole-run range by the sizes of the disks before it.
 */
#include "backup/stopped.h"

#include <algorithm>

#include "common/json.h"
#include "run/context.h"

namespace tnvk {

std::string stoppedSocket(std::string_view dir, int64_t vmid, std::string_view key) {
  // For example, dir "/run/x", vmid 101 and key "scsi0" give "/run/x/101-scsi0.nbd".
  return fmt::format("{}/{}-{}.nbd", dir, vmid, key);
}

namespace {

// A qemu-nbd server the helper started; stopped when this goes.
class NBDServer {
 public:
  NBDServer(HostAgent& agent, int64_t pid) : agent_(agent), pid_(pid) {}
  ~NBDServer() { stop(); }
  NBDServer(const NBDServer&) = delete;
  NBDServer& operator=(const NBDServer&) = delete;

  // Its outcome does not matter: a helper that lost its connection stops its
  // servers itself.
  void stop() {
    // A pid of 0 or less means there is nothing left to kill, which makes the destructor a no-op
    // after an explicit stop().
    if (pid_ <= 0) return;
    ignoreError(agent_.killProcess(pid_));
    pid_ = 0;
  }

 private:
  HostAgent& agent_;
  int64_t pid_;
};

Result<DiskResult> readStoppedDisk(HostAgent& agent, int64_t vmid, const VMDisk& disk,
                                   const DiskReadEnv& env, const LogFn& log,
                                   DiskProgressFn progress) {
  const std::string sock = stoppedSocket(TNVK_TRY(agent.runDir()), vmid, disk.key);
  int64_t pid = TNVK_TRY(agent.nbdServe(
      {.path = disk.path, .format = disk.format, .sock = sock, .shared = nbdSlots(env.streams)}));
  // NBDServer treats a pid of 0 or less as already stopped, so such an answer is refused rather
  // than reading an export whose server could never be killed.
  if (pid <= 0) return err("nbd-serve answered without a process id");
  NBDServer server(agent, pid);
  HostExport ex{sock, "", {std::string(kBaseAllocation)}};
  auto r = readHostDisk(agent, ex, disk, {}, "", env, log, std::move(progress));
  // The explicit stop ends the server before the result goes back; the destructor then sees pid 0.
  server.stop();
  return r;
}

}  // namespace

Result<> backupStopped(HostAgent& agent, const VMInfo& info, Manifest& m, const DiskReadEnv& env,
                       const LogFn& log, const ProgressFn& progress) {
  int64_t total = 0;
  for (const VMDisk& d : info.disks) total += d.size;
  // At least 1 even when there are no disks or every size is 0.
  total = std::max<int64_t>(total, 1);
  int64_t size_before = 0;
  for (const VMDisk& d : info.disks) {
    // With disks of 10 and 30 GiB, the second disk's progress starts at size_before 10 of total
    // 40.
    auto r = readStoppedDisk(agent, m.vmid, d, env, log,
                             overallProgress(progress, m.bytes_read, size_before, total));
    // Disks already appended stay in m; a stop error keeps its text unchanged.
    if (!r) return unexpected(std::move(r.error()).wrap(d.key));
    m.bytes_read += r->read;
    m.bytes_stored += r->stored;
    m.disks.push_back(std::move(r->disk));
    size_before += d.size;
  }
  return {};
}

}  // namespace tnvk
