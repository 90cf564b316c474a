/*
 * Fires backup tasks and restore tasks by schedule and by trigger. A scheduler thread waits
 * through opts_.wait up to the next minute boundary, reads the wall clock, and schedulerWake
 * decides which minutes to pass to tick, which starts due tasks on registry threads. runJob and
 * runStandby register their task, work through its targets in order while checking for shutdown
 * and user stops, and then fire the tasks that follow via afterJob or afterRestore. resync
 * rebuilds the next-run tables under mu_ that nextRun and nextStandbyRun read; start calls it
 * first, and tick calls it after every minute.
 */
#include "runner/runner.h"

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "common/log.h"
#include "common/runlog.h"
#include "common/text.h"
#include "runner/schedule.h"

namespace tnvk {

namespace {

int64_t floorMinute(int64_t t) {
  // Floors toward minus infinity, also for negative t: t=130 gives 120, and t=-30 gives r=-30,
  // which is moved to 30, giving -60.
  int64_t r = t % 60;
  return t - (r < 0 ? r + 60 : r);
}

}  // namespace

Runner::Runner(Options opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return nowUnix(); };
  if (!opts_.wait) {
    // The predicate is never true, so wait_for ends only when d runs out or stop is requested; the
    // result is true only on a timeout without a stop.
    opts_.wait = [](std::stop_token stop, std::chrono::seconds d) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, d, [] { return false; });
      return !stop.stop_requested();
    };
  }
}

Runner::~Runner() {
  // Only the scheduler thread is stopped and joined; runs on registry threads are not waited for.
  if (scheduler_.joinable()) {
    scheduler_.request_stop();
    scheduler_.join();
  }
}

void Runner::start() {
  resync();
  scheduler_ = std::jthread([this](std::stop_token own) {
    // Ends with the registry's shutdown or with this object.
    std::stop_source both;
    std::stop_callback a(own, [&] { both.request_stop(); });
    std::stop_callback b(runs().stopToken(), [&] { both.request_stop(); });
    schedulerLoop(both.get_token());
  });
}

void Runner::schedulerLoop(std::stop_token stop) {
  // The wall clock only says which minute it is; the waiting is done on the
  // steady clock, so a clock stepped back cannot put the scheduler to sleep
  // for the length of the step, and one stepped forward wakes it only once.
  int64_t last = floorMinute(now());  // the starting minute is not ticked
  for (;;) {
    int64_t wall = now();
    // Seconds to the next wall minute, from 1 to 60: at 10:58:30 it is 30, and on an exact minute
    // it is 60.
    int64_t to_next = 60 - (wall - floorMinute(wall));
    if (!opts_.wait(stop, std::chrono::seconds(to_next))) return;
    // wall + to_next is the minute boundary the wake was meant for; schedulerWake compares it with
    // the time actually read.
    last = schedulerWake(last, wall + to_next, now());
  }
}

int64_t Runner::schedulerWake(int64_t last, int64_t expected, int64_t wall) {
  const int64_t minute = floorMinute(wall);
  const int64_t step = minute - last;
  if (step == 0) return last;
  // Example: last is 11:00 and the wake comes 150 s late at 11:03:30; step is 180, at most
  // kClockJump, so 11:01, 11:02 and 11:03 are ticked.
  if (step > 0 && step <= kClockJump) {
    // A late wake on a loaded machine: the few minutes it slept past are
    // still ticked, each once and in order.
    for (int64_t m = last + 60; m <= minute; m += 60) tick(m);
    return minute;
  }
  if (step < 0 && -step <= kClockJump) {
    // A small step back: the minutes up to `last` were ticked already.
    return last;
  }
  // The jump is measured against the intended wake time, not against the minutes: going back a day
  // at the 11:01 wake gives -86400.
  const int64_t jump = wall - expected;
  if (jump > 0) {
    logf("the clock jumped forward by {}; tasks due in between are not started",
         durationText(std::chrono::seconds(jump)));
  } else {
    logf("the clock went back by {}; tasks are started by the new time",
         durationText(std::chrono::seconds(-jump)));
  }
  // Only the new minute is ticked; the skipped or repeated minutes are not.
  tick(minute);
  return minute;
}

// ---- firing ----

std::vector<Job> Runner::dueJobs(int64_t t) {
  int64_t minute = (t / 60) * 60;
  std::vector<Job> due;
  // Disabled jobs and jobs whose schedule does not parse never come due.
  for (const Job& j : state().jobsInStoredOrder()) {
    if (!j.enabled) continue;
    auto s = parseSchedule(j.schedule);
    if (s && s->matches(minute)) due.push_back(j);
  }
  return due;
}

void Runner::tick(int64_t t) {
  int64_t minute = (t / 60) * 60;
  // Each due job starts on its own thread, so tick does not wait for any backup.
  for (const Job& j : dueJobs(minute)) {
    logf("task {} due, {} guest(s)", quote(j.name), j.targets.size());
    runJobAsync(j.id);
  }
  for (const Standby& s : state().standbyTasks()) {
    // A restore task without a schedule is started only by the task it follows.
    if (!s.enabled || s.schedule.empty()) continue;
    auto sch = parseSchedule(s.schedule);
    if (sch && sch->matches(minute)) fireStandby(s, "due");
  }
  // The next-run times are recomputed from now(), not from t.
  resync();
}

void Runner::fireStandby(const Standby& s, std::string_view why) {
  if (why == "due") {
    logf("standby task {} due", quote(s.name));
  } else {
    logf("restore task {} starts: {}", quote(s.name), why);
  }
  runStandbyAsync(s.id);
}

void Runner::runStandbyAsync(int64_t standby_id) {
  runs().spawn([this, standby_id] { runStandby(standby_id); });
}

void Runner::runStandby(int64_t standby_id) {
  const TaskRef task{TaskKind::kRestore, standby_id};
  if (!runs().beginTask(task)) {
    logf("restore task {} is still running; skipping this firing", standby_id);
    return;
  }
  // The task is ended on every return path below, including the early ones.
  struct Leave {
    RunRegistry& r;
    TaskRef t;
    ~Leave() { r.endTask(t); }
  } leave{runs(), task};

  auto s = state().standbyTask(standby_id);
  if (!s) return;
  for (const Target& t : s->targets) {
    // Both stops are checked before each VM, so a stop takes effect before the next VM starts, not
    // during the current one.
    if (runs().isStopped()) return;
    if (runs().taskStopping(task)) {
      logf("restore task {} stopped by user", quote(s->name));
      return;
    }
    Result<> r = sync_standby_ ? sync_standby_(t, *s)
                               : Result<>(err("restore tasks are not available in this build"));
    // A failed VM is logged and the next VM still runs.
    if (!r) logf("restore task {}: VM {}: {}", quote(s->name), t.vmid, r.error().message());
  }
  // A stop during the last VM still keeps the followers from firing.
  if (runs().taskStopping(task)) {
    logf("restore task {} stopped by user", quote(s->name));
    return;
  }
  afterRestore(standby_id);
}

void Runner::resync() {
  int64_t t = now();
  std::map<int64_t, int64_t> jobs, standby;
  for (const Job& j : state().jobs()) {
    if (!j.enabled) continue;
    auto s = parseSchedule(j.schedule);
    if (!s) continue;
    // A schedule with no next time leaves the task out, and nextRun then answers 0.
    if (auto n = s->next(t)) jobs[j.id] = *n;
  }
  for (const Standby& st : state().standbyTasks()) {
    if (!st.enabled || st.schedule.empty()) continue;
    auto s = parseSchedule(st.schedule);
    if (!s) continue;
    if (auto n = s->next(t)) standby[st.id] = *n;
  }
  // The tables are built without the lock and swapped in whole, so readers never see them half
  // filled.
  std::lock_guard lock(mu_);
  next_run_ = std::move(jobs);
  next_standby_ = std::move(standby);
}

int64_t Runner::nextRun(int64_t job_id) {
  std::lock_guard lock(mu_);
  auto it = next_run_.find(job_id);
  return it == next_run_.end() ? 0 : it->second;
}

int64_t Runner::nextStandbyRun(int64_t standby_id) {
  std::lock_guard lock(mu_);
  auto it = next_standby_.find(standby_id);
  return it == next_standby_.end() ? 0 : it->second;
}

void Runner::runJobAsync(int64_t job_id) {
  runs().spawn([this, job_id] { runJob(job_id); });
}

void Runner::runJob(int64_t job_id) {
  const TaskRef task{TaskKind::kBackup, job_id};
  if (!runs().beginTask(task)) {
    if (auto j = state().job(job_id)) {
      logf("task {} is still running; skipping this firing", quote(j->name));
    }
    return;
  }
  struct Leave {
    RunRegistry& r;
    TaskRef t;
    ~Leave() { r.endTask(t); }
  } leave{runs(), task};

  auto job = state().job(job_id);
  if (!job) return;
  for (const Target& t : job->targets) {
    if (runs().isStopped()) return;
    if (runs().taskStopping(task)) {
      logf("task {} stopped by user", quote(job->name));
      return;
    }
    // A target host_id of 0 means the job's own host.
    int64_t host_id = t.host_id ? t.host_id : job->host_id;
    auto host = state().host(host_id);
    if (!host) {
      logf("task {}: guest {} refers to a host that no longer exists", quote(job->name), t.vmid);
      // A guest whose host was deleted is skipped; the other guests and the followers still run.
      continue;
    }
    // The guest is held until the end of this iteration, and it is taken before the engine is
    // called; a run waiting here has not yet asked the engine for a slot.
    GuestLock guard = runs().lockGuest(host->id, t.vmid);
    if (!guard) return;  // stopped while waiting
    if (!backup_guest_) {
      logf("task {}: guest {} failed: {}", quote(job->name), t.vmid,
           "backups are not available in this build");
      continue;
    }
    BackupOrder order;
    order.vmid = t.vmid;
    order.name = t.name;
    order.node = t.node;
    order.type = parseGuestType(t.type);
    order.host = *host;
    order.mode = job->mode;
    order.keep_last = job->keep_last;
    order.job = *job;
    // A failed guest is logged, and the loop goes on to the next guest.
    if (auto r = backup_guest_(order); !r) {
      logf("task {}: guest {} failed: {}", quote(job->name), t.vmid, r.error().message());
    }
  }
  // Followers fire even when guests failed; only the returns above for shutdown, a user stop, or a
  // stop while waiting for a guest skip them.
  afterJob(job_id);
}

void Runner::afterJob(int64_t job_id) {
  if (runs().isStopped()) return;
  for (const Job& j : state().jobsInStoredOrder()) {
    // A job that follows itself is not fired again by its own end.
    if (j.enabled && j.after_job_id == job_id && j.id != job_id) {
      logf("backup task {} starts: the backup task it follows finished", quote(j.name));
      runJobAsync(j.id);
    }
  }
  for (const Standby& s : state().standbyTasks()) {
    if (s.enabled && s.after_job_id == job_id) {
      fireStandby(s, "the backup task it follows finished");
    }
  }
}

void Runner::afterRestore(int64_t standby_id) {
  if (runs().isStopped()) return;
  for (const Job& j : state().jobsInStoredOrder()) {
    if (j.enabled && j.after_restore_id == standby_id) {
      logf("backup task {} starts: the restore task it follows finished", quote(j.name));
      runJobAsync(j.id);
    }
  }
  for (const Standby& s : state().standbyTasks()) {
    // A restore task that follows itself is likewise not fired again.
    if (s.enabled && s.after_restore_id == standby_id && s.id != standby_id) {
      fireStandby(s, "the restore task it follows finished");
    }
  }
}

}  // namespace tnvk
