// The dashboard from fixtures of records with a fixed clock, in a zone with
// daylight saving (Europe/Berlin), and its route.
#include "server/overview.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "server/api.h"
#include "support/tempdir.h"
#include "support/timezone.h"

namespace tnvk {
namespace {

using testing::localTime;
using testing::ScopedTimeZone;
using testing::TempDir;

// Builds a qemu manifest whose id and local timestamp both come from the same second `at`; size is
// the logical size, and read/stored are the transfer bytes that the calendar test sums per day.
Manifest backup(int64_t host_id, int64_t vmid, const std::string& name, int64_t at,
                int64_t size = 100, int64_t read = 0, int64_t stored = 0) {
  Manifest m;
  m.id = newManifestId(TimePoint(std::chrono::seconds(at)));
  m.host_id = host_id;
  m.vmid = vmid;
  m.name = name;
  m.type = "qemu";
  m.time = localTimestamp(TimePoint(std::chrono::seconds(at)));
  m.size = size;
  m.bytes_read = read;
  m.bytes_stored = stored;
  return m;
}

// A finished time of 0 is used below for runs still going. The guest name defaults to empty, which
// the event texts show as the bare VMID.
Run run(int64_t id, RunKind kind, RunStatus status, int64_t host_id, int64_t vmid, int64_t started,
        int64_t finished, const std::string& job = "nightly", const std::string& guest = "") {
  Run r;
  r.id = id;
  r.kind = kind;
  r.status = status;
  r.host_id = host_id;
  r.vmid = vmid;
  r.started_at = started;
  r.finished_at = finished;
  r.job_name = job;
  r.guest_name = guest;
  return r;
}

// Every task belongs to host 1, so a target without a host of its own is listed under alpha.
Job job(int64_t id, const std::string& name, const std::string& schedule,
        std::vector<Target> targets, bool enabled = true) {
  Job j;
  j.id = id;
  j.name = name;
  j.host_id = 1;
  j.schedule = schedule;
  j.targets = std::move(targets);
  j.enabled = enabled;
  return j;
}

// A host_id of 0 leaves the guest on the task's host; a non-zero one wins over it, as the ordering
// case expects.
Target target(int64_t vmid, int64_t host_id = 0) {
  return Target{vmid, "vm" + std::to_string(vmid), "n", "qemu", host_id};
}

// Ids 1 and 2, named so that alpha sorts before beta. A backup of host 9 names a host missing from
// this list, and its guest gets an empty host name.
std::vector<Host> twoHosts() {
  Host a;
  a.id = 1;
  a.name = "alpha";
  Host b;
  b.id = 2;
  b.name = "beta";
  return {a, b};
}

// "host/vmid status task last-is-set versions" per listed guest, in order.
std::vector<std::string> guestLines(const Overview& o) {
  std::vector<std::string> out;
  for (const auto& v : o.vms) {
    out.push_back(v.host + "/" + std::to_string(v.vmid) + " " + v.status + " " + v.task + " " +
                  (v.last ? "last" : "-") + " " + std::to_string(v.versions));
  }
  return out;
}

// The cases show the status ranks: failed before ok, failed before never, overdue before never,
// never before running, and never before ok.
TEST(Overview, GuestStatusFromBackupsRunsAndSchedules) {
  ScopedTimeZone tz("Europe/Berlin");
  // With a daily 01:00 schedule, the first two cases put the edge at an hour past the missed
  // start: ok at 02:00 and overdue at 02:01.
  const int64_t yesterday0100 = localTime(2026, 12, 15, 1, 0);
  // name is printed with any failure; want is the guestLines output in the expected order.
  struct Case {
    const char* name;
    OverviewInputs in;
    int64_t now;
    std::vector<std::string> want;
  } cases[] = {
      {"daily 01:00, newest backup yesterday 01:00: ok until today 02:00",
       {.hosts = twoHosts(),
        .jobs = {job(1, "nightly", "0 1 * * *", {target(100)})},
        .backups = {backup(1, 100, "web", yesterday0100)}},
       localTime(2026, 12, 16, 2, 0),
       {"alpha/100 ok nightly last 1"}},
      {"... and overdue after it",
       {.hosts = twoHosts(),
        .jobs = {job(1, "nightly", "0 1 * * *", {target(100)})},
        .backups = {backup(1, 100, "web", yesterday0100)}},
       localTime(2026, 12, 16, 2, 1),
       {"alpha/100 overdue nightly last 1"}},
      {"a schedule that does not parse drops only the overdue check",
       {.hosts = twoHosts(),
        .jobs = {job(1, "nightly", "0 1 * *", {target(100)})},
        .backups = {backup(1, 100, "web", yesterday0100 - 30 * 86400)}},
       localTime(2026, 12, 16, 12, 0),
       {"alpha/100 ok nightly last 1"}},
      {"a failed run older than the newest backup does not count; a newer one does",
       {.hosts = twoHosts(),
        .jobs = {job(1, "nightly", "", {target(100), target(101)})},
        .runs = {run(2, RunKind::kBackup, RunStatus::kFailed, 1, 101, yesterday0100 + 60,
                     yesterday0100 + 90),
                 run(1, RunKind::kBackup, RunStatus::kFailed, 1, 100, yesterday0100 - 60,
                     yesterday0100 - 30)},
        .backups = {backup(1, 100, "web", yesterday0100), backup(1, 101, "db", yesterday0100)}},
       localTime(2026, 12, 16, 12, 0),
       {"alpha/101 failed nightly last 1", "alpha/100 ok nightly last 1"}},
      {"never backed up, or failed when its only run failed; a stopped run changes nothing",
       {.hosts = twoHosts(),
        .jobs = {job(1, "nightly", "0 1 * * *", {target(100), target(101)})},
        .runs = {run(2, RunKind::kBackup, RunStatus::kStopped, 1, 100, yesterday0100,
                     yesterday0100 + 5),
                 run(1, RunKind::kBackup, RunStatus::kFailed, 1, 101, yesterday0100,
                     yesterday0100 + 5)}},
       localTime(2026, 12, 16, 12, 0),
       {"alpha/101 failed nightly - 0", "alpha/100 never nightly - 0"}},
      {"a guest of a task disabled later is listed from its backups, without task, ok",
       {.hosts = twoHosts(),
        .jobs = {job(1, "old", "0 1 * * *", {target(100)}, false)},
        .backups = {backup(1, 100, "web", yesterday0100 - 90 * 86400)}},
       localTime(2026, 12, 16, 12, 0),
       {"alpha/100 ok  last 1"}},
      {"a running backup marks its guest; a running restore does not",
       {.hosts = twoHosts(),
        .jobs = {job(1, "nightly", "", {target(100), target(101)})},
        .runs = {run(2, RunKind::kRestore, RunStatus::kRunning, 1, 101, yesterday0100, 0),
                 run(1, RunKind::kBackup, RunStatus::kRunning, 1, 100, yesterday0100, 0)}},
       localTime(2026, 12, 16, 12, 0),
       {"alpha/101 never nightly - 0", "alpha/100 running nightly - 0"}},
      {"order: status rank, then host name, then VMID; the target's host wins over the task's; a "
       "gone host is empty",
       {.hosts = twoHosts(),
        .jobs = {job(1, "a", "0 1 * * *", {target(300, 2), target(200), target(100, 2)}),
                 job(2, "b", "", {target(100, 2)})},
        .backups = {backup(1, 150, "x", yesterday0100),
                    backup(2, 100, "y", yesterday0100 - 5 * 86400),
                    backup(9, 50, "gone", yesterday0100),
                    backup(9, 50, "gone", yesterday0100 - 86400)}},
       localTime(2026, 12, 16, 12, 0),
       {"beta/100 overdue a last 1", "alpha/200 never a - 0", "beta/300 never a - 0",
        "/50 ok  last 2", "alpha/150 ok  last 1"}},
  };
  // In the ordering case, guest 100 on beta is named by both tasks but listed once, under task a.
  // The two never guests sort alpha/200 before beta/300 by host name. Among the ok guests, the
  // empty name of the gone host sorts before alpha, and its two backups give 2 versions.
  for (auto& c : cases) {
    // The clock is passed in, so nothing depends on the real time; only the zone above affects
    // local dates.
    Overview o = buildOverview(c.in, c.now);
    EXPECT_EQ(guestLines(o), c.want) << c.name;
  }
}

// VMID 100 on two hosts counts as two guests. logical_all sums every size (300 + 200 + 50 = 550),
// stored comes from the usage total and not from the backups, and a guest's name comes from its
// newest backup even when an older one has another.
TEST(Overview, SumsOfTheStoredBackupsAndTheNewestName) {
  ScopedTimeZone tz("Europe/Berlin");
  const int64_t t = localTime(2026, 12, 10, 1, 0);
  OverviewInputs in{.hosts = twoHosts(),
                    .backups = {backup(1, 100, "new-name", t + 86400, 300),
                                backup(1, 100, "", t, 200), backup(2, 100, "other", t, 50)},
                    .usage = UsageInfo{.total = 123, .volume_total = 1000, .volume_free = 400}};
  Overview o = buildOverview(in, t + 2 * 86400);
  EXPECT_EQ(o.protected_guests, 2);
  EXPECT_EQ(o.versions, 3);
  EXPECT_EQ(o.logical_all, 550);
  EXPECT_EQ(o.disk_size, 350);  // the newest of each guest: 300 + 50
  EXPECT_EQ(o.stored, 123);
  EXPECT_EQ(o.volume_total, 1000);
  EXPECT_EQ(o.volume_free, 400);
  ASSERT_EQ(o.vms.size(), 2u);
  // Both guests are ok, so host name decides: alpha comes first.
  EXPECT_EQ(o.vms[0].name, "new-name");
  EXPECT_EQ(o.vms[0].last, t + 86400);
  EXPECT_EQ(o.vms[0].versions, 2);
}

// Of eleven runs, the running backup and the check are no events. Of the other nine, only the
// eight newest by finish stay, so run 2 drops out. A restore without a job name is shown as
// "restore", and failed events carry the flag.
TEST(Overview, EventsAreTheEightNewestFinishedBackupsAndRestores) {
  ScopedTimeZone tz("Europe/Berlin");
  const int64_t t = localTime(2026, 12, 16, 3, 0);
  OverviewInputs in;
  // Newest first: a running one and a check are no events; nine others are.
  in.runs = {
      run(12, RunKind::kBackup, RunStatus::kRunning, 1, 100, t + 100, 0),
      run(11, RunKind::kCheck, RunStatus::kOk, 0, 0, t + 90, t + 95, ""),
      run(10, RunKind::kBackup, RunStatus::kStopped, 1, 100, t + 80, t + 85, "nightly", "web"),
      run(9, RunKind::kRestore, RunStatus::kOk, 1, 110, t + 70, t + 75, "", "web"),
      run(8, RunKind::kBackup, RunStatus::kFailed, 1, 101, t + 60, t + 65, "nightly", "db"),
      run(7, RunKind::kBackup, RunStatus::kOk, 1, 102, t + 50, t + 55, "nightly", ""),
      run(6, RunKind::kRestore, RunStatus::kFailed, 1, 111, t + 40, t + 45, "restore x", "web"),
      run(5, RunKind::kBackup, RunStatus::kOk, 1, 100, t + 30, t + 35, "nightly", "web"),
      run(4, RunKind::kBackup, RunStatus::kOk, 1, 100, t + 20, t + 25, "nightly", "web"),
      run(3, RunKind::kBackup, RunStatus::kOk, 1, 100, t + 10, t + 15, "nightly", "web"),
      run(2, RunKind::kBackup, RunStatus::kOk, 1, 100, t, t + 5, "nightly", "web")};
  // `at` is the finish time: run 10 ended at t + 85.
  Overview o = buildOverview(in, t + 200);
  std::vector<std::string> got;
  for (const auto& e : o.events) {
    got.push_back(std::to_string(e.run_id) + " " + std::to_string(e.at - t) + " " + e.text +
                  (e.failed ? " !" : ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "10 85 nightly: 100 web stopped",
                     "9 75 restore: 110 web restored",
                     "8 65 nightly: 101 db failed !",
                     "7 55 nightly: 102 backed up",
                     "6 45 restore x: 111 web failed !",
                     "5 35 nightly: 100 web backed up",
                     "4 25 nightly: 100 web backed up",
                     "3 15 nightly: 100 web backed up",
                 }));
  // Only run 12 is running. It has no guest name, so its guest is shown by the VMID "100".
  ASSERT_EQ(o.running.size(), 1u);
  EXPECT_EQ(o.running[0].task, "nightly");
  EXPECT_EQ(o.running[0].guest, "100");
  EXPECT_EQ(o.running[0].kind, "backup");
}

// "date ok/failed read/stored" of the days that have anything.
std::vector<std::string> busyDays(const std::vector<OverviewDay>& days) {
  std::vector<std::string> out;
  for (const auto& d : days) {
    if (d.ok || d.failed || d.bytes_read || d.bytes_stored) {
      out.push_back(d.date + " " + std::to_string(d.ok) + "/" + std::to_string(d.failed) + " " +
                    std::to_string(d.bytes_read) + "/" + std::to_string(d.bytes_stored));
    }
  }
  return out;
}

// A day with counters (in.days) takes them as they stand: ok 2 + 1 = 3, failed 1 + 1 = 2, bytes
// 1000/10, and run 5 and its backup's 7/7 on that day add nothing. Other days count backup and
// restore runs by the day of their end, and bytes by backups. On the short day that gives ok 1
// from run 1, none from the stopped run or the failed check, and bytes 40 + 2 = 42 read, 4 + 1 = 5
// stored. The restore that ends after midnight fails on the next day.
TEST(Overview, CalendarAndTransferFromCountersElseFromRunsAndBackups) {
  ScopedTimeZone tz("Europe/Berlin");
  // The clocks went forward on 2026-03-29: that day has 23 hours.
  const int64_t now = localTime(2026, 4, 2, 0, 30);
  OverviewInputs in;
  in.days["2026-04-01"] = DayStats{.backups_ok = 2,
                                   .backups_failed = 1,
                                   .restores_ok = 1,
                                   .restores_failed = 1,
                                   .bytes_read = 1000,
                                   .bytes_stored = 10};
  in.runs = {
      // Counted on the day of its end, by the counters (which win) or by itself.
      run(5, RunKind::kBackup, RunStatus::kOk, 1, 100, localTime(2026, 4, 1, 23, 0),
          localTime(2026, 4, 1, 23, 5)),
      run(4, RunKind::kRestore, RunStatus::kFailed, 1, 100, localTime(2026, 3, 29, 23, 50),
          localTime(2026, 3, 30, 0, 10)),
      run(3, RunKind::kBackup, RunStatus::kStopped, 1, 100, localTime(2026, 3, 29, 3, 0),
          localTime(2026, 3, 29, 3, 5)),
      run(2, RunKind::kCheck, RunStatus::kFailed, 0, 0, localTime(2026, 3, 29, 2, 0),
          localTime(2026, 3, 29, 3, 1)),
      run(1, RunKind::kBackup, RunStatus::kOk, 1, 100, localTime(2026, 3, 29, 23, 0),
          localTime(2026, 3, 29, 23, 30)),
  };
  in.backups = {backup(1, 100, "web", localTime(2026, 3, 29, 23, 30), 100, 40, 4),
                backup(1, 100, "web", localTime(2026, 3, 29, 1, 30), 100, 2, 1),
                backup(1, 100, "web", localTime(2026, 4, 1, 23, 5), 100, 7, 7),
                backup(1, 100, "web", localTime(2026, 2, 20, 1, 0), 100, 9, 9)};
  Overview o = buildOverview(in, now);
  // 35 days of calendar ending today, and 14 days of transfer; the oldest backup lies before the
  // calendar's first day and counts nowhere.
  ASSERT_EQ(o.calendar.size(), 35u);
  ASSERT_EQ(o.transfer.size(), 14u);
  EXPECT_EQ(o.today, "2026-04-02");
  EXPECT_EQ(o.calendar.front().date, "2026-02-27");
  EXPECT_EQ(o.calendar.back().date, "2026-04-02");
  EXPECT_EQ(o.transfer.front().date, "2026-03-20");
  // Every date once, in order, across the change of the clocks.
  for (size_t i = 1; i < o.calendar.size(); ++i)
    EXPECT_LT(o.calendar[i - 1].date, o.calendar[i].date);
  // The short day and the one after it are neighbouring entries, so a 23-hour day neither repeats
  // nor skips a date.
  EXPECT_EQ(o.calendar[30].date, "2026-03-29");
  EXPECT_EQ(o.calendar[31].date, "2026-03-30");
  const std::vector<std::string> want = {"2026-03-29 1/0 42/5", "2026-03-30 0/1 0/0",
                                         "2026-04-01 3/2 1000/10"};
  EXPECT_EQ(busyDays(o.calendar), want);
  EXPECT_EQ(busyDays(o.transfer), want);
}

// With no inputs, both windows are still full of zero days, the lists are empty arrays rather than
// absent keys, "next" is left out, and every counter is 0.
TEST(Overview, EmptyStoreGivesAllDaysAndEmptyListsInTheAnswer) {
  ScopedTimeZone tz("Europe/Berlin");
  Overview o = buildOverview(OverviewInputs{}, localTime(2026, 10, 26, 9, 0));
  JSON j = toJSON(o);
  // The last entry is today, with every count zero.
  EXPECT_EQ(j["calendar"].size(), 35u);
  EXPECT_EQ(j["transfer"].size(), 14u);
  EXPECT_EQ(
      j["calendar"][34],
      JSON::parse(R"({"date":"2026-10-26","ok":0,"failed":0,"bytes_read":0,"bytes_stored":0})"));
  // The clocks went back on 2026-10-25: still one entry.
  EXPECT_EQ(j["transfer"][12]["date"], "2026-10-25");
  EXPECT_EQ(j["transfer"][11]["date"], "2026-10-24");
  for (const char* key : {"running", "vms", "events"}) {
    ASSERT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j[key], JSON::array()) << key;
  }
  EXPECT_FALSE(j.contains("next"));
  EXPECT_EQ(j["today"], "2026-10-26");
  EXPECT_EQ(j["first_weekday"], 1);
  for (const char* key : {"hosts", "protected", "backup_tasks", "restore_tasks", "stored",
                          "disk_size", "logical_all", "versions", "volume_total", "volume_free"}) {
    EXPECT_EQ(j[key], 0) << key;
  }
}

// A next time of 0 means not scheduled. The disabled task c has the earliest time, 100, yet is
// skipped. A restore task replaces the backup task only when it is strictly earlier.
TEST(Overview, NextStartIsTheEarliestEnabledTask) {
  struct Case {
    const char* name;
    std::map<int64_t, int64_t> job_next, restore_next;
    std::optional<std::string> want;  // "task kind at"
  } cases[] = {
      {"nothing scheduled", {{1, 0}, {2, 0}}, {{1, 0}}, std::nullopt},
      {"earliest backup task; the disabled one is skipped",
       {{1, 500}, {2, 400}, {3, 100}},
       {},
       "b backup 400"},
      {"a strictly earlier restore task replaces it",
       {{1, 500}, {2, 400}},
       {{1, 300}},
       "r restore 300"},
      {"on equal times the backup task stays", {{2, 300}}, {{1, 300}}, "b backup 300"},
  };
  for (auto& c : cases) {
    OverviewInputs in;
    in.jobs = {job(1, "a", "", {}), job(2, "b", "", {}), job(3, "c", "", {}, false)};
    Standby s;
    s.id = 1;
    s.name = "r";
    s.enabled = true;
    in.restore_tasks = {s};
    // Both lambdas capture the case by reference; buildOverview calls them within the same pass of
    // the loop.
    in.next_run = [&](int64_t id) { return c.job_next.contains(id) ? c.job_next.at(id) : 0; };
    in.next_restore_run = [&](int64_t id) {
      return c.restore_next.contains(id) ? c.restore_next.at(id) : 0;
    };
    Overview o = buildOverview(in, 0);
    std::optional<std::string> got;
    if (o.next) got = o.next->task + " " + o.next->kind + " " + std::to_string(o.next->at);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A real state store and chunk store on disk with one host and one backup. The route answers 200
// with the counts, and answers 500 once the backup list cannot be read.
TEST(OverviewAPI, AnswersFromTheStoresAndFailsOnlyWithoutTheBackupList) {
  TempDir tmp;
  auto state = std::move(Store::open(tmp / "data").value());
  auto chunks = std::move(ChunkStore::open(tmp / "store").value());
  Host h;
  h.name = "alpha";
  h.address = "192.0.2.1";
  ASSERT_TRUE(state->addHost(h));
  ASSERT_TRUE(chunks->saveManifest(backup(h.id, 100, "web", 1765000000, 4096)));
  Router router;
  registerOverviewRoutes(
      router, {.state = *state, .chunks = *chunks, .now = [] { return int64_t{1765100000}; }});
  // Sends the request straight through the router, without the guard chain. EXPECT_NE lets a
  // missing route fail the test instead of calling through null.
  auto get = [&] {
    httplib::Request req;
    req.method = "GET";
    req.path = "/api/overview";
    httplib::Response res;
    Call call{req, res, {}};
    const RouteFn* fn = router.match(req.method, req.path, call.params);
    EXPECT_NE(fn, nullptr);
    if (fn) (*fn)(call);
    return res;
  };
  auto res = get();
  ASSERT_EQ(res.status, 200);
  auto body = parseJSON(res.body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["hosts"], 1);
  EXPECT_EQ((*body)["protected"], 1);
  EXPECT_EQ((*body)["vms"][0]["host"], "alpha");
  EXPECT_EQ((*body)["vms"][0]["status"], "ok");
  EXPECT_EQ((*body)["vms"][0]["last"], 1765000000);
  // The volume size comes from the store on disk, so only that it is positive is checked.
  EXPECT_GT((*body)["volume_total"].get<int64_t>(), 0);

  // Removing the manifests directory makes the backup list unreadable; the usage numbers alone do
  // not keep the answer at 200.
  std::filesystem::remove_all(tmp / "store/manifests");
  res = get();
  EXPECT_EQ(res.status, 500);
}

}  // namespace
}  // namespace tnvk
