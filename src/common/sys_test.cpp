#include "common/sys.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/error.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;

class SysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tnvk-sys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SysTest, AtomicWriteReplacesWholeFileWithMode) {
  std::string p = dir_ + "/f.json";
  ASSERT_TRUE(writeFileAtomic(p, "one", 0600));
  ASSERT_TRUE(writeFileAtomic(p, "two!", 0600));
  EXPECT_EQ(readFile(p).value(), "two!");
  EXPECT_FALSE(pathExists(p + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SysTest, ErrorsCarryContextAndKind) {
  auto r = readFile(dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kNotFound));
  EXPECT_NE(r.error().message().find("missing: No such file or directory"), std::string::npos);
  auto w = writeFileAtomic(dir_ + "/nodir/x", "a", 0600);
  ASSERT_FALSE(w);
}

TEST_F(SysTest, MakeDirsNestedAndIdempotent) {
  std::string p = dir_ + "/a/b/c";
  ASSERT_TRUE(makeDirs(p, 0750));
  ASSERT_TRUE(makeDirs(p, 0750));
  EXPECT_TRUE(fs::is_directory(p));
  ASSERT_TRUE(writeFileAtomic(dir_ + "/file", "x", 0600));
  EXPECT_FALSE(makeDirs(dir_ + "/file/sub", 0750));
  EXPECT_TRUE(removeFile(dir_ + "/file"));
  EXPECT_TRUE(removeFile(dir_ + "/file"));
}

TEST(ErrorTest, WrapKeepsStopUnchanged) {
  Error e("boom");
  EXPECT_EQ(e.wrap("disk scsi0").message(), "disk scsi0: boom");
  Error s = stoppedError();
  EXPECT_EQ(s.wrap("disk scsi0").message(), "stopped by user");
  EXPECT_TRUE(s.wrap("x").stopped());
  auto f = []() -> Result<int> {
    int v = TNVK_TRY(Result<int>(unexpected(Error("inner"))));
    return v + 1;
  };
  EXPECT_EQ(f().error().message(), "inner");
  auto g = []() -> Result<int> {
    TNVK_TRY_CTX(Result<>(unexpected(Error("inner"))), "step {}", 2);
    return 1;
  };
  EXPECT_EQ(g().error().message(), "step 2: inner");
}

}  // namespace
}  // namespace tnvk
