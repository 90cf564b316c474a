// Backing up a running VM from one point in time while the guest keeps
// running (a snapshot that QEMU holds with a fleecing image per disk), and
// reading only what changed since the previous backup when QEMU's dirty
// bitmap of that backup is still there.
#pragma once

#include "backup/pipeline.h"
#include "common/error.h"
#include "common/runlog.h"
#include "hostaccess/agent.h"
#include "store/manifest.h"

namespace tnvk {

// Reads the disks of the running VM `info` (m.vmid names it) and appends one
// DiskManifest per disk to `m`, in the order of the disk list, adding each
// disk's bytes read and stored to m.bytes_read and m.bytes_stored, and sets
// m.incremental when at least one disk was read with a change map.
// `previous` is the newest "qemu" backup of this VMID from this host, or
// null. Progress runs over all disks by their sizes (overallProgress).
Result<> backupRunning(HostAgent& agent, const VMInfo& info, Manifest& m,
                       const Manifest* previous, const DiskReadEnv& env, const LogFn& log,
                       const ProgressFn& progress);

}  // namespace tnvk
