// Small synchronisation pieces: a counting semaphore whose waiters can be
// stopped, a one-place slot for an outcome that another thread delivers, and
// a set of worker threads that are joined when they end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace tnvk {

// A counting semaphore. acquire() waits while no unit is free; it gives up
// (returns false) when the stop token is raised first.
class Semaphore {
 public:
  explicit Semaphore(int units) : free_(units < 1 ? 1 : units) {}
  bool acquire(std::stop_token stop);
  void release();
  // How many acquire() calls wait right now (for tests that must see a
  // caller waiting before they go on).
  int waiting();

 private:
  std::mutex mu_;  // guards free_, waiting_
  std::condition_variable_any cv_;
  int free_;
  int waiting_ = 0;
};

// A value that one thread delivers once and others wait for, with a limit.
// Shared (std::shared_ptr) between the deliverer and the waiters when the
// deliverer may outlive the wait.
template <class T>
class OutcomeSlot {
 public:
  // Keeps the first value delivered; later ones are dropped.
  void set(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  // The value, or nothing when it did not come within `limit`.
  template <class Rep, class Period>
  std::optional<T> waitFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }

 private:
  std::mutex mu_;  // guards value_
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Threads that each run one piece of work and end on their own. Finished
// threads are joined when the next one starts; at destruction the set waits
// for every thread, so nothing a thread uses is freed under it.
class ThreadSet {
 public:
  ThreadSet() : shared_(std::make_shared<Shared>()) {}
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  void spawn(std::function<void()> fn);
  // As spawn, but when the system cannot start a thread it returns false
  // (fn is then left to the caller) instead of throwing.
  bool trySpawn(const std::function<void()>& fn);
  // Waits until no thread runs, at most `limit`; true when none runs.
  bool waitIdle(std::chrono::milliseconds limit);
  int running();
  // Gives up on the threads still running: they are detached and keep their
  // shared state alive; the destructor then waits for nothing. For the end of
  // the process only.
  void abandon();

 private:
  struct Shared {
    std::mutex mu;  // guards threads, finished, active
    std::condition_variable cv;
    std::list<std::thread> threads;
    std::vector<std::thread::id> finished;
    int active = 0;
    bool abandoned = false;
  };
  static void reapLocked(Shared& s);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tnvk
