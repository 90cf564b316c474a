// The scheduler: fires backup tasks and restore tasks by their schedules and
// triggers, runs a backup task guest by guest, and keeps the next-run times
// the console shows. The work itself is done by the engines it is given
// (the guest backup, the restore-task run), on threads of the run registry,
// which also holds the slots, the stop controls and the guest locks.
//
// Thread-safety: every operation may be called from any thread. `mu_`
// guards the next-run tables; it is never held while waiting for a slot, a
// guest, the network or a store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "run/context.h"
#include "run/registry.h"
#include "state/records.h"
#include "state/store.h"

namespace tnvk {

// The guest backup of the backup engine; called once per guest of a task.
using BackupGuestFn = std::function<Result<>(const BackupOrder&)>;
// The sync of one VM of a restore task (its standby copy); called once per
// VM of a task.
using SyncStandbyFn = std::function<Result<>(const Target&, const Standby&)>;

class Runner {
 public:
  struct Options {
    Store* state = nullptr;
    RunRegistry* runs = nullptr;
    std::function<int64_t()> now;  // Unix seconds; tests move it
    // Waits up to the given time on the steady clock; false once `stop` is
    // requested. Tests drive their wall clock through it.
    using WaitFn = std::function<bool(std::stop_token stop, std::chrono::seconds)>;
    WaitFn wait;
  };

  // A wall-clock step larger than this (either way) is a jump: it is logged,
  // and the minutes it skipped are not caught up.
  static constexpr int64_t kClockJump = 5 * 60;

  explicit Runner(Options opts);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The engines the runner hands work to; set once before start().
  void setBackupGuest(BackupGuestFn fn) { backup_guest_ = std::move(fn); }
  void setSyncStandby(SyncStandbyFn fn) { sync_standby_ = std::move(fn); }

  // resync(), then the scheduler thread until the registry stops. It wakes at
  // least once a minute on the steady clock, reads the wall clock after each
  // wake and ticks each wall minute once (see schedulerWake).
  void start();

  // The scheduler's minute: fires what is due at t (cut down to the minute).
  void tick(int64_t t);
  std::vector<Job> dueJobs(int64_t t);
  void resync();
  int64_t nextRun(int64_t job_id);
  int64_t nextStandbyRun(int64_t standby_id);

  // Runs one backup task now in the calling thread.
  void runJob(int64_t job_id);
  // Starts runJob on a thread of the registry's own.
  void runJobAsync(int64_t job_id);
  bool isJobRunning(int64_t job_id) { return runs().isTaskRunning({TaskKind::kBackup, job_id}); }
  void afterJob(int64_t job_id);

  // Runs one restore task now in the calling thread: its VMs one after the
  // other, then the tasks that follow it (not after a stop).
  void runStandby(int64_t standby_id);
  // Starts runStandby on a thread of the registry's own.
  void runStandbyAsync(int64_t standby_id);
  bool isStandbyRunning(int64_t standby_id) {
    return runs().isTaskRunning({TaskKind::kRestore, standby_id});
  }
  void afterRestore(int64_t standby_id);

 private:
  Store& state() { return *opts_.state; }
  RunRegistry& runs() { return *opts_.runs; }
  int64_t now() const { return opts_.now(); }
  void schedulerLoop(std::stop_token stop);
  // One wake of the scheduler at wall time `wall` (it meant to wake at
  // `expected`), the last ticked minute being `last`: ticks what is due and
  // returns the new last ticked minute.
  int64_t schedulerWake(int64_t last, int64_t expected, int64_t wall);
  void fireStandby(const Standby& s, std::string_view why);

  Options opts_;
  BackupGuestFn backup_guest_;
  SyncStandbyFn sync_standby_;

  std::mutex mu_;  // guards the next-run tables
  std::map<int64_t, int64_t> next_run_, next_standby_;

  std::jthread scheduler_;
};

}  // namespace tnvk
