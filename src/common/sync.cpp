/*
 * Implements the stoppable semaphore and the thread set. ThreadSet keeps its state in a block
 * shared with each thread's lambda, so a thread still running after abandon() still has valid
 * state. Each thread records its id in finished as its last step. reapLocked joins and removes
 * those threads under the lock, and spawn, trySpawn, waitIdle and abandon call it.
 */
#include "common/sync.h"

#include <system_error>

namespace tnvk {

bool Semaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiting_;
  // The stop-token wait returns the predicate's value, so it is false only when stop is raised
  // with no unit free.
  bool got = cv_.wait(lock, stop, [&] { return free_ > 0; });
  --waiting_;
  if (!got) return false;
  --free_;
  return true;
}

int Semaphore::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void Semaphore::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // Notifying after the lock is released lets the woken waiter take the mutex at once.
  cv_.notify_one();
}

ThreadSet::~ThreadSet() {
  std::unique_lock lock(shared_->mu);
  if (shared_->abandoned) return;
  // active reaching 0 does not mean every thread has exited, so all threads left in the list are
  // joined after the wait.
  shared_->cv.wait(lock, [&] { return shared_->active == 0; });
  for (auto& t : shared_->threads) t.join();
  shared_->threads.clear();
}

void ThreadSet::reapLocked(Shared& s) {
  for (auto id : s.finished) {
    for (auto it = s.threads.begin(); it != s.threads.end(); ++it) {
      if (it->get_id() == id) {
        // The finished thread pushed its id while still holding the lock, so this join may wait
        // briefly for it to return.
        it->join();
        s.threads.erase(it);
        break;
      }
    }
  }
  s.finished.clear();
}

void ThreadSet::spawn(std::function<void()> fn) {
  std::lock_guard lock(shared_->mu);
  reapLocked(*shared_);
  ++shared_->active;
  shared_->threads.emplace_back([shared = shared_, fn = std::move(fn)] {
    fn();
    std::lock_guard l(shared->mu);
    --shared->active;
    shared->finished.push_back(std::this_thread::get_id());
    shared->cv.notify_all();
  });
}

bool ThreadSet::trySpawn(const std::function<void()>& fn) {
  std::lock_guard lock(shared_->mu);
  reapLocked(*shared_);
  try {
    shared_->threads.emplace_back([shared = shared_, fn] {
      fn();
      std::lock_guard l(shared->mu);
      --shared->active;
      shared->finished.push_back(std::this_thread::get_id());
      shared->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  // The new thread cannot count itself out before this: it needs the lock.
  ++shared_->active;
  return true;
}

bool ThreadSet::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  bool idle = shared_->cv.wait_for(lock, limit, [&] { return shared_->active == 0; });
  if (idle) reapLocked(*shared_);
  return idle;
}

void ThreadSet::abandon() {
  std::lock_guard lock(shared_->mu);
  reapLocked(*shared_);
  for (auto& t : shared_->threads) t.detach();
  shared_->threads.clear();
  shared_->abandoned = true;
}

int ThreadSet::running() {
  std::lock_guard lock(shared_->mu);
  return shared_->active;
}

}  // namespace tnvk
