// Self-tests of the stand-in host's Linux guest that only a booted guest can
// show: its cached build, its files, a clean shutdown through the guest
// agent, and a writer that goes on after the records it finds at its next
// start. (Backups of the guest are tested end to end in tests/e2e.)
#include <gtest/gtest.h>

#include <chrono>

#include "common/sys.h"
#include "common/text.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/linux_guest.h"

namespace tnvk::testing {
namespace {

using namespace std::chrono_literals;

#define ASSERT_OK(expr)                                                 \
  ({                                                                    \
    auto tnvk_r_ = (expr);                                              \
    ASSERT_TRUE(tnvk_r_) << #expr << ": " << tnvk_r_.error().message(); \
    std::move(*tnvk_r_);                                                \
  })

TEST(DevHostLinuxGuest, ShutsDownCleanlyAndGoesOnAfterItsRecords) {
  // The guest is built (or found built) for the current packages.
  auto built = ASSERT_OK(runCommand({devhostTool(), "guest-build"}, {.timeout = 10min}));
  ASSERT_EQ(built.status, 0) << built.err;
  for (std::string_view line : {"linux-image-", "busybox-static ", "qemu-guest-agent ",
                                "kernel /var/cache/tnvk-guest/vmlinuz\n",
                                "initrd /var/cache/tnvk-guest/initrd.img\n", "ready in "}) {
    EXPECT_NE(built.out.find(line), std::string::npos) << line << "\n" << built.out;
  }

  auto started = DevHost::start({.guests = false});
  ASSERT_TRUE(started) << started.error().message();
  DevHost& host = **started;
  // The data disk on a storage whose new volumes hold old data.
  auto lvm = ASSERT_OK(host.tool({"storage-add", "vmdata", "--type", "lvm"}));
  ASSERT_EQ(lvm.status, 0) << lvm.err;
  auto made = createLinuxGuest(host, 130, "lg", "64M,storage=vmdata");
  ASSERT_TRUE(made) << made.error().message();
  const std::string conf = readFile(host.devDir() + "/130.conf").value_or("");
  EXPECT_NE(("\n" + conf).find("\nagent: 1\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nargs: -kernel /var/cache/tnvk-guest/vmlinuz -initrd "
                      "/var/cache/tnvk-guest/initrd.img -append 'console=ttyS0 quiet'\n"),
            std::string::npos)
      << conf;
  EXPECT_NE(conf.find("\nscsi0: vmdata:vm-130-disk-0,size=64M\n"), std::string::npos) << conf;
  EXPECT_EQ(ASSERT_OK(bootLinuxGuest(host, 130)), 0);
  EXPECT_EQ(knownFilesInGuest(host, 130), "");
  ASSERT_OK(waitForSyncAfter(host, 130, 100));

  // Proxmox asks the agent to shut the guest down; the guest unmounts its
  // data disk on the way.
  auto down = ASSERT_OK(host.exec({"qm", "shutdown", "130"}));
  ASSERT_EQ(down.status, 0) << down.err;
  const std::string console = guestConsole(host, 130);
  EXPECT_NE(console.find("tnvk-guest: data disk unmounted\ntnvk-guest: halted\n"),
            std::string::npos)
      << console.substr(console.rfind("tnvk-writer: synced"));
  auto status = ASSERT_OK(host.exec({"qm", "status", "130"}));
  EXPECT_EQ(status.out, "status: stopped\n");
  const std::string volume = host.devDir() + "/lvm/vmdata/vm-130-disk-0";
  auto fsck = ASSERT_OK(fsckReadOnly(volume));
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_FALSE(ASSERT_OK(needsRecovery(volume)));
  auto wal = ASSERT_OK(checkWal(volume));
  EXPECT_TRUE(wal.problems.empty()) << wal.problems.front();
  EXPECT_FALSE(wal.torn_tail);
  EXPECT_EQ(wal.first, 1);
  EXPECT_GE(wal.last, lastSynced(guestConsole(host, 130)));
  EXPECT_EQ(ASSERT_OK(knownFilesInImage(volume)), "");

  // Started again, the writer goes on after the last record it wrote.
  EXPECT_EQ(ASSERT_OK(bootLinuxGuest(host, 130)), wal.last);
  ASSERT_OK(waitForSyncAfter(host, 130, wal.last));
}

}  // namespace
}  // namespace tnvk::testing
