// Backing up a running VM from one point in time while the guest keeps
// running (a snapshot that QEMU holds with a fleecing image per disk), and
// reading only what changed since the previous backup when QEMU's dirty
// bitmap of that backup is still there.
//
// Per disk, QEMU gets for the length of one backup:
//   "tnvk-fleece-KEY"   a qcow2 node over the disk's format node, the file
//                       fleece-VMID-KEY.qcow2 (mode 0600) in the run's
//                       private folder on the host (HostAgent::runDir);
//                       a blockdev-backup job of the same id (sync "none")
//                       copies every block the guest overwrites into it
//                       first, so reading it shows the disk at the snapshot;
//   "tnvk-KEY"          the NBD export of that node, named KEY, on the VM's
//                       server at VMID.nbd in that folder;
//   "tnvk-BACKUPID"     a dirty bitmap (4 MiB granularity, not persistent)
//                       added at the snapshot; it stays after a successful
//                       backup and is the next backup's change map.
// All but the new bitmap are removed by the backup that made them, or by
// the next backup's cleanupStale when the process or connection died.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup/pipeline.h"
#include "common/error.h"
#include "common/runlog.h"
#include "hostaccess/helper/agent.h"
#include "store/manifest.h"

namespace tnvk {

// One dirty bitmap of a block node, as query-named-block-nodes shows it.
struct BitmapInfo {
  std::string name;
  bool recording = false;
  bool busy = false;
  int64_t granularity = 0;

  bool operator==(const BitmapInfo&) const = default;
};

// Node name → that node's dirty bitmaps.
using NodeBitmaps = std::map<std::string, std::vector<BitmapInfo>, std::less<>>;

// The dirty bitmaps of every block node of the running VM. Fails with the
// QMP error ("query-named-block-nodes: ...") or with a text about an answer
// of the wrong shape.
Result<NodeBitmaps> bitmapsOn(HostAgent& agent, int64_t vmid);

// Waits until no block job whose id begins with `prefix` is left, polling
// every 200 ms. Fails when the query fails or when jobs are still there
// after `limit`.
Result<> waitJobsGone(HostAgent& agent, int64_t vmid, std::string_view prefix,
                      std::chrono::milliseconds limit);

// Removes from the VM's QEMU process what an earlier backup that never
// cleaned up left there: "tnvk-" exports, the NBD server, "tnvk-fleece-"
// jobs and nodes, and every "tnvk-" bitmap on the disks' format nodes but
// `keep` (empty: none is kept). Each removal is logged; failures are
// ignored, one step never keeps the next from running.
void cleanupStale(HostAgent& agent, int64_t vmid, const std::vector<VMDisk>& disks,
                  std::string_view keep, const LogFn& log);

// Reads the disks of the running VM `info` (m.vmid names it) and appends one
// DiskManifest per disk to `m`, in the order of the disk list, adding each
// disk's bytes read and stored to m.bytes_read and m.bytes_stored, and sets
// m.incremental when at least one disk was read with a change map.
// `previous` is the newest "qemu" backup of this VMID from this host, or
// null. Progress runs over all disks by their sizes (overallProgress).
//
// On every way out after the fleecing images exist, the exports, the NBD
// server, the jobs, the nodes and the images are removed again. After a
// failure or a stop the previous backup's bitmap gets the writes that the
// new one recorded merged back and records again, so the next backup is
// still incremental against the same previous backup and misses no write.
Result<> backupRunning(HostAgent& agent, const VMInfo& info, Manifest& m, const Manifest* previous,
                       const DiskReadEnv& env, const LogFn& log, const ProgressFn& progress);

}  // namespace tnvk
