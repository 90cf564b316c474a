// The server killed with SIGKILL at random moments while backups of a
// running VM, a stopped VM and a container run at the same time. After each
// restart nothing that was reported "ok" is gone, no backup names a chunk
// the store does not have, no run still reads "running", and every guest's
// next backup works. Every backup in the store, whatever its run said, is
// checked byte for byte against the guest as it was while it ran.
//
// TNVK_FAULT_KILLS sets the number of kills (the default keeps the suite
// within its time in CI), TNVK_FAULT_SEED the seed of the moments; the seed
// is printed, so that a failing sequence can be run again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "common/sys.h"
#include "common/text.h"
#include "faults/appliance.h"
#include "support/devhost.h"

namespace tnvk::faults {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;

constexpr int kRunningVM = 101, kStoppedVM = 102, kCt = 200;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return parseInt(v).value_or(fallback);
}

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DevHostOptions opts;
    opts.guests = false;
    auto h = DevHost::start(opts);
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h);
    // Disks with data in several chunks, so that a kill can fall in the
    // middle of a read.
    auto made = host_->tool({"vm-create", std::to_string(kRunningVM), "--disk",
                             "scsi0=16M:0+4M=0x11;8M+3M=random:1", "--disk",
                             "scsi1=6M:0+1M=0x12;5M+1M=random:2"});
    ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().message());
    model(kRunningVM)["scsi0"] =
        testing::patternBytes("0x11", 0, 4 * MiB) + std::string(4 * MiB, '\0') +
        testing::patternBytes("random:1", 8 * MiB, 3 * MiB) + std::string(5 * MiB, '\0');
    model(kRunningVM)["scsi1"] = testing::patternBytes("0x12", 0, MiB) +
                                 std::string(4 * MiB, '\0') +
                                 testing::patternBytes("random:2", 5 * MiB, MiB);
    made =
        host_->tool({"vm-create", std::to_string(kStoppedVM), "--disk", "scsi0=12M:0+6M=random:3"});
    ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().message());
    model(kStoppedVM)["scsi0"] =
        testing::patternBytes("random:3", 0, 6 * MiB) + std::string(6 * MiB, '\0');
    ASSERT_TRUE(host_->createCt(kCt));
    ASSERT_TRUE(host_->startVM(kRunningVM));

    appliance_ = std::make_unique<Appliance>(
        tmp_.path(), "", std::map<std::string, std::string>{{"TNVK_MAX_PARALLEL", "3"}});
    std::string why;
    ASSERT_TRUE(appliance_->start(&why)) << why;
    int64_t host_id = appliance_->addHost(*host_);
    ASSERT_NE(host_id, 0);
    for (auto [vmid, type] :
         {std::pair{kRunningVM, "qemu"}, std::pair{kStoppedVM, "qemu"}, std::pair{kCt, "lxc"}}) {
      jobs_.push_back(appliance_->addJob(host_id, *host_, {{vmid, type}}));
      ASSERT_NE(jobs_.back(), 0);
    }
  }
  void TearDown() override {
    if (HasFailure() && appliance_ && appliance_->up()) {
      std::cerr << "server log:\n" << serverLines(appliance_->server().log());
    }
  }

  std::map<std::string, std::string>& model(int64_t vmid) {
    GuestModel& g = models_[vmid];
    g.vmid = vmid;
    g.type = "qemu";
    return g.disks;
  }
  std::string ctRoot() const { return host_->devDir() + "/subvol-200-disk-0.subvol"; }
  // The guests as they are now.
  std::map<int64_t, GuestModel> now() {
    auto m = models_;
    m[kCt] = containerModel(kCt, ctRoot());
    return m;
  }

  // Changes every guest between rounds: a chunk of each VM disk (through
  // QEMU for the running VM, into the image for the stopped one) and a file
  // of the container.
  void change(int round) {
    for (int vmid : {kRunningVM, kStoppedVM}) {
      const uint64_t at = static_cast<uint64_t>(round % 3) * 4 * MiB + MiB;
      const std::string pattern = fmt::format("0x{:02x}", 0x20 + round % 200);
      auto w = host_->guestWrite(vmid, "scsi0", at, MiB, pattern);
      ASSERT_TRUE(w) << w.error().message();
      model(vmid)["scsi0"].replace(at, MiB, testing::patternBytes(pattern, at, MiB));
    }
    ASSERT_TRUE(writeFileAtomic(
        ctRoot() + "/round", testing::patternBytes(fmt::format("random:r{}", round), 0, 300 << 10),
        0644, Durable::kNo));
  }

  // Every manifest in the store not seen before: checked against the guests
  // as they were in the round that made it. Every manifest names only
  // chunks the store has.
  void verifyNewManifests(const std::map<int64_t, GuestModel>& was) {
    auto store = appliance_->openStore();
    ASSERT_TRUE(store);
    for (int vmid : {kRunningVM, kStoppedVM, kCt}) {
      auto list = store->manifests(vmid);
      ASSERT_TRUE(list) << list.error().message();
      for (const Manifest& m : *list) {
        for (const DiskManifest& d : m.disks) {
          for (const std::string& c : d.chunks) {
            EXPECT_TRUE(c.empty() || store->has(c)) << m.id << " names missing chunk " << c;
          }
        }
        if (m.stream) {
          for (const std::string& c : m.stream->chunks) {
            EXPECT_TRUE(store->has(c)) << m.id << " names missing chunk " << c;
          }
        }
        if (!seen_.insert({vmid, m.id}).second) continue;
        EXPECT_EQ(verifyBackup(*store, m, was.at(vmid), tmp_ / "scratch"), "");
        ++verified_;
        if (vmid == kRunningVM) incremental_[m.id] = m.incremental;
      }
    }
  }

  // Runs reported "ok" since `before`: remembered, with their backups.
  void noteOk(const std::vector<JSON>& runs) {
    for (const JSON& r : runs) {
      if (r.value("status", "") == "ok") {
        ok_.insert({r["vmid"].get<int64_t>(), r["snapshot_id"].get<std::string>()});
      }
    }
  }
  // No backup reported "ok" is gone.
  void expectNoneLost() {
    auto store = appliance_->openStore();
    ASSERT_TRUE(store);
    for (const auto& [vmid, id] : ok_) {
      auto m = store->loadManifest(vmid, id);
      EXPECT_TRUE(m) << "backup " << id << " of " << vmid << " reported ok is gone";
      if (!m) ++lost_;
    }
  }

  testing::TempDir tmp_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<Appliance> appliance_;
  std::vector<int64_t> jobs_;
  std::map<int64_t, GuestModel> models_;
  std::set<std::pair<int64_t, std::string>> seen_, ok_;
  std::map<std::string, bool> incremental_;
  int verified_ = 0, lost_ = 0;
};

TEST_F(KillTest, KilledAtRandomMomentsDuringBackupsLosesNothing) {
  const int kills = envInt("TNVK_FAULT_KILLS", 5);
  const uint64_t seed = static_cast<uint64_t>(
      envInt("TNVK_FAULT_SEED", static_cast<int>(std::random_device()() & 0x7fffffff)));
  std::cout << "[ faults ] SIGKILL seed " << seed << " (TNVK_FAULT_SEED), " << kills
            << " kills (TNVK_FAULT_KILLS)\n";
  std::mt19937_64 rng(seed);

  // A clean round first, to learn how long the three backups take.
  auto round = [&](const std::string& what) {
    const int64_t before = appliance_->newestRunId();
    for (int64_t job : jobs_) {
      if (!appliance_->startJob(job)) return;
    }
    std::vector<JSON> runs;
    for (auto until = std::chrono::steady_clock::now() + 240s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      runs = appliance_->runsAfter(before);
      if (runs.size() == jobs_.size() && std::none_of(runs.begin(), runs.end(), [](const JSON& r) {
            return r.value("status", "") == "running";
          })) {
        break;
      }
    }
    ASSERT_EQ(runs.size(), jobs_.size()) << what;
    for (const JSON& r : runs) {
      EXPECT_EQ(r.value("status", ""), "ok") << what << ": " << r << appliance_->runLog(r);
    }
    noteOk(runs);
    verifyNewManifests(now());
  };
  auto t0 = std::chrono::steady_clock::now();
  round("first round");
  ASSERT_FALSE(HasFailure());
  const auto span =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cout << "[ faults ] a round of three backups takes " << span.count() << " ms\n";

  int interrupted = 0, after_kill_incremental = 0;
  for (int k = 1; k <= kills; ++k) {
    SCOPED_TRACE(fmt::format("kill {} of {}, seed {}", k, kills, seed));
    change(k);
    ASSERT_FALSE(HasFatalFailure());
    const auto was = now();
    const int64_t before = appliance_->newestRunId();
    // The moment: anywhere from the start of the runs to the end of a round
    // as long as the first one.
    const auto delay =
        std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, span.count())(rng));
    for (int64_t job : jobs_) ASSERT_TRUE(appliance_->startJob(job));
    std::this_thread::sleep_for(delay);
    appliance_->kill();

    std::string why;
    ASSERT_TRUE(appliance_->start(&why)) << why;
    auto runs = appliance_->runsAfter(before);
    for (const JSON& r : runs) {
      EXPECT_NE(r.value("status", ""), "running") << r;
      if (r.value("status", "") != "ok") ++interrupted;
    }
    noteOk(runs);
    expectNoneLost();
    verifyNewManifests(was);
    ASSERT_FALSE(HasFatalFailure());

    // The next backup of every guest works.
    const size_t known = incremental_.size();
    round("the round after the kill");
    ASSERT_FALSE(HasFatalFailure());
    if (incremental_.size() > known) {
      // The running VM's newest backup: incremental when its change
      // tracking came through the kill.
      auto newest = std::max_element(incremental_.begin(), incremental_.end());
      after_kill_incremental += newest->second ? 1 : 0;
    }
  }

  // One more round after a clean one: the running VM's backup is incremental.
  change(kills + 1);
  round("last round");
  ASSERT_FALSE(HasFatalFailure());
  auto newest = std::max_element(incremental_.begin(), incremental_.end());
  ASSERT_NE(newest, incremental_.end());
  EXPECT_TRUE(newest->second) << "backup " << newest->first << " after a clean one was full";

  auto [status, log] = appliance_->check();
  EXPECT_EQ(status, "ok") << log;
  expectNoneLost();
  std::cout << fmt::format(
      "[ faults ] SIGKILL: {} kills, {} runs interrupted, {} backups verified, {} lost "
      "(seed {}); the running VM's backup after a kill was incremental {} times\n",
      kills, interrupted, verified_, lost_, seed, after_kill_incremental);
}

}  // namespace
}  // namespace tnvk::faults
