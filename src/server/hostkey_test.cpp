#include "server/hostkey.h"

#include <gtest/gtest.h>

#include "run/context.h"
#include "support/devhost.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

using testing::DevHost;
using testing::TempDir;

// Two connections to a host that was never reached before both start with a
// copy of its record without a key. The first pins the key it saw; the
// second, which meets another key (a machine in the middle), is refused and
// the pin stays; a third that meets the pinned key goes on.
TEST(HostKeyRecorder, OnlyTheFirstOfTwoFirstContactsPinsItsKey) {
  auto dev = DevHost::start({.guests = false});
  ASSERT_TRUE(dev) << dev.error().message();
  TempDir dir;
  auto store = Store::open(dir.path()).value();
  Host h;
  h.name = "pve";
  h.address = (*dev)->address();
  h.ssh_user = (*dev)->user();
  h.ssh_port = (*dev)->sshPort();
  h.ssh_password = (*dev)->password();
  ASSERT_TRUE(store->addHost(h));
  const Host stale = *store->host(h.id);  // as both dials copied it
  ASSERT_TRUE(stale.ssh_host_key.empty());

  SSH ssh(std::chrono::seconds(20), hostKeyRecorder(*store));

  // Control: without a pin made meanwhile, the dial pins the host's key.
  ASSERT_TRUE(ssh.dial(loginFor(stale)));
  EXPECT_EQ(store->host(h.id)->ssh_host_key, (*dev)->sshHostKey());
  // The same key met again by another connection with the stale copy.
  ASSERT_TRUE(ssh.dial(loginFor(stale)));

  // Another key was pinned first by the other connection: this one fails with
  // the changed-key message naming the key it met, and the pin stays.
  const std::string other =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGNvbm5lY3Rpb24gdGhhdCBwaW5uZWQgZmlyc3QhISE=";
  ASSERT_TRUE(store->updateHost(h.id, [&](Host& x) { x.ssh_host_key = other; }));
  auto r = ssh.dial(loginFor(stale));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("the host's SSH key has changed for {} ({}). If the host was reinstalled, "
                        "remove it and add it again",
                        (*dev)->address(), (*dev)->var("DEVHOST_SSH_FINGERPRINT")));
  EXPECT_EQ(store->host(h.id)->ssh_host_key, other);
}

}  // namespace
}  // namespace tnvk
