// The backup of one guest of a backup task, from its run slot to its
// finished run: the run record, the SSH probe, the VM path (host helper,
// Proxmox task, stop mode, stopped or running disks) or the container path,
// the manifest, retention and space reclaim, the day's counters.
//
// Nothing of a failed or stopped backup is kept but chunks no manifest names,
// which a later reclaim removes; the guest's earlier backups stay untouched.
#pragma once

#include <string>
#include <string_view>

#include "backup/pipeline.h"
#include "common/error.h"
#include "common/runlog.h"
#include "hostaccess/helper/agent.h"
#include "run/context.h"
#include "store/chunkstore.h"
#include "store/manifest.h"

namespace tnvk {

// One guest of a backup task; what the scheduler calls per guest. Waits for
// a run slot first; returns "stopped by user" without a run record when the
// task was stopped before this guest began. Otherwise the run ends "ok",
// "failed" or "stopped", and the error of a failed or stopped backup is
// returned as well.
Result<> BackupGuest(RunServices& svc, const BackupOrder& guest);

// The backup of a VM with its own host helper and Proxmox task ("vzdump"):
// the helper gets the run's stop signal, every log line also goes to the
// task, and progress is logged at each new tenth. `pins` must be kept until
// the manifest is saved. The helper runs over `conn` (the access probe's
// connection) when given, else over a connection of its own.
Result<Manifest> backupQemu(const RunContext& ctx, const BackupOrder& guest, ChunkPins& pins,
                            std::shared_ptr<SSHConnection> conn = nullptr);

// The VM backup proper, with a running helper: the guest's configuration
// and disks, a stop-mode shutdown (and the restart afterwards, whatever the
// outcome), the manifest, and the running-VM or stopped-VM read against the
// previous "qemu" backup. Sets the manifest's "size" to the sum of its
// disks' sizes. Does not save the manifest.
Result<Manifest> backupQemuWith(HostAgent& agent, const BackupOrder& guest, ChunkStore& store,
                                const DiskReadEnv& env, const LogFn& log,
                                const ProgressFn& progress);

// A new backup record of the guest: a backup id unique for its VMID (held
// by the pins until they go), the time, the guest's identity and type, its
// host and the task's mode. The engines fill in the rest.
Manifest newBackupRecord(ChunkPins& pins, const BackupOrder& guest, std::string name);

// The value of the first "name:" line of the configuration's main section
// (before the first "[" line), trimmed; `fallback` without one.
std::string guestName(std::string_view config, std::string_view fallback);

// A progress function that passes every report on and logs "%d %% done, %s
// read from the host\n" whenever the percentage reaches a new multiple of
// ten (0 first). Negative percentages are passed on, never logged.
ProgressFn tenthsLogged(ProgressFn out, LogFn log);

}  // namespace tnvk
