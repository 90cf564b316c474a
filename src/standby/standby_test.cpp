// The trust rules of standby VMs, in their order, and the sync point names.
#include "standby/standby.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "common/text.h"

namespace tnvk {
namespace {

// The time of the last sync in every trust case, in Unix seconds; each case judges one hour later
// (`now` = kSynced + 3600).
constexpr int64_t kSynced = 1'700'000'000;

// The synced record matches the status entry's backup_id, and its two disks carry the same keys
// and volids as standbyVM's disks, so the disk rule passes unless a case changes one side.
Manifest syncedRecord() {
  Manifest m;
  m.id = "20231114-221320";
  m.disks = {
      {.key = "scsi0", .volid = "local:vm-100-disk-0.qcow2", .size = 0, .format = "", .chunks = {}},
      {.key = "scsi1",
       .volid = "local:vm-100-disk-1.qcow2",
       .size = 0,
       .format = "",
       .chunks = {}}};
  return m;
}

// The baseline config has no "lock:" line, so the lock rule passes until a case adds one.
VMInfo standbyVM() {
  VMInfo v;
  v.config = "name: demo\nonboot: 0\nscsi0: local:vm-100-disk-0.qcow2\n";
  v.disks = {{.key = "scsi0", .volid = "local:vm-100-disk-0.qcow2"},
             {.key = "scsi1", .volid = "local:vm-100-disk-1.qcow2"}};
  return v;
}

// Synced and fully compared at kSynced, so at `now` the last full comparison is an hour old, well
// inside the one-day limit.
SyncState inSync() {
  SyncState s;
  s.backup_id = "20231114-221320";
  s.synced_at = kSynced;
  s.full_check_at = kSynced;
  return s;
}

using History = std::optional<std::vector<HostTask>>;

// Each case starts from the trusted baseline and changes one thing; the expected reason or pause
// shows which rule comes first. The day limit is exclusive: full_check_at at now - 86400 still
// trusts, while now - 86401 or 0 asks for the daily full comparison.
TEST(StandbyTrust, RulesInOrder) {
  const int64_t now = kSynced + 3600;
  struct Case {
    std::string name;
    std::function<void(std::optional<SyncState>&, std::optional<Manifest>&, VMInfo&, History&)>
        change;
    bool trusted;
    std::string reason;
    std::string pause_prefix;
  };
  // A start 60 s after the sync gives this pause text, with the minute in local time.
  const std::string started = "the VM was started on " + minuteText(kSynced + 60);
  std::vector<Case> cases = {
      {"all in order", [](auto&, auto&, auto&, auto&) {}, true, "", ""},
      {"no entry", [](auto& st, auto&, auto&, auto&) { st.reset(); }, false,
       "no record of an earlier restore", ""},
      {"never synced", [](auto& st, auto&, auto&, auto&) { st->synced_at = 0; }, false,
       "no record of an earlier restore", ""},
      {"resumed beats a start in the history",
       [](auto& st, auto&, auto&, auto& h) {
         // The resumed flag is judged before the history is read, so the qmstart below is never
         // seen.
         st->resumed = true;
         h->push_back({"qmstart", kSynced + 60});
       },
       false, "restores were resumed", ""},
      {"started, later a migration: pause",
       [](auto&, auto&, auto&, auto& h) {
         // The start wins over the migration: the result is a pause with an empty reason, not the
         // changing-task reason.
         h->push_back({"qmigrate", kSynced + 30});
         h->push_back({"qmstart", kSynced + 60});
       },
       false, "", started + " (a failover or a test)"},
      {"resumed in the history pauses too",
       [](auto&, auto&, auto&, auto& h) {
         // A qmresume counts as a start, so it pauses like qmstart.
         h->push_back({"qmresume", kSynced + 60});
       },
       false, "", "the VM was started on "},
      {"a start before the sync does not count",
       [](auto&, auto&, auto&, auto& h) {
         // Only tasks from the sync time on count; one second earlier is ignored.
         h->push_back({"qmstart", kSynced - 1});
       },
       true, "", ""},
      {"the last changing task names the reason",
       [](auto&, auto&, auto&, auto& h) {
         // qmsnapshot is an ignored type, so the reason names qmigrate, the last task that counts,
         // not the last task in the list.
         h->push_back({"qmrollback", kSynced + 10});
         h->push_back({"qmsnapshot", kSynced + 20});
         h->push_back({"qmigrate", kSynced + 30});
       },
       false, "it was changed in Proxmox since the last restore (qmigrate)", ""},
      {"a change beats an unfinished restore",
       [](auto& st, auto&, auto&, auto& h) {
         // A task at exactly synced_at counts, and the change is reported ahead of the unfinished
         // restore.
         st->in_progress = true;
         h->push_back({"qmmove", kSynced});
       },
       false, "it was changed in Proxmox since the last restore (qmmove)", ""},
      {"ignored task types",
       [](auto&, auto&, auto&, auto& h) {
         // Snapshots, their removal and backups are not changes of the VM.
         h->push_back({"qmsnapshot", kSynced + 1});
         h->push_back({"vzdump", kSynced + 2});
         h->push_back({"qmdelsnapshot", kSynced + 3});
       },
       true, "", ""},
      {"unfinished restore", [](auto& st, auto&, auto&, auto&) { st->in_progress = true; }, false,
       "the previous restore did not finish", ""},
      {"locked", [](auto&, auto&, auto& vm, auto&) { vm.config += "lock: restore\n"; }, false,
       "the VM is locked", ""},
      {"locked on the first line",
       [](auto&, auto&, auto& vm, auto&) { vm.config = "lock: backup\n" + vm.config; }, false,
       "the VM is locked", ""},
      {"a lock line in a snapshot section counts too",
       [](auto&, auto&, auto& vm, auto&) { vm.config += "\n[snap]\nlock: x\n"; }, false,
       "the VM is locked", ""},
      {"history unreadable", [](auto&, auto&, auto&, auto& h) { h.reset(); }, false,
       "the host's task history could not be read", ""},
      {"daily full comparison",
       [](auto& st, auto&, auto&, auto&) { st->full_check_at = kSynced + 3600 - 86401; }, false,
       "daily full comparison", ""},
      {"exactly a day is still fine",
       [](auto& st, auto&, auto&, auto&) { st->full_check_at = kSynced + 3600 - 86400; }, true, "",
       ""},
      {"never fully checked", [](auto& st, auto&, auto&, auto&) { st->full_check_at = 0; }, false,
       "daily full comparison", ""},
      {"a disk moved to another volume",
       [](auto&, auto&, auto& vm, auto&) { vm.disks[1].volid = "other:vm-100-disk-1.raw"; }, false,
       "its disks changed", ""},
      {"a disk gone", [](auto&, auto&, auto& vm, auto&) { vm.disks.pop_back(); }, false,
       "its disks changed", ""},
      {"an extra disk on the VM does not matter",
       [](auto&, auto&, auto& vm, auto&) { vm.disks.push_back({.key = "scsi2", .volid = "x"}); },
       true, "", ""},
      {"no synced record", [](auto&, auto& m, auto&, auto&) { m.reset(); }, false,
       "no record of an earlier restore", ""},
      {"synced record of another backup",
       [](auto&, auto& m, auto&, auto&) { m->id = "20231113-000000"; }, false,
       "no record of an earlier restore", ""},
      {"entry without backup id",
       [](auto& st, auto& m, auto&, auto&) {
         // Equal but empty backup ids still mean no record.
         st->backup_id.clear();
         m->id.clear();
       },
       false, "no record of an earlier restore", ""},
  };
  // Every case gets fresh copies of the baseline, so no change carries over into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SyncState> st = inSync();
    std::optional<Manifest> m = syncedRecord();
    VMInfo vm = standbyVM();
    // The default history can be read and holds no tasks; the reset() in a case turns it into
    // unreadable.
    History h = std::vector<HostTask>{};
    c.change(st, m, vm, h);
    // Records whether judgeTrust called the history function, which it may skip.
    bool asked = false;
    // Reset optionals are passed as null pointers, the "none" that judgeTrust takes.
    Trust t = judgeTrust(
        st ? &*st : nullptr, m ? &*m : nullptr, vm,
        [&] {
          asked = true;
          return h;
        },
        now);
    EXPECT_EQ(t.trusted, c.trusted);
    EXPECT_EQ(t.reason, c.reason);
    // Only the prefix and suffix of a pause are checked, since the middle depends on the local
    // time zone.
    if (c.pause_prefix.empty()) {
      EXPECT_EQ(t.pause, "");
    } else {
      EXPECT_TRUE(t.pause.starts_with(c.pause_prefix)) << t.pause;
      EXPECT_TRUE(t.pause.ends_with(" (a failover or a test)")) << t.pause;
    }
    // The host is asked only once the first two rules passed.
    EXPECT_EQ(asked, st && st->synced_at != 0 && !st->resumed);
  }
}

// Fields that are missing become "" and 0, unknown fields such as upid are skipped, and the
// trailing newline that pvesh prints is accepted.
TEST(StandbyTrust, HostTaskList) {
  auto l = parseHostTasks(
      R"([{"type":"qmstart","starttime":17,"upid":"x"},{"starttime":5},{"type":"qmigrate"}])"
      "\n");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].type, "qmstart");
  EXPECT_EQ((*l)[0].starttime, 17);
  EXPECT_EQ((*l)[1].type, "");
  EXPECT_EQ((*l)[2].starttime, 0);
  // An object, even one wrapping a list, is rejected like other non-list text; "[]" is a valid,
  // empty answer, not none.
  for (std::string_view bad : {"", "not json", R"({"data":[]})", "500 error\n"}) {
    EXPECT_FALSE(parseHostTasks(bad)) << bad;
  }
  EXPECT_TRUE(parseHostTasks("[]"));
}

// Names must sort as text in time order, including across a minute boundary (+59 s to +60 s).
TEST(StandbySyncPoints, NamesAndListing) {
  EXPECT_TRUE(std::regex_match(syncPointName(kSynced), std::regex(R"(tnvk_\d{8}_\d{6})")));
  EXPECT_LT(syncPointName(kSynced), syncPointName(kSynced + 1));
  EXPECT_LT(syncPointName(kSynced + 59), syncPointName(kSynced + 60));
  // The parent line, a snapshot without the prefix, and sections with the wrong digit counts or
  // extra characters before or after the name are not sync points; the result is sorted even
  // though the config lists the newer point first.
  const std::string conf =
      "name: a\nparent: tnvk_20240102_030405\n\n"
      "[before-upgrade]\nsnaptime: 1\n\n"
      "[tnvk_20240102_030405]\nsnaptime: 2\n\n"
      "[tnvk_20231231_235959]\nsnaptime: 3\n\n"
      "[tnvk_2024_1]\n\n"
      "[xtnvk_20240101_000000]\n\n"
      "[tnvk_20240101_000000x]\n";
  EXPECT_EQ(syncPoints(conf),
            (std::vector<std::string>{"tnvk_20231231_235959", "tnvk_20240102_030405"}));
  EXPECT_TRUE(syncPoints("name: a\n").empty());
  EXPECT_TRUE(std::regex_match(minuteText(kSynced), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
}

// The host's clock at a run's end comes from the clock read at its task's
// start and the whole seconds since: never ahead of the host, since a task
// started on the host after the run must count as one.
TEST(StandbyClock, HostClockNeverAhead) {
  using namespace std::chrono_literals;
  // Any steady-clock point works as the read time; 100 s keeps the negative case above the clock's
  // zero.
  const auto read = std::chrono::steady_clock::time_point(100s);
  struct Case {
    std::chrono::milliseconds after;
    int64_t want;
  };
  // Elapsed time is cut to whole seconds (999 ms adds 0, 2500 ms adds 2), and time running
  // backwards never moves the host clock below the value read.
  for (const Case& c : {Case{0ms, kSynced}, Case{999ms, kSynced}, Case{1000ms, kSynced + 1},
                        Case{2500ms, kSynced + 2}, Case{-3000ms, kSynced}}) {
    EXPECT_EQ(hostClockSince(kSynced, read, read + c.after), c.want) << c.after.count();
  }
}

// The summary lists stages in mark order, and the total equals the sum of the stage times.
TEST(StandbyStages, SummaryInOrder) {
  StageClock clock;
  EXPECT_EQ(clock.summary(), "");
  const auto start = StageClock::Clock::now();
  // Explicit mark times make the later stages exact: write is 1250 - 300 = 950 ms, and status,
  // marked at the same point, is 0 ms.
  clock.markAt("login", start + std::chrono::milliseconds(300));
  clock.markAt("write", start + std::chrono::milliseconds(1250));
  clock.markAt("status", start + std::chrono::milliseconds(1250));
  // The first stage runs from the clock's making, a moment before `start`.
  const std::regex want(R"(login (\d+) ms, write 950 ms, status 0 ms; total (\d+) ms)");
  std::smatch m;
  const std::string got = clock.summary();
  ASSERT_TRUE(std::regex_match(got, m, want)) << got;
  // Login also covers the moment between making the clock and `start`, so it is at least 300 ms;
  // the total adds 950 and 0 to it.
  EXPECT_GE(std::stoll(m[1]), 300);
  EXPECT_EQ(std::stoll(m[2]), std::stoll(m[1]) + 950);
}

// The VMID and the since time appear as decimal text arguments; the list is capped at 500 entries
// and covers tasks from all sources.
TEST(StandbyTrust, HostTasksCommand) {
  EXPECT_EQ(hostTasksCommand(140, kSynced),
            (std::vector<std::string>{"pvesh", "get", "/nodes/localhost/tasks", "--vmid", "140",
                                      "--since", "1700000000", "--source", "all", "--limit", "500",
                                      "--output-format", "json"}));
}

}  // namespace
}  // namespace tnvk
