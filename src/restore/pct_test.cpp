// The container restore's remote command against the stand-in host: an
// archive that vzdump wrote reaches pct whole, and a storage name reaches it
// as one argument whatever it holds.
#include "restore/pct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "support/devhost.h"
#include "support/string_stream.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;
using testing::TempDir;

using testing::StringStream;

class PctRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = DevHost::start({.guests = false});
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h);
    ASSERT_TRUE(host_->createCt(200, "ct-one"));
    ssh_ = std::make_unique<SSH>(std::chrono::seconds(20), nullptr);
    ASSERT_TRUE(ssh_->loadOrCreateKey(keys_ / "ssh"));
  }

  SSHLogin login() const {
    SSHLogin l;
    l.name = "pve-test";
    l.address = host_->address();
    l.user = host_->user();
    l.port = host_->sshPort();
    l.password = host_->password();
    return l;
  }

  static std::string readAll(ByteStream& s) {
    std::string text;
    std::string buf(4096, '\0');
    for (;;) {
      auto n = s.read(buf.data(), buf.size());
      if (!n || *n == 0) return text;
      text.append(buf.data(), *n);
    }
  }

  TempDir keys_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<SSH> ssh_;
};

TEST_F(PctRestoreTest, DumpPipedIntoRestore) {
  StartOptions opts;
  opts.pipes = true;
  auto dump = ssh_->start(login(), "vzdump 200 --stdout 1 --mode snapshot --compress 0", opts);
  ASSERT_TRUE(dump) << dump.error().message();
  (*dump)->stdinPipe()->close();
  auto out = (*dump)->stdoutPipe();
  auto errs = (*dump)->stderrPipe();
  std::string dump_log;
  std::jthread errors([&] { dump_log = readAll(*errs); });
  auto restore = startContainerRestore(*ssh_, login(), *out, 201, "local", false);
  ASSERT_TRUE(restore) << restore.error().message();
  std::string restore_log = readAll(*restore->output);
  EXPECT_TRUE(restore->proc->wait()) << restore_log;
  errors.join();
  EXPECT_TRUE((*dump)->wait()) << dump_log;
  auto conf = host_->exec({"pct", "config", "201"});
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->status, 0) << conf->err << restore_log;
  EXPECT_NE(conf->out.find("hostname: ct-one"), std::string::npos) << conf->out;
}

TEST_F(PctRestoreTest, StorageNameReachesPctIntact) {
  for (std::string storage : {"it's", "$(touch /tmp/tnvk-pwned)", "a b;c"}) {
    StringStream empty("");
    auto restore = startContainerRestore(*ssh_, login(), empty, 202, storage, true);
    ASSERT_TRUE(restore) << restore.error().message();
    std::string text = readAll(*restore->output);
    EXPECT_FALSE(restore->proc->wait());
    EXPECT_NE(text.find("storage ID '" + storage + "'"), std::string::npos)
        << storage << ": " << text;
  }
  EXPECT_FALSE(fs::exists(host_->hostPath("/tmp/tnvk-pwned")));
}

}  // namespace
}  // namespace tnvk
