// Restore tasks through the built server's HTTP API, on two stand-in
// Proxmox hosts shared by the tests of this file: "source" holds the VMs and
// is backed up, "target" holds their standby copies. Each test works on VMs
// of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "common/json.h"
#include "common/sys.h"
#include "common/text.h"
#include "support/api_session.h"
#include "support/devhost.h"
#include "support/nbd_tap.h"
#include "support/server_process.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::APISession;
using testing::DevHost;
using testing::NBDTap;
using testing::NBDWrite;
using testing::ServerProcess;
using namespace std::chrono_literals;

// Restores work in 4 MiB chunks, as the checks below divide offsets by kChunk: a 64 MiB disk is 16
// chunks.
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kChunk = 4 * kMiB;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether any read-only NBD server was started: the host-side comparison
// of a disk with the backup reads it through one.
bool compared(const NBDTap& tap) {
  // Only a server with writable false counts; servers that were written to do not show a
  // comparison.
  auto s = tap.servers();
  return std::any_of(s.begin(), s.end(), [](const auto& x) { return !x.writable; });
}

// The host's pvesh is replaced by a shell script while this lives; the
// script reaches the real one as "$0.real".
class WrappedPvesh {
 public:
  // Moves the real tool to pvesh.real and writes the script in its place with mode 0755. A failure
  // is recorded as a test failure, but construction goes on.
  WrappedPvesh(const DevHost& h, const std::string& script) : tool_(h.dir() + "/bin/pvesh") {
    std::error_code ec;
    fs::rename(tool_, tool_ + ".real", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(writeFileAtomic(tool_, "#!/bin/sh\n" + script, 0755));
  }
  // Puts the real tool back. Errors are ignored, so the destructor never throws.
  ~WrappedPvesh() {
    std::error_code ec;
    fs::rename(tool_ + ".real", tool_, ec);
  }
  // Not copyable, so exactly one object renames the tool back.
  WrappedPvesh(const WrappedPvesh&) = delete;
  WrappedPvesh& operator=(const WrappedPvesh&) = delete;

 private:
  std::string tool_;
};

// The host's task history command fails, as pvesh does when Proxmox's
// cluster file system cannot be reached; other pvesh requests are answered.
const std::string kFailingTaskHistory =
    "case \"$2\" in */tasks)\n"
    "  echo 'ipcc_send_rec[1] failed: Connection refused' >&2\n"
    "  exit 255;;\n"
    "esac\n"
    "exec \"$0.real\" \"$@\"\n";

// Runs `command` on the host right after the task history was answered:
// something a user does between a run's checks of the VM and its lock.
std::string afterTaskHistory(const std::string& command) {
  // The real pvesh is run first and its exit code kept. Only when the second argument ends in
  // /tasks is the command run, with its output discarded. The script then exits with the real
  // code, so the caller sees the normal answer.
  return "\"$0.real\" \"$@\"\n"
         "rc=$?\n"
         "case \"$2\" in */tasks) " +
         command +
         " >/dev/null 2>&1;; esac\n"
         "exit $rc\n";
}

// One source host, one target host, one server and one signed-in session, made once per suite and
// shared through static members.
class Standby : public ::testing::Test {
 protected:
  // DevHost::start returns an owner, and release hands the host to the raw static pointer. If an
  // ASSERT here fails, the members after it stay null or 0.
  static void SetUpTestSuite() {
    auto s = DevHost::start({.guests = false, .address = "", .node = "source"});
    ASSERT_TRUE(s) << s.error().message();
    source_ = s->release();
    auto t = DevHost::start({.guests = false, .address = "", .node = "target"});
    ASSERT_TRUE(t) << t.error().message();
    target_ = t->release();
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->running()) << server_->log();
    api_ = new APISession(*server_);
    cookie_ = api_->cookie();
    source_id_ = addHost(*source_, "source");
    target_id_ = addHost(*target_, "target");
  }
  // Deletes in the reverse order of creation: the session before the server, the server before the
  // hosts.
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
    delete server_;
    server_ = nullptr;
    delete target_;
    target_ = nullptr;
    delete source_;
    source_ = nullptr;
  }
  // An ASSERT in SetUpTestSuite only leaves that function, so each test checks that the shared
  // objects exist. A target id of 0 means registration failed.
  void SetUp() override {
    ASSERT_NE(source_, nullptr);
    ASSERT_NE(target_, nullptr);
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(target_id_, 0);
  }
  void TearDown() override {
    // On failure the whole server log is printed to help find the cause.
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->log();
  }

  // Returns 0, after recording a failure, when the host could not be added.
  static int64_t addHost(DevHost& h, const std::string& name) {
    auto id = api_->addHost(h, name);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  static JSON post(const std::string& path, const JSON& body, int* status = nullptr) {
    return api_->post(path, body, status);
  }
  static JSON put(const std::string& path, const JSON& body, int* status = nullptr) {
    return api_->put(path, body, status);
  }
  static JSON get(const std::string& path) { return api_->get(path); }
  static int64_t newestRunId() { return api_->newestRunId(); }
  static std::string runLog(const JSON& run) { return api_->runLog(run); }
  // The first run of that kind and VMID after `after`, once it has ended.
  static JSON waitRun(int64_t after, const std::string& kind, int64_t vmid) {
    // On a timeout or error this records a failure and returns an empty JSON instead.
    auto run = api_->waitRun(after, kind, vmid);
    if (!run) ADD_FAILURE() << run.error().message();
    return run.value_or(JSON());
  }

  // The node is always "source", even when host_id names another host, as CreateValidation does.
  static JSON vmTarget(int64_t vmid, const std::string& type = "qemu",
                       int64_t host_id = source_id_) {
    return JSON{{"vmid", vmid},
                {"name", "vm" + std::to_string(vmid)},
                {"node", "source"},
                {"type", type},
                {"host_id", host_id}};
  }

  // A backup task of one VM of the source host; its id.
  static int64_t backupTask(int64_t vmid) {
    // Names the job "b" plus the VMID and keeps the last 10 backups of the one VM.
    JSON job = post("/api/jobs", JSON{{"host_id", source_id_},
                                      {"name", "b" + std::to_string(vmid)},
                                      {"keep_last", 10},
                                      {"targets", JSON::array({vmTarget(vmid)})}});
    // Returns 0 when the answer has no id.
    return job.value("id", int64_t{0});
  }
  // Backs the VM up through that task; the backup id.
  static std::string backUp(int64_t job, int64_t vmid) {
    // The newest run id is taken before the start, so waitRun looks only at runs made by this
    // call.
    const int64_t before = newestRunId();
    post("/api/jobs/" + std::to_string(job) + "/run", JSON::object());
    JSON run = waitRun(before, "backup", vmid);
    EXPECT_EQ(run["status"], "ok") << runLog(run);
    // Returns an empty string when the run has no snapshot_id; callers compare it or assert it is
    // not empty.
    return run.value("snapshot_id", "");
  }

  // A restore task to the target host; its id (0 when refused).
  static int64_t restoreTask(const JSON& body) {
    int status = 0;
    // Returns 0 for any refusal, after the status check recorded the failure.
    JSON r = post("/api/standby", body, &status);
    EXPECT_EQ(status, 200) << r;
    return r.value("id", int64_t{0});
  }
  // Defaults: keep 6 sync points on the storage "local" of the node "target", with the task
  // enabled.
  static JSON taskBody(const std::string& name, std::vector<int64_t> vmids, int keep = 6,
                       const std::string& storage = "local") {
    JSON targets = JSON::array();
    for (int64_t v : vmids) targets.push_back(vmTarget(v));
    return JSON{{"name", name},       {"target_host_id", target_id_}, {"node", "target"},
                {"storage", storage}, {"targets", targets},           {"keep_snapshots", keep},
                {"enabled", true}};
  }
  // Runs the task by hand; the run of that VM once it ended.
  static JSON runTask(int64_t task, int64_t vmid) {
    const int64_t before = newestRunId();
    int status = 0;
    post("/api/standby/" + std::to_string(task) + "/run", JSON::object(), &status);
    EXPECT_EQ(status, 200);
    JSON run = waitRun(before, "restore", vmid);
    // The task's own end (its active mark) comes right after the run's.
    for (int i = 0; i < 200 && isRunning(task); ++i) std::this_thread::sleep_for(50ms);
    return run;
  }
  // Searches the list of all tasks and returns an empty JSON when no task has that id.
  static JSON task(int64_t id) {
    for (const JSON& t : get("/api/standby")) {
      if (t["id"] == id) return t;
    }
    return JSON();
  }
  static bool isRunning(int64_t id) { return task(id).value("running", false); }
  // Per-VM status is keyed by "<source host id>:<vmid>", for example "1:100" when the source
  // host's id is 1. The result is an empty object when there is no entry.
  static JSON status(int64_t task_id, int64_t vmid) {
    JSON t = task(task_id);
    const std::string key = std::to_string(source_id_) + ":" + std::to_string(vmid);
    if (!t.contains("status") || !t["status"].contains(key)) return JSON::object();
    return t["status"][key];
  }

  static std::string targetConf(int64_t vmid) {
    // Returns an empty string when the VM has no configuration file on the target.
    return readFile(target_->devDir() + "/" + std::to_string(vmid) + ".conf").value_or("");
  }
  // Bracketed names at the start of a line are the snapshot sections of a VM's configuration. They
  // are returned sorted, so the order does not depend on the file.
  static std::vector<std::string> sections(const std::string& conf) {
    std::vector<std::string> out;
    static const std::regex re(R"((^|\n)\[([^\]\n]+)\])");
    for (auto it = std::sregex_iterator(conf.begin(), conf.end(), re); it != std::sregex_iterator();
         ++it) {
      out.push_back((*it)[2]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> syncPointsOn(int64_t vmid) {
    std::vector<std::string> out;
    for (const std::string& s : sections(targetConf(vmid))) {
      // Only names of the form tnvk_ + 8 digits + _ + 6 digits count. The digits are fixed-width,
      // so in the sorted list the last one has the greatest digits.
      if (std::regex_match(s, std::regex(R"(tnvk_\d{8}_\d{6})"))) out.push_back(s);
    }
    return out;
  }
  static std::string image(const DevHost& h, int64_t vmid, int n) {
    // Disk n of a VM is the qcow2 image vm-<vmid>-disk-<n> in the host's dev directory.
    return h.devDir() + "/vm-" + std::to_string(vmid) + "-disk-" + std::to_string(n) + ".qcow2";
  }
  static std::string bytesOf(const std::string& path) {
    auto b = testing::readImage(path);
    EXPECT_TRUE(b) << path << ": " << (b ? "" : b.error().message());
    // Returns an empty string on a read error, after recording a failure.
    return b ? *b : "";
  }
  // Whether the target's disks of the VM hold what the source's hold.
  static void expectSameDisks(int64_t vmid, int disks) {
    for (int n = 0; n < disks; ++n) {
      SCOPED_TRACE("disk " + std::to_string(n));
      // The disks are compared with EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print
      // megabytes of disk bytes.
      EXPECT_TRUE(bytesOf(image(*source_, vmid, n)) == bytesOf(image(*target_, vmid, n)));
    }
  }
  static void onTarget(const std::vector<std::string>& argv) {
    // Fails the test if the command cannot run or exits with anything but 0.
    auto r = target_->exec(argv);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 0) << r->out << r->err;
  }
  // Waits until the clock turned to the next second: sync point names and
  // synced times are seconds.
  static void nextSecond() { std::this_thread::sleep_for(1100ms); }

  // Shared by every test of the suite; set in SetUpTestSuite and cleared in TearDownTestSuite.
  static DevHost* source_;
  static DevHost* target_;
  static ServerProcess* server_;
  static APISession* api_;
  static httplib::Headers cookie_;
  static int64_t source_id_, target_id_;
};

// Static data members declared in the class need these definitions at namespace scope.
DevHost* Standby::source_ = nullptr;
DevHost* Standby::target_ = nullptr;
ServerProcess* Standby::server_ = nullptr;
APISession* Standby::api_ = nullptr;
httplib::Headers Standby::cookie_;
int64_t Standby::source_id_ = 0;
int64_t Standby::target_id_ = 0;

// The life of one standby VM: restored whole, refreshed incrementally from
// the synced record, left alone when up to date, paused once started on the
// target and never overwritten while paused, compared block by block after
// the resume and after a change in Proxmox.
TEST_F(Standby, StandbyVMLifecycle) {
  // VM 100 has two disks: scsi0 of 64 MiB and scsi1 of 10 MiB, the sizes the full comparisons log
  // further down.
  ASSERT_TRUE(source_->createVM(
      100, {"scsi0=64M:0+8M=random:1;16M+4M=0x22;40M+6M=random:2", "scsi1=10M:0+1M=0x33"},
      "vm100"));
  const int64_t job = backupTask(100);
  const std::string b1 = backUp(job, 100);
  ASSERT_FALSE(b1.empty());
  const int64_t t = restoreTask(taskBody("standby", {100}));
  ASSERT_NE(t, 0);

  {
    SCOPED_TRACE("first run: a new VM");
    // Taken before the run, so synced_at must be at or after it.
    const int64_t before_clock = nowUnix();
    JSON run = runTask(t, 100);
    const std::string log = runLog(run);
    ASSERT_EQ(run["status"], "ok") << log;
    EXPECT_EQ(run["snapshot_id"], b1);
    EXPECT_EQ(run["job_name"], "restore task: standby");
    EXPECT_EQ(run["host_id"], target_id_);
    EXPECT_TRUE(contains(log, "Restoring vm100 (VMID 100 from source) to target\n")) << log;
    EXPECT_TRUE(contains(log, "latest backup: " + b1 + " (")) << log;
    EXPECT_TRUE(contains(log, "VMID 100 does not exist on target yet: restoring the whole VM\n"))
        << log;
    EXPECT_TRUE(contains(log, "VM 100 on target now holds backup " + b1 + "\n")) << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(sync point tnvk_\d{8}_\d{6} kept as a Proxmox snapshot\n)")))
        << log;
    JSON st = status(t, 100);
    EXPECT_EQ(st.value("backup_id", ""), b1) << st;
    EXPECT_GE(st.value("synced_at", int64_t{0}), before_clock) << st;
    // The first, whole restore counts as a full check: full_check_at equals synced_at.
    EXPECT_EQ(st.value("full_check_at", int64_t{0}), st.value("synced_at", int64_t{-1})) << st;
    EXPECT_FALSE(st.value("in_progress", false)) << st;
    // After the first run there is exactly one sync point, and the VM does not start at boot.
    EXPECT_EQ(syncPointsOn(100).size(), 1u) << targetConf(100);
    EXPECT_TRUE(contains(targetConf(100), "onboot: 0")) << targetConf(100);
    expectSameDisks(100, 2);
  }
  // Kept to show that incremental runs leave full_check_at alone.
  const int64_t full_check = status(t, 100).value("full_check_at", int64_t{0});

  {
    SCOPED_TRACE("second run: only the changed chunks, from the synced record");
    // 8 MiB / 4 MiB puts this write in chunk 2. 60 MiB / 4 MiB is chunk 15, the last of scsi0's
    // 16, and the 4 MiB write ends at 64 MiB.
    ASSERT_TRUE(source_->guestWrite(100, "scsi0", 8 * kMiB, 1 * kMiB, "0x5a"));
    ASSERT_TRUE(source_->guestWrite(100, "scsi0", 60 * kMiB, 4 * kMiB, "random:9"));
    const std::string b2 = backUp(job, 100);
    ASSERT_NE(b2, b1);
    // Sync point names have one-second resolution, so waiting makes the new name differ from the
    // first.
    nextSecond();
    NBDTap tap(*target_);
    ASSERT_TRUE(tap.ok());
    JSON run = runTask(t, 100);
    const std::string log = runLog(run);
    ASSERT_EQ(run["status"], "ok") << log;
    EXPECT_EQ(run["snapshot_id"], b2);
    // What the target's NBD servers were sent: chunks 2 and 15 of scsi0,
    // each whole and once, nothing else; and no disk was read for a
    // comparison.
    std::map<int64_t, int64_t> covered;  // chunk -> bytes written into it
    for (const NBDWrite& w : tap.writes()) {
      EXPECT_EQ(w.image, image(*target_, 100, 0)) << w.offset;
      // A write must not cross a chunk border: its first and last byte fall in the same chunk.
      EXPECT_EQ((w.offset + w.length - 1) / kChunk, w.offset / kChunk) << w.offset;
      covered[w.offset / kChunk] += w.length;
    }
    // Each of the two chunks was written whole, 4 MiB apiece, which makes the 8 MiB the run
    // reports.
    EXPECT_EQ(covered, (std::map<int64_t, int64_t>{{2, kChunk}, {15, kChunk}})) << log;
    EXPECT_FALSE(compared(tap)) << log;
    EXPECT_TRUE(contains(log, "scsi0: 2 of 16 blocks changed since the last restore\n")) << log;
    EXPECT_EQ(run["bytes"], 8 * kMiB) << log;
    JSON st = status(t, 100);
    EXPECT_EQ(st.value("backup_id", ""), b2);
    // An incremental run is not a full check, so full_check_at stays where the first run set it.
    EXPECT_EQ(st.value("full_check_at", int64_t{0}), full_check) << st;
    EXPECT_EQ(syncPointsOn(100).size(), 2u);
    expectSameDisks(100, 2);
  }

  {
    SCOPED_TRACE("third run: up to date");
    // With nothing new to write, synced_at still moves forward but no new sync point is made.
    const int64_t synced = status(t, 100).value("synced_at", int64_t{0});
    nextSecond();
    JSON run = runTask(t, 100);
    const std::string log = runLog(run);
    ASSERT_EQ(run["status"], "ok") << log;
    EXPECT_TRUE(contains(
        log, "already up to date with backup " + status(t, 100).value("backup_id", "") + "\n"))
        << log;
    // An answer leaves out a count of 0.
    EXPECT_FALSE(run.contains("bytes")) << run;
    EXPECT_GT(status(t, 100).value("synced_at", int64_t{0}), synced);
    EXPECT_EQ(syncPointsOn(100).size(), 2u);
  }

  // The disk as it was before the start on the target; it must stay byte for byte the same while
  // restores are paused.
  const std::string held = bytesOf(image(*target_, 100, 0));
  {
    SCOPED_TRACE("started on the target: paused, then left alone");
    nextSecond();
    // The VM is stopped again before the run, so the pause comes from the recorded start, not from
    // finding it running.
    onTarget({"qm", "start", "100"});
    onTarget({"qm", "stop", "100"});
    // A new backup, so that only the pause keeps the VM from being written.
    ASSERT_TRUE(source_->guestWrite(100, "scsi0", 0, 1 * kMiB, "0x77"));
    backUp(job, 100);
    JSON run = runTask(t, 100);
    std::string log = runLog(run);
    // The first run after the start fails and sets the pause, with the start time to the minute.
    EXPECT_EQ(run["status"], "failed") << log;
    JSON st = status(t, 100);
    EXPECT_TRUE(st.value("paused", false)) << st;
    EXPECT_TRUE(std::regex_match(
        st.value("pause_reason", ""),
        std::regex(R"(the VM was started on \d{4}-\d\d-\d\d \d\d:\d\d \(a failover or a test\))")))
        << st;
    EXPECT_TRUE(contains(log, "FAILED: the VM was started on ")) << log;

    // Later runs fail at once on the pause and point the user to 'Resume restores'.
    run = runTask(t, 100);
    log = runLog(run);
    EXPECT_EQ(run["status"], "failed") << log;
    EXPECT_TRUE(contains(log, "FAILED: restores of this VM are paused: the VM was started on "))
        << log;
    EXPECT_TRUE(contains(log, "'Resume restores'")) << log;
    // "restores of this VM are paused:" is 31 characters long.
    EXPECT_EQ(status(t, 100).value("last_error", "").substr(0, 31),
              "restores of this VM are paused:");
    EXPECT_TRUE(bytesOf(image(*target_, 100, 0)) == held);
  }

  {
    SCOPED_TRACE("resumed: every block compared, in sync again");
    // Resuming clears the pause, sets resumed and drops full_check_at, so the next run compares
    // every block.
    int code = 0;
    post("/api/standby/" + std::to_string(t) + "/resume",
         JSON{{"host_id", source_id_}, {"vmid", 100}}, &code);
    EXPECT_EQ(code, 200);
    JSON st = status(t, 100);
    EXPECT_FALSE(st.value("paused", false)) << st;
    EXPECT_TRUE(st.value("resumed", false)) << st;
    EXPECT_FALSE(st.contains("full_check_at")) << st;
    nextSecond();
    JSON run = runTask(t, 100);
    const std::string log = runLog(run);
    ASSERT_EQ(run["status"], "ok") << log;
    EXPECT_TRUE(
        contains(log, "comparing every block of the VM on the host (restores were resumed)\n"))
        << log;
    // scsi0's 64 MiB is logged as 64.0 MB.
    EXPECT_TRUE(contains(log, "scsi0: comparing 64.0 MB on the host with the backup\n")) << log;
    st = status(t, 100);
    // After the full comparison, resumed is cleared and full_check_at again equals synced_at.
    EXPECT_FALSE(st.value("resumed", false)) << st;
    EXPECT_EQ(st.value("full_check_at", int64_t{0}), st.value("synced_at", int64_t{-1})) << st;
    expectSameDisks(100, 2);
  }

  // Changes in Proxmox (the reason names the task type) and a history that
  // cannot be read: every block is compared.
  struct Reason {
    std::string task_type;  // added to the target's history; "" for none
    bool failing_history;
    std::string reason;
  };
  const Reason reasons[] = {
      {"qmrollback", false, "it was changed in Proxmox since the last restore (qmrollback)"},
      {"qmigrate", false, "it was changed in Proxmox since the last restore (qmigrate)"},
      {"", true, "the host's task history could not be read"},
  };
  // fill goes 0x44, 0x45, 0x46, so each pass writes different bytes and every backup differs from
  // the last.
  char fill = 0x44;
  for (const Reason& c : reasons) {
    SCOPED_TRACE(c.reason);
    // fmt's {:02x} gives two lowercase hex digits, for example "0x44".
    ASSERT_TRUE(source_->guestWrite(100, "scsi1", 0, 1 * kMiB, fmt::format("0x{:02x}", fill++)));
    backUp(job, 100);
    nextSecond();
    if (!c.task_type.empty()) {
      // The task's start time is now, a second after the previous run, so it falls after the last
      // restore.
      auto r = target_->tool({"task-add", "--type", c.task_type, "--id", "100", "--starttime",
                              std::to_string(nowUnix())});
      ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message());
    }
    // Only the failing case wraps pvesh. The wrapper is reset right after the run, so later passes
    // use the real tool.
    std::optional<WrappedPvesh> failing;
    if (c.failing_history) failing.emplace(*target_, kFailingTaskHistory);
    NBDTap tap(*target_);
    ASSERT_TRUE(tap.ok());
    JSON run = runTask(t, 100);
    failing.reset();
    const std::string log = runLog(run);
    ASSERT_EQ(run["status"], "ok") << log;
    EXPECT_TRUE(contains(log, "comparing every block of the VM on the host (" + c.reason + ")\n"))
        << log;
    EXPECT_TRUE(contains(log, "scsi0: comparing 64.0 MB on the host with the backup\n")) << log;
    EXPECT_TRUE(contains(log, "scsi1: comparing 10.0 MB on the host with the backup\n")) << log;
    // A full comparison reads the disks through a read-only NBD server; the incremental run
    // earlier did not.
    EXPECT_TRUE(compared(tap));
    JSON st = status(t, 100);
    EXPECT_EQ(st.value("full_check_at", int64_t{0}), st.value("synced_at", int64_t{-1})) << st;
    expectSameDisks(100, 2);
  }
}

// Sync points: the oldest beyond the keep count go, snapshots of other
// names stay; keep 0 takes none; a storage without snapshots costs a log
// line only.
TEST_F(Standby, SyncPointsArePrunedAndOtherSnapshotsStay) {
  // Checks the pruning of sync points, the keep count of 0 and a storage without snapshots.
  ASSERT_TRUE(source_->createVM(110, {"scsi0=8M:0+4M=random:110"}, "vm110"));
  const int64_t job = backupTask(110);
  backUp(job, 110);
  // This task keeps 3 sync points.
  const int64_t t = restoreTask(taskBody("keep3", {110}, 3));
  ASSERT_EQ(runTask(t, 110)["status"], "ok");
  ASSERT_EQ(syncPointsOn(110).size(), 1u);
  // The one sync point made by the first run; it must survive the pruning.
  const std::string newest = syncPointsOn(110).front();
  // Three names that match the sync-point pattern and sort before any real one, and two that do
  // not match: tnvk_manual lacks the digits.
  for (const std::string name : {"tnvk_20200101_000001", "tnvk_20200101_000002",
                                 "tnvk_20200101_000003", "before_upgrade", "tnvk_manual"}) {
    onTarget({"qm", "snapshot", "110", name});
  }
  ASSERT_TRUE(source_->guestWrite(110, "scsi0", 0, 1 * kMiB, "0x01"));
  backUp(job, 110);
  nextSecond();
  // Before pruning there are five sync points: the three old ones, the first run's and this run's.
  // Keeping 3 removes …01 and …02, which leaves five sections in all with the two other snapshots.
  JSON run = runTask(t, 110);
  const std::string log = runLog(run);
  ASSERT_EQ(run["status"], "ok") << log;
  EXPECT_TRUE(contains(log, "removed the old sync point tnvk_20200101_000001\n")) << log;
  EXPECT_TRUE(contains(log, "removed the old sync point tnvk_20200101_000002\n")) << log;
  std::vector<std::string> left = sections(targetConf(110));
  EXPECT_EQ(left.size(), 5u) << targetConf(110);
  for (const std::string& name : {std::string("tnvk_20200101_000003"), newest,
                                  std::string("before_upgrade"), std::string("tnvk_manual")}) {
    EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name;
  }
  // qemu-img agrees: the removed ones are gone from the image too.
  auto info = target_->exec({"qemu-img", "snapshot", "-l", image(*target_, 110, 0)});
  ASSERT_TRUE(info);
  EXPECT_FALSE(contains(info->out, "tnvk_20200101_000001")) << info->out;
  EXPECT_TRUE(contains(info->out, "before_upgrade")) << info->out;

  {
    SCOPED_TRACE("keep 0");
    ASSERT_TRUE(source_->createVM(111, {"scsi0=8M:0+4M=random:111"}, "vm111"));
    backUp(backupTask(111), 111);
    // With keep 0, no sync point is made and the log does not mention sync points at all.
    const int64_t t0 = restoreTask(taskBody("keep0", {111}, 0));
    JSON r = runTask(t0, 111);
    ASSERT_EQ(r["status"], "ok") << runLog(r);
    EXPECT_TRUE(syncPointsOn(111).empty()) << targetConf(111);
    EXPECT_FALSE(contains(runLog(r), "sync point")) << runLog(r);
  }
  {
    SCOPED_TRACE("raw storage");
    // A directory storage holding raw images; the run still ends ok and only logs that no sync
    // point was kept.
    auto added = target_->tool({"storage-add", "rawdir", "--type", "dir", "--format", "raw"});
    ASSERT_TRUE(added && added->status == 0);
    ASSERT_TRUE(source_->createVM(112, {"scsi0=8M:0+4M=random:112"}, "vm112"));
    backUp(backupTask(112), 112);
    const int64_t tr = restoreTask(taskBody("raw", {112}, 3, "rawdir"));
    JSON r = runTask(tr, 112);
    const std::string l = runLog(r);
    ASSERT_EQ(r["status"], "ok") << l;
    EXPECT_TRUE(contains(l, "no sync point kept - the storage may not support snapshots: ")) << l;
    EXPECT_TRUE(syncPointsOn(112).empty());
  }
}

// Failover start: a running VM only gets paused; a VM left locked by a
// restore that was cut off while writing goes back to its newest sync point
// first, and without one it is refused and left as it was.
TEST_F(Standby, FailoverStart) {
  // Checks starting a standby VM for a failover: after a cut-off restore, when already running,
  // without sync points, and with bad request bodies.
  ASSERT_TRUE(source_->createVM(120, {"scsi0=32M:0+32M=random:120"}, "vm120"));
  const int64_t job = backupTask(120);
  backUp(job, 120);
  const int64_t t = restoreTask(taskBody("failover", {120}, 3));
  ASSERT_EQ(runTask(t, 120)["status"], "ok");
  // The disk and the newest sync point after a good restore; the failover start must bring back
  // exactly these bytes.
  const std::string complete = bytesOf(image(*target_, 120, 0));
  const std::string point = syncPointsOn(120).back();
  auto start = [&](int* code) {
    return post("/api/standby/" + std::to_string(t) + "/start",
                JSON{{"host_id", source_id_}, {"vmid", 120}}, code);
  };

  {
    SCOPED_TRACE("a restore cut off while writing");
    // Four changed chunks, written slowly: the first is sent at once, the
    // next ones wait for the throttle, so the server is killed mid-run.
    ASSERT_TRUE(source_->guestWrite(120, "scsi0", 0, 16 * kMiB, "0x99"));
    backUp(job, 120);
    NBDTap tap(*target_);
    ASSERT_TRUE(tap.ok());
    tap.slowWrites("vm-120-disk-0");
    const int64_t before = newestRunId();
    int code = 0;
    post("/api/standby/" + std::to_string(t) + "/run", JSON::object(), &code);
    ASSERT_EQ(code, 200);
    std::string pid;
    // Polls for up to 180 s for a writable NBD server that has written, and takes its pid.
    for (auto until = std::chrono::steady_clock::now() + 180s;
         pid.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      for (const auto& s : tap.servers()) {
        if (s.writable && s.wrote) pid = s.pid;
      }
    }
    ASSERT_FALSE(pid.empty()) << "no write began";
    // Kills the target's NBD server in the middle of a write, which cuts the restore off.
    onTarget({"kill", "-9", pid});
    JSON run = waitRun(before, "restore", 120);
    for (int i = 0; i < 200 && isRunning(t); ++i) std::this_thread::sleep_for(50ms);
    const std::string log = runLog(run);
    ASSERT_EQ(run["status"], "failed") << log;
    EXPECT_TRUE(contains(log, "the VM stays locked because its disks are only partly written"))
        << log;
    // The lock line may be the first line of the configuration or come after a newline.
    ASSERT_TRUE(contains(targetConf(120), "\nlock: restore\n") ||
                targetConf(120).starts_with("lock: restore\n"))
        << targetConf(120);
    // in_progress stays set, and the failed run made no new sync point.
    EXPECT_TRUE(status(t, 120).value("in_progress", false)) << status(t, 120);
    EXPECT_EQ(syncPointsOn(120).back(), point);
  }
  {
    SCOPED_TRACE("failover start: back to the sync point, paused, started");
    int code = 0;
    // The start rolls back to the sync point, pauses restores, removes the lock and starts the VM.
    JSON r = start(&code);
    EXPECT_EQ(code, 200) << r;
    EXPECT_EQ(r.value("note", ""),
              "The last restore had been interrupted; went back to sync point " + point +
                  ". VM 120 started on target. Its scheduled restores are paused.");
    JSON st = status(t, 120);
    EXPECT_TRUE(st.value("paused", false));
    EXPECT_TRUE(contains(st.value("pause_reason", ""), "the VM was started for a failover on "));
    EXPECT_TRUE(target_->running("120.qmp"));
    EXPECT_FALSE(contains(targetConf(120), "lock:"));
    // The VM is stopped before its image is read.
    onTarget({"qm", "stop", "120"});
    // The rollback removed the partly written chunks: the disk is again exactly what the good
    // restore left.
    EXPECT_TRUE(bytesOf(image(*target_, 120, 0)) == complete);
  }
  {
    SCOPED_TRACE("already running: only paused");
    // The resume clears the earlier pause; then the VM is started by hand before calling the start
    // route.
    post("/api/standby/" + std::to_string(t) + "/resume",
         JSON{{"host_id", source_id_}, {"vmid", 120}});
    onTarget({"qm", "start", "120"});
    int code = 0;
    JSON r = start(&code);
    EXPECT_EQ(code, 200) << r;
    EXPECT_EQ(r.value("note", ""), "The VM is already running.");
    EXPECT_TRUE(status(t, 120).value("paused", false));
    onTarget({"qm", "stop", "120"});
  }
  {
    SCOPED_TRACE("interrupted without sync points: refused, locked, not paused");
    post("/api/standby/" + std::to_string(t) + "/resume",
         JSON{{"host_id", source_id_}, {"vmid", 120}});
    // Deletes every sync point, then puts a restore lock first in the configuration, as an
    // interrupted restore would leave it.
    for (const std::string& p : syncPointsOn(120)) onTarget({"qm", "delsnapshot", "120", p});
    const std::string conf = "lock: restore\n" + targetConf(120);
    ASSERT_TRUE(writeFileAtomic(target_->devDir() + "/120.conf", conf, 0644));
    int code = 0;
    JSON r = start(&code);
    // With nothing to go back to, the start is refused with 502. The configuration stays byte for
    // byte the same and the VM stays stopped.
    EXPECT_EQ(code, 502) << r;
    EXPECT_EQ(r.value("detail", ""),
              "the last restore of this VM was interrupted and there is no sync point to go back "
              "to; run the restore task again before starting it");
    EXPECT_EQ(targetConf(120), conf);
    EXPECT_FALSE(status(t, 120).value("paused", false));
    EXPECT_FALSE(target_->running("120.qmp"));
  }
  {
    SCOPED_TRACE("bad bodies");
    int code = 0;
    // A body without vmid is refused with 400 before any host is asked.
    JSON r =
        post("/api/standby/" + std::to_string(t) + "/start", JSON{{"host_id", source_id_}}, &code);
    EXPECT_EQ(code, 400);
    EXPECT_EQ(r.value("detail", ""), "bad request body");
    // A VMID missing on the target is refused with 502, naming the target host.
    r = post("/api/standby/" + std::to_string(t) + "/start",
             JSON{{"vmid", 999}, {"host_id", source_id_}}, &code);
    EXPECT_EQ(code, 502);
    EXPECT_EQ(r.value("detail", ""), "there is no VM 999 on target");
  }
}

// A VM started, or changed in Proxmox, after the run's checks and before its
// lock: nothing is written, the configuration stays as the user left it,
// and a started VM pauses the restores as one found running does.
TEST_F(Standby, AChangeBetweenTheChecksAndTheLockIsNotWrittenOver) {
  ASSERT_TRUE(source_->createVM(150, {"scsi0=16M:0+8M=random:150"}, "vm150"));
  const int64_t job = backupTask(150);
  backUp(job, 150);
  // keep 0, so there are no sync points to reason about.
  const int64_t t = restoreTask(taskBody("race", {150}, 0));
  ASSERT_EQ(runTask(t, 150)["status"], "ok");

  struct Case {
    std::string name, command;
    bool started;
    std::string error;
  };
  // Each case runs its command on the target right after the task history was read, using the
  // wrapped pvesh.
  const Case cases[] = {
      {"an edit", "qm set 150 --memory 777", false,
       "FAILED: the configuration of VM 150 on target changed while this restore prepared its "
       "writes; nothing was written - run the restore again\n"},
      {"a start", "qm start 150", true,
       "FAILED: VM 150 was started on target while this restore prepared its writes; nothing "
       "was written and the VM is left alone\n"},
  };
  // fill goes 0x61, 0x62, so each case has a new backup to restore.
  char fill = 0x61;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(source_->guestWrite(150, "scsi0", 0, 1 * kMiB, fmt::format("0x{:02x}", fill++)));
    backUp(job, 150);
    nextSecond();
    const std::string held = bytesOf(image(*target_, 150, 0));
    JSON run;
    {
      // The wrapper lives only for the one run; the real pvesh is back before the checks and the
      // commands that follow.
      WrappedPvesh after(*target_, afterTaskHistory(c.command));
      run = runTask(t, 150);
    }
    const std::string log = runLog(run);
    EXPECT_EQ(run["status"], "failed") << log;
    EXPECT_TRUE(contains(log, c.error)) << log;
    EXPECT_TRUE(bytesOf(image(*target_, 150, 0)) == held);
    const std::string conf = targetConf(150);
    EXPECT_FALSE(contains(conf, "lock:")) << conf;
    // The VM runs afterwards only in the case that started it.
    EXPECT_EQ(target_->running("150.qmp"), c.started);
    JSON st = status(t, 150);
    EXPECT_EQ(st.value("paused", false), c.started) << st;
    if (c.started) {
      // A start found this way pauses restores with its own reason: running on target.
      EXPECT_TRUE(std::regex_match(st.value("pause_reason", ""),
                                   std::regex(R"(the VM was running on target \(.+\))")))
          << st;
      // Stopped again so the next case starts from a stopped VM.
      onTarget({"qm", "stop", "150"});
    } else {
      // The user's edit stays in the configuration.
      EXPECT_TRUE(contains(conf, "memory: 777\n")) << conf;
      // Once nothing moves, the next run goes through.
      JSON next = runTask(t, 150);
      EXPECT_EQ(next["status"], "ok") << runLog(next);
      expectSameDisks(150, 1);
    }
  }
}

// A guest made with the VMID on the target while the first restore writes
// the new VM keeps its configuration; the restore's volumes go.
TEST_F(Standby, AGuestMadeWithTheIdDuringTheFirstRestoreIsLeftAlone) {
  ASSERT_TRUE(source_->createVM(160, {"scsi0=8M:0+1M=random:160"}, "vm160"));
  const int64_t job = backupTask(160);
  backUp(job, 160);
  // Checks that a guest made with the VMID during the first, whole restore is left alone.
  const int64_t t = restoreTask(taskBody("taken", {160}, 0));
  NBDTap tap(*target_);
  ASSERT_TRUE(tap.ok());
  // Slowed writes keep the restore busy long enough for the configuration to be written meanwhile.
  tap.slowWrites("vm-160-disk-0");
  const int64_t before = newestRunId();
  int code = 0;
  post("/api/standby/" + std::to_string(t) + "/run", JSON::object(), &code);
  ASSERT_EQ(code, 200);
  bool writing = false;
  // Polls every 20 ms for up to 120 s until a writable NBD server has written.
  for (auto until = std::chrono::steady_clock::now() + 120s;
       !writing && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    for (const auto& s : tap.servers()) writing = writing || (s.writable && s.wrote);
  }
  ASSERT_TRUE(writing) << "no write began";
  const std::string conf = target_->devDir() + "/160.conf";
  // A configuration that is not the restore's, written for VMID 160 while the restore still writes
  // the new VM.
  const std::string theirs = "memory: 512\nname: someone-else\n";
  ASSERT_TRUE(writeFileAtomic(conf, theirs, 0644));
  JSON run = waitRun(before, "restore", 160);
  const std::string log = runLog(run);
  EXPECT_EQ(run["status"], "failed") << log;
  EXPECT_TRUE(contains(log,
                       "FAILED: VMID 160 was taken on target while this restore ran; that guest "
                       "is left alone and the restored disks are removed\n"))
      << log;
  EXPECT_TRUE(contains(log, "removing volume local:vm-160-disk-0.qcow2 after the failed restore\n"))
      << log;
  // The foreign configuration is untouched, while the restore's disk image is removed.
  EXPECT_EQ(readFile(conf).value_or(""), theirs);
  EXPECT_FALSE(fs::exists(image(*target_, 160, 0)));
  std::error_code ec;
  // Removed so VMID 160 is free on the target for the rest of the suite; errors are ignored.
  fs::remove(conf, ec);
}

// A restore task that follows a backup task runs when that one ends; loops
// of triggers are refused before anything is stored.
TEST_F(Standby, TriggersAndLoops) {
  ASSERT_TRUE(source_->createVM(130, {"scsi0=8M:0+4M=random:130"}, "vm130"));
  const int64_t job = backupTask(130);
  JSON body = taskBody("after-backup", {130}, 0);
  // A task that follows a backup task also sent a schedule, which is dropped: the stored schedule
  // is empty.
  body["after_job_id"] = job;
  body["schedule"] = "0 3 * * *";
  const int64_t r1 = restoreTask(body);
  ASSERT_NE(r1, 0);
  EXPECT_EQ(task(r1).value("schedule", ""), "");
  const int64_t before = newestRunId();
  // Running the backup task starts the restore task once the backup ends; waitRun looks for the
  // restore run.
  post("/api/jobs/" + std::to_string(job) + "/run", JSON::object());
  JSON run = waitRun(before, "restore", 130);
  EXPECT_EQ(run["status"], "ok") << runLog(run);
  EXPECT_EQ(run["job_name"], "restore task: after-backup");

  // r2 follows r1. VMID 131 is never created, since only the stored trigger matters here.
  JSON b2 = taskBody("second", {131}, 0);
  b2["after_restore_id"] = r1;
  const int64_t r2 = restoreTask(b2);
  ASSERT_NE(r2, 0);
  // The backup task follows r2: r1 → r2 → job → r1 would be a loop.
  int code = 0;
  JSON jobBody = JSON{{"host_id", source_id_},
                      {"name", "b130"},
                      {"keep_last", 10},
                      {"after_restore_id", r2},
                      {"targets", JSON::array({vmTarget(130)})}};
  // Would make the backup task follow r2, closing the loop, so it is refused with 400.
  put("/api/jobs/" + std::to_string(job), jobBody, &code);
  EXPECT_EQ(code, 400);
  // The other way round: job follows r2 (no loop yet, since r1 no longer
  // follows anything), then r1 to follow the job is refused.
  JSON r1Body = taskBody("after-backup", {130}, 0);
  // A body without after_job_id clears r1's trigger.
  put("/api/standby/" + std::to_string(r1), r1Body, &code);
  ASSERT_EQ(code, 200);
  put("/api/jobs/" + std::to_string(job), jobBody, &code);
  ASSERT_EQ(code, 200);
  r1Body["after_job_id"] = job;
  // The refusal names the loop from r1 through r2 and the backup task back to r1.
  JSON refused = put("/api/standby/" + std::to_string(r1), r1Body, &code);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(refused.value("detail", ""),
            "circular trigger: \"after-backup\" starts \"second\" starts \"b130\" starts "
            "\"after-backup\" - they would start each other endlessly; choose another trigger");
  // The refused update stored nothing: r1 still follows no task.
  EXPECT_EQ(task(r1).value("after_job_id", int64_t{0}), 0);
}

// What the create route refuses, and what it stores.
TEST_F(Standby, CreateValidation) {
  // Counted first, to show that no refused body is stored.
  const size_t tasks_before = get("/api/standby").size();
  struct Case {
    std::string name;
    std::function<void(JSON&)> change;
    std::string detail;
  };
  // Each case breaks one field of an otherwise valid body. The detail only has to start with the
  // text given, for example "schedule: " followed by the parser's error.
  const std::vector<Case> refused = {
      {"no target host", [](JSON& b) { b.erase("target_host_id"); },
       "choose the restore target host"},
      {"unknown host", [](JSON& b) { b["target_host_id"] = 999; },
       "choose the restore target host"},
      {"blank storage", [](JSON& b) { b["storage"] = "  "; }, "choose a storage on target"},
      {"no VMs", [](JSON& b) { b["targets"] = JSON::array(); }, "select at least one VM"},
      {"a container among VMs", [](JSON& b) { b["targets"].push_back(vmTarget(200, "lxc")); },
       "200 vm200 is a container; restore tasks take VMs only"},
      {"a VM of the target itself",
       [](JSON& b) { b["targets"].push_back(vmTarget(201, "qemu", target_id_)); },
       "201 vm201 runs on target itself; restore it to another host"},
      {"duplicate VMIDs from two hosts",
       [](JSON& b) { b["targets"].push_back(vmTarget(150, "qemu", 77)); },
       "two selected VMs have VMID 150; restored VMs keep their VMID, so only one of them can be "
       "used"},
      {"bad schedule", [](JSON& b) { b["schedule"] = "every day"; }, "schedule: "},
      {"unknown trigger", [](JSON& b) { b["after_restore_id"] = 999; },
       "the chosen trigger task does not exist"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    JSON body = taskBody("v", {150});
    c.change(body);
    int code = 0;
    JSON r = post("/api/standby", body, &code);
    EXPECT_EQ(code, 400) << r;
    EXPECT_TRUE(r.value("detail", "").starts_with(c.detail)) << r;
  }
  EXPECT_EQ(get("/api/standby").size(), tasks_before);
  int code = 0;
  // A body that is a JSON string, not an object, is refused too.
  post("/api/standby", "not an object", &code);
  EXPECT_EQ(code, 400);

  struct Keep {
    std::optional<int64_t> sent;
    int64_t stored;
  };
  // keep_snapshots: absent → 6, 0 → 0, 80 → 50, -3 → 0, 7 → 7. So the stored value lies between 0
  // and 50, with 6 by default.
  for (const Keep& k : {Keep{std::nullopt, 6}, Keep{0, 0}, Keep{80, 50}, Keep{-3, 0}, Keep{7, 7}}) {
    SCOPED_TRACE(k.sent ? std::to_string(*k.sent) : "absent");
    // A name of only spaces is stored as "restore".
    JSON body = taskBody("  ", {150});
    if (k.sent)
      body["keep_snapshots"] = *k.sent;
    else
      body.erase("keep_snapshots");
    const int64_t id = restoreTask(body);
    JSON t = task(id);
    EXPECT_EQ(t.value("keep_snapshots", int64_t{-1}), k.stored) << t;
    EXPECT_EQ(t.value("name", ""), "restore");
    int del = 0;
    // Deleted twice: the second delete must also answer 200, so deleting a task that is already
    // gone is not an error.
    server_->client().Delete("/api/standby/" + std::to_string(id), cookie_);
    auto again = server_->client().Delete("/api/standby/" + std::to_string(id), cookie_);
    del = again ? again->status : -1;
    EXPECT_EQ(del, 200);
  }
  {
    SCOPED_TRACE("both triggers: only the backup task's, no schedule");
    const int64_t job = backupTask(150);
    const int64_t other = restoreTask(taskBody("o", {151}));
    JSON body = taskBody("both", {150});
    body["after_job_id"] = job;
    // Given both triggers and a schedule, only after_job_id is kept; after_restore_id and the
    // schedule are cleared.
    body["after_restore_id"] = other;
    body["schedule"] = "*/5 * * * *";
    JSON t = task(restoreTask(body));
    EXPECT_EQ(t.value("after_job_id", int64_t{0}), job);
    EXPECT_EQ(t.value("after_restore_id", int64_t{0}), 0);
    EXPECT_EQ(t.value("schedule", "x"), "");
  }
}

}  // namespace
}  // namespace tnvk
