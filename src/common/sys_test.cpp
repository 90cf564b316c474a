#include "common/sys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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

// Big writes go down in pieces: every byte lands once and in its place, for
// sizes around and across the piece size, at an offset too.
TEST_F(SysTest, WritesLargerThanOnePieceLandWhole) {
  for (size_t size :
       {size_t{1}, size_t{256} << 10, (size_t{256} << 10) + 1, (size_t{4} << 20) + 12345}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    const std::string p = dir_ + "/w";
    {
      Fd fd = openFile(p, O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
      ASSERT_TRUE(writeAll(fd.get(), data));
      ASSERT_TRUE(pwriteAll(fd.get(), data, 1000));
    }
    std::string expect = data;
    expect.resize(1000, '\0');
    expect += data;
    EXPECT_EQ(readFile(p).value(), expect) << size;
  }
}

// A write that fails half-way (the file size limit, as a full disk would)
// and a rename that fails (the name is taken by a folder) both leave the old
// file as it was and no temporary file behind.
TEST_F(SysTest, AtomicWriteRemovesItsTemporaryFileOnFailure) {
  std::string p = dir_ + "/f.json";
  ASSERT_TRUE(writeFileAtomic(p, "old", 0600));
  {
    // Root is bound by RLIMIT_FSIZE too; the signal it raises is ignored so
    // that write() reports EFBIG instead.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = writeFileAtomic(p, std::string(64 * 1024, 'x'), 0600);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("write " + p + ".tmp"), std::string::npos)
        << r.error().message();
  }
  EXPECT_EQ(readFile(p).value(), "old");
  EXPECT_FALSE(pathExists(p + ".tmp"));

  std::string d = dir_ + "/taken";
  fs::create_directories(d + "/inside");
  auto r = writeFileAtomic(d, "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_FALSE(pathExists(d + ".tmp"));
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
