// The run registry: what every piece of long work registers with while it
// runs, so that a user can stop it and a shutdown can end it.
//
//   run slots        a counting semaphore that bounds the guest backups and
//                    restore-task syncs in flight (MaxParallel)
//   task runs        the backup tasks and restore tasks in progress, and the
//                    stop requests a user made for them
//   run controls     the stop signal of every run in progress, by run id
//   tracked procs    remote processes in progress, killed at shutdown
//   guest locks      two runs never work on the same guest of a host at once
//   threads          every run's thread, so that shutdown can wait for them
//
// Thread-safety: every operation may be called from any thread. `mu_`
// guards the tables; it is never held while waiting for a slot, a guest,
// the network or a store, and StopTask raises run signals while holding it
// (raising never waits).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/sync.h"

namespace tnvk {

class RunRegistry;

// The two kinds of task whose runs a user can stop as a whole.
enum class TaskKind { kBackup, kRestore };

// The task a run belongs to; id 0 for a run of no task (a restore by hand,
// an export, a store check).
struct TaskRef {
  TaskKind kind = TaskKind::kBackup;
  int64_t id = 0;
  explicit operator bool() const { return id != 0; }
  auto operator<=>(const TaskRef&) const = default;
};

// The stop control of one run. Its signal is raised at most once.
struct RunCtl {
  std::stop_source stop;
  TaskRef task;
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

using KillFn = std::function<void()>;

// A registered remote process; unregistered when this goes.
class Tracked {
 public:
  Tracked() = default;
  Tracked(RunRegistry* r, uint64_t id) : r_(r), id_(id) {}
  Tracked(Tracked&& o) noexcept : r_(std::exchange(o.r_, nullptr)), id_(o.id_) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked();

 private:
  RunRegistry* r_ = nullptr;
  uint64_t id_ = 0;
};

// Kills a process when a run's stop signal is raised, from a watch thread of
// its own (the kill may talk to a host). The watch ends when this goes or
// done() is called.
class KillWatch {
 public:
  KillWatch(std::stop_token stop, KillFn kill);
  ~KillWatch() { done(); }
  KillWatch(const KillWatch&) = delete;
  KillWatch& operator=(const KillWatch&) = delete;
  // Whether the stop came (before done()) and the process was killed.
  bool killed();
  // Ends the watch; a stop raised before still has killed the process.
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

// Holds a guest of a host for one run; released when this goes. Empty when
// the registry stopped while waiting.
class GuestLock {
 public:
  GuestLock() = default;
  GuestLock(RunRegistry* r, std::pair<int64_t, int64_t> key) : r_(r), key_(key) {}
  GuestLock(GuestLock&& o) noexcept : r_(std::exchange(o.r_, nullptr)), key_(o.key_) {}
  GuestLock& operator=(GuestLock&&) = delete;
  ~GuestLock();
  explicit operator bool() const { return r_ != nullptr; }

 private:
  RunRegistry* r_ = nullptr;
  std::pair<int64_t, int64_t> key_;
};

class RunRegistry {
 public:
  explicit RunRegistry(int max_parallel);  // raised to 1 when below
  ~RunRegistry();
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  // The start of a shutdown: nothing new starts, waits for slots and guests
  // give up, and every registered run is asked to stop, so that it unwinds
  // through its own clean-up on the host. Nothing is killed.
  void requestStop();
  // Shutdown: as requestStop, and every tracked process is killed (once).
  // Runs in progress are not waited for.
  void stop();
  bool isStopped();
  // Raised by stop(); the scheduler and waits watch it.
  std::stop_token stopToken() const { return stop_.get_token(); }

  // Runs `fn` on a thread of the registry's own.
  void spawn(std::function<void()> fn) { threads_.spawn(std::move(fn)); }
  // True when no thread started through spawn() still runs, after waiting
  // at most `limit`.
  bool waitIdle(std::chrono::milliseconds limit) { return threads_.waitIdle(limit); }

  // Waits while all slots are busy; an empty slot means the registry stopped
  // while waiting.
  RunSlot takeSlot();
  // How many runs wait for a slot, and for a guest, right now (tests use
  // these to see a run waiting before they go on).
  int waitingForSlot() { return slots_.waiting(); }
  int waitingForGuest();

  // A task's run: false (and nothing changes) when that task is already
  // running or the registry stopped. Otherwise the task counts as running,
  // without an earlier stop request, until endTask.
  bool beginTask(TaskRef task);
  void endTask(TaskRef task);
  bool isTaskRunning(TaskRef task);
  // Whether a user asked the running task to stop.
  bool taskStopping(TaskRef task);
  // False when the task is not running; otherwise records the request and
  // raises the stop signal of each of the task's runs.
  bool stopTask(TaskRef task);

  // Run controls: beginRun registers a new control under the run id (with
  // its signal already raised when its task is stopping), endRun removes it.
  std::shared_ptr<RunCtl> beginRun(int64_t run_id, TaskRef task);
  void endRun(int64_t run_id);
  // A run of a task stops the whole task; any other run only itself. False
  // when no control is registered under the id.
  bool stopRun(int64_t run_id);

  // Registers a process until the returned object goes out of scope; the
  // kill function may be called (once) from the thread of stop().
  [[nodiscard]] Tracked track(KillFn kill);

  // Waits until no other run holds the guest, then holds it.
  GuestLock lockGuest(int64_t host_id, int64_t vmid);

 private:
  friend class Tracked;
  friend class GuestLock;
  void untrack(uint64_t id);
  void releaseGuest(std::pair<int64_t, int64_t> key);

  Semaphore slots_;

  std::mutex mu_;  // guards everything below but the thread set
  std::set<TaskRef> active_;
  std::set<TaskRef> stopping_;
  std::map<int64_t, std::shared_ptr<RunCtl>> ctls_;
  std::map<uint64_t, KillFn> procs_;
  uint64_t next_proc_ = 0;
  std::set<std::pair<int64_t, int64_t>> busy_guests_;
  int guest_waiters_ = 0;
  std::condition_variable_any guest_free_;
  bool stopped_ = false;
  bool killed_ = false;

  std::stop_source stop_;
  ThreadSet threads_;  // declared last: destroyed first, so no thread outlives the tables
};

}  // namespace tnvk
