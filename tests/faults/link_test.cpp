// Faults between the NAS and the host while a backup reads: the network
// path to the host cut for a moment or lost, and an NBD server whose
// reads start failing in the middle of a disk. The run ends with a plain
// message (or, after a short cut that TCP rides out, whole), no partial
// backup gets a name, and the next backup works and holds the disk's bytes.
// (The host's sshd killed in the middle of a read is a case of
// tests/e2e/backup_test.cpp.)
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "common/sys.h"
#include "faults/appliance.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/nbd_wrap.h"
#include "support/skip.h"
#include "support/wait.h"

namespace tnvk::faults {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;

// An nftables table of the test's own that drops every packet to and from
// one loopback address (the stand-in host's), for as long as the object
// lives: to both ends the other one is silent, as when the path is gone.
class PathCut {
 public:
  static Result<std::unique_ptr<PathCut>> make(const std::string& address) {
    std::unique_ptr<PathCut> c(new PathCut(fmt::format("tnvk_faults_{}", ::getpid())));
    const std::string script = fmt::format(
        "add table inet {0}\n"
        "add chain inet {0} out {{ type filter hook output priority 0; }}\n"
        "add rule inet {0} out ip daddr {1} drop\n"
        "add rule inet {0} out ip saddr {1} drop\n",
        c->table_, address);
    auto r = testing::runCommand({"nft", "-f", "-"}, {.input = script});
    if (!r) return unexpected(r.error());
    if (r->status != 0) return unexpected(Error("nft: " + r->err));
    c->made_ = true;
    return c;
  }
  ~PathCut() {
    if (made_) (void)testing::runCommand({"nft", "delete", "table", "inet", table_});
  }

 private:
  explicit PathCut(std::string table) : table_(std::move(table)) {}
  std::string table_;
  bool made_ = false;
};

class LinkFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = DevHost::start();
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h).release();
    // VM 103 with a raw disk, which nbdkit serves.
    auto made = host_->tool({"vm-create", "103", "--disk", "scsi0=16M,raw:0+12M=random:9"});
    ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().message());
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    appliance_ = std::make_unique<Appliance>(tmp_.path());
    std::string why;
    ASSERT_TRUE(appliance_->start(&why)) << why;
    host_id_ = appliance_->addHost(*host_);
    ASSERT_NE(host_id_, 0);
  }
  void TearDown() override {
    (void)testing::wrapQemuNBD(*host_, {});
    if (HasFailure() && appliance_ && appliance_->up()) {
      std::cerr << "server log:\n" << serverLines(appliance_->server().log());
    }
  }

  // A VM as its images hold it (stopped, nothing writes to them).
  GuestModel vm(int vmid, int disks, const std::string& ext) {
    GuestModel g{.vmid = vmid, .type = "qemu"};
    for (int disk = 0; disk < disks; ++disk) {
      auto raw =
          testing::readImage(fmt::format("{}/vm-{}-disk-{}.{}", host_->devDir(), vmid, disk, ext));
      EXPECT_TRUE(raw) << raw.error().message();
      g.disks["scsi" + std::to_string(disk)] = raw.value_or("");
    }
    return g;
  }
  size_t manifestCount(int vmid) {
    auto store = appliance_->openStore();
    auto list =
        store ? store->manifests(vmid) : Result<std::vector<Manifest>>(std::vector<Manifest>{});
    return list ? list->size() : 0;
  }

  static DevHost* host_;
  testing::TempDir tmp_;
  std::unique_ptr<Appliance> appliance_;
  int64_t host_id_ = 0;
};

DevHost* LinkFaults::host_ = nullptr;

TEST_F(LinkFaults, AFaultInTheMiddleOfTheReadFailsPlainlyAndTheNextBackupWorks) {
  if (testing::runCommand({"nft", "list", "tables"}).value_or(testing::CommandResult{}).status !=
      0) {
    TNVK_SKIP_WITHOUT_RIGHTS("nft cannot change the firewall here: the path cases need it");
  }
  const std::string error_file = host_->devDir() + "/nbd-fails";
  struct Case {
    std::string name;
    int vmid;
    testing::QemuNBDWrap wrap;
    // The fault comes once this is in the run's log; when empty, once some
    // of the disk's data has come.
    std::string begun;
    // Acts once the run reads; what it returns is undone after the run.
    std::function<std::shared_ptr<void>()> fault;
    bool may_ride_out;    // the run may also end "ok" (TCP repeats what was lost)
    std::string message;  // in the log of a failed run
  } cases[] = {
      {"path cut for a moment",
       100,
       {.rate = 4 * MiB},
       "",
       [&]() -> std::shared_ptr<void> {
         auto cut = PathCut::make(host_->address());
         EXPECT_TRUE(cut) << cut.error().message();
         std::this_thread::sleep_for(3s);
         return nullptr;  // the cut ends here, while the run goes on
       },
       true,
       "FAILED: "},
      // Last on VM 100: the host's side of a lost session learns of the
      // loss only from its own TCP, so the helper's NBD server may hold the
      // image for a while after the run has failed on the NAS.
      {"path lost until the run ends",
       100,
       {.rate = 4 * MiB},
       "",
       [&]() -> std::shared_ptr<void> {
         auto cut = PathCut::make(host_->address());
         EXPECT_TRUE(cut) << cut.error().message();
         return cut ? std::shared_ptr<void>(std::move(*cut)) : nullptr;
       },
       false,
       "ssh connection lost"},
      {"NBD server fails in the middle of the disk",
       103,
       // Slow enough that all of the disk's reads are still to come when
       // the server starts failing, after it has served the disk's layout.
       {.rate = MiB, .nbdkit_for = "vm-103-", .nbdkit_error_file = error_file},
       "scsi0: 3 chunks to look at",
       [&]() -> std::shared_ptr<void> {
         EXPECT_TRUE(writeFileAtomic(error_file, "", 0644, Durable::kNo));
         return std::shared_ptr<void>(nullptr, [&](void*) { fs::remove(error_file); });
       },
       false,
       "FAILED: scsi0: "},
  };
  int failed = 0, rode_out = 0;
  std::set<std::string> verified;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A helper cut off from the NAS stops its NBD servers by itself, and
    // with them their hold on the images.
    EXPECT_TRUE(testing::waitFor(
        [&] { return !host_->running(fmt::format("qemu-nb[d].*vm-{}-", c.vmid)); }, 120s));
    // Bytes the store does not have yet, so that the backup reads.
    auto wrote =
        host_->guestWrite(c.vmid, "scsi0", 0, 12 * MiB, fmt::format("random:l{}", ++round));
    ASSERT_TRUE(wrote) << wrote.error().message();
    const GuestModel want = c.vmid == 100 ? vm(100, 2, "qcow2") : vm(103, 1, "raw");
    const int64_t job = appliance_->addJob(host_id_, *host_, {{c.vmid, "qemu"}});
    ASSERT_TRUE(testing::wrapQemuNBD(*host_, c.wrap));
    const size_t before = manifestCount(c.vmid);
    const int64_t last = appliance_->newestRunId();
    ASSERT_TRUE(appliance_->startJob(job));
    JSON run;
    for (auto until = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto runs = appliance_->runsAfter(last);
      if (runs.empty()) continue;
      run = runs[0];
      if (run.value("status", "") != "running") break;
      if (c.begun.empty() ? run.value("bytes", int64_t{0}) > 0
                          : appliance_->runLog(run).find(c.begun) != std::string::npos) {
        break;
      }
    }
    ASSERT_EQ(run.value("status", ""), "running") << run << appliance_->runLog(run);
    auto undo = c.fault();
    run = appliance_->waitRun(run["id"].get<int64_t>());
    undo.reset();
    const std::string log = appliance_->runLog(run);
    if (run.value("status", "") == "ok" && c.may_ride_out) {
      ++rode_out;
      EXPECT_EQ(manifestCount(c.vmid), before + 1);
    } else {
      ++failed;
      EXPECT_EQ(run.value("status", ""), "failed") << log;
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      EXPECT_TRUE(run.value("snapshot_id", "").empty()) << run;
      EXPECT_EQ(manifestCount(c.vmid), before);
    }
    // The next backup, without the fault.
    ASSERT_TRUE(testing::wrapQemuNBD(*host_, {}));
    auto next = appliance_->runJob(job);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].value("status", ""), "ok") << appliance_->runLog(next[0]);
    // Every backup of the guest made in this case holds its bytes.
    auto store = appliance_->openStore();
    ASSERT_TRUE(store);
    for (const Manifest& m : store->manifests(c.vmid).value_or(std::vector<Manifest>{})) {
      if (!verified.insert(fmt::format("{}/{}", m.vmid, m.id)).second) continue;
      EXPECT_EQ(verifyBackup(*store, m, want, tmp_ / "scratch"), "");
    }
  }
  auto [status, log] = appliance_->check();
  EXPECT_EQ(status, "ok") << log;
  std::cout << fmt::format(
      "[ faults ] links: {} faults, {} runs failed plainly, {} rode a short cut out, {} backups "
      "verified, 0 partial backups named\n",
      std::size(cases), failed, rode_out, verified.size());
}

}  // namespace
}  // namespace tnvk::faults
