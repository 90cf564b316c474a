// Backups through the built server's HTTP API of a VM that really runs: the
// stand-in host's Linux guest, with its QEMU guest agent and a writer that
// keeps appending checksummed records to files on its ext4 data disk and
// syncing them, as a database that logs does.
//
// The guest is booted once for the file. A tap on the VM's QMP socket holds
// the snapshot transaction while a hook asks the guest agent for its own
// freeze status and notes the last record the writer reported synced. Each
// backup is then put back together from the store's chunks into a raw image
// and checked as a disk: the file system (e2fsck), every record synced
// before the snapshot with a valid checksum, no torn record, the files of
// known content.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "common/json.h"
#include "common/sys.h"
#include "common/text.h"
#include "store/chunkstore.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/linux_guest.h"
#include "support/qmp_tap.h"
#include "support/server_process.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;
using testing::QMPTap;
using testing::ServerProcess;
using testing::TempDir;
using namespace std::chrono_literals;
constexpr int kVM = 101;
constexpr int64_t kDiskSize = 64 << 20;

JSON parsed(const httplib::Result& r) {
  if (!r) return JSON();
  return parseJSON(r->body).value_or(JSON());
}

size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// What the tap saw while it held the snapshot transaction.
struct AtSnapshot {
  int64_t synced = 0;        // the last record the writer had reported synced
  std::string agent_status;  // the agent's own freeze status, when asked
};

class LinuxGuestBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DevHostOptions opts;
    opts.guests = false;
    auto h = DevHost::start(opts);
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h);
    auto t = std::chrono::steady_clock::now();
    auto made = testing::createLinuxGuest(*host_, kVM, "writer");
    ASSERT_TRUE(made) << made.error().message();
    timing("vm-create --guest linux", secondsSince(t));
    t = std::chrono::steady_clock::now();
    auto resumed = testing::bootLinuxGuest(*host_, kVM);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(*resumed, 0);  // a new disk
    timing("boot to a running writer", secondsSince(t));
    EXPECT_EQ(testing::knownFilesInGuest(*host_, kVM), "");

    ServerProcess::Options o;
    o.data_dir = tmp_ / "data";
    o.store_dir = tmp_ / "store";
    server_ = std::make_unique<ServerProcess>(o);
    ASSERT_TRUE(server_->running()) << server_->log();
    cookie_ = server_->setupAdmin();
    auto add = post("/api/hosts", JSON{{"address", host_->address()},
                                       {"port", host_->apiPort()},
                                       {"username", host_->apiUser()},
                                       {"password", host_->password()},
                                       {"name", "lab"}});
    ASSERT_EQ(add["ssh_ok"], true) << add;
    JSON job = post("/api/jobs", JSON{{"host_id", add["id"]},
                                      {"name", "writer"},
                                      {"mode", "snapshot"},
                                      {"keep_last", 10},
                                      {"targets", JSON::array({JSON{{"vmid", kVM},
                                                                    {"name", "writer"},
                                                                    {"node", host_->node()},
                                                                    {"type", "qemu"}}})}});
    ASSERT_TRUE(job.contains("id")) << job;
    job_id_ = job["id"].get<int64_t>();
  }
  void TearDown() override {
    if (HasFailure() && host_) {
      // Without the writer's many sync lines.
      std::cerr << "guest console:\n";
      for (const std::string& line : splitString(testing::guestConsole(*host_, kVM), '\n')) {
        if (!line.starts_with("tnvk-writer: synced ")) std::cerr << line << "\n";
      }
    }
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->log();
  }

  static void timing(const std::string& what, double seconds) {
    std::cout << fmt::format("[ timing ] {}: {:.1f} s\n", what, seconds);
  }

  JSON post(const std::string& path, const JSON& body) {
    return parsed(server_->client().Post(path, cookie_, jsonCompact(body), "application/json"));
  }
  JSON get(const std::string& path) { return parsed(server_->client().Get(path, cookie_)); }
  int64_t newestRunId() {
    int64_t id = 0;
    for (const JSON& r : get("/api/runs")) id = std::max(id, r["id"].get<int64_t>());
    return id;
  }
  bool jobRunning() {
    for (const JSON& j : get("/api/jobs")) {
      if (j["id"] == job_id_) return j.value("running", false);
    }
    return false;
  }

  // Starts the task with the tap on the VM's QMP socket and waits for its
  // run to end. While the tap holds the snapshot transaction, the hook
  // notes the last synced record and (with ask_agent) the agent's status.
  JSON backup(AtSnapshot& at, bool ask_agent) {
    auto tap = std::make_unique<QMPTap>(fmt::format("{}/{}.qmp", host_->devDir(), kVM));
    tap->on("\"transaction\"", 1, {}, [&] {
      at.synced = testing::lastSynced(testing::guestConsole(*host_, kVM));
      if (ask_agent) {
        auto s = testing::agentCommand(*host_, kVM, "guest-fsfreeze-status");
        at.agent_status = s ? s->get<std::string>() : s.error().message();
      }
    });
    const int64_t before = newestRunId();
    auto t = std::chrono::steady_clock::now();
    JSON started = post("/api/jobs/" + std::to_string(job_id_) + "/run", JSON::object());
    EXPECT_EQ(started.value("note", ""), "started; watch Activity") << started;
    JSON run;
    for (auto until = std::chrono::steady_clock::now() + 300s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      int64_t id = newestRunId();
      if (id <= before) continue;
      for (const JSON& r : get("/api/runs")) {
        if (r["id"] == id) run = r;
      }
      if (run.value("status", "running") != "running" && !jobRunning()) break;
    }
    timing("backup " + std::to_string(++backups_), secondsSince(t));
    EXPECT_TRUE(tap->fired());
    log_ =
        get("/api/runs/" + std::to_string(run.value("id", int64_t{0})) + "/log").value("log", "");
    return run;
  }

  Manifest manifest(const JSON& run) {
    auto store = ChunkStore::open(tmp_ / "store");
    EXPECT_TRUE(store);
    if (!store) return {};
    auto m = (*store)->loadManifest(kVM, run.value("snapshot_id", ""));
    EXPECT_TRUE(m) << m.error().message() << " " << run;
    return m ? *m : Manifest{};
  }

  // The backup's data disk as a raw image, from the store's chunks in the
  // order of the manifest.
  std::string image(const Manifest& m, const std::string& name) {
    EXPECT_EQ(m.disks.size(), 1u);
    if (m.disks.size() != 1) return "";
    const DiskManifest& d = m.disks[0];
    EXPECT_EQ(d.key, "scsi0");
    EXPECT_EQ(d.size, kDiskSize);
    auto store = ChunkStore::open(tmp_ / "store");
    EXPECT_TRUE(store);
    if (!store) return "";
    std::string raw(static_cast<size_t>(d.size), '\0');
    for (size_t i = 0; i < d.chunks.size(); ++i) {
      if (d.chunks[i].empty()) continue;
      const int64_t at = static_cast<int64_t>(i) * kChunkSize;
      auto bytes = (*store)->get(d.chunks[i], std::min<int64_t>(kChunkSize, d.size - at));
      EXPECT_TRUE(bytes) << bytes.error().message();
      if (bytes) raw.replace(static_cast<size_t>(at), bytes->size(), *bytes);
    }
    std::string path = tmp_ / name;
    EXPECT_TRUE(writeFileAtomic(path, raw, 0600));
    return path;
  }

  // The checks of a backup's disk: the records synced before the snapshot
  // are there, in whole and in order, and so are the files of known content.
  void expectRecords(const std::string& path, int64_t synced, bool torn_allowed) {
    auto wal = testing::checkWal(path);
    ASSERT_TRUE(wal) << wal.error().message();
    EXPECT_TRUE(wal->problems.empty()) << fmt::format("{}", fmt::join(wal->problems, "\n"));
    EXPECT_GE(wal->last, synced) << "records synced before the snapshot are missing";
    EXPECT_GT(wal->last, 0);
    if (!torn_allowed) {
      EXPECT_FALSE(wal->torn_tail) << "a record is torn at " << wal->last + 1;
    }
    auto known = testing::knownFilesInImage(path);
    ASSERT_TRUE(known) << known.error().message();
    EXPECT_EQ(*known, "");
  }
  // A backup taken with the guest's file systems frozen: a clean file
  // system that needs no journal replay, and no torn record.
  void expectFrozenImage(const Manifest& m, int64_t synced) {
    std::string path = image(m, m.id + ".raw");
    auto fsck = testing::fsckReadOnly(path);
    ASSERT_TRUE(fsck) << fsck.error().message();
    EXPECT_EQ(fsck->status, 0) << fsck->out;
    auto dirty = testing::needsRecovery(path);
    ASSERT_TRUE(dirty) << dirty.error().message();
    EXPECT_FALSE(*dirty) << "the file system was not frozen at the snapshot";
    expectRecords(path, synced, false);
  }

  TempDir tmp_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<ServerProcess> server_;
  httplib::Headers cookie_;
  int64_t job_id_ = 0;
  int backups_ = 0;
  std::string log_;  // of the last backup
};

// A full backup and two incremental ones while the writer writes, each with
// the guest's file systems frozen around the snapshot transaction and thawed
// after it; then, with the guest agent stopped in the guest, a backup that
// goes on crash-consistent. The guest keeps running and writing throughout.
TEST_F(LinuxGuestBackups, FrozenWhileWritingAndCrashConsistentWithoutTheAgent) {
  const std::string frozen = "guest filesystems frozen for a consistent snapshot\n";
  int64_t seen = testing::lastSynced(testing::guestConsole(*host_, kVM));
  std::string previous;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("backup " + std::to_string(i + 1));
    // The writer has written since the last backup.
    auto moved = testing::waitForSyncAfter(*host_, kVM, seen + 40);
    ASSERT_TRUE(moved) << moved.error().message();
    AtSnapshot at;
    JSON run = backup(at, true);
    ASSERT_EQ(run.value("status", ""), "ok") << log_;
    EXPECT_EQ(countOf(log_, frozen), 1u) << log_;
    EXPECT_EQ(log_.find("crash-consistent"), std::string::npos) << log_;
    // The agent reported the freeze during the transaction and the thaw
    // after it, and the writer goes on.
    EXPECT_EQ(at.agent_status, "frozen");
    auto status = testing::agentCommand(*host_, kVM, "guest-fsfreeze-status");
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, "thawed");
    const int64_t after = testing::lastSynced(testing::guestConsole(*host_, kVM));
    auto going = testing::waitForSyncAfter(*host_, kVM, after);
    ASSERT_TRUE(going) << going.error().message();
    seen = *going;

    Manifest m = manifest(run);
    EXPECT_EQ(m.incremental, i > 0);
    if (i > 0) {
      EXPECT_EQ(countOf(log_, fmt::format("scsi0: change tracking since backup {} is available - "
                                          "incremental\n",
                                          previous)),
                1u)
          << log_;
      // Only what the writer changed is read.
      EXPECT_LT(m.bytes_read, kDiskSize / 2);
    }
    previous = m.id;
    ASSERT_GT(at.synced, 0);
    expectFrozenImage(m, at.synced);
  }

  // The agent stops: the backup goes on, unfrozen.
  auto kill = testing::agentCommand(
      *host_, kVM, "guest-exec",
      JSON{{"path", "/bin/sh"}, {"arg", JSON::array({"-c", "sleep 1; killall qemu-ga"})}});
  ASSERT_TRUE(kill) << kill.error().message();
  std::this_thread::sleep_for(2s);
  auto silent = testing::agentCommand(*host_, kVM, "guest-ping", nullptr, 5s);
  ASSERT_FALSE(silent) << "the agent still answers";
  EXPECT_EQ(silent.error().kind(), ErrorKind::kTimeout) << silent.error().message();
  AtSnapshot at;
  JSON run = backup(at, false);
  ASSERT_EQ(run.value("status", ""), "ok") << log_;
  EXPECT_EQ(countOf(log_,
                    "guest agent did not freeze filesystems (VM 101 qga command "
                    "'guest-fsfreeze-freeze' failed - got timeout); crash-consistent snapshot\n"),
            1u)
      << log_;
  EXPECT_EQ(log_.find(frozen), std::string::npos) << log_;
  auto going = testing::waitForSyncAfter(*host_, kVM, at.synced + 8);
  ASSERT_TRUE(going) << going.error().message();

  Manifest m = manifest(run);
  EXPECT_TRUE(m.incremental);
  std::string path = image(m, m.id + ".raw");
  // Taken while the file system was in use: its journal needs a replay,
  // after which nothing is damaged.
  auto dirty = testing::needsRecovery(path);
  ASSERT_TRUE(dirty) << dirty.error().message();
  EXPECT_TRUE(*dirty) << "a file system in use needs its journal replayed";
  std::string copy = tmp_ / "replayed.raw";
  fs::copy_file(path, copy);
  ASSERT_TRUE(testing::replayJournal(copy));
  auto fsck = testing::fsckReadOnly(copy);
  ASSERT_TRUE(fsck) << fsck.error().message();
  EXPECT_EQ(fsck->status, 0) << fsck->out;
  expectRecords(copy, at.synced, true);
}

}  // namespace
}  // namespace tnvk
