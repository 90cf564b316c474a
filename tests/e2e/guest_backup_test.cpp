// Backups through the built server's HTTP API of a VM that really runs: the
// stand-in host's Linux guest, with its QEMU guest agent and a writer that
// keeps appending checksummed records to files on its ext4 data disk and
// syncing them, as a database that logs does; and the newest of them
// restored as a new VM that boots.
//
// The guest is booted once for the file. A tap on the VM's QMP socket holds
// the snapshot transaction while a hook asks the guest agent for its own
// freeze status and notes the last record the writer reported synced. Each
// backup is then put back together from the store's chunks into a raw image
// and checked as a disk: the file system (e2fsck), every record synced
// before the snapshot with a valid checksum, no torn record, the files of
// known content. The restored VM's disk gets the same checks, and the
// restored guest, booted, finds its records and files and shows the new MAC
// address and vmgenid it was given.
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
constexpr int kRestored = 102;
constexpr int64_t kDiskSize = 64 << 20;

JSON parsed(const httplib::Result& r) {
  if (!r) return JSON();
  return parseJSON(r->body).value_or(JSON());
}

// The value of a line "key: value" of a guest configuration, "" when none.
std::string confValue(const std::string& conf, const std::string& key) {
  size_t at = ("\n" + conf).find("\n" + key + ": ");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return conf.substr(at, conf.find('\n', at) - at);
}

// The MAC address of a "virtio=MAC,bridge=..." network line, in the lower
// case that Linux shows.
std::string macOf(const std::string& net) {
  size_t at = net.find('=');
  return at == std::string::npos ? "" : toLower(net.substr(at + 1, 17));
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
    host_id_ = add["id"].get<int64_t>();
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
      for (int vmid : {kVM, kRestored}) {
        // Without the writer's many sync lines.
        std::cerr << "VM " << vmid << " console:\n";
        for (const std::string& line : splitString(testing::guestConsole(*host_, vmid), '\n')) {
          if (!line.starts_with("tnvk-writer: synced ")) std::cerr << line << "\n";
        }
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
  std::string conf(int vmid) {
    return readFile(fmt::format("{}/{}.conf", host_->devDir(), vmid)).value_or("");
  }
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

  // Restores a backup as a new VM with new MAC addresses and vmgenid and
  // waits for its run to end.
  JSON restoreUnique(const std::string& backup_id, int vmid) {
    const int64_t before = newestRunId();
    auto t = std::chrono::steady_clock::now();
    JSON answer = post("/api/restore", JSON{{"backup_id", backup_id},
                                            {"host_id", host_id_},
                                            {"vmid", vmid},
                                            {"storage", "local"},
                                            {"unique", true},
                                            {"thin", true}});
    EXPECT_EQ(answer.value("note", ""), "restore started; watch Activity") << answer;
    JSON run;
    for (auto until = std::chrono::steady_clock::now() + 300s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      for (const JSON& r : get("/api/runs")) {
        if (r["id"].get<int64_t>() > before && r["kind"] == "restore") run = r;
      }
      if (run.value("status", "running") != "running") break;
    }
    timing("restore", secondsSince(t));
    log_ =
        get("/api/runs/" + std::to_string(run.value("id", int64_t{0})) + "/log").value("log", "");
    return run;
  }

  TempDir tmp_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<ServerProcess> server_;
  httplib::Headers cookie_;
  int64_t host_id_ = 0;
  int64_t job_id_ = 0;
  int backups_ = 0;
  std::string log_;  // of the last backup
};

// A full backup and two incremental ones while the writer writes, each with
// the guest's file systems frozen around the snapshot transaction and thawed
// after it; then, with the guest agent stopped in the guest, a backup that
// goes on crash-consistent. The guest keeps running and writing throughout.
// Last, the newest frozen backup is restored as a new VM with new MAC
// addresses and vmgenid, which boots with its records and its new identity.
TEST_F(LinuxGuestBackups, WhileWritingFrozenCrashConsistentAndRestoredToBoot) {
  const std::string frozen = "guest filesystems frozen for a consistent snapshot\n";
  // The guest shows the MAC address of its configuration.
  const std::string source_conf = conf(kVM);
  const std::string source_mac = macOf(confValue(source_conf, "net0"));
  ASSERT_EQ(source_mac.size(), 17u) << source_conf;
  EXPECT_NE(testing::guestConsole(*host_, kVM)
                .find("tnvk-guest: network interface eth0 " + source_mac + "\n"),
            std::string::npos);
  int64_t seen = testing::lastSynced(testing::guestConsole(*host_, kVM));
  std::string previous;
  // The newest frozen backup, and the last record synced before its snapshot.
  std::string newest;
  int64_t newest_synced = 0;
  std::string newest_image;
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
    newest = run.value("snapshot_id", "");
    newest_synced = at.synced;
    newest_image = tmp_ / (m.id + ".raw");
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

  // ---- the newest frozen backup restored as a new VM, and booted ----
  ASSERT_TRUE(host_->stopVM(kVM));  // one guest at a time on the machine
  const auto restore_started = std::chrono::steady_clock::now();
  JSON restored = restoreUnique(newest, kRestored);
  ASSERT_EQ(restored.value("status", ""), "ok") << log_;
  EXPECT_NE(log_.find("new MAC addresses will be assigned\n"), std::string::npos) << log_;
  const std::string c = conf(kRestored);
  const std::string volume = confValue(c, "scsi0");
  ASSERT_TRUE(volume.starts_with("local:vm-102-disk-0.qcow2,")) << c;
  const std::string mac = macOf(confValue(c, "net0"));
  const std::string vmgenid = confValue(c, "vmgenid");
  ASSERT_EQ(mac.size(), 17u) << c;
  EXPECT_NE(mac, source_mac);
  ASSERT_EQ(vmgenid.size(), 36u) << c;
  EXPECT_NE(vmgenid, confValue(source_conf, "vmgenid"));

  // The restored disk holds exactly the backup: a clean file system that
  // needs no journal replay, every record synced before the snapshot, no
  // torn record, the files of known content.
  const std::string disk = tmp_ / "restored.raw";
  auto convert = testing::runCommand(
      {"qemu-img", "convert", "-O", "raw", host_->devDir() + "/vm-102-disk-0.qcow2", disk});
  ASSERT_TRUE(convert && convert->status == 0) << (convert ? convert->err : "");
  EXPECT_TRUE(readFile(disk).value_or("") == readFile(newest_image).value_or("-"))
      << "the restored disk differs from the backup";
  auto fsck_restored = testing::fsckReadOnly(disk);
  ASSERT_TRUE(fsck_restored) << fsck_restored.error().message();
  EXPECT_EQ(fsck_restored->status, 0) << fsck_restored->out;
  auto dirty_restored = testing::needsRecovery(disk);
  ASSERT_TRUE(dirty_restored) << dirty_restored.error().message();
  EXPECT_FALSE(*dirty_restored);
  expectRecords(disk, newest_synced, false);
  auto wal = testing::checkWal(disk);
  ASSERT_TRUE(wal) << wal.error().message();

  // Booted, the guest finds every record of the disk and goes on after the
  // last one, and its files are there.
  auto t = std::chrono::steady_clock::now();
  auto resumed = testing::bootLinuxGuest(*host_, kRestored);
  ASSERT_TRUE(resumed) << resumed.error().message();
  timing("boot of the restored VM", secondsSince(t));
  EXPECT_EQ(*resumed, wal->last);
  EXPECT_EQ(testing::knownFilesInGuest(*host_, kRestored), "");
  auto goes_on = testing::waitForSyncAfter(*host_, kRestored, *resumed);
  ASSERT_TRUE(goes_on) << goes_on.error().message();
  timing("restore, checks and boot to a running writer", secondsSince(restore_started));

  // It runs with the new MAC address and vmgenid: on its QEMU command line,
  // in QEMU, and in the guest.
  auto cmdline =
      host_->exec({"sh", "-c", "tr '\\0' ' ' </proc/$(cat $TNVK_DEV_DIR/102.pid)/cmdline"});
  ASSERT_TRUE(cmdline && cmdline->status == 0) << (cmdline ? cmdline->err : "");
  EXPECT_NE(toLower(cmdline->out).find("virtio-net-pci,mac=" + mac + ","), std::string::npos)
      << cmdline->out;
  EXPECT_NE(cmdline->out.find("-device vmgenid,guid=" + vmgenid + " "), std::string::npos)
      << cmdline->out;
  auto genid = host_->qmp(kRestored, "query-vm-generation-id");
  ASSERT_TRUE(genid) << genid.error().message();
  EXPECT_EQ(genid->value("guid", ""), vmgenid);
  EXPECT_NE(testing::guestConsole(*host_, kRestored)
                .find("tnvk-guest: network interface eth0 " + mac + "\n"),
            std::string::npos);
  auto interfaces = testing::agentCommand(*host_, kRestored, "guest-network-get-interfaces");
  ASSERT_TRUE(interfaces) << interfaces.error().message();
  std::string eth0;
  for (const JSON& i : *interfaces) {
    if (i.value("name", "") == "eth0") eth0 = i.value("hardware-address", "");
  }
  EXPECT_EQ(eth0, mac) << *interfaces;
}

}  // namespace
}  // namespace tnvk
