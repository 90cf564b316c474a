#include "export/run.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <memory>

#include "common/sys.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

using testing::TempDir;

TEST(ExportNames, OnlyFinishedExportsInsideTheFolder) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"100-web-20261201-0130-vmware.ova", true},
      {"a.ova", true},
      {"9_x.y-z.ova", true},
      {".ova", false},
      {".hidden.ova", false},
      {"-x.ova", false},
      {"_x.ova", false},
      {"x.ova.partial", false},
      {"x.OVA", false},
      {"x.ova ", false},
      {"x.txt", false},
      {"../x.ova", false},
      {"a/b.ova", false},
      {"..", false},
      {"", false},
      {std::string("a\0b.ova", 7), false},
      {"a b.ova", false},
      {"a\nb.ova", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validExportName(c.name), c.valid) << c.name;
}

void setTime(const std::string& path, time_t t) {
  struct utimbuf u {
    t, t
  };
  ASSERT_EQ(::utime(path.c_str(), &u), 0);
}

// Finished exports only, newest first, with their sizes and times; folders,
// unfinished files and other names are left out.
TEST(ExportList, FinishedFilesNewestFirst) {
  TempDir tmp;
  const std::string dir = tmp / "exports";
  EXPECT_TRUE(listExports(dir).empty());  // no folder yet
  ASSERT_TRUE(makeDirs(dir, 0755));
  ASSERT_TRUE(writeFileAtomic(dir + "/old.ova", "12345", 0644));
  ASSERT_TRUE(writeFileAtomic(dir + "/new.ova", "123", 0644));
  ASSERT_TRUE(writeFileAtomic(dir + "/mid.ova", "1", 0644));
  ASSERT_TRUE(writeFileAtomic(dir + "/work.ova.partial", "1", 0644));
  ASSERT_TRUE(writeFileAtomic(dir + "/notes.txt", "1", 0644));
  ASSERT_TRUE(writeFileAtomic(dir + "/.x.ova", "1", 0644));
  ASSERT_TRUE(makeDirs(dir + "/folder.ova", 0755));
  setTime(dir + "/old.ova", 1'000'000);
  setTime(dir + "/mid.ova", 2'000'000);
  setTime(dir + "/new.ova", 3'000'000);
  auto list = listExports(dir);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "new.ova");
  EXPECT_EQ(list[0].size, 3);
  EXPECT_EQ(list[0].modified, 3'000'000);
  EXPECT_EQ(list[1].name, "mid.ova");
  EXPECT_EQ(list[2].name, "old.ova");
  EXPECT_EQ(list[2].size, 5);
}

// The free space of the nearest existing folder up from the path.
TEST(ExportFreeSpace, ClimbsToAnExistingFolder) {
  TempDir tmp;
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &sv), 0);
  const double want = static_cast<double>(sv.f_bavail) * static_cast<double>(sv.f_frsize);
  // Other writers on the volume move it a little between the two asks.
  EXPECT_NEAR(static_cast<double>(freeSpaceFor(tmp / "not/yet/exports")), want, 64.0 * (1 << 20));
  EXPECT_NEAR(static_cast<double>(freeSpaceFor(tmp.path())), want, 64.0 * (1 << 20));
  EXPECT_EQ(freeSpaceFor(""), 0);
  EXPECT_EQ(freeSpaceFor("/"), 0);
  EXPECT_EQ(freeSpaceFor("."), 0);
}

// One claim per work path at a time; given back when it goes, also when it
// was moved on (as into the run's thread).
TEST(ExportClaims, SecondRefusedUntilTheFirstEnds) {
  {
    auto first = ExportClaim::take("/exports/a.ova.partial");
    ASSERT_TRUE(first);
    auto other = ExportClaim::take("/exports/b.ova.partial");
    EXPECT_TRUE(other);
    auto second = ExportClaim::take("/exports/a.ova.partial");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrorKind::kConflict));
    auto moved = std::make_unique<ExportClaim>(std::move(*first));
    EXPECT_EQ(moved->path(), "/exports/a.ova.partial");
    {
      // The moved-from claim goes: the path stays held by the moved one.
      ExportClaim gone(std::move(*first));
    }
    EXPECT_FALSE(ExportClaim::take("/exports/a.ova.partial"));
    moved.reset();
    EXPECT_TRUE(ExportClaim::take("/exports/a.ova.partial"));
  }
  EXPECT_TRUE(ExportClaim::take("/exports/b.ova.partial"));
}

}  // namespace
}  // namespace tnvk
