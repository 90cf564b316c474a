// The cache of the stored backups: read again exactly when a manifest file
// was added, removed or rewritten, never from a stale listing.
#include "server/manifest_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/sys.h"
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

  // The list and the usage figures as JSON, from the cache and as the store
  // reads them from scratch.
  static std::string answer(const ManifestCache::Snapshot& s) {
    JSON list = JSON::array();
    for (const auto& m : s.manifests) list.push_back(toJSON(m));
    return jsonCompact(list) + "\n" + (s.usage ? jsonCompact(toJSON(*s.usage)) : "none");
  }
  std::string fromScratch() {
    auto all = chunks_->manifests(0);
    EXPECT_TRUE(all);
    ManifestCache::Snapshot s;
    s.usage = usageOf(*all);
    for (Manifest& m : *all) {
      for (auto& d : m.disks) d.chunks.clear();
      if (m.stream) {
        m.stream->chunks.clear();
        m.stream->sizes.clear();
      }
    }
    s.manifests = std::move(*all);
    return answer(s);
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

// After the first answer, a change costs the decoding of the changed file
// only: a new or rewritten manifest is decoded, a deleted one is dropped
// without reading anything, and a file replaced by the same bytes (a new
// inode) is read but not decoded.
TEST_F(ManifestCacheTest, DecodesOnlyTheManifestsThatChanged) {
  ManifestCache cache(*chunks_);
  std::vector<Manifest> made;
  for (int i = 0; i < 12; ++i) {
    made.push_back(saved(100 + i % 4, fmt::format("20260101-0100{:02}", i), "vm",
                         std::string(100 + i, static_cast<char>('a' + i))));
  }
  auto first = cache.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.decodes(), 12);
  EXPECT_EQ(answer(*first->snapshot), fromScratch());

  struct Step {
    const char* what;
    std::function<void()> change;
    int64_t decodes;
    bool new_snapshot;
  } steps[] = {
      {"nothing changed", [] {}, 0, false},
      {"a new backup", [&] { saved(104, "20260102-010000", "new", std::string(3000, 'n')); }, 1,
       true},
      {"a backup saved again with another name",
       [&] {
         Manifest m = made[5];
         m.name = "renamed";
         ASSERT_TRUE(chunks_->saveManifest(m));
       },
       1, true},
      {"a backup deleted", [&] { ASSERT_TRUE(chunks_->deleteManifest(made[2].vmid, made[2].id)); },
       0, true},
      {"backups removed by retention",
       [&] {
         Retention keep_one;
         keep_one.mode = "last";
         keep_one.last = 1;
         auto r = chunks_->forgetPolicy(0, 101, std::chrono::system_clock::now(), keep_one);
         ASSERT_FALSE(r.error);
         ASSERT_EQ(r.deleted.size(), 2u);
       },
       0, true},
      {"a manifest replaced by a copy of itself",
       [&] {
         auto p = file(made[0].vmid, made[0].id);
         fs::copy_file(p, p.string() + ".copy");
         fs::rename(p.string() + ".copy", p);
       },
       0, false},
      {"two new backups",
       [&] {
         saved(105, "20260103-010000", "x", std::string(10, 'x'));
         saved(105, "20260103-020000", "y", std::string(10, 'y'));
       },
       2, true},
  };
  for (auto& s : steps) {
    const int64_t decodes = cache.decodes();
    auto before = cache.get();
    ASSERT_TRUE(before);
    s.change();
    auto v = cache.get();
    ASSERT_TRUE(v) << s.what;
    EXPECT_EQ(cache.decodes() - decodes, s.decodes) << s.what;
    EXPECT_EQ(v->snapshot != before->snapshot, s.new_snapshot) << s.what;
    EXPECT_EQ(answer(*v->snapshot), fromScratch()) << s.what;
  }
}

// A file rewritten in place keeps its inode; with its length and its old
// modification time put back, only its change time and its bytes tell. Every
// rewrite is seen. (Where the file system's times are coarse, the change time
// can stay too within one clock tick: the rule of the next test covers that.)
TEST_F(ManifestCacheTest, SeesAManifestRewrittenInPlaceWithTheSameLengthAndTime) {
  ManifestCache cache(*chunks_);
  Manifest m = saved(100, "20260101-010000", "n00", std::string(1000, 'a'));
  const std::string p = file(100, m.id).string();
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(cache.get());
    m.name = fmt::format("n{:02}", i);
    auto fd = openFile(p, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(writeAll(fd->get(), manifestText(m)));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd->get(), times), 0);
    struct stat after {};
    ASSERT_EQ(::fstat(fd->get(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino, before.st_ino);
    auto v = cache.get();
    ASSERT_TRUE(v);
    ASSERT_EQ(v->snapshot->manifests.size(), 1u);
    EXPECT_EQ(v->snapshot->manifests[0].name, m.name) << "rewrite " << i;
  }
}

// A file whose change is safely past is not read again while its stamp
// stays; one changed just before it was read is read on the next requests
// until it is, without being decoded again.
TEST_F(ManifestCacheTest, ReadsAFileAgainOnlyUntilItsChangeHasSettled) {
  const auto settle = std::chrono::seconds(1);
  ManifestCache cache(*chunks_, settle);
  saved(100, "20260101-010000", "web", std::string(1000, 'a'));
  saved(101, "20260101-010000", "db", std::string(1000, 'b'));
  ASSERT_TRUE(cache.get());
  ASSERT_EQ(cache.fileReads(), 2);
  ASSERT_TRUE(cache.get());
  EXPECT_EQ(cache.fileReads(), 4);  // both changed just now
  std::this_thread::sleep_for(settle + std::chrono::milliseconds(200));
  ASSERT_TRUE(cache.get());
  EXPECT_EQ(cache.fileReads(), 6);  // and now found settled
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.get());
  EXPECT_EQ(cache.fileReads(), 6);
  EXPECT_EQ(cache.decodes(), 2);
  saved(102, "20260101-010000", "mail", std::string(1000, 'c'));
  ASSERT_TRUE(cache.get());
  EXPECT_EQ(cache.fileReads(), 7);
  EXPECT_EQ(cache.decodes(), 3);
}

// Random writes, rewrites (through a rename and in place), deletes and
// undecodable files: after each, the list and the usage figures equal those
// the store counts from scratch, and with every manifest gone the table of
// chunk ids is empty again.
TEST_F(ManifestCacheTest, AnswersAsAFreshReadingAfterRandomChanges) {
  ManifestCache cache(*chunks_);
  std::mt19937 rng(20260101);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) pool.push_back(hashOf(fmt::format("chunk {}", i)));
  std::vector<std::pair<int64_t, std::string>> present;
  // What the store passes over or reads oddly: a folder that is no VMID, a
  // file that is no manifest, and a VMID folder with a leading zero, whose
  // files the store reads from the folder of the VMID ("0101/X.json" from
  // "101/X.json", so that such a backup counts twice while both exist).
  const fs::path root = fs::path(tmp_.path()) / "manifests";
  fs::create_directories(root / "lost+found");
  fs::create_directories(root / "0101");
  std::ofstream(root / "101.txt") << "x";
  std::ofstream(root / "0101" / "20260101-000000.json") << "{}";
  std::ofstream(root / "0101" / "20260101-010000.json.tmp") << "{}";
  auto write = [&](int64_t vmid, const std::string& id, const std::string& text, bool in_place) {
    fs::create_directories(fs::path(tmp_.path()) / "manifests" / std::to_string(vmid));
    const std::string p = file(vmid, id).string();
    if (in_place) {
      std::ofstream(p, std::ios::trunc) << text;
    } else {
      ASSERT_TRUE(writeFileAtomic(p, text, 0640, Durable::kNo));
    }
  };
  auto randomManifest = [&](int64_t vmid, const std::string& id) {
    Manifest m;
    m.id = id;
    m.vmid = vmid;
    m.name = fmt::format("vm{}-{}", vmid, pick(3));
    m.time = localTimestamp(TimePoint(std::chrono::seconds(1767225600 + pick(6) * 3600)));
    for (int d = 0, disks = pick(3); d < disks; ++d) {
      DiskManifest dm;
      dm.key = fmt::format("scsi{}", d);
      const int n = 1 + pick(6);
      dm.size = (n - 1) * kChunkSize + 1 + pick(static_cast<int>(kChunkSize));
      for (int c = 0; c < n; ++c) dm.chunks.push_back(pick(5) == 0 ? "" : pool[pick(40)]);
      m.disks.push_back(std::move(dm));
    }
    if (pick(3) == 0) {
      // Lengths of a chunk that differ between backups: the first one seen
      // (newest backup first) counts.
      StreamManifest s;
      for (int c = 0, n = pick(5); c < n; ++c) {
        s.chunks.push_back(pick(6) == 0 ? "" : pool[pick(40)]);
        s.sizes.push_back(1 + pick(5000));
      }
      m.stream = std::move(s);
    }
    return m;
  };
  for (int step = 0; step < 300; ++step) {
    const int op = pick(10);
    std::string what;
    if (op < 4 || present.empty()) {
      // Ids repeat between guests: the exclusive figures are by id alone.
      const int64_t vmid = 100 + pick(5);
      const std::string id = fmt::format("20260101-0{}0000", pick(8));
      what = fmt::format("write {}/{}", vmid, id);
      write(vmid, id, manifestText(randomManifest(vmid, id)), pick(2) == 0);
      if (std::find(present.begin(), present.end(), std::pair{vmid, id}) == present.end())
        present.emplace_back(vmid, id);
    } else if (op < 6) {
      auto [vmid, id] = present[pick(static_cast<int>(present.size()))];
      what = fmt::format("rewrite {}/{}", vmid, id);
      write(vmid, id, manifestText(randomManifest(vmid, id)), pick(2) == 0);
    } else if (op < 9) {
      const size_t at = static_cast<size_t>(pick(static_cast<int>(present.size())));
      auto [vmid, id] = present[at];
      what = fmt::format("delete {}/{}", vmid, id);
      ASSERT_TRUE(chunks_->deleteManifest(vmid, id));
      present.erase(present.begin() + static_cast<ptrdiff_t>(at));
    } else {
      auto [vmid, id] = present[pick(static_cast<int>(present.size()))];
      what = fmt::format("damage {}/{}", vmid, id);
      write(vmid, id, "{\"id\": ", pick(2) == 0);
    }
    auto v = cache.get();
    ASSERT_TRUE(v) << what;
    ASSERT_EQ(answer(*v->snapshot), fromScratch()) << "step " << step << ": " << what;
  }
  for (auto& [vmid, id] : present) ASSERT_TRUE(chunks_->deleteManifest(vmid, id));
  auto v = cache.get();
  ASSERT_TRUE(v);
  EXPECT_EQ(answer(*v->snapshot), fromScratch());
  EXPECT_TRUE(v->snapshot->manifests.empty());
  EXPECT_EQ(cache.chunksKnown(), 0u);
}

}  // namespace
}  // namespace tnvk
