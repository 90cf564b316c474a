#include "runner/runner.h"

#include <ctime>

#include "common/log.h"
#include "common/runlog.h"
#include "common/text.h"
#include "runner/schedule.h"
#include "store/chunkstore.h"

namespace tnvk {

std::string firstLine(std::string_view text) {
  std::string_view t = trimSpace(text);
  return std::string(t.substr(0, t.find('\n')));
}

Runner::Runner(Options opts) : opts_(std::move(opts)), slots_(opts_.max_parallel) {
  if (opts_.streams < 1) opts_.streams = 1;
  if (!opts_.now) opts_.now = [] { return nowUnix(); };
}

Runner::~Runner() {
  stop();
  if (scheduler_.joinable()) scheduler_.join();
}

void Runner::start() {
  resync();
  scheduler_ = std::jthread([this](std::stop_token) { schedulerLoop(stop_.get_token()); });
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

void Runner::stop() {
  std::map<uint64_t, KillFn> procs;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    procs = procs_;
  }
  stop_.request_stop();
  guest_free_.notify_all();
  for (auto& [id, kill] : procs) kill();
}

bool Runner::isStopped() {
  std::lock_guard lock(mu_);
  return stopped_;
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
  if (!run_standby_) {
    logf("restore task {} cannot run: restore tasks are not available in this build",
         quote(s.name));
    return;
  }
  int64_t id = s.id;
  spawn([this, id] { run_standby_(*this, id); });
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
  spawn([this, job_id] { runJob(job_id); });
}

void Runner::runJob(int64_t job_id) {
  {
    std::unique_lock lock(mu_);
    if (active_.contains(job_id) || stopped_) {
      lock.unlock();
      if (auto j = state().job(job_id)) {
        logf("task {} is still running; skipping this firing", quote(j->name));
      }
      return;
    }
    active_.insert(job_id);
    stop_jobs_.erase(job_id);
  }
  struct Leave {
    Runner* r;
    int64_t id;
    ~Leave() {
      std::lock_guard lock(r->mu_);
      r->active_.erase(id);
      r->stop_jobs_.erase(id);
    }
  } leave{this, job_id};

  auto job = state().job(job_id);
  if (!job) return;
  for (const Target& t : job->targets) {
    if (isStopped()) return;
    if (jobStopping(job_id)) {
      logf("task {} stopped by user", quote(job->name));
      return;
    }
    int64_t host_id = t.host_id ? t.host_id : job->host_id;
    auto host = state().host(host_id);
    if (!host) {
      logf("task {}: guest {} refers to a host that no longer exists", quote(job->name), t.vmid);
      continue;
    }
    GuestLock guard = lockGuest(host->id, t.vmid);
    if (!guard) return;  // stopped while waiting
    if (!backup_guest_) {
      logf("task {}: guest {} failed: {}", quote(job->name), t.vmid,
           "backups are not available in this build");
      continue;
    }
    GuestBackup g{t.vmid, t.name, t.node, t.type, *host, job->mode, job->keep_last, *job};
    if (auto r = backup_guest_(*this, g); !r) {
      logf("task {}: guest {} failed: {}", quote(job->name), t.vmid, r.error().message());
    }
  }
  afterJob(job_id);
}

bool Runner::isJobRunning(int64_t job_id) {
  std::lock_guard lock(mu_);
  return active_.contains(job_id);
}

void Runner::afterJob(int64_t job_id) {
  if (isStopped()) return;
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
  if (isStopped()) return;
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

int Runner::workers() {
  return state().settings().host_load == "low" ? 2 : opts_.streams;
}

RunSlot Runner::takeSlot() {
  if (!slots_.acquire(stop_.get_token())) return RunSlot();
  return RunSlot(&slots_);
}

// ---- run control ----

std::shared_ptr<RunCtl> Runner::beginRun(int64_t run_id, int64_t job_id, int64_t restore_id) {
  auto ctl = std::make_shared<RunCtl>();
  ctl->job_id = job_id;
  ctl->restore_id = restore_id;
  std::lock_guard lock(mu_);
  ctls_[run_id] = ctl;
  return ctl;
}

void Runner::endRun(int64_t run_id) {
  std::lock_guard lock(mu_);
  ctls_.erase(run_id);
}

std::optional<std::stop_token> Runner::stopChan(int64_t run_id) {
  std::lock_guard lock(mu_);
  auto it = ctls_.find(run_id);
  if (it == ctls_.end()) return std::nullopt;
  return it->second->stop.get_token();
}

bool Runner::stopRun(int64_t run_id) {
  std::shared_ptr<RunCtl> ctl;
  {
    std::lock_guard lock(mu_);
    auto it = ctls_.find(run_id);
    if (it == ctls_.end()) return false;
    ctl = it->second;
  }
  if (ctl->job_id) return stopJob(ctl->job_id);
  if (ctl->restore_id) return stopStandby(ctl->restore_id);
  ctl->cancel();
  return true;
}

bool Runner::stopJob(int64_t job_id) {
  std::lock_guard lock(mu_);
  if (!active_.contains(job_id)) return false;
  stop_jobs_.insert(job_id);
  for (auto& [id, ctl] : ctls_) {
    if (ctl->job_id == job_id) ctl->cancel();
  }
  return true;
}

bool Runner::stopStandby(int64_t standby_id) {
  std::lock_guard lock(mu_);
  if (!active_standby_.contains(standby_id)) return false;
  stop_standby_.insert(standby_id);
  for (auto& [id, ctl] : ctls_) {
    if (ctl->restore_id == standby_id) ctl->cancel();
  }
  return true;
}

bool Runner::jobStopping(int64_t job_id) {
  std::lock_guard lock(mu_);
  return stop_jobs_.contains(job_id);
}

bool Runner::standbyStopping(int64_t standby_id) {
  std::lock_guard lock(mu_);
  return stop_standby_.contains(standby_id);
}

Runner::Tracked Runner::track(KillFn kill) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_proc_;
  procs_[id] = std::move(kill);
  return Tracked(this, id);
}

void Runner::untrack(uint64_t id) {
  std::lock_guard lock(mu_);
  procs_.erase(id);
}

Runner::KillWatch::KillWatch(std::stop_token stop, KillFn kill)
    : state_(std::make_shared<State>()) {
  watch_ = std::jthread([st = state_, stop, kill = std::move(kill)](std::stop_token own) {
    // Wakes the wait below when the run is stopped. Registered before the
    // lock is taken: it runs at once when the run is already stopped.
    std::stop_callback wake(stop, [&st] {
      std::lock_guard g(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, own, [&] { return stop.stop_requested() || st->finished; });
    // A stop raised before done() still kills: the caller learns it from killed().
    if (!stop.stop_requested()) return;
    st->killed = true;
    lock.unlock();
    kill();
  });
}

bool Runner::KillWatch::killed() {
  std::lock_guard lock(state_->mu);
  return state_->killed;
}

void Runner::KillWatch::done() {
  {
    std::lock_guard lock(state_->mu);
    state_->finished = true;
  }
  state_->cv.notify_all();
  if (watch_.joinable()) {
    watch_.request_stop();
    watch_.join();
  }
}

Runner::GuestLock Runner::lockGuest(int64_t host_id, int64_t vmid) {
  std::pair key{host_id, vmid};
  std::unique_lock lock(mu_);
  if (busy_guests_.contains(key) && !stopped_) {
    logf("guest {} of host {} is being worked on by another run; waiting for it", vmid, host_id);
  }
  guest_free_.wait(lock, [&] { return stopped_ || !busy_guests_.contains(key); });
  if (stopped_) return GuestLock();
  busy_guests_.insert(key);
  return GuestLock(this, key);
}

Runner::GuestLock::~GuestLock() {
  if (!r_) return;
  {
    std::lock_guard lock(r_->mu_);
    r_->busy_guests_.erase(key_);
  }
  r_->guest_free_.notify_all();
}

// ---- store check ----

bool Runner::checkStore() {
  Run run;
  {
    // Looking for a running check and recording the new one are one step,
    // or two requests at once would both start a check.
    std::lock_guard lk(check_mu_);
    for (const Run& r : state().runs(20)) {
      if (r.kind == "check" && r.status == "running") return false;
    }
    run.kind = "check";
    run.job_name = "check backups for damage";
    state().startRun(run);
  }
  spawn([this, run] { checkRun(run); });
  return true;
}

void Runner::checkRun(Run run) {
  LogFn log = [this, id = run.id](std::string_view text) { state().appendRunLog(id, text); };
  logTo(log, "Checking every stored block against its hash\n");
  auto result = opts_.store->check([&](int64_t done, int64_t total) {
    state().updateRunProgress(run.id, 0,
                              static_cast<int>(done * 100 / std::max<int64_t>(total, 1)));
  });
  if (!result) {
    logTo(log, "\nFAILED: {}\n", result.error().message());
    state().finishRun(run.id, "failed", "", 0);
    return;
  }
  logTo(log, "{} blocks checked\n", result->verified);
  if (result->problems.empty()) {
    logTo(log, "\nDone: all backups are intact\n");
    state().finishRun(run.id, "ok", "", 0);
    return;
  }
  for (const std::string& line : result->problems) logTo(log, "{}\n", line);
  if (result->set_aside > 0) {
    logTo(log, "{} damaged block(s) set aside, so that no backup uses them again\n",
          result->set_aside);
  }
  logTo(log, "backups affected: {}\n", fmt::join(result->affected, ", "));
  logTo(log,
        "the next backup of VMID {} stores those blocks again where the guest still holds "
        "their data, which repairs these backups\n",
        fmt::join(result->affected_guests, ", "));
  logTo(log, "\nFAILED: {} problem(s) found\n", result->problems.size());
  state().finishRun(run.id, "failed", "", 0);
}

}  // namespace tnvk
