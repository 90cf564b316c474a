/*
 * Keeps the shared tables for long work behind one mutex: running and stopping tasks, stop
 * controls by run id, kill functions of tracked processes, and busy guests. A run registers
 * through beginTask, beginRun, takeSlot, lockGuest and track, and gives each back through endTask,
 * endRun or the destructors of the returned handles. requestStop and stop set stopped_, raise
 * stop_ and wake guest waiters; requestStop cancels every control, stop calls every kill function.
 * Controls and kill functions are copied out under the lock and raised or called after it is
 * released.
 */
#include "run/registry.h"

#include "common/log.h"

namespace tnvk {

RunRegistry::RunRegistry(int max_parallel) : slots_(max_parallel) {}

// Tracked processes still registered are killed when the registry goes, unless stop() already ran.
RunRegistry::~RunRegistry() {
  stop();
}

void RunRegistry::requestStop() {
  std::vector<std::shared_ptr<RunCtl>> ctls;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // request_stop runs a token's registered callbacks synchronously, so the controls are
    // cancelled only after mu_ is released.
    for (const auto& [id, ctl] : ctls_) ctls.push_back(ctl);
  }
  stop_.request_stop();
  guest_free_.notify_all();
  for (const auto& ctl : ctls) ctl->cancel();
}

void RunRegistry::stop() {
  std::map<uint64_t, KillFn> procs;
  {
    std::lock_guard lock(mu_);
    // killed_ makes the kill pass happen once: a second stop() returns here, so each kill function
    // is called at most once.
    if (killed_) return;
    killed_ = true;
    stopped_ = true;
    // A Tracked destroyed after this copy is taken removes itself from procs_, but its function is
    // still called from the copy.
    procs = procs_;
  }
  stop_.request_stop();
  guest_free_.notify_all();
  for (auto& [id, kill] : procs) kill();
}

bool RunRegistry::isStopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

RunSlot RunRegistry::takeSlot() {
  // A failed acquire gives an empty RunSlot, which releases nothing when it is destroyed.
  if (!slots_.acquire(stop_.get_token())) return RunSlot();
  return RunSlot(&slots_);
}

// ---- task runs ----

bool RunRegistry::beginTask(TaskRef task) {
  std::lock_guard lock(mu_);
  if (stopped_ || active_.contains(task)) return false;
  active_.insert(task);
  // Clears a stop request left over from an earlier run, so the new run does not start stopped.
  stopping_.erase(task);
  return true;
}

void RunRegistry::endTask(TaskRef task) {
  std::lock_guard lock(mu_);
  active_.erase(task);
  stopping_.erase(task);
}

bool RunRegistry::isTaskRunning(TaskRef task) {
  std::lock_guard lock(mu_);
  return active_.contains(task);
}

bool RunRegistry::taskStopping(TaskRef task) {
  std::lock_guard lock(mu_);
  return stopping_.contains(task);
}

bool RunRegistry::stopTask(TaskRef task) {
  std::lock_guard lock(mu_);
  if (!active_.contains(task)) return false;
  stopping_.insert(task);
  // Only registered controls are raised; a run that registers later sees stopping_ in beginRun
  // instead.
  for (auto& [id, ctl] : ctls_) {
    if (ctl->task == task) ctl->cancel();
  }
  return true;
}

// ---- run controls ----

std::shared_ptr<RunCtl> RunRegistry::beginRun(int64_t run_id, TaskRef task) {
  auto ctl = std::make_shared<RunCtl>();
  ctl->task = task;
  std::lock_guard lock(mu_);
  // A stop of the task, or a shutdown, that came before this registration
  // found no control to raise: the run starts stopped.
  if ((task && stopping_.contains(task)) || stopped_) ctl->cancel();
  // A reused run id replaces the earlier control.
  ctls_[run_id] = ctl;
  return ctl;
}

void RunRegistry::endRun(int64_t run_id) {
  std::lock_guard lock(mu_);
  ctls_.erase(run_id);
}

bool RunRegistry::stopRun(int64_t run_id) {
  std::shared_ptr<RunCtl> ctl;
  {
    std::lock_guard lock(mu_);
    auto it = ctls_.find(run_id);
    if (it == ctls_.end()) return false;
    ctl = it->second;
  }
  // A task's run stops through stopTask, so this returns false once the task has ended, even while
  // the control is still registered.
  if (ctl->task) return stopTask(ctl->task);
  ctl->cancel();
  return true;
}

// ---- tracked processes ----

Tracked RunRegistry::track(KillFn kill) {
  std::lock_guard lock(mu_);
  // Ids start at 1, so id 0 is left to the empty Tracked, whose null r_ untracks nothing.
  uint64_t id = ++next_proc_;
  procs_[id] = std::move(kill);
  return Tracked(this, id);
}

void RunRegistry::untrack(uint64_t id) {
  std::lock_guard lock(mu_);
  procs_.erase(id);
}

Tracked::~Tracked() {
  // A moved-from Tracked has a null r_ and leaves the entry in place.
  if (r_) r_->untrack(id_);
}

KillWatch::KillWatch(std::stop_token stop, KillFn kill) : state_(std::make_shared<State>()) {
  watch_ = std::jthread([st = state_, stop, kill = std::move(kill)](std::stop_token own) {
    // Wakes the wait below when the run is stopped. Registered before the
    // lock is taken: it runs at once when the run is already stopped.
    std::stop_callback wake(stop, [&st] {
      std::lock_guard g(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    // The wait also returns when done() stops `own`; the predicate is then still false without a
    // run stop, and the thread returns below.
    st->cv.wait(lock, own, [&] { return stop.stop_requested() || st->finished; });
    // A stop raised before done() still kills: the caller learns it from killed().
    if (!stop.stop_requested()) return;
    st->killed = true;
    // killed is set under the lock but kill() runs without it, so killed() does not wait on a slow
    // kill.
    lock.unlock();
    kill();
  });
}

bool KillWatch::killed() {
  std::lock_guard lock(state_->mu);
  return state_->killed;
}

void KillWatch::done() {
  {
    std::lock_guard lock(state_->mu);
    state_->finished = true;
  }
  state_->cv.notify_all();
  if (watch_.joinable()) {
    // finished is set first; stopping and joining the thread means that once done() returns, the
    // kill has either completed or will never be called.
    watch_.request_stop();
    watch_.join();
  }
}

// ---- guest locks ----

GuestLock RunRegistry::lockGuest(int64_t host_id, int64_t vmid) {
  std::pair key{host_id, vmid};
  std::unique_lock lock(mu_);
  if (busy_guests_.contains(key) && !stopped_) {
    logf("guest {} of host {} is being worked on by another run; waiting for it", vmid, host_id);
  }
  ++guest_waiters_;
  // The wait releases mu_, so the counter is read by waitingForGuest while this run waits.
  guest_free_.wait(lock, [&] { return stopped_ || !busy_guests_.contains(key); });
  --guest_waiters_;
  // A shutdown wins even when the guest has become free: the caller gets an empty lock.
  if (stopped_) return GuestLock();
  busy_guests_.insert(key);
  return GuestLock(this, key);
}

int RunRegistry::waitingForGuest() {
  std::lock_guard lock(mu_);
  return guest_waiters_;
}

void RunRegistry::releaseGuest(std::pair<int64_t, int64_t> key) {
  {
    std::lock_guard lock(mu_);
    busy_guests_.erase(key);
  }
  // Every waiter wakes and rechecks its own key; only those waiting for this guest go on.
  guest_free_.notify_all();
}

GuestLock::~GuestLock() {
  if (r_) r_->releaseGuest(key_);
}

}  // namespace tnvk
