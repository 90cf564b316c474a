// Restore tasks: standby copies of chosen VMs on a second host, refreshed
// from each new backup of the VM.
//
// A standby VM is overwritten only while it still holds what the task last
// wrote there: the trust check (standbyTrusted) looks at the VM's status
// entry, the synced record and the target host's own task history; a VM that
// somebody started is never overwritten (its restores pause until a user
// resumes them), and one that was changed in Proxmox is compared block by
// block before anything is written. After each restore a Proxmox snapshot
// ("tnvk_" and the time) is kept as a sync point, so that a failover start
// can go back to the last complete restore.
//
// The disks are written by the restore engine; the server hands it in as a
// WriteVMFn, so that this engine does not depend on that one.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/runlog.h"
#include "hostaccess/helper/agent.h"
#include "run/context.h"
#include "state/records.h"
#include "state/store.h"
#include "store/chunkstore.h"
#include "store/manifest.h"

namespace tnvk {

// One restore of a backup to a standby VM.
struct VMWrite {
  HostAgent& agent;
  ChunkStore& chunks;
  const Manifest& backup;
  int64_t vmid = 0;
  const Host& host;     // the target host
  std::string storage;  // for new VMs and new disks
  // The VM as "vm-info" reported it; null when there is none yet (then it
  // is restored whole, as a new VM).
  const VMInfo* existing = nullptr;
  // What the task last wrote to that VM; none: every block is compared.
  const std::optional<Manifest>& synced;
  LogFn log;
  ProgressFn progress;
  std::stop_token stop;
  int streams = 1;
};
// Writes the backup to the VM; each disk key's volume on the host.
using WriteVMFn = std::function<Result<std::map<std::string, std::string>>(const VMWrite&)>;

// One entry of a host's task history.
struct HostTask {
  std::string type;
  int64_t starttime = 0;
};

// The answer of the trust check: trusted; not trusted with the reason; or
// pause (pause non-empty).
struct Trust {
  bool trusted = false;
  std::string reason;
  std::string pause;
};

// The trust rules in their order. `history` is asked only when the rules
// need the host's task history since the last sync; none means it could not
// be read. `now` is Unix seconds.
Trust judgeTrust(const SyncState* st, const Manifest* synced, const VMInfo& vm,
                 const std::function<std::optional<std::vector<HostTask>>()>& history, int64_t now);

// The task list as the host's "pvesh ... --output-format json" answers it;
// none when it is not a JSON list.
std::optional<std::vector<HostTask>> parseHostTasks(std::string_view json);

// The "pvesh" command line that lists the VM's tasks on the host since a
// time (Unix seconds), as JSON.
std::vector<std::string> hostTasksCommand(int64_t vmid, int64_t since);

// The sync point names in a guest configuration, ascending (= oldest first).
std::vector<std::string> syncPoints(std::string_view config);
// "tnvk_" with the local time as YYYYMMDD_HHMMSS.
std::string syncPointName(std::time_t t);
// The local time as "YYYY-MM-DD HH:MM" (the form messages to users use).
std::string minuteText(std::time_t t);

// Takes a snapshot of the VM as a sync point and removes the oldest sync
// points beyond `keep`; other snapshots are never touched. Never fails the
// restore: problems are log lines.
void keepSyncPoint(HostAgent& agent, int64_t vmid, int64_t keep, const Manifest& m,
                   const LogFn& log);

// Where a run's time went: its stages one after another, each with the
// milliseconds it took, for one line of the server log.
class StageClock {
 public:
  using Clock = std::chrono::steady_clock;
  StageClock() : last_(Clock::now()) {}
  // Ends the stage that ran since the previous mark (or since the start)
  // under that name.
  void mark(std::string_view name) { markAt(name, Clock::now()); }
  void markAt(std::string_view name, Clock::time_point at);
  // "login 310 ms, helper 120 ms, ...; total 1460 ms"; "" before any mark.
  std::string summary() const;

 private:
  Clock::time_point last_;
  std::vector<std::pair<std::string, int64_t>> stages_;
};

// What syncStandbyWith did.
struct SyncOutcome {
  int64_t bytes = 0;
  // The VM's state was established without the synced record (a new VM, or
  // every disk compared on the host).
  bool full = false;
  // Non-empty: the VM's restores are to be paused for this reason.
  std::string pause;
  std::optional<Error> error;
  // The host's clock (Unix seconds) read right after this run's own Proxmox
  // task was registered, and when that answer came in; 0 when no task was
  // started or the clock was not read.
  int64_t task_clock = 0;
  std::chrono::steady_clock::time_point task_clock_read;
};

// The restore of backup `m` to the VM of target g on host h, with a running
// helper there. `st` is the VM's status entry (or none); `stages` gets a
// mark per stage.
SyncOutcome syncStandbyWith(const RunContext& ctx, HostAgent& agent, const WriteVMFn& write,
                            const Manifest& m, const SyncState* st, const Standby& s, const Host& h,
                            const Target& g, StageClock& stages);

// The host clock at the end of a run, as far as it is known without asking
// the host: the clock read after the run's task started, plus the whole
// seconds that went by here since. Never later than the host's real clock
// (both run at the same rate), so tasks that start after the run are never
// taken for older ones.
int64_t hostClockSince(int64_t clock, std::chrono::steady_clock::time_point read,
                       std::chrono::steady_clock::time_point now);

// One VM of a restore task as a recorded run: waits for a run slot, checks,
// restores, and updates the VM's status entry.
Result<> SyncStandby(RunServices& svc, const WriteVMFn& write, const Target& g, const Standby& s);

// Failover start of a standby VM (task id, the VM's own host id, VMID): the
// message for the user.
Result<std::string> StartStandby(RunServices& svc, int64_t task_id, int64_t host_id, int64_t vmid);

// Hands a started standby VM back to its task: the next run compares every
// block and overwrites it.
Result<> ResumeStandby(Store& state, int64_t task_id, const std::string& key);

}  // namespace tnvk
