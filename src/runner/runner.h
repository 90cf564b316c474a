// The task runner: the one object through which all long work runs. It fires
// backup tasks by their schedules and triggers, runs a task guest by guest,
// bounds parallel guest backups with run slots, keeps the next-run times, and
// lets a user stop a run or a task. At shutdown it stops firing and kills the
// remote processes of runs in progress.
//
// Thread-safety: every operation may be called from any thread. `mu_` guards
// the tables; it is never held while waiting for a slot, a guest, the network
// or a store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/sync.h"
#include "state/records.h"
#include "state/store.h"

namespace tnvk {

class ChunkStore;
class Runner;
class SSH;

// One guest of a backup task, as the runner hands it to the backup engine.
struct GuestBackup {
  int64_t vmid = 0;
  std::string name, node, type;
  Host host;
  std::string mode;
  int64_t keep_last = 0;
  Job job;
};

// The guest backup of the backup engine; the runner calls it once per guest.
using BackupGuestFn = std::function<Result<>(Runner&, const GuestBackup&)>;
// The run of a restore task (kept standby copies); the runner fires it.
using RunStandbyFn = std::function<void(Runner&, int64_t task_id)>;

// The stop control of one run. Its signal is raised at most once.
struct RunCtl {
  std::stop_source stop;
  int64_t job_id = 0;
  int64_t restore_id = 0;
  void cancel() { stop.request_stop(); }
};

// A run slot, given back when it goes out of scope.
class RunSlot {
 public:
  RunSlot() = default;
  explicit RunSlot(Semaphore* s) : sem_(s) {}
  RunSlot(RunSlot&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  RunSlot& operator=(RunSlot&& o) noexcept {
    if (this != &o) {
      reset();
      sem_ = std::exchange(o.sem_, nullptr);
    }
    return *this;
  }
  ~RunSlot() { reset(); }
  explicit operator bool() const { return sem_ != nullptr; }

 private:
  void reset() {
    if (sem_) sem_->release();
    sem_ = nullptr;
  }
  Semaphore* sem_ = nullptr;
};

class Runner {
 public:
  struct Options {
    Store* state = nullptr;
    ChunkStore* store = nullptr;
    SSH* ssh = nullptr;
    int max_parallel = 1;  // raised to 1 when below
    int streams = 6;       // raised to 1 when below
    std::string export_dir;
    std::function<int64_t()> now;  // Unix seconds; tests move it
  };

  explicit Runner(Options opts);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The engines the runner hands work to; set once before start().
  void setBackupGuest(BackupGuestFn fn) { backup_guest_ = std::move(fn); }
  void setRunStandby(RunStandbyFn fn) { run_standby_ = std::move(fn); }

  // resync(), then the scheduler thread (ticks at every whole minute).
  void start();
  // Shutdown: stops firing and kills the tracked remote processes; runs in
  // progress are not waited for.
  void stop();
  bool isStopped();
  // True when no task or other run started here is still running, after
  // waiting at most `limit`.
  bool waitIdle(std::chrono::milliseconds limit) { return threads_.waitIdle(limit); }

  // The scheduler's minute: fires what is due at t (cut down to the minute).
  void tick(int64_t t);
  std::vector<Job> dueJobs(int64_t t);
  void resync();
  int64_t nextRun(int64_t job_id);
  int64_t nextStandbyRun(int64_t standby_id);

  // Runs one backup task now in the calling thread.
  void runJob(int64_t job_id);
  // Starts runJob (or other work) on a thread of the runner's own.
  void runJobAsync(int64_t job_id);
  void spawn(std::function<void()> fn) { threads_.spawn(std::move(fn)); }
  bool isJobRunning(int64_t job_id);
  void afterJob(int64_t job_id);
  void afterRestore(int64_t standby_id);
  // Parallel streams per disk right now: 2 with the "low" host load setting.
  int workers();

  // Run slots, for guest backups and restore-task syncs. Waits while all are
  // busy; an empty slot means the runner stopped while waiting.
  RunSlot takeSlot();

  // Run control.
  std::shared_ptr<RunCtl> beginRun(int64_t run_id, int64_t job_id, int64_t restore_id);
  void endRun(int64_t run_id);
  std::optional<std::stop_token> stopChan(int64_t run_id);
  bool stopRun(int64_t run_id);
  bool stopJob(int64_t job_id);
  bool stopStandby(int64_t standby_id);
  bool jobStopping(int64_t job_id);
  bool standbyStopping(int64_t standby_id);

  // Remote processes in progress, killed at shutdown.
  using KillFn = std::function<void()>;
  class Tracked {
   public:
    Tracked() = default;
    Tracked(Runner* r, uint64_t id) : r_(r), id_(id) {}
    Tracked(Tracked&& o) noexcept : r_(std::exchange(o.r_, nullptr)), id_(o.id_) {}
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
      if (r_) r_->untrack(id_);
    }

   private:
    Runner* r_ = nullptr;
    uint64_t id_ = 0;
  };
  // Registers a process until the returned object goes out of scope.
  [[nodiscard]] Tracked track(KillFn kill);

  // Kills a process when the run's stop signal is raised, from a watch thread
  // of its own (the kill may talk to a host). The watch ends when the object
  // goes out of scope or done() is called.
  class KillWatch {
   public:
    KillWatch(std::stop_token stop, KillFn kill);
    ~KillWatch() { done(); }
    KillWatch(const KillWatch&) = delete;
    KillWatch& operator=(const KillWatch&) = delete;
    bool killed();
    void done();

   private:
    struct State {
      std::mutex mu;  // guards killed and finished
      std::condition_variable_any cv;
      bool killed = false;
      bool finished = false;
    };
    std::shared_ptr<State> state_;
    std::jthread watch_;
  };

  // Two runs never work on the same guest of the same host at once: a run
  // waits here until the guest is free. Empty when the runner stopped while
  // waiting.
  class GuestLock {
   public:
    GuestLock() = default;
    GuestLock(Runner* r, std::pair<int64_t, int64_t> key) : r_(r), key_(key) {}
    GuestLock(GuestLock&& o) noexcept : r_(std::exchange(o.r_, nullptr)), key_(o.key_) {}
    GuestLock& operator=(GuestLock&&) = delete;
    ~GuestLock();
    explicit operator bool() const { return r_ != nullptr; }

   private:
    Runner* r_ = nullptr;
    std::pair<int64_t, int64_t> key_;
  };
  GuestLock lockGuest(int64_t host_id, int64_t vmid);

  // Store check as a recorded run ("check backups for damage") on a thread of
  // its own. The run is recorded before this returns, so that the caller's
  // answer and Activity agree and a second request sees it; false when a
  // check is already running among the latest runs.
  bool checkStore();

  Store& state() { return *opts_.state; }
  ChunkStore* chunkStore() { return opts_.store; }
  SSH* ssh() { return opts_.ssh; }
  const std::string& exportDir() const { return opts_.export_dir; }
  int64_t now() const { return opts_.now(); }

 private:
  void schedulerLoop(std::stop_token stop);
  void untrack(uint64_t id);
  void fireStandby(const Standby& s, std::string_view why);
  void checkRun(Run run);

  Options opts_;
  BackupGuestFn backup_guest_;
  RunStandbyFn run_standby_;
  Semaphore slots_;

  std::mutex mu_;  // guards everything below except the thread sets
  std::map<int64_t, int64_t> next_run_, next_standby_;
  std::set<int64_t> active_, active_standby_;
  std::map<int64_t, std::shared_ptr<RunCtl>> ctls_;
  std::set<int64_t> stop_jobs_, stop_standby_;
  std::map<uint64_t, KillFn> procs_;
  uint64_t next_proc_ = 0;
  std::set<std::pair<int64_t, int64_t>> busy_guests_;
  std::condition_variable_any guest_free_;
  bool stopped_ = false;

  std::mutex check_mu_;  // makes "is a check running?" and starting one a single step

  std::stop_source stop_;  // the runner's own stop signal
  ThreadSet threads_;      // task runs started by the scheduler, triggers and the API
  std::jthread scheduler_;
};

// The text without surrounding white space, cut before its first line feed.
std::string firstLine(std::string_view text);

}  // namespace tnvk
