#include "runner/runner.h"

#include <ctime>

#include "common/log.h"
#include "common/runlog.h"
#include "common/text.h"
#include "runner/schedule.h"

namespace tnvk {

Runner::Runner(Options opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return nowUnix(); };
}

Runner::~Runner() {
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
  std::mutex m;
  std::condition_variable_any cv;
  // Waits on the wall clock until `until` (Unix seconds); false when stopped.
  auto sleepUntil = [&](int64_t until) {
    std::unique_lock lock(m);
    auto deadline = std::chrono::system_clock::time_point(std::chrono::seconds(until));
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  };
  int64_t t = (now() / 60) * 60 + 60;
  while (sleepUntil(t)) {
    tick(t);
    t += 60;
  }
}

// ---- firing ----

std::vector<Job> Runner::dueJobs(int64_t t) {
  int64_t minute = (t / 60) * 60;
  std::vector<Job> due;
  for (const Job& j : state().jobsInStoredOrder()) {
    if (!j.enabled) continue;
    auto s = parseSchedule(j.schedule);
    if (s && s->matches(minute)) due.push_back(j);
  }
  return due;
}

void Runner::tick(int64_t t) {
  int64_t minute = (t / 60) * 60;
  for (const Job& j : dueJobs(minute)) {
    logf("task {} due, {} guest(s)", quote(j.name), j.targets.size());
    runJobAsync(j.id);
  }
  for (const Standby& s : state().standbyTasks()) {
    if (!s.enabled || s.schedule.empty()) continue;
    auto sch = parseSchedule(s.schedule);
    if (sch && sch->matches(minute)) fireStandby(s, "due");
  }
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
  struct Leave {
    RunRegistry& r;
    TaskRef t;
    ~Leave() { r.endTask(t); }
  } leave{runs(), task};

  auto s = state().standbyTask(standby_id);
  if (!s) return;
  for (const Target& t : s->targets) {
    if (runs().isStopped()) return;
    if (runs().taskStopping(task)) {
      logf("restore task {} stopped by user", quote(s->name));
      return;
    }
    Result<> r = sync_standby_ ? sync_standby_(t, *s)
                               : Result<>(err("restore tasks are not available in this build"));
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
    if (auto n = s->next(t)) jobs[j.id] = *n;
  }
  for (const Standby& st : state().standbyTasks()) {
    if (!st.enabled || st.schedule.empty()) continue;
    auto s = parseSchedule(st.schedule);
    if (!s) continue;
    if (auto n = s->next(t)) standby[st.id] = *n;
  }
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
    int64_t host_id = t.host_id ? t.host_id : job->host_id;
    auto host = state().host(host_id);
    if (!host) {
      logf("task {}: guest {} refers to a host that no longer exists", quote(job->name), t.vmid);
      continue;
    }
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
    if (auto r = backup_guest_(order); !r) {
      logf("task {}: guest {} failed: {}", quote(job->name), t.vmid, r.error().message());
    }
  }
  afterJob(job_id);
}

void Runner::afterJob(int64_t job_id) {
  if (runs().isStopped()) return;
  for (const Job& j : state().jobsInStoredOrder()) {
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
    if (s.enabled && s.after_restore_id == standby_id && s.id != standby_id) {
      fireStandby(s, "the restore task it follows finished");
    }
  }
}

}  // namespace tnvk
