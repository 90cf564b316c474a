// Faults of the NAS's own disk: a file system that fills in the middle of a
// backup, and a chunk damaged on disk. One stand-in host for the file; its
// VM 100 stays stopped, so its images are the bytes every backup must hold.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/sys.h"
#include "faults/appliance.h"
#include "store/storefiles.h"
#include "support/devhost.h"
#include "support/skip.h"
#include "support/tmpfs.h"
#include "support/wait.h"

namespace tnvk::faults {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;

class StoreFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = DevHost::start();
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h).release();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(host_, nullptr); }
  void TearDown() override {
    if (HasFailure() && appliance_ && appliance_->up()) {
      std::cerr << "server log:\n" << serverLines(appliance_->server().log());
    }
  }

  void startAppliance(const std::string& store_dir = "", const std::string& dir = "") {
    appliance_ = std::make_unique<Appliance>(dir.empty() ? tmp_.path() : dir, store_dir);
    std::string why;
    ASSERT_TRUE(appliance_->start(&why)) << why;
    host_id_ = appliance_->addHost(*host_);
    ASSERT_NE(host_id_, 0);
    job_ = appliance_->addJob(host_id_, *host_, {{100, "qemu"}});
    ASSERT_NE(job_, 0);
  }

  // VM 100 as its images hold it.
  GuestModel vm100() {
    GuestModel g{.vmid = 100, .type = "qemu"};
    for (int disk : {0, 1}) {
      auto raw =
          testing::readImage(host_->devDir() + "/vm-100-disk-" + std::to_string(disk) + ".qcow2");
      EXPECT_TRUE(raw) << raw.error().message();
      g.disks["scsi" + std::to_string(disk)] = raw.value_or("");
    }
    return g;
  }

  JSON backup() {
    auto runs = appliance_->runJob(job_);
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? JSON() : runs[0];
  }

  // Every backup of VM 100 in the store holds the VM's bytes; their number.
  int verifyAll() {
    auto store = appliance_->openStore();
    if (!store) return 0;
    auto list = store->manifests(100);
    EXPECT_TRUE(list) << list.error().message();
    int n = 0;
    const GuestModel want = vm100();
    for (const Manifest& m : list.value_or(std::vector<Manifest>{})) {
      EXPECT_EQ(verifyBackup(*store, m, want, tmp_ / "scratch"), "");
      ++n;
    }
    return n;
  }

  static DevHost* host_;
  testing::TempDir tmp_;
  std::unique_ptr<Appliance> appliance_;
  int64_t host_id_ = 0, job_ = 0;
};

DevHost* StoreFaults::host_ = nullptr;

// The NAS's data folder and store share a small file system, most of it
// taken by another file. The backup (16 MiB of chunks) fills it: the run
// fails saying that the NAS is full, no backup and no partial chunk gets a
// name, the state file still reads whole and lists the run. Once the other
// file is gone the next backup works.
TEST_F(StoreFaults, AStoreThatFillsDuringABackup) {
  const std::string nas = tmp_ / "nas";
  fs::create_directories(nas);
  testing::ScopedTmpfs tmpfs(nas, "24m");
  if (!tmpfs.ok()) {
    TNVK_SKIP_WITHOUT_RIGHTS("cannot mount a small tmpfs here ("
                             << tmpfs.why() << "): the full-disk case needs root and mount rights");
  }
  // Room for about two chunks besides it.
  ASSERT_TRUE(writeFileAtomic(nas + "/other", std::string(14 * MiB, 'o'), 0644, Durable::kNo));
  startAppliance(nas + "/store", nas);
  ASSERT_FALSE(HasFatalFailure());

  JSON run = backup();
  std::string log = appliance_->runLog(run);
  EXPECT_EQ(run.value("status", ""), "failed") << log;
  EXPECT_NE(log.find(std::string(kStoreFullText)), std::string::npos) << log;
  EXPECT_TRUE(run.value("snapshot_id", "").empty()) << run;
  EXPECT_TRUE(!fs::exists(nas + "/store/manifests/100") ||
              fs::is_empty(nas + "/store/manifests/100"))
      << "a backup was named";
  // Every chunk file is whole: the store check finds nothing (and no
  // temporary chunk file is left).
  for (const auto& e : fs::recursive_directory_iterator(nas + "/store/chunks")) {
    EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos) << e.path();
  }
  auto [status, check_log] = appliance_->check();
  EXPECT_EQ(status, "ok") << check_log;
  // The state file reads whole and has the failed run.
  auto state = parseJSON(readFile(nas + "/data/state.json").value_or(""));
  ASSERT_TRUE(state) << "the state file does not read";
  bool listed = false;
  for (const JSON& r : (*state)["runs"]) listed |= r.value("id", int64_t{0}) == run["id"];
  EXPECT_TRUE(listed) << *state;
  // The store names the chunks it was handed last up to a tenth of a second
  // later (it waits for more to flush them together). A kill before that
  // would leave whole chunk files in its tmp folder, which the reclaim clears
  // only once they are a day old, and the next backup below would find less
  // room than this test means to give it. A file that stays is a leak.
  EXPECT_TRUE(
      testing::waitFor([&] { return fs::is_empty(nas + "/store/tmp"); }, std::chrono::seconds(10)))
      << "a chunk file of the failed backup stays in the store's tmp folder";
  // The state survives a restart as it was.
  appliance_->kill();
  std::string why;
  ASSERT_TRUE(appliance_->start(&why)) << why;
  EXPECT_EQ(appliance_->runsAfter(0).size(), 2u);  // the backup and the check

  ASSERT_TRUE(fs::remove(nas + "/other"));
  run = backup();
  EXPECT_EQ(run.value("status", ""), "ok") << appliance_->runLog(run);
  EXPECT_EQ(verifyAll(), 1);
  std::cout << "[ faults ] full store: the backup failed saying the disk is full, 0 partial "
               "backups, the state file intact, the next backup verified\n";
}

// A chunk damaged on disk (same size, other bytes): the check reports it and
// sets it aside, the next backup stores those bytes again, and the check
// after it is clean; both backups then hold the VM's bytes.
TEST_F(StoreFaults, ADamagedChunkIsRepairedByTheNextBackup) {
  startAppliance();
  ASSERT_FALSE(HasFatalFailure());
  JSON first = backup();
  ASSERT_EQ(first.value("status", ""), "ok") << appliance_->runLog(first);

  auto store = appliance_->openStore();
  ASSERT_TRUE(store);
  auto m = store->loadManifest(100, first["snapshot_id"].get<std::string>());
  ASSERT_TRUE(m) << m.error().message();
  const std::string id = m->disks[0].chunks[0];
  ASSERT_FALSE(id.empty());
  const std::string path = appliance_->storeDir() + "/chunks/" + id.substr(0, 2) + "/" + id;
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12345);
    f.write("damage", 6);
    ASSERT_TRUE(f.good()) << path;
  }

  auto [status, log] = appliance_->check();
  EXPECT_EQ(status, "failed") << log;
  EXPECT_NE(log.find("damaged chunk " + id.substr(0, 12) + " used by " + m->id), std::string::npos)
      << log;
  JSON second = backup();
  ASSERT_EQ(second.value("status", ""), "ok") << appliance_->runLog(second);
  std::tie(status, log) = appliance_->check();
  EXPECT_EQ(status, "ok") << log;
  EXPECT_EQ(verifyAll(), 2);
  std::cout << "[ faults ] damaged chunk: check, backup, check: the second check is clean, "
               "2 backups verified\n";
}

}  // namespace
}  // namespace tnvk::faults
