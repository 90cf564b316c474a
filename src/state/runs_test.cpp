// Runs and day counters over time: the cap on the list, counting by kind and
// outcome, the window of day entries, and the repair after a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "common/sys.h"
#include "state/store.h"
#include "support/tempdir.h"
#include "support/timezone.h"

namespace tnvk {
namespace {

using testing::localTime;
using testing::ScopedTimeZone;
using testing::slurp;
using testing::TempDir;
namespace fs = std::filesystem;

class RunsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> open(const std::string& dir) {
    Store::Options o;
    o.now = [this] { return now_; };
    auto s = Store::open(dir, o);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Store> open() { return open(dir_.path()); }

  static tnvk::Run backup(const std::string& name = "nightly") {
    tnvk::Run r;
    r.kind = RunKind::kBackup;
    r.job_name = name;
    return r;
  }
  // The day map as compact JSON, the way the dashboard reads it.
  static std::string daysText(const Store& s) {
    JSON j = JSON::object();
    for (const auto& [key, d] : s.days()) j[key] = toJSON(d);
    return jsonCompact(j);
  }
  bool logExists(int64_t id) {
    return fs::exists(dir_ / ("logs/run-" + std::to_string(id) + ".log"));
  }

  ScopedTimeZone zone_{"Europe/Stockholm"};
  TempDir dir_;
  int64_t now_ = localTime(2025, 3, 10, 12, 0);
};

TEST_F(RunsTest, The501stRunDropsTheOldestWithItsLog) {
  // A state file with a full list (written directly: 500 saves would take
  // long). The oldest run is still in progress: it is dropped all the same.
  JSON runs = JSON::array();
  for (int id = 500; id >= 1; --id) {
    tnvk::Run r = backup(id == 1 ? "first" : "older");
    r.id = id;
    r.status = id == 1 ? RunStatus::kRunning : RunStatus::kOk;
    r.started_at = now_ - 86400 + id;
    r.has_log = id <= 2;
    runs.push_back(toJSON(r));
  }
  JSON state = JSON::object();
  state["runs"] = runs;
  state["last_id"] = {{"host", 0}, {"job", 0}, {"run", 500}, {"standby", 0}};
  fs::create_directories(dir_ / "logs");
  ASSERT_TRUE(writeFileAtomic(dir_ / "state.json", jsonIndent(state, 2), 0640));
  ASSERT_TRUE(writeFileAtomic(dir_ / "logs/run-1.log", "oldest\n", 0640));
  ASSERT_TRUE(writeFileAtomic(dir_ / "logs/run-2.log", "kept\n", 0640));

  auto s = open();
  ASSERT_EQ(s->runs(0).size(), 500u);
  tnvk::Run newest = backup("newest");
  s->startRun(newest);
  EXPECT_EQ(newest.id, 501);
  auto list = s->runs(0);
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().id, 501);
  EXPECT_EQ(list.back().id, 2);
  EXPECT_FALSE(logExists(1));
  EXPECT_TRUE(logExists(2));

  // The dropped run's engine carries on: nothing but its log file changes.
  s->updateRunProgress(1, 1 << 20, 50);
  s->appendRunLog(1, "late\n");
  s->finishRun(1, RunStatus::kOk, "20250310-110000", 1 << 20);
  EXPECT_FALSE(s->run(1));
  EXPECT_EQ(s->runLog(1).value(), "late\n");
  EXPECT_EQ(daysText(*s), "{}");

  // The file keeps the same 500 and the ids go on after a restart.
  s.reset();
  s = open();
  list = s->runs(0);
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().id, 501);
  EXPECT_EQ(list.front().job_name, "newest");
  EXPECT_EQ(list.back().id, 2);
  tnvk::Run next = backup();
  s->startRun(next);
  EXPECT_EQ(next.id, 502);
  EXPECT_EQ(s->runs(0).back().id, 3);
  EXPECT_FALSE(logExists(2));
}

TEST_F(RunsTest, FinishCountsBackupsAndRestoresThatEndOkOrFailed) {
  struct Case {
    const char* kind;
    const char* status;
    const char* day;  // the day's entry, "" when the finish adds none
  } cases[] = {
      {"backup", "ok", R"({"backups_ok":1})"},
      {"backup", "failed", R"({"backups_failed":1})"},
      {"backup", "stopped", ""},
      {"restore", "ok", R"({"restores_ok":1})"},
      {"restore", "failed", R"({"restores_failed":1})"},
      {"restore", "stopped", ""},
      {"check", "ok", ""},
      {"check", "failed", ""},
      {"export", "ok", ""},
      {"export", "failed", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.status);
    std::string dir = dir_ / std::to_string(n++);
    fs::create_directories(dir);
    auto s = open(dir);
    tnvk::Run r;
    r.kind = parseRunKind(c.kind);
    s->startRun(r);
    s->updateRunProgress(r.id, 5000, 40);
    s->finishRun(r.id, parseRunStatus(c.status), "", 7000);
    tnvk::Run got = s->run(r.id).value();
    EXPECT_EQ(statusText(got.status), c.status);
    EXPECT_EQ(got.percent, std::string(c.status) == "ok" ? 100 : -1);
    EXPECT_EQ(got.bytes, 7000);
    EXPECT_EQ(got.finished_at, now_);
    std::string want = *c.day ? R"({"2025-03-10":)" + std::string(c.day) + "}" : "{}";
    EXPECT_EQ(daysText(*s), want);
  }
}

TEST_F(RunsTest, ARunFinishedAfterMidnightCountsOnTheDayItFinished) {
  auto s = open();
  now_ = localTime(2025, 12, 31, 23, 59);
  tnvk::Run r = backup();
  s->startRun(r);
  now_ = localTime(2026, 1, 1, 0, 1);
  s->finishRun(r.id, RunStatus::kOk, "20251231-225900", 100);
  EXPECT_EQ(daysText(*s), R"({"2026-01-01":{"backups_ok":1}})");
  EXPECT_EQ(s->run(r.id)->started_at, localTime(2025, 12, 31, 23, 59));
}

// Day entries stay 400 calendar days (across clock changes) and are pruned
// only when a later day gets its first counter.
TEST_F(RunsTest, DayEntriesArePrunedAfter400DaysOnTheFirstCounterOfANewDay) {
  auto s = open();
  now_ = localTime(2024, 1, 10, 12, 0);
  tnvk::Run r = backup();
  s->startRun(r);
  s->finishRun(r.id, RunStatus::kOk, "", 10);
  now_ = localTime(2024, 1, 11, 23, 0);
  s->addDayBytes(1, 2);

  // 400 days after the first entry's day, both stay.
  now_ = localTime(2025, 2, 13, 12, 0);
  s->addDayBytes(3, 4);
  EXPECT_EQ(daysText(*s),
            R"({"2024-01-10":{"backups_ok":1},"2024-01-11":{"bytes_read":1,"bytes_stored":2},)"
            R"("2025-02-13":{"bytes_read":3,"bytes_stored":4}})");

  // The next day's first counter drops the day that is now 401 days old.
  now_ = localTime(2025, 2, 14, 0, 30);
  s->addDayBytes(5, 6);
  EXPECT_EQ(daysText(*s), R"({"2024-01-11":{"bytes_read":1,"bytes_stored":2},)"
                          R"("2025-02-13":{"bytes_read":3,"bytes_stored":4},)"
                          R"("2025-02-14":{"bytes_read":5,"bytes_stored":6}})");
}

TEST_F(RunsTest, RestartTurnsRunningRunsIntoFailedOnes) {
  int64_t finished = 0;
  {
    auto s = open();
    tnvk::Run cut = backup("cut off");
    s->startRun(cut);
    s->updateRunProgress(cut.id, 1024, 30);
    // Another run's finish saves the progress so far; the log comes later.
    now_ += 60;
    tnvk::Run done = backup("done");
    s->startRun(done);
    s->finishRun(done.id, RunStatus::kOk, "20250310-110000", 4096);
    finished = now_;
    s->appendRunLog(cut.id, "reading disk\n");
  }  // the process ends without finishing "cut off"

  now_ += 3600;
  {
    auto s = open();
    s->markRunningAsInterrupted();
  }
  auto s = open();  // the repair reached the file
  auto runs = s->runs(0);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].job_name, "cut off");
  EXPECT_EQ(runs[1].status, RunStatus::kFailed);
  EXPECT_EQ(runs[1].finished_at, now_);
  EXPECT_EQ(runs[1].percent, -1);
  EXPECT_EQ(runs[1].bytes, 1024);
  EXPECT_TRUE(runs[1].has_log);
  EXPECT_EQ(s->runLog(runs[1].id).value(), "reading disk\n");
  EXPECT_EQ(runs[0].status, RunStatus::kOk);
  EXPECT_EQ(runs[0].finished_at, finished);
  // Day counters are for outcomes the engines reported, not for repairs.
  EXPECT_EQ(daysText(*s), R"({"2025-03-10":{"backups_ok":1}})");
}

TEST_F(RunsTest, RestartWithNothingRunningWritesNothing) {
  auto s = open();
  s->markRunningAsInterrupted();
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));

  tnvk::Run r = backup();
  s->startRun(r);
  s->finishRun(r.id, RunStatus::kFailed, "", 0);
  auto before = fs::last_write_time(dir_ / "state.json");
  std::string text = slurp(dir_ / "state.json");
  s->markRunningAsInterrupted();
  EXPECT_EQ(fs::last_write_time(dir_ / "state.json"), before);
  EXPECT_EQ(slurp(dir_ / "state.json"), text);
}

TEST_F(RunsTest, ClearRemovesFinishedRunsAndTheirLogsOnly) {
  auto s = open();
  tnvk::Run ok = backup("ok");
  s->startRun(ok);
  s->appendRunLog(ok.id, "done\n");
  s->finishRun(ok.id, RunStatus::kOk, "", 1);
  tnvk::Run running = backup("running");
  s->startRun(running);
  s->appendRunLog(running.id, "still going\n");
  tnvk::Run failed = backup("failed");
  s->startRun(failed);
  s->finishRun(failed.id, RunStatus::kFailed, "", 0);
  tnvk::Run later = backup("later");
  s->startRun(later);

  EXPECT_EQ(s->clearRuns(), 2);
  auto runs = s->runs(0);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, later.id);
  EXPECT_EQ(runs[1].id, running.id);
  EXPECT_FALSE(logExists(ok.id));
  EXPECT_EQ(s->runLog(running.id).value(), "still going\n");

  s.reset();
  s = open();
  EXPECT_EQ(s->runs(0).size(), 2u);
  EXPECT_EQ(s->clearRuns(), 0);
}

}  // namespace
}  // namespace tnvk
