// Guest backups through the built server's HTTP API against the stand-in
// Proxmox host: stopped VMs read through qemu-nbd servers the host helper
// starts, stop-mode backups of a running VM, containers through vzdump, and
// the ways a backup can end early (a stop, a failing disk, a dropped SSH
// connection).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/sys.h"
#include "common/text.h"
#include "store/chunkstore.h"
#include "support/chunk_ids.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/nbd_wrap.h"
#include "support/server_process.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace tnvk {
namespace {

using testing::DevHost;
using testing::ServerProcess;
using testing::TempDir;
using testing::waitFor;
using namespace std::chrono_literals;
constexpr int64_t MiB = 1 << 20;

JSON parsed(const httplib::Result& r) {
  if (!r) return JSON();
  return parseJSON(r->body).value_or(JSON());
}

// The chunk ids of a disk image as `qemu-img convert -O raw` gives its bytes:
// the SHA-256 of each 4 MiB piece, "" for all-zero pieces.
std::vector<std::string> rawChunkIds(const std::string& image, const std::string& scratch) {
  auto r = testing::runCommand({"qemu-img", "convert", "-O", "raw", image, scratch});
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message());
  std::string raw = readFile(scratch).value_or("");
  std::filesystem::remove(scratch);
  return testing::chunkIdsOf(raw);
}

class GuestBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = DevHost::start();
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h);
    server_ = std::make_unique<ServerProcess>(serverOptions());
    ASSERT_TRUE(server_->running()) << server_->log();
    cookie_ = server_->setupAdmin();
    auto add = post("/api/hosts", JSON{{"address", host_->address()},
                                       {"port", host_->apiPort()},
                                       {"username", host_->apiUser()},
                                       {"password", host_->password()},
                                       {"name", "lab"}});
    ASSERT_EQ(add["ssh_ok"], true) << add;
    host_id_ = add["id"].get<int64_t>();
  }
  virtual ServerProcess::Options serverOptions() { return {}; }
  void TearDown() override {
    if (!HasFailure() || !server_) return;
    // The server's own lines, without the API requests of the polling.
    std::string log = server_->log(), out;
    for (size_t at = 0; at < log.size();) {
      size_t end = std::min(log.find('\n', at), log.size());
      std::string_view line(log.data() + at, end - at);
      if (line.find(" /api/") == std::string_view::npos) out.append(line).append("\n");
      at = end + 1;
    }
    std::cerr << "server log:\n" << out;
  }

  JSON post(const std::string& path, const JSON& body) {
    return parsed(server_->client().Post(path, cookie_, jsonCompact(body), "application/json"));
  }
  JSON get(const std::string& path) { return parsed(server_->client().Get(path, cookie_)); }

  // A manual backup task for one guest (of the first host unless given).
  int64_t addJob(int64_t vmid, const std::string& type, const std::string& mode, int keep_last = 5,
                 int64_t host_id = 0, const DevHost* host = nullptr) {
    if (host_id == 0) host_id = host_id_;
    if (host == nullptr) host = host_.get();
    JSON body = post(
        "/api/jobs",
        JSON{{"host_id", host_id},
             {"name", "t" + std::to_string(vmid) + "-" + std::to_string(host_id)},
             {"mode", mode},
             {"keep_last", keep_last},
             {"targets",
              JSON::array({JSON{
                  {"vmid", vmid}, {"name", "guest"}, {"node", host->node()}, {"type", type}}})}});
    EXPECT_TRUE(body.contains("id")) << body;
    return body.value("id", int64_t{0});
  }

  // The newest run of a task, once `done` holds for it (or after a minute).
  JSON waitRun(int64_t job_id, const std::function<bool(const JSON&)>& done) {
    JSON last;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      for (const JSON& r : get("/api/runs")) {
        if (r.value("job_id", int64_t{0}) != job_id) continue;
        last = r;
        if (done(r)) return r;
        break;
      }
    }
    ADD_FAILURE() << "the run did not get there: " << last;
    return last;
  }
  // Starts the task and waits for its run to end.
  JSON runJob(int64_t job_id) {
    int64_t before = 0;
    for (const JSON& r : get("/api/runs")) before = std::max(before, r["id"].get<int64_t>());
    JSON started = post("/api/jobs/" + std::to_string(job_id) + "/run", JSON::object());
    EXPECT_EQ(started.value("note", ""), "started; watch Activity") << started;
    JSON run = waitRun(job_id, [&](const JSON& r) {
      return r["id"].get<int64_t>() > before && r["status"] != "running";
    });
    // The task itself has ended too (its last guest is done).
    EXPECT_TRUE(waitFor([&] { return !isRunning(job_id); })) << "the task still runs";
    return run;
  }
  bool isRunning(int64_t job_id) {
    for (const JSON& j : get("/api/jobs")) {
      if (j["id"] == job_id) return j.value("running", false);
    }
    return false;
  }
  std::string runLog(const JSON& run) {
    return get("/api/runs/" + std::to_string(run["id"].get<int64_t>()) + "/log").value("log", "");
  }

  Manifest manifest(int64_t vmid, const std::string& id) {
    auto store = ChunkStore::open(server_->storeDir());
    EXPECT_TRUE(store);
    if (!store) return {};
    auto m = (*store)->loadManifest(vmid, id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Manifest{};
  }
  size_t manifestCount(int64_t vmid) {
    std::filesystem::path dir = server_->storeDir() + "/manifests/" + std::to_string(vmid);
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }

  // qemu-nbd processes inside the host.
  std::string nbdServers() {
    auto r = host_->exec({"pgrep", "-a", "-x", "qemu-nbd"});
    return r ? r->out : r.error().message();
  }

  // A program in front of the host's qemu-nbd (support/nbd_wrap.h): reads
  // slowed down to `rate` bytes a second, or failing for images whose path
  // holds `failing`. An empty wrapper is none.
  using Wrapper = testing::QemuNBDWrap;
  void wrapQemuNBD(const Wrapper& w) {
    auto r = testing::wrapQemuNBD(*host_, w);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::string image(int disk) const {
    return host_->devDir() + "/vm-100-disk-" + std::to_string(disk) + ".qcow2";
  }
  bool vmRunning() {
    auto r = host_->exec({"qm", "status", "100"});
    return r && r->out.find("running") != std::string::npos;
  }

  TempDir tmp_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<ServerProcess> server_;
  httplib::Headers cookie_;
  int64_t host_id_ = 0;
};

// VM 100 is stopped: scsi0 (64 MiB, 16 MiB of it data in four chunks, zero
// clusters and holes elsewhere) and scsi1 (10.5 MiB: not a whole number of
// chunks; data in its first and last chunk). The first backup reads only the
// allocated chunks; the second finds every chunk in the store through the
// host's digests and reads nothing. Both give the ids of the raw disks.
TEST_F(GuestBackups, StoppedVmFullBackupsAreExactAndTheSecondReadsNothing) {
  const std::vector<std::string> want0 = rawChunkIds(image(0), tmp_ / "raw");
  const std::vector<std::string> want1 = rawChunkIds(image(1), tmp_ / "raw");
  ASSERT_EQ(want0.size(), 16u);
  ASSERT_EQ(want1.size(), 3u);
  ASSERT_EQ(want1[1], "");
  // Keeping one backup: the second replaces the first.
  int64_t job = addJob(100, "qemu", "snapshot", 1);

  struct Case {
    std::string name;
    int64_t read;
    int64_t stored;
  } cases[] = {
      // scsi0 chunks 0, 1 (the same bytes), 4, 10; scsi1 chunk 0 and its
      // last 2.5 MiB. Chunk 6 of scsi0 is zero clusters: not read.
      {"first", 4 * 4 * MiB + 4 * MiB + 5 * MiB / 2, 3 * 4 * MiB + 4 * MiB + 5 * MiB / 2},
      {"second", 0, 0},
  };
  std::string first_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSON run = runJob(job);
    std::string log = runLog(run);
    ASSERT_EQ(run["status"], "ok") << log;
    EXPECT_EQ(run["guest_type"], "qemu");
    EXPECT_EQ(run["percent"], 100);
    EXPECT_EQ(run.value("bytes", int64_t{0}), c.read);
    Manifest m = manifest(100, run["snapshot_id"]);
    EXPECT_EQ(m.type, "qemu");
    EXPECT_EQ(m.name, "demo-vm");  // from the configuration, not the task
    EXPECT_EQ(m.host, "lab");
    EXPECT_EQ(m.host_id, host_id_);
    EXPECT_FALSE(m.incremental);
    EXPECT_NE(m.config.find("scsi0:"), std::string::npos);
    ASSERT_EQ(m.disks.size(), 2u);
    EXPECT_EQ(m.disks[0].key, "scsi0");
    EXPECT_EQ(m.disks[0].size, 64 * MiB);
    EXPECT_EQ(m.disks[0].chunks, want0);
    EXPECT_EQ(m.disks[1].key, "scsi1");
    EXPECT_EQ(m.disks[1].size, 10752 * 1024);
    EXPECT_EQ(m.disks[1].chunks, want1);
    EXPECT_EQ(m.size, 64 * MiB + 10752 * 1024);
    EXPECT_EQ(m.bytes_read, c.read);
    // Chunks 0 and 1 of scsi0 are the same new chunk: stored and counted once.
    EXPECT_EQ(m.bytes_stored, c.stored);
    EXPECT_NE(log.find("guest is stopped: reading its disks directly (full backup)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("100 % done, " + humanBytes(c.read) + " read from the host\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("\nDone: backup {} stored - ", m.id)), std::string::npos) << log;
    EXPECT_EQ(nbdServers(), "");
    if (first_id.empty()) {
      first_id = m.id;
    } else {
      EXPECT_NE(log.find("\nremoved 1 old backup(s) the retention (last 1) no longer keeps\n"),
                std::string::npos)
          << log;
    }
  }
  EXPECT_EQ(manifestCount(100), 1u);
  // Every chunk once in the store: the distinct ids of both disks.
  std::set<std::string> ids(want0.begin(), want0.end());
  ids.insert(want1.begin(), want1.end());
  ids.erase("");
  size_t files = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(server_->storeDir() + "/chunks")) {
    if (e.is_regular_file()) {
      ++files;
      EXPECT_TRUE(ids.contains(e.path().filename().string())) << e.path();
    }
  }
  EXPECT_EQ(files, ids.size());
  // The day's counters hold both backups.
  JSON state = parseJSON(readFile(server_->dataDir() + "/state.json").value_or("")).value();
  int64_t day_read = 0, day_stored = 0, day_ok = 0;
  for (const auto& [day, d] : state["days"].items()) {
    day_read += d.value("bytes_read", int64_t{0});
    day_stored += d.value("bytes_stored", int64_t{0});
    day_ok += d.value("backups_ok", int64_t{0});
  }
  EXPECT_EQ(day_read, cases[0].read);
  EXPECT_EQ(day_stored, cases[0].stored);
  EXPECT_EQ(day_ok, 2);
  // The Proxmox task of each run mirrors its log.
  std::string task = readFile(host_->devDir() + "/task-vzdump-100.log").value_or("");
  EXPECT_NE(task.find("guest is stopped: reading its disks directly"), std::string::npos) << task;
}

// A stop-mode backup of a running VM shuts it down, reads its disks and
// starts it again, also when reading a disk fails; a VM that is already
// stopped is read as it is, and stays stopped.
TEST_F(GuestBackups, StopModeShutsTheVmDownAndStartsItAgain) {
  int64_t job = addJob(100, "qemu", "stop");
  struct Case {
    std::string name;
    bool running;
    Wrapper wrapper;  // in front of the host's qemu-nbd
    std::string status;
    std::string line;
  } cases[] = {
      {"read succeeds", true, {}, "ok", "\nDone: backup "},
      {"second disk fails", true, {.failing = "disk-1"}, "failed", "\nFAILED: scsi1: "},
      {"already stopped", false, {}, "ok", "\nDone: backup "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.running) {
      ASSERT_TRUE(host_->startVM(100));
    }
    ASSERT_EQ(vmRunning(), c.running);
    wrapQemuNBD(c.wrapper);
    JSON run = runJob(job);
    std::string log = runLog(run);
    EXPECT_EQ(run["status"], c.status) << log;
    auto down = log.find("shutting the guest down for a stop-mode backup\n");
    auto read = log.find("guest is stopped: reading its disks directly (full backup)\n");
    auto up = log.find("starting the guest again\n");
    EXPECT_NE(read, std::string::npos) << log;
    if (c.running) {
      EXPECT_NE(down, std::string::npos) << log;
      EXPECT_LT(down, read) << log;
      EXPECT_LT(read, up) << log;
      EXPECT_NE(up, std::string::npos) << log;
    } else {
      EXPECT_EQ(down, std::string::npos) << log;
      EXPECT_EQ(up, std::string::npos) << log;
    }
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(vmRunning(), c.running);
    EXPECT_EQ(nbdServers(), "");
    if (c.running) {
      ASSERT_TRUE(host_->stopVM(100));
    }
  }
  EXPECT_EQ(manifestCount(100), 2u);
}

// A second disk whose image cannot be read (every data read fails on the
// host) fails the backup with the disk's key in front, and no qemu-nbd
// server stays behind for either disk.
TEST_F(GuestBackups, AnUnreadableSecondDiskLeavesNoServer) {
  wrapQemuNBD({.failing = "disk-1"});
  int64_t job = addJob(100, "qemu", "snapshot");
  JSON run = runJob(job);
  std::string log = runLog(run);
  EXPECT_EQ(run["status"], "failed") << log;
  EXPECT_NE(log.find("\nFAILED: scsi1: "), std::string::npos) << log;
  // The first disk was read before.
  EXPECT_NE(log.find("scsi0: 16.0 MB read from the host"), std::string::npos) << log;
  EXPECT_EQ(nbdServers(), "");
  EXPECT_EQ(manifestCount(100), 0u);
}

// A stop while the disks are read ends the run "stopped" with nothing kept
// and no server left; a dropped SSH connection fails the run plainly, and
// the next backup works. Both come while the host hashes the first disk
// (slowed down, so that the moment is certain).
TEST_F(GuestBackups, StopAndDroppedConnectionDuringTheRead) {
  wrapQemuNBD({.rate = 4 * MiB});
  int64_t job = addJob(100, "qemu", "snapshot");
  struct Case {
    std::string name;
    std::function<void(int64_t run_id)> act;
    std::string status;
    std::string text;
  } cases[] = {
      {"stop",
       [&](int64_t id) {
         JSON stop = post("/api/runs/" + std::to_string(id) + "/stop", JSON::object());
         EXPECT_EQ(stop.value("ok", false), true) << stop;
       },
       "stopped",
       "\nSTOPPED by user: nothing of this backup was kept; earlier backups are untouched\n"},
      {"dropped connection",
       [&](int64_t) {
         // The SSH session's own server process on the host: its end drops
         // the connection as a network failure would.
         auto killed = host_->exec({"pkill", "-KILL", "-u", host_->user(), "-x", "sshd"});
         EXPECT_TRUE(killed && killed->status == 0) << (killed ? killed->err : "");
       },
       "failed", "ssh connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    post("/api/jobs/" + std::to_string(job) + "/run", JSON::object());
    JSON run = waitRun(job, [&](const JSON& r) {
      return r["status"] == "running" &&
             runLog(r).find("scsi0: 4 chunks to look at") != std::string::npos;
    });
    c.act(run["id"].get<int64_t>());
    run = waitRun(job, [](const JSON& r) { return r["status"] != "running"; });
    std::string log = runLog(run);
    EXPECT_EQ(run["status"], c.status) << log;
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    EXPECT_EQ(manifestCount(100), 0u);
    EXPECT_TRUE(waitFor([&] { return !isRunning(job); })) << "the task still runs";
    // A helper cut off from the NAS stops its servers by itself.
    waitFor([&] { return nbdServers().empty(); });
    EXPECT_EQ(nbdServers(), "");
  }
  wrapQemuNBD({});
  JSON run = runJob(job);
  EXPECT_EQ(run["status"], "ok") << runLog(run);
  EXPECT_EQ(manifestCount(100), 1u);
}

// Containers: the archive is cut into chunks by content, so a second backup
// after a small change stores only the chunks around it.
TEST_F(GuestBackups, ContainerSecondBackupStoresOnlyChangedChunks) {
  // A tree big enough for several chunks: files of random bytes.
  std::filesystem::path tree = tmp_ / "tree";
  std::filesystem::create_directories(tree / "srv");
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(writeFileAtomic(
        tree / "srv" / ("f" + std::to_string(i)),
        testing::patternBytes("random:tree" + std::to_string(i), 0, 4 * MiB), 0644));
  }
  auto made = host_->tool({"ct-create", "201", "--name", "web", "--from", tree});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().message());
  // The first read of a new tree moves its access times, which the archive
  // records: read it once before, as a container in use would have been.
  const std::string root = host_->devDir() + "/subvol-201-disk-0.subvol";
  auto warm = host_->exec({"sh", "-c", "find \"$1\" -type f -exec cat {} + >/dev/null", "-", root});
  ASSERT_TRUE(warm && warm->status == 0);
  int64_t job = addJob(201, "lxc", "snapshot");

  JSON first = runJob(job);
  ASSERT_EQ(first["status"], "ok") << runLog(first);
  EXPECT_EQ(first["guest_type"], "lxc");
  Manifest a = manifest(201, first["snapshot_id"]);
  ASSERT_TRUE(a.stream);
  ASSERT_GE(a.stream->chunks.size(), 3u);

  // One file changes in its middle.
  std::string changed = root + "/srv/f3";
  {
    // In place: a new file would change the folder's order, and with it the
    // archive's.
    std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * MiB);
    f.write(std::string(4096, 'x').data(), 4096);
    ASSERT_TRUE(f.good());
  }

  JSON second = runJob(job);
  ASSERT_EQ(second["status"], "ok") << runLog(second);
  Manifest b = manifest(201, second["snapshot_id"]);
  ASSERT_TRUE(b.stream);
  EXPECT_EQ(b.type, "lxc");
  // The new chunks are exactly what was stored, and far from all of it.
  std::set<std::string> old(a.stream->chunks.begin(), a.stream->chunks.end());
  int64_t fresh = 0;
  size_t fresh_chunks = 0;
  for (size_t i = 0; i < b.stream->chunks.size(); ++i) {
    if (!old.contains(b.stream->chunks[i])) {
      fresh += b.stream->sizes[i];
      ++fresh_chunks;
    }
  }
  EXPECT_EQ(b.bytes_stored, fresh);
  // The configuration at the start, and the changed file's header and bytes.
  EXPECT_GE(fresh_chunks, 1u);
  EXPECT_LE(fresh_chunks, 3u);
  EXPECT_GE(b.stream->chunks.size() - fresh_chunks, 2 * fresh_chunks);
  EXPECT_EQ(b.bytes_read, b.stream->size);
}

// Two Proxmox hosts, each with its own VM 100, and two run slots: backups of
// both VMs run at the same time.
class TwoHostBackups : public GuestBackups {
 protected:
  ServerProcess::Options serverOptions() override {
    ServerProcess::Options o;
    o.env["TNVK_MAX_PARALLEL"] = "2";
    return o;
  }
  void SetUp() override {
    GuestBackups::SetUp();
    if (HasFatalFailure()) return;
    auto h = DevHost::start();
    ASSERT_TRUE(h) << h.error().message();
    second_ = std::move(*h);
    auto add = post("/api/hosts", JSON{{"address", second_->address()},
                                       {"port", second_->apiPort()},
                                       {"username", second_->apiUser()},
                                       {"password", second_->password()},
                                       {"name", "lab2"}});
    ASSERT_EQ(add["ssh_ok"], true) << add;
    second_id_ = add["id"].get<int64_t>();
  }

  std::unique_ptr<DevHost> second_;
  int64_t second_id_ = 0;
};

// VM 100 of each host backed up at the same moment: every Proxmox host
// numbers its guests from 100, and backup ids are unique per VMID only, so
// the two backups ask for an id in the same second. Each must get its own:
// two manifests, each naming exactly the chunks of its own VM's disks.
//
// The store also holds a backup of the first host's VM dated a day ahead (the
// clock went back since): with "keep last 1" the new backup sorts older than
// it, yet stays, and the run warns about the backup from the future.
TEST_F(TwoHostBackups, BackupsOfTheSameVmidFromTwoHostsAtOnceKeepTheirOwnIds) {
  const std::string future_id = newManifestId(std::chrono::system_clock::now() + 24h);
  {
    auto store = ChunkStore::open(server_->storeDir());
    ASSERT_TRUE(store) << store.error().message();
    Manifest f;
    f.id = future_id;
    f.vmid = 100;
    f.type = "lxc";  // no previous backup for a VM: both backups read in full
    f.host = "lab";
    f.host_id = host_id_;
    f.time = localTimestamp(std::chrono::system_clock::now() + 24h);
    ASSERT_TRUE((*store)->saveManifest(f));
  }
  struct Side {
    const char* name;
    DevHost* host;
    int64_t host_id;
    int64_t job = 0;
    JSON run;
  } sides[] = {{"first host", host_.get(), host_id_}, {"second host", second_.get(), second_id_}};
  for (auto& side : sides) side.job = addJob(100, "qemu", "snapshot", 1, side.host_id, side.host);
  for (auto& side : sides) {
    JSON started = post("/api/jobs/" + std::to_string(side.job) + "/run", JSON::object());
    EXPECT_EQ(started.value("note", ""), "started; watch Activity") << started;
  }
  for (auto& side : sides) {
    side.run = waitRun(side.job, [](const JSON& r) { return r["status"] != "running"; });
  }
  std::set<std::string> ids;
  for (auto& side : sides) {
    SCOPED_TRACE(side.name);
    std::string log = runLog(side.run);
    ASSERT_EQ(side.run["status"], "ok") << log;
    ids.insert(side.run["snapshot_id"].get<std::string>());
    Manifest m = manifest(100, side.run["snapshot_id"]);
    EXPECT_EQ(m.host_id, side.host_id);
    ASSERT_EQ(m.disks.size(), 2u);
    for (int disk = 0; disk < 2; ++disk) {
      const std::string img =
          side.host->devDir() + "/vm-100-disk-" + std::to_string(disk) + ".qcow2";
      EXPECT_EQ(m.disks[disk].chunks, rawChunkIds(img, tmp_ / "raw")) << disk;
    }
    const std::string warning = "WARNING: backup " + future_id + " is dated in the future";
    EXPECT_EQ(log.find(warning) != std::string::npos, side.host == host_.get()) << log;
    EXPECT_EQ(log.find("removed "), std::string::npos) << log;
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(manifestCount(100), 3u);
  // Every chunk both manifests name is in the store, intact.
  auto store = ChunkStore::open(server_->storeDir());
  ASSERT_TRUE(store);
  auto check = (*store)->check(nullptr);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->problems, std::vector<std::string>{});
}

}  // namespace
}  // namespace tnvk
