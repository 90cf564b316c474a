// Reading the disks of a VM that is not running: with no QEMU process to
// ask, the host helper exports each disk image read-only through a qemu-nbd
// server of its own for the length of that disk's read, and the disk reading
// pipeline reads the export. There is no change map: every chunk is looked
// at, and the host-side digest keeps chunks the store already holds from
// crossing the network.
#pragma once

#include "backup/pipeline.h"
#include "common/error.h"
#include "common/runlog.h"
#include "hostaccess/helper/agent.h"
#include "store/manifest.h"

namespace tnvk {

// The socket of the qemu-nbd server for one disk of a stopped VM, in the
// run's private folder `dir` on the host.
std::string stoppedSocket(std::string_view dir, int64_t vmid, std::string_view key);

// Reads the disks of `info` one by one (m.vmid names the VM) and appends one
// DiskManifest per disk to `m`, in the order of the disk list, adding each
// disk's bytes read and stored to m.bytes_read and m.bytes_stored. Progress
// runs over all disks by their configured sizes. Every failure ends the
// backup at that disk as "KEY: cause" ("stopped by user" stays as it is);
// each disk's server is stopped on every way out.
Result<> backupStopped(HostAgent& agent, const VMInfo& info, Manifest& m, const DiskReadEnv& env,
                       const LogFn& log, const ProgressFn& progress);

}  // namespace tnvk
