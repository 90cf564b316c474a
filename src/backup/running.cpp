#include "backup/running.h"

namespace tnvk {

// Snapshots of running VMs come with the fleecing and dirty-bitmap work;
// until then such a backup fails plainly and the user knows the way round.
Result<> backupRunning(HostAgent&, const VMInfo&, Manifest&, const Manifest*, const DiskReadEnv&,
                       const LogFn&, const ProgressFn&) {
  return err(
      "backups of running VMs are not available yet: stop the VM first, or set the backup "
      "task's mode to stop");
}

}  // namespace tnvk
