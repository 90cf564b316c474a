#include "runner/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.h"
#include "run/context.h"
#include "store/chunkstore.h"
#include "support/tempdir.h"
#include "support/timezone.h"

namespace tnvk {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// A guest step that opens its run the way the guest backup does (the same
// OpenRun: slot, stop request, run record, stop control), and then waits
// until the test lets it finish (or the run is stopped).
class FakeEngine {
 public:
  Result<> step(RunServices& svc, const BackupOrder& g) {
    return stepOf(svc, g.vmid, {TaskKind::kBackup, g.job.id});
  }
  // The same for one VM of a restore task.
  Result<> stepStandby(RunServices& svc, const Target& g, const Standby& s) {
    return stepOf(svc, g.vmid, {TaskKind::kRestore, s.id});
  }
  Result<> stepOf(RunServices& svc, int64_t vmid, TaskRef task) {
    RunStart start;
    start.record.kind = task.kind == TaskKind::kBackup ? RunKind::kBackup : RunKind::kRestore;
    start.record.job_id = task.id;
    start.record.vmid = vmid;
    start.task = task;
    start.slot = true;
    auto run = TNVK_TRY(OpenRun::open(svc, std::move(start)));
    std::stop_token stop = run->context().stop;
    {
      std::unique_lock lock(mu_);
      started_.push_back(vmid);
      run_ids_.push_back(run->runId());
      in_flight_++;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      per_guest_[vmid]++;
      max_per_guest_ = std::max(max_per_guest_, per_guest_[vmid]);
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return release_ > 0; });
      if (release_ > 0 && !stop.stop_requested()) release_--;
      in_flight_--;
      per_guest_[vmid]--;
      finished_.push_back(vmid);
      cv_.notify_all();
    }
    bool stopped = stop.stop_requested();
    run->finish(stopped ? RunStatus::kStopped : RunStatus::kOk, "", 0);
    if (stopped) return unexpected(stoppedError());
    return {};
  }

  // Lets n waiting guests finish.
  void release(int n) {
    std::lock_guard lock(mu_);
    release_ += n;
    cv_.notify_all();
  }
  // Waits until at least n guests have started.
  bool waitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
  }
  bool waitFinished(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return finished_.size() >= n; });
  }
  std::vector<int64_t> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int64_t runId(size_t i) {
    std::lock_guard lock(mu_);
    return run_ids_.at(i);
  }
  int maxInFlight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  int maxPerGuest() {
    std::lock_guard lock(mu_);
    return max_per_guest_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<int64_t> started_, finished_, run_ids_;
  std::map<int64_t, int> per_guest_;
  int in_flight_ = 0, max_in_flight_ = 0, max_per_guest_ = 0;
  int release_ = 0;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Store::Options so;
    so.now = [this] { return now_.load(); };
    state_ = std::move(Store::open(dir_.path(), so).value());
    chunks_ = std::move(ChunkStore::open(dir_ / "store").value());
    host_.name = "pve";
    host_.address = "pve.lan";
    ASSERT_TRUE(state_->addHost(host_));
  }
  void makeRunner(int slots, Runner::Options::WaitFn wait = {}) {
    runs_ = std::make_unique<RunRegistry>(slots);
    services_ = std::make_unique<RunServices>(RunServices{
        .state = *state_, .chunks = *chunks_, .ssh = ssh_, .runs = *runs_, .streams = 6});
    Runner::Options o;
    o.state = state_.get();
    o.runs = runs_.get();
    o.now = [this] { return now_.load(); };
    o.wait = std::move(wait);
    runner_ = std::make_unique<Runner>(o);
    runner_->setBackupGuest([this](const BackupOrder& g) { return engine_.step(*services_, g); });
    runner_->setSyncStandby([this](const Target& g, const Standby& s) {
      return engine_.stepStandby(*services_, g, s);
    });
  }
  void TearDown() override {
    if (runs_) {
      runs_->stop();
      engine_.release(1000);
      runs_->waitIdle(10s);
    }
  }
  // Waits (generously) until the condition holds; false when it never did.
  template <class F>
  static bool eventually(F f) {
    for (int i = 0; i < 6000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int64_t addJob(const std::string& name, std::vector<int64_t> vmids, std::string schedule = "",
                 int64_t after = 0, bool enabled = true) {
    Job j;
    j.name = name;
    j.host_id = host_.id;
    for (int64_t v : vmids) j.targets.push_back(Target{v, "vm", "pve", "qemu", 0});
    j.schedule = schedule;
    j.after_job_id = after;
    j.enabled = enabled;
    j.mode = BackupMode::kSnapshot;
    EXPECT_TRUE(state_->addJob(j));
    return j.id;
  }

  TempDir dir_;
  std::atomic<int64_t> now_{1735732800};  // 2025-01-01 12:00 UTC
  std::unique_ptr<Store> state_;
  std::unique_ptr<ChunkStore> chunks_;
  SSH ssh_{std::chrono::seconds(1), nullptr};
  Host host_;
  FakeEngine engine_;
  std::unique_ptr<RunRegistry> runs_;
  std::unique_ptr<RunServices> services_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(RunnerTest, TickFiresDueEnabledTasksAndResyncs) {
  testing::ScopedTimeZone tz("UTC");
  makeRunner(4);
  int64_t due = addJob("due", {100}, "0 12 * * *");
  addJob("disabled", {101}, "0 12 * * *", 0, false);
  addJob("later", {102}, "30 13 * * *");
  int64_t bad = addJob("broken", {103}, "not a schedule");
  runner_->tick(now_ + 17);  // seconds within the minute do not matter
  ASSERT_TRUE(engine_.waitStarted(1));
  EXPECT_EQ(engine_.started(), (std::vector<int64_t>{100}));
  EXPECT_TRUE(runner_->isJobRunning(due));
  // After the tick, next runs are known from now for the tasks that can run.
  EXPECT_EQ(runner_->nextRun(due), 1735732800 + 86400);
  EXPECT_EQ(runner_->nextRun(bad), 0);
  // A second firing while the run goes on is dropped.
  runner_->runJob(due);
  engine_.release(1);
  ASSERT_TRUE(engine_.waitFinished(1));
  EXPECT_TRUE(runs_->waitIdle(5s));
  EXPECT_EQ(engine_.started().size(), 1u);
  EXPECT_FALSE(runner_->isJobRunning(due));
}

TEST_F(RunnerTest, OneSlotMakesTheSecondTaskWaitBeforeItsRunRecord) {
  makeRunner(1);
  int64_t a = addJob("a", {100});
  int64_t b = addJob("b", {200});
  runner_->runJobAsync(a);
  ASSERT_TRUE(engine_.waitStarted(1));
  runner_->runJobAsync(b);
  // b waits for the slot, and has no run record until it frees.
  ASSERT_TRUE(eventually([&] { return runs_->waitingForSlot() == 1; }));
  EXPECT_TRUE(runner_->isJobRunning(b));
  EXPECT_EQ(state_->runs(0).size(), 1u);
  engine_.release(1);
  ASSERT_TRUE(engine_.waitStarted(2));
  EXPECT_EQ(state_->runs(0).size(), 2u);
  engine_.release(1);
  EXPECT_TRUE(runs_->waitIdle(5s));
  EXPECT_EQ(engine_.maxInFlight(), 1);
}

TEST_F(RunnerTest, StopRunStopsTheWholeTaskAndItsFollowers) {
  makeRunner(2);
  int64_t a = addJob("a", {100, 101, 102});
  addJob("follower", {300}, "", a);
  runner_->runJobAsync(a);
  ASSERT_TRUE(engine_.waitStarted(1));
  int64_t run = engine_.runId(0);
  EXPECT_TRUE(runs_->stopRun(run));
  EXPECT_TRUE(runs_->waitIdle(5s));
  EXPECT_EQ(engine_.started(), (std::vector<int64_t>{100}));
  EXPECT_EQ(state_->run(run)->status, RunStatus::kStopped);
  // The run has ended: stopping it again, or a run never seen, answers false.
  EXPECT_FALSE(runs_->stopRun(run));
  EXPECT_FALSE(runs_->stopRun(9999));
  EXPECT_FALSE(runs_->stopTask({TaskKind::kBackup, a}));
  // The stop request does not outlive the run: the next run backs up every guest.
  runner_->runJobAsync(a);
  engine_.release(3);
  ASSERT_TRUE(engine_.waitStarted(4));
  engine_.release(10);
  EXPECT_TRUE(runs_->waitIdle(5s));
}

TEST_F(RunnerTest, MissingHostIsSkippedAndFollowersStillFire) {
  makeRunner(2);
  Host gone;
  gone.name = "gone";
  gone.address = "gone.lan";
  ASSERT_TRUE(state_->addHost(gone));
  Job j;
  j.name = "mixed";
  j.host_id = host_.id;
  j.enabled = true;
  j.targets = {Target{100, "a", "pve", "qemu", gone.id}, Target{101, "b", "pve", "qemu", 0}};
  ASSERT_TRUE(state_->addJob(j));
  ASSERT_TRUE(state_->deleteHost(gone.id));
  int64_t follower = addJob("follower", {300}, "", j.id);
  int64_t self = addJob("self", {400});
  Job selfish = *state_->job(self);
  selfish.after_job_id = self;
  ASSERT_TRUE(state_->updateJob(selfish));
  engine_.release(10);
  runner_->runJob(j.id);  // in this thread
  ASSERT_TRUE(engine_.waitStarted(2));
  EXPECT_TRUE(runs_->waitIdle(5s));
  EXPECT_EQ(engine_.started(), (std::vector<int64_t>{101, 300}));
  (void)follower;
  // A task that follows itself is not fired by its own end.
  runner_->runJob(self);
  EXPECT_TRUE(runs_->waitIdle(5s));
  EXPECT_EQ(engine_.started(), (std::vector<int64_t>{101, 300, 400}));
  // A deleted task does nothing.
  ASSERT_TRUE(state_->deleteJob(self));
  runner_->runJob(self);
  EXPECT_EQ(engine_.started().size(), 3u);
}

// A restore task syncs its VMs in order and then fires the backup tasks and
// restore tasks that follow it; a stop, also one during its last VM, ends it
// without firing them.
TEST_F(RunnerTest, RestoreTaskRunsItsVMsThenItsFollowers) {
  makeRunner(2);
  auto addStandby = [&](const std::string& name, std::vector<int64_t> vmids, int64_t after_job,
                        int64_t after_restore) {
    Standby s;
    s.name = name;
    s.target_host_id = host_.id;
    s.storage = "local";
    for (int64_t v : vmids) s.targets.push_back(Target{v, "vm", "pve", "qemu", 77});
    s.after_job_id = after_job;
    s.after_restore_id = after_restore;
    s.enabled = true;
    EXPECT_TRUE(state_->addStandby(s));
    return s.id;
  };
  const int64_t r1 = addStandby("r1", {500, 501}, 0, 0);
  addStandby("r2", {600}, 0, r1);
  Job f;
  f.name = "f";
  f.host_id = host_.id;
  f.enabled = true;
  f.after_restore_id = r1;
  f.targets = {Target{300, "vm", "pve", "qemu", 0}};
  ASSERT_TRUE(state_->addJob(f));

  {
    SCOPED_TRACE("a whole run");
    engine_.release(4);
    runner_->runStandby(r1);  // in this thread
    ASSERT_TRUE(engine_.waitStarted(4));
    EXPECT_TRUE(runs_->waitIdle(5s));
    std::vector<int64_t> started = engine_.started();
    EXPECT_EQ((std::vector<int64_t>(started.begin(), started.begin() + 2)),
              (std::vector<int64_t>{500, 501}));
    std::sort(started.begin() + 2, started.end());
    EXPECT_EQ((std::vector<int64_t>(started.begin() + 2, started.end())),
              (std::vector<int64_t>{300, 600}));
  }
  {
    SCOPED_TRACE("stopped during its first VM");
    const size_t before = engine_.started().size();
    runner_->runStandbyAsync(r1);
    ASSERT_TRUE(engine_.waitStarted(before + 1));
    EXPECT_TRUE(runner_->isStandbyRunning(r1));
    EXPECT_TRUE(runs_->stopRun(engine_.runId(before)));
    EXPECT_TRUE(runs_->waitIdle(5s));
    EXPECT_EQ(engine_.started().size(), before + 1);
    EXPECT_EQ(state_->run(engine_.runId(before))->status, RunStatus::kStopped);
    EXPECT_FALSE(runner_->isStandbyRunning(r1));
  }
  {
    SCOPED_TRACE("stopped during its last VM");
    const int64_t r3 = addStandby("r3", {700}, 0, 0);
    addStandby("r4", {701}, 0, r3);
    const size_t before = engine_.started().size();
    runner_->runStandbyAsync(r3);
    ASSERT_TRUE(engine_.waitStarted(before + 1));
    EXPECT_TRUE(runs_->stopTask({TaskKind::kRestore, r3}));
    EXPECT_TRUE(runs_->waitIdle(5s));
    EXPECT_EQ(engine_.started().size(), before + 1);
  }
}

TEST_F(RunnerTest, AfterStopNothingStarts) {
  makeRunner(2);
  int64_t a = addJob("a", {100});
  addJob("follower", {300}, "", a);
  runs_->stop();
  EXPECT_TRUE(runs_->isStopped());
  runner_->runJob(a);
  runner_->afterJob(a);
  EXPECT_TRUE(runs_->waitIdle(5s));
  EXPECT_TRUE(engine_.started().empty());
}

TEST_F(RunnerTest, OneGuestIsNeverWorkedOnTwiceAtOnce) {
  makeRunner(4);
  int64_t a = addJob("a", {100});
  int64_t b = addJob("b", {100});
  runner_->runJobAsync(a);
  ASSERT_TRUE(engine_.waitStarted(1));
  runner_->runJobAsync(b);
  ASSERT_TRUE(eventually([&] { return runs_->waitingForGuest() == 1; }));
  EXPECT_EQ(runs_->waitingForSlot(), 0);  // b waits for the guest, not for a slot
  EXPECT_EQ(engine_.started().size(), 1u);
  engine_.release(1);
  ASSERT_TRUE(engine_.waitStarted(2));
  engine_.release(1);
  EXPECT_TRUE(runs_->waitIdle(5s));
  EXPECT_EQ(engine_.maxPerGuest(), 1);
}

TEST_F(RunnerTest, ShutdownKillsTrackedProcessesAndStopKillsWatchedOnes) {
  makeRunner(1);
  std::atomic<int> killed{0};
  {
    auto t1 = runs_->track([&] { killed++; });
    {
      auto t2 = runs_->track([&] { killed += 100; });
    }  // untracked again
    std::stop_source run;
    KillWatch watch(run.get_token(), [&] { killed += 10; });
    EXPECT_FALSE(watch.killed());
    run.request_stop();
    watch.done();
    EXPECT_TRUE(watch.killed());
    std::stop_source quiet;
    {
      KillWatch w2(quiet.get_token(), [&] { killed += 1000; });
    }
    quiet.request_stop();
    runs_->stop();
  }
  EXPECT_EQ(killed, 11);
}

// A shutdown first asks every run to stop and lets it unwind through its
// own clean-up; processes are killed only by the stop that follows.
TEST_F(RunnerTest, ShutdownAsksRunsToStopBeforeAnythingIsKilled) {
  makeRunner(2);
  std::atomic<int> killed{0};
  auto tracked = runs_->track([&] { killed++; });
  int64_t a = addJob("a", {100});
  int64_t b = addJob("b", {200});
  runner_->runJobAsync(a);
  ASSERT_TRUE(engine_.waitStarted(1));
  runs_->requestStop();
  // The run saw its stop and ended by itself: nothing was killed.
  ASSERT_TRUE(runs_->waitIdle(30s));
  EXPECT_EQ(killed, 0);
  EXPECT_EQ(state_->run(engine_.runId(0))->status, RunStatus::kStopped);
  // Nothing new starts.
  runner_->runJob(b);
  EXPECT_EQ(engine_.started(), (std::vector<int64_t>{100}));
  runs_->stop();
  EXPECT_EQ(killed, 1);
  runs_->stop();
  EXPECT_EQ(killed, 1);
}

TEST_F(RunnerTest, WorkersFollowTheHostLoadSetting) {
  makeRunner(1);
  auto streams = [&] {
    auto run = OpenRun::open(*services_, RunStart{.record = {}, .task = {}, .slot = false});
    EXPECT_TRUE(run);
    return run ? (*run)->context().streams : 0;
  };
  EXPECT_EQ(streams(), 6);
  ASSERT_TRUE(state_->updateSettings([](Settings& s) { s.host_load = "low"; }));
  EXPECT_EQ(streams(), 2);
  EXPECT_EQ(firstLine("  \n first line\nsecond\n"), "first line");
}

}  // namespace
}  // namespace tnvk

namespace tnvk {
namespace {

// The scheduler on a wall clock that the test steps: each wait of the
// scheduler first lets the runs fired so far finish, then moves the wall
// clock by the time waited, plus the step of the case at its wake.
TEST_F(RunnerTest, SchedulerTicksEachWallMinuteOnceAcrossClockSteps) {
  testing::ScopedTimeZone tz("UTC");
  const int64_t start = testing::localTime(2025, 1, 1, 10, 58, 30);
  for (auto [name, sched] : {std::pair{"at-11:00", "0 11 * * *"},
                             {"at-11:03", "3 11 * * *"},
                             {"at-11:20", "20 11 * * *"},
                             {"at-12:02", "2 12 * * *"}}) {
    addJob(name, {100}, sched);
  }
  struct Case {
    const char* name;
    int step_at_wake;  // the first wake (10:59) is 1
    int64_t step;      // seconds added to the wall clock at that wake
    int wakes;
    std::vector<std::string> fired;  // "day hh:mm task", by the wall clock of the run
    const char* log;                 // the clock line expected, or "" for none
  };
  const Case cases[] = {
      {"steady", 0, 0, 25, {"01 11:00 at-11:00", "01 11:03 at-11:03", "01 11:20 at-11:20"}, ""},
      // Under the old wall-clock sleep nothing fired for a whole day.
      {"back a day",
       3,
       -86400,
       25,
       {"01 11:00 at-11:00", "31 11:03 at-11:03", "31 11:20 at-11:20"},
       "the clock went back by 24h0m0s"},
      // The tasks due in the skipped hour do not all start at once.
      {"forward an hour",
       3,
       3600,
       4,
       {"01 11:00 at-11:00", "01 12:02 at-12:02"},
       "the clock jumped forward by 1h0m0s"},
      // 11:00 was ticked; stepping back 90 s crosses it again.
      {"small step back", 3, -90, 7, {"01 11:00 at-11:00", "01 11:03 at-11:03"}, ""},
      // A wake 150 s late still ticks 11:01 to 11:03, each once.
      {"late wake", 3, 150, 4, {"01 11:00 at-11:00", "01 11:03 at-11:03"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = start;
    std::mutex mu;
    std::vector<std::string> fired;
    std::promise<void> done;
    int wakes = 0;
    ::testing::internal::CaptureStderr();
    makeRunner(4, [&](std::stop_token, std::chrono::seconds d) {
      EXPECT_TRUE(runs_->waitIdle(30s));
      EXPECT_GT(d.count(), 0);
      EXPECT_LE(d.count(), 60);  // never sleeps past the next minute
      if (wakes == c.wakes) {
        done.set_value();
        return false;
      }
      ++wakes;
      now_ += d.count();
      if (wakes == c.step_at_wake) now_ += c.step;
      return true;
    });
    runner_->setBackupGuest([&](const BackupOrder& g) -> Result<> {
      std::time_t t = now_.load();
      char when[32];
      std::strftime(when, sizeof when, "%d %H:%M", std::gmtime(&t));
      std::lock_guard lock(mu);
      fired.push_back(std::string(when) + " " + g.job.name);
      return {};
    });
    runner_->start();
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    runner_.reset();  // joins the scheduler thread
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fired, c.fired);
    if (*c.log) {
      EXPECT_NE(err.find(c.log), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("the clock"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace tnvk
