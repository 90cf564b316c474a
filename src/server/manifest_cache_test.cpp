// The cache of the stored backups: read again exactly when a manifest file
// was added, removed or rewritten, never from a stale listing.
#include "server/manifest_cache.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace tnvk {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class ManifestCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { chunks_ = std::move(ChunkStore::open(tmp_.path()).value()); }

  Manifest saved(int64_t vmid, const std::string& id, const std::string& name,
                 const std::string& data) {
    auto c = chunks_->put(data);
    EXPECT_TRUE(c.has_value());
    Manifest m;
    m.id = id;
    m.vmid = vmid;
    m.name = name;
    m.type = "qemu";
    m.time = localTimestamp(
        TimePoint(std::chrono::seconds(1767225600 + vmid)));  // newer guest, newer backup
    m.size = static_cast<int64_t>(data.size());
    m.disks.push_back({"scsi0", "local:vm-disk", m.size, "raw", {c->id}});
    EXPECT_TRUE(chunks_->saveManifest(m));
    return m;
  }

  fs::path file(int64_t vmid, const std::string& id) {
    return fs::path(tmp_.path()) / "manifests" / std::to_string(vmid) / (id + ".json");
  }

  // "vmid/id name" of each cached backup, and the usage total.
  static std::vector<std::string> lines(const ManifestCache::View& v) {
    std::vector<std::string> out;
    for (const auto& m : v.snapshot->manifests) {
      out.push_back(std::to_string(m.vmid) + "/" + m.id + " " + m.name);
    }
    out.push_back("total " + std::to_string(v.snapshot->usage ? v.snapshot->usage->total : -1));
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<ChunkStore> chunks_;
};

TEST_F(ManifestCacheTest, ReadsAgainOnlyWhenAManifestFileChanges) {
  ManifestCache cache(*chunks_);
  saved(100, "20260101-010000", "web", std::string(1000, 'a'));
  auto first = cache.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(lines(*first), (std::vector<std::string>{"100/20260101-010000 web", "total 1000"}));
  // The chunk lists are not kept, the usage counted them.
  EXPECT_TRUE(first->snapshot->manifests[0].disks[0].chunks.empty());
  EXPECT_GT(first->volume_total, 0);

  struct Step {
    const char* what;
    std::function<void()> change;
    bool reread;
    std::vector<std::string> want;
  } steps[] = {
      {"nothing changed", [] {}, false, {"100/20260101-010000 web", "total 1000"}},
      {"a new backup",
       [&] { saved(101, "20260102-010000", "db", std::string(500, 'b')); },
       true,
       {"101/20260102-010000 db", "100/20260101-010000 web", "total 1500"}},
      {"a backup deleted",
       [&] { ASSERT_TRUE(chunks_->deleteManifest(100, "20260101-010000")); },
       true,
       {"101/20260102-010000 db", "total 500"}},
      {"a manifest rewritten with the same length",
       [&] {
         auto p = file(101, "20260102-010000");
         std::ifstream in(p);
         std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         auto m = parseManifest(text);
         ASSERT_TRUE(m);
         m->name = "dx";
         auto before = fs::last_write_time(p);
         std::ofstream(p, std::ios::trunc) << manifestText(*m);
         fs::last_write_time(p, before + std::chrono::seconds(1));
       },
       true,
       {"101/20260102-010000 dx", "total 500"}},
  };
  int64_t reads = cache.reads();
  auto last = first->snapshot;
  for (auto& s : steps) {
    s.change();
    auto v = cache.get();
    ASSERT_TRUE(v) << s.what;
    EXPECT_EQ(lines(*v), s.want) << s.what;
    EXPECT_EQ(cache.reads(), reads + (s.reread ? 1 : 0)) << s.what;
    EXPECT_EQ(v->snapshot == last, !s.reread) << s.what;
    reads = cache.reads();
    last = v->snapshot;
  }
}

TEST_F(ManifestCacheTest, FailsWhenTheManifestsCannotBeListedAndRecovers) {
  ManifestCache cache(*chunks_);
  saved(100, "20260101-010000", "web", std::string(1000, 'a'));
  ASSERT_TRUE(cache.get());
  fs::rename(fs::path(tmp_.path()) / "manifests", fs::path(tmp_.path()) / "aside");
  EXPECT_FALSE(cache.get());
  fs::rename(fs::path(tmp_.path()) / "aside", fs::path(tmp_.path()) / "manifests");
  auto v = cache.get();
  ASSERT_TRUE(v);
  EXPECT_EQ(lines(*v), (std::vector<std::string>{"100/20260101-010000 web", "total 1000"}));
}

}  // namespace
}  // namespace tnvk
