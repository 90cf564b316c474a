// The server's SSH key pair through start-up and GET /api/ssh/key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "support/server_process.h"

namespace tnvk {
namespace {

using testing::ServerProcess;
namespace fs = std::filesystem;

// The first start makes the key pair under data/ssh. A second start, after the public file was
// deleted, keeps the private key and writes the same public line again.
TEST(SSHKey, MadeAtFirstStartKeptAfterwardsAndServed) {
  std::string key;
  ServerProcess::Options o;
  testing::TempDir keep;
  o.data_dir = keep / "data";
  {
    ServerProcess s(o);
    ASSERT_TRUE(s.running()) << s.log();
    auto c = s.client();
    // Only for signed-in users.
    auto anon = c.Get("/api/ssh/key");
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->status, 401);

    auto cookie = s.setupAdmin();
    auto r = c.Get("/api/ssh/key", cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto j = parseJSON(r->body);
    ASSERT_TRUE(j) << r->body;
    // The key is kept outside the block to compare with what the second start writes.
    key = (*j)["public_key"].get<std::string>();
    EXPECT_TRUE(key.starts_with("ssh-ed25519 AAAA")) << key;
    EXPECT_TRUE(key.ends_with(" tarnvik")) << key;
    EXPECT_EQ(testing::slurp(s.dataDir() + "/ssh/id_ed25519.pub"), key + "\n");
    // Only the permission bits are compared: the ssh directory must be owner-only, 0700.
    EXPECT_EQ(fs::status(s.dataDir() + "/ssh").permissions() & fs::perms::all, fs::perms(0700));
    // A good key produces no WARNING line at all.
    EXPECT_EQ(s.log().find("WARNING"), std::string::npos) << s.log();
    EXPECT_EQ(s.stop(), 0);
  }
  // The next start keeps the key and writes its public half anew.
  std::string priv = testing::slurp(o.data_dir + "/ssh/id_ed25519");
  fs::remove(o.data_dir + "/ssh/id_ed25519.pub");
  ServerProcess s2(o);
  ASSERT_TRUE(s2.running()) << s2.log();
  EXPECT_EQ(testing::slurp(o.data_dir + "/ssh/id_ed25519"), priv);
  // The rewritten public file matches the first one exactly, newline included.
  EXPECT_EQ(testing::slurp(o.data_dir + "/ssh/id_ed25519.pub"), key + "\n");
}

// A private key file that cannot be used leaves the server running without a key, and the file
// itself is never replaced.
TEST(SSHKey, UnusableKeyIsAWarningAndNoKey) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "data/ssh");
  std::ofstream(tmp / "data/ssh/id_ed25519") << "garbage\n";
  ServerProcess::Options o;
  o.data_dir = tmp / "data";
  ServerProcess s(o);
  ASSERT_TRUE(s.running()) << s.log();
  // The warning names the key's path, followed by the reason.
  EXPECT_NE(s.log().find("WARNING: no SSH key for key-based host logins: " +
                         (tmp / "data/ssh/id_ed25519") + ": "),
            std::string::npos)
      << s.log();
  auto cookie = s.setupAdmin();
  auto r = s.client().Get("/api/ssh/key", cookie);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A signed-in user still gets 200, with an empty public_key.
  EXPECT_EQ(r->body, "{\"public_key\":\"\"}\n");
  EXPECT_EQ(testing::slurp(tmp / "data/ssh/id_ed25519"), "garbage\n");
}

}  // namespace
}  // namespace tnvk
