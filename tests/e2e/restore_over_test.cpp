// Restores over existing VMs through the built server's HTTP API, on one
// stand-in Proxmox host shared by the tests (each test works on VMs of its
// own; the synced record of the restore tasks, which no API request can
// carry, is given to the engine directly). What the host's NBD servers wrote is taken from
// qemu-nbd's own trace of block writes: a wrapper in front of the real qemu-nbd turns the trace on
// for every writable server, notes the server's pid and image, copies the VM's configuration as it
// was when the server started, and slows reads or writes of chosen images down where a test must
// act while they run.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/sys.h"
#include "hostaccess/helper/agent.h"
#include "hostaccess/ssh/ssh.h"
#include "restore/over.h"
#include "store/chunkstore.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/nbd_tap.h"
#include "support/server_process.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;
using testing::ServerProcess;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kChunk = 4 * kMiB;

using Write = testing::NBDWrite;

JSON parsed(const httplib::Result& r) {
  if (!r) return JSON();
  return parseJSON(r->body).value_or(JSON());
}

std::string mainValue(const std::string& conf, const std::string& key) {
  const std::string main = conf.substr(0, conf.find("\n["));
  std::smatch m;
  if (std::regex_search(main, m, std::regex("(^|\n)" + key + ": ([^\n]*)"))) return m[2];
  return "";
}

// Counts the files renamed into a folder (how the helper writes a guest
// configuration) while it lives.
class ConfWrites {
 public:
  explicit ConfWrites(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // Both halves of each rename: the kernel merges an event into an equal
    // one right before it, which two renames to the same name in a row are.
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  }
  ~ConfWrites() { ::close(fd_); }
  ConfWrites(const ConfWrites&) = delete;
  ConfWrites& operator=(const ConfWrites&) = delete;
  int count(const std::string& name) {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && (e->mask & IN_MOVED_TO)) ++seen_[e->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return seen_[name];
  }

 private:
  int fd_;
  std::map<std::string, int> seen_;
};

class RestoreOver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = DevHost::start();
    ASSERT_TRUE(h) << h.error().message();
    host_ = h->release();
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->running()) << server_->log();
    cookie_ = server_->setupAdmin();
    auto r = server_->client().Post("/api/hosts", cookie_,
                                    jsonCompact(JSON{{"address", host_->address()},
                                                     {"port", host_->apiPort()},
                                                     {"username", host_->apiUser()},
                                                     {"password", host_->password()},
                                                     {"name", "lab"}}),
                                    "application/json");
    JSON add = parsed(r);
    ASSERT_EQ(add["ssh_ok"], true) << add;
    host_id_ = add["id"].get<int64_t>();
    tap_ = new testing::NBDTap(*host_);
    ASSERT_TRUE(tap_->ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete tap_;
    tap_ = nullptr;
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(tap_, nullptr);
    tap_->clear();
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->log();
  }

  // Whatever the host's NBD servers did.
  static std::vector<Write> writes() { return tap_->writes(); }
  static std::vector<std::string> confsWhileWriting() { return tap_->confsWhileWriting(); }

  static JSON post(const std::string& path, const JSON& body, int* status = nullptr) {
    auto r = server_->client().Post(path, cookie_, jsonCompact(body), "application/json");
    if (status) *status = r ? r->status : -1;
    return parsed(r);
  }
  static JSON get(const std::string& path) { return parsed(server_->client().Get(path, cookie_)); }
  static int64_t newestRunId() {
    int64_t id = 0;
    for (const JSON& r : get("/api/runs")) id = std::max(id, r["id"].get<int64_t>());
    return id;
  }
  static std::string runLog(const JSON& run) {
    return get("/api/runs/" + std::to_string(run["id"].get<int64_t>()) + "/log").value("log", "");
  }
  // The first run of that kind after `after`, once `ready` holds for it
  // (by default: once it has ended).
  static JSON waitRun(int64_t after, const std::string& kind,
                      const std::function<bool(const JSON&)>& ready = {},
                      std::chrono::seconds limit = 180s) {
    JSON last;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      for (const JSON& r : get("/api/runs")) {
        if (r["id"].get<int64_t>() <= after || r["kind"] != kind) continue;
        last = r;
        if (ready ? ready(r) : r["status"] != "running") return r;
      }
    }
    ADD_FAILURE() << "the run did not get there: " << last;
    return last;
  }

  // Backs up a VM by hand; its backup id.
  static std::string backUp(int64_t vmid) {
    JSON job = post("/api/jobs", JSON{{"host_id", host_id_},
                                      {"name", "b" + std::to_string(vmid)},
                                      {"keep_last", 5},
                                      {"targets", JSON::array({JSON{{"vmid", vmid},
                                                                    {"name", "guest"},
                                                                    {"node", host_->node()},
                                                                    {"type", "qemu"}}})}});
    const int64_t before = newestRunId();
    post("/api/jobs/" + std::to_string(job["id"].get<int64_t>()) + "/run", JSON::object());
    JSON run = waitRun(before, "backup");
    EXPECT_EQ(run["status"], "ok") << runLog(run);
    return run.value("snapshot_id", "");
  }

  // Starts a restore with overwriting allowed; returns its run id (0 when
  // refused).
  static int64_t startOver(const std::string& backup, int64_t vmid, const std::string& storage,
                           int64_t* before_out = nullptr) {
    const int64_t before = newestRunId();
    if (before_out) *before_out = before;
    int code = 0;
    post("/api/restore",
         JSON{{"backup_id", backup},
              {"host_id", host_id_},
              {"vmid", vmid},
              {"storage", storage},
              {"force", true}},
         &code);
    EXPECT_EQ(code, 200);
    return code == 200 ? before : 0;
  }
  static JSON restoreOver(const std::string& backup, int64_t vmid,
                          const std::string& storage = "local") {
    const int64_t before = startOver(backup, vmid, storage);
    return waitRun(before, "restore");
  }

  static std::string conf(int64_t vmid) {
    return readFile(host_->devDir() + "/" + std::to_string(vmid) + ".conf").value_or("");
  }
  static std::string disk(int64_t vmid, int n) {
    return host_->devDir() + "/vm-" + std::to_string(vmid) + "-disk-" + std::to_string(n) +
           ".qcow2";
  }
  static std::string bytesOf(const std::string& image) {
    auto b = testing::readImage(image);
    EXPECT_TRUE(b) << image << ": " << (b ? "" : b.error().message());
    return b ? *b : "";
  }

  static DevHost* host_;
  static ServerProcess* server_;
  static testing::NBDTap* tap_;
  static httplib::Headers cookie_;
  static int64_t host_id_;
};

DevHost* RestoreOver::host_ = nullptr;
testing::NBDTap* RestoreOver::tap_ = nullptr;
ServerProcess* RestoreOver::server_ = nullptr;
httplib::Headers RestoreOver::cookie_;
int64_t RestoreOver::host_id_ = 0;

// An unchanged VM costs one comparison per disk and no write; after three
// chunks of it changed (one to zeros, one only in part), exactly those three
// are written, each whole, zero ranges included, and the disk equals the
// backup again. The VM is locked while its disks are written and unlocked
// at the end.
TEST_F(RestoreOver, OnlyChunksThatDifferAreWritten) {
  ASSERT_TRUE(host_->createVM(
      300, {"scsi0=64M:0+8M=random:1;16M+4M=0x22;40M+6M=random:2", "scsi1=10M:0+1M=0x33"}, "over"));
  const std::string backup = backUp(300);
  ASSERT_FALSE(backup.empty());
  const std::string original0 = bytesOf(disk(300, 0));
  const std::string original1 = bytesOf(disk(300, 1));

  {
    SCOPED_TRACE("unchanged");
    ConfWrites conf_writes(host_->devDir());
    JSON run = restoreOver(backup, 300);
    const std::string log = runLog(run);
    ASSERT_EQ(run["status"], "ok") << log;
    EXPECT_NE(log.find("VMID 300 exists on lab: restoring over it - only blocks that differ from "
                       "the backup are written\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("scsi0: comparing 64.0 MB on the host with the backup\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("scsi0: 0 of 16 blocks differ\n"), std::string::npos) << log;
    EXPECT_NE(log.find("scsi1: 0 of 3 blocks differ\n"), std::string::npos) << log;
    EXPECT_FALSE(std::regex_search(log, std::regex("\nscsi\\d: [^\n]* written\n"))) << log;
    EXPECT_EQ(writes().size(), 0u);
    EXPECT_EQ(confsWhileWriting().size(), 0u) << "no disk was opened for writing";
    // The configuration was written twice (the lock, then the final text)
    // and holds no lock.
    EXPECT_EQ(conf_writes.count("300.conf"), 2);
    const std::string c = conf(300);
    EXPECT_EQ(mainValue(c, "lock"), "") << c;
    EXPECT_NE(c.find("scsi0: local:vm-300-disk-0.qcow2,size=64M"), std::string::npos) << c;
    EXPECT_EQ(bytesOf(disk(300, 0)), original0);
  }

  {
    SCOPED_TRACE("three chunks changed");
    tap_->clear();
    // Chunk 1: a few bytes; chunk 4 (0x22) to zeros; chunk 11, half data
    // and half zeros in the backup: data over its zero half.
    ASSERT_TRUE(host_->guestWrite(300, "scsi0", 4 * kMiB + 4096, 4096, "0x77"));
    ASSERT_TRUE(host_->guestWrite(300, "scsi0", 16 * kMiB, 4 * kMiB, "zero"));
    ASSERT_TRUE(host_->guestWrite(300, "scsi0", 47 * kMiB, 64 * 1024, "random:9"));
    ASSERT_NE(bytesOf(disk(300, 0)), original0);

    JSON run = restoreOver(backup, 300);
    const std::string log = runLog(run);
    ASSERT_EQ(run["status"], "ok") << log;
    EXPECT_NE(log.find("scsi0: 3 of 16 blocks differ\n"), std::string::npos) << log;
    EXPECT_NE(log.find("scsi1: 0 of 3 blocks differ\n"), std::string::npos) << log;

    // Every write lies in chunks 1, 4 and 11 of scsi0, and they cover
    // those chunks whole, exactly once; the zero half of chunk 11 is sent
    // as zeroes.
    std::map<int64_t, int64_t> covered;  // chunk -> bytes written into it
    int64_t zeroes_in_11 = 0;
    for (const Write& w : writes()) {
      EXPECT_EQ(w.image, disk(300, 0)) << w.offset;
      const int64_t c = w.offset / kChunk;
      EXPECT_EQ((w.offset + w.length - 1) / kChunk, c) << "a write across chunks at " << w.offset;
      covered[c] += w.length;
      if (c == 11 && w.zeroes) {
        EXPECT_GE(w.offset, 46 * kMiB);
        zeroes_in_11 += w.length;
      }
    }
    EXPECT_EQ(covered, (std::map<int64_t, int64_t>{{1, kChunk}, {4, kChunk}, {11, kChunk}}));
    EXPECT_EQ(zeroes_in_11, 2 * kMiB) << "the zero half of chunk 11 is not written as zeroes";

    // The VM was locked before its disk was opened for writing.
    const auto confs = confsWhileWriting();
    ASSERT_FALSE(confs.empty());
    for (const std::string& c : confs) EXPECT_EQ(mainValue(c, "lock"), "restore") << c;
    EXPECT_EQ(mainValue(conf(300), "lock"), "");

    EXPECT_TRUE(bytesOf(disk(300, 0)) == original0) << "scsi0 differs from the backup";
    EXPECT_TRUE(bytesOf(disk(300, 1)) == original1) << "scsi1 differs from the backup";
  }
}

// A backup restored over another VM whose scsi0 is smaller, which lacks the
// backup's scsi1, has a scsi2 the backup lacks, and has a snapshot: scsi0
// grows and is compared, scsi1 becomes a new volume, scsi2's volume stays
// as an unused volume, and the snapshot and "parent" survive.
TEST_F(RestoreOver, DisksGrowAppearAndStayWithTheSnapshots) {
  ASSERT_TRUE(
      host_->createVM(310, {"scsi0=32M:0+4M=random:3;20M+8M=random:4", "scsi1=8M:0+2M=0x44"}));
  const std::string backup = backUp(310);
  ASSERT_FALSE(backup.empty());
  ASSERT_TRUE(host_->createVM(311, {"scsi0=16M:0+16M=0x55", "scsi2=4M:0+1M=0x66"}));
  std::string c311 = conf(311);
  c311 = "parent: before\n" + c311 + "\n[before]\nscsi0: local:vm-311-disk-0.qcow2,size=16M\n" +
         "snaptime: 1700000000\n";
  ASSERT_TRUE(writeFileAtomic(host_->devDir() + "/311.conf", c311, 0644));
  const std::string scsi2 = mainValue(conf(311), "scsi2");
  ASSERT_FALSE(scsi2.empty());
  const std::string scsi2_vol = scsi2.substr(0, scsi2.find(','));

  JSON run = restoreOver(backup, 311);
  const std::string log = runLog(run);
  ASSERT_EQ(run["status"], "ok") << log;
  EXPECT_NE(log.find("scsi0: growing local:vm-311-disk-0.qcow2 from 16.0 MB to 32.0 MB\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("scsi0: comparing 32.0 MB on the host with the backup\n"), std::string::npos)
      << log;
  // Chunks 0-3 held 0x55, and after growing 5 and 6 hold data in the
  // backup; the others are zeros on both sides.
  EXPECT_NE(log.find("scsi0: 6 of 8 blocks differ\n"), std::string::npos) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m,
                                std::regex("scsi1: new disk (local:vm-311-disk-\\d+"
                                           "\\.qcow2), writing 8.0 MB\n")))
      << log;
  const std::string new_vol = m[1];

  EXPECT_TRUE(bytesOf(disk(311, 0)) == bytesOf(disk(310, 0))) << "scsi0 differs from the backup";
  const std::string new_image = host_->devDir() + "/" + new_vol.substr(6);
  EXPECT_TRUE(bytesOf(new_image) == bytesOf(disk(310, 1))) << "scsi1 differs from the backup";

  const std::string c = conf(311);
  EXPECT_EQ(mainValue(c, "scsi0"), "local:vm-311-disk-0.qcow2,size=32M") << c;
  EXPECT_EQ(mainValue(c, "scsi1"), new_vol + ",size=8M") << c;
  EXPECT_EQ(mainValue(c, "scsi2"), "") << c;
  EXPECT_EQ(mainValue(c, "unused0"), scsi2_vol) << c;
  EXPECT_EQ(mainValue(c, "parent"), "before") << c;
  EXPECT_EQ(mainValue(c, "lock"), "") << c;
  EXPECT_NE(c.find("\n[before]\nscsi0: local:vm-311-disk-0.qcow2,size=16M\n"), std::string::npos)
      << c;
  EXPECT_TRUE(fs::exists(host_->devDir() + "/" + scsi2_vol.substr(6)));
}

// A running VM is stopped first, with the 60-second limit, and restored
// over in place: its volumes stay, no new one is made.
TEST_F(RestoreOver, RunningVmIsStoppedFirst) {
  ASSERT_TRUE(host_->createVM(320, {"scsi0=16M:0+4M=random:5"}));
  const std::string backup = backUp(320);
  ASSERT_FALSE(backup.empty());
  ASSERT_TRUE(host_->startVM(320));
  // Every qm call on the host is noted (the host's sessions run as the test
  // user, hence a folder anyone may write).
  const std::string qm = host_->dir() + "/bin/qm", calls = host_->dir() + "/qm-calls";
  fs::create_directories(calls);
  ASSERT_EQ(::chmod(calls.c_str(), 0777), 0);
  fs::rename(qm, qm + ".real");
  ASSERT_TRUE(writeFileAtomic(
      qm, "#!/bin/sh\necho \"$@\" >> " + calls + "/log\nexec " + qm + ".real \"$@\"\n", 0755));
  const std::string conf_before = conf(320);

  JSON run = restoreOver(backup, 320);
  fs::rename(qm + ".real", qm);
  const std::string log = runLog(run);
  ASSERT_EQ(run["status"], "ok") << log;
  EXPECT_NE(log.find("stopping the running VM 320 first\n"), std::string::npos) << log;
  EXPECT_LT(log.find("stopping the running VM 320 first\n"),
            log.find("VMID 320 exists on lab: restoring over it"))
      << log;
  EXPECT_NE(log.find("scsi0: 0 of 4 blocks differ\n"), std::string::npos) << log;
  EXPECT_NE(readFile(calls + "/log").value_or("").find("stop 320 --timeout 60\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(host_->devDir() + "/320.qmp")) << "the VM still runs";
  EXPECT_EQ(mainValue(conf(320), "scsi0"), mainValue(conf_before, "scsi0"));
  EXPECT_FALSE(fs::exists(disk(320, 1)));
}

// The NBD server killed while a disk is written: the run fails, the VM
// keeps "lock: restore" and the log says why; the next restore over it
// finishes the disk and removes the lock. A stop during the comparison
// writes nothing, not even the lock.
TEST_F(RestoreOver, FailureKeepsTheLockAndStopBeforeItChangesNothing) {
  ASSERT_TRUE(host_->createVM(330, {"scsi0=32M:0+32M=random:6"}));
  const std::string backup = backUp(330);
  ASSERT_FALSE(backup.empty());
  const std::string original = bytesOf(disk(330, 0));
  ASSERT_TRUE(host_->guestWrite(330, "scsi0", 0, 32 * kMiB, "0x11"));

  {
    SCOPED_TRACE("the writer killed");
    tap_->slowWrites("vm-330-disk-0");
    int64_t before = startOver(backup, 330, "local");
    // Wait for the writable server, then kill it by its pid.
    std::string pid;
    for (auto until = std::chrono::steady_clock::now() + 120s;
         pid.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      for (const auto& srv : tap_->servers()) {
        if (srv.writable && srv.wrote) pid = srv.pid;
      }
    }
    ASSERT_FALSE(pid.empty()) << "no writer started";
    auto k = host_->exec({"kill", "-9", pid});
    ASSERT_TRUE(k && k->status == 0) << (k ? k->err : k.error().message());
    JSON run = waitRun(before, "restore");
    const std::string log = runLog(run);
    EXPECT_EQ(run["status"], "failed") << log;
    EXPECT_NE(log.find("the VM stays locked because its disks are only partly written; run the "
                       "restore again to finish it\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\nFAILED: scsi0: "), std::string::npos) << log;
    EXPECT_EQ(mainValue(conf(330), "lock"), "restore") << conf(330);
  }

  {
    SCOPED_TRACE("finished by the next restore");
    tap_->clear();
    JSON run = restoreOver(backup, 330);
    const std::string log = runLog(run);
    ASSERT_EQ(run["status"], "ok") << log;
    EXPECT_EQ(mainValue(conf(330), "lock"), "") << conf(330);
    EXPECT_TRUE(bytesOf(disk(330, 0)) == original) << "scsi0 differs from the backup";
  }

  {
    SCOPED_TRACE("stopped while comparing");
    tap_->clear();
    ASSERT_TRUE(host_->guestWrite(330, "scsi0", 8 * kMiB, 4 * kMiB, "0x12"));
    const std::string changed = bytesOf(disk(330, 0));
    const std::string conf_before = conf(330);
    tap_->slowReads("vm-330-disk-0");
    int64_t before = startOver(backup, 330, "local");
    JSON comparing = waitRun(before, "restore", [](const JSON& r) {
      return runLog(r).find("scsi0: comparing") != std::string::npos || r["status"] != "running";
    });
    ASSERT_EQ(comparing["status"], "running") << runLog(comparing);
    post("/api/runs/" + std::to_string(comparing["id"].get<int64_t>()) + "/stop", JSON::object());
    JSON run = waitRun(before, "restore");
    const std::string log = runLog(run);
    EXPECT_EQ(run["status"], "stopped") << log;
    EXPECT_NE(log.find("stopped before anything was written; the VM is unchanged\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(log.ends_with("\nSTOPPED by user\n")) << log;
    EXPECT_EQ(conf(330), conf_before);
    EXPECT_EQ(writes().size(), 0u);
    EXPECT_TRUE(bytesOf(disk(330, 0)) == changed) << "the VM's disk was changed";
  }
}

// The synced record of a restore task's previous restore stands in for the
// comparison only when it names the VM disk's own volume and as many chunks
// as the backup; then only the chunks whose ids changed are written and the
// disk is not read. Otherwise the disk is compared on the host. (The engine
// is driven directly: the synced record comes from the restore tasks.)
TEST_F(RestoreOver, SyncedRecordReplacesTheComparisonOnlyWhenItFits) {
  ASSERT_TRUE(host_->createVM(340, {"scsi0=64M:0+64M=random:8"}));
  const std::string backup = backUp(340);
  ASSERT_FALSE(backup.empty());
  auto store = ChunkStore::open(server_->storeDir());
  ASSERT_TRUE(store) << store.error().message();
  auto m = (*store)->loadManifest(340, backup);
  ASSERT_TRUE(m) << m.error().message();

  const std::string keys = host_->dir() + "/appkeys";
  SSH ssh(20s, [](int64_t, const std::string&) -> Result<> { return {}; });
  ASSERT_TRUE(ssh.loadOrCreateKey(keys));
  ASSERT_TRUE(host_->authorizeKey(ssh.publicKey()));
  SSHLogin login = host_->login();
  login.use_key = true;

  // The record of an earlier restore: chunks 2 and 9 held other data then.
  Manifest earlier = *m;
  earlier.disks[0].chunks[2] = std::string(64, 'a');
  earlier.disks[0].chunks[9] = "";
  Manifest moved = earlier;
  moved.disks[0].volid = "local:vm-340-disk-7.qcow2";
  Manifest shorter = earlier;
  shorter.disks[0].chunks.pop_back();
  struct Case {
    std::string name;
    std::optional<Manifest> synced;
    std::string line;  // what the log says of scsi0
    bool reads;        // the disk is read on the host
  } cases[] = {
      {"fits", earlier, "scsi0: 2 of 16 blocks changed since the last restore\n", false},
      {"another volume", moved, "scsi0: 0 of 16 blocks differ\n", true},
      {"another chunk count", shorter, "scsi0: 0 of 16 blocks differ\n", true},
      {"none", std::nullopt, "scsi0: 0 of 16 blocks differ\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tap_->clear();
    std::string log;
    std::mutex mu;
    const LogFn log_fn = [&](std::string_view t) {
      std::lock_guard lock(mu);
      log += t;
    };
    auto agent = HostAgent::start(ssh, log_fn, login);
    ASSERT_TRUE(agent) << agent.error().message();
    auto info = (*agent)->vmInfo(340);
    ASSERT_TRUE(info) << info.error().message();
    RestoreOptions opts;
    opts.host.name = "lab";
    opts.storage = "local";
    opts.force = true;
    opts.standby = true;
    opts.synced = c.synced;
    std::stop_source never;
    ConfWrites conf_writes(host_->devDir());
    auto r = tnvk::restoreOver(**agent, **store, *m, 340, *info, log_fn, nullptr, opts,
                               never.get_token(), 2);
    (*agent)->close();
    ASSERT_TRUE(r) << r.error().message() << "\n" << log;
    EXPECT_EQ(r->at("scsi0"), "local:vm-340-disk-0.qcow2");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("scsi0: comparing") != std::string::npos, c.reads) << log;
    std::set<int64_t> chunks;
    for (const Write& w : writes()) chunks.insert(w.offset / kChunk);
    EXPECT_EQ(chunks, (c.reads ? std::set<int64_t>{} : std::set<int64_t>{2, 9}));
    EXPECT_EQ(conf_writes.count("340.conf"), 2);
    const std::string conf_now = conf(340);
    EXPECT_EQ(mainValue(conf_now, "lock"), "") << conf_now;
    EXPECT_EQ(mainValue(conf_now, "onboot"), "0") << "a restore task's copy never starts by itself";
  }
}

}  // namespace
}  // namespace tnvk
