// The whole-store passes: reclaim, usage and check.
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "store/chunkstore.h"
#include "store/store_testing.h"

namespace tnvk {
namespace {

using namespace std::chrono_literals;
using testing::ageFile;
using testing::chunkBytes;
using testing::chunkFile;
using testing::TempDir;
using testing::vmBackup;

namespace fs = std::filesystem;

class StorePasses : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ChunkStore::open(tmp_.path());
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }

  // Stores a chunk and waits until it has its name.
  std::string chunk(uint64_t seed, size_t n = 4096) {
    auto r = store_->put(chunkBytes(seed, n));
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(store_->flush().has_value());
    return r->id;
  }

  bool present(const std::string& id) { return present(*store_, id); }
  static bool present(const ChunkStore& s, const std::string& id) {
    return fs::exists(chunkFile(s, id));
  }

  TempDir tmp_;
  std::unique_ptr<ChunkStore> store_;
};

TEST_F(StorePasses, ReclaimSparesNamedAndYoungChunks) {
  const std::string named = chunk(1), young = chunk(2), old = chunk(3), older = chunk(4);
  ASSERT_TRUE(store_->saveManifest(vmBackup(101, "20250101-000000", 1735689600, {named})));
  ageFile(chunkFile(*store_, named), 24h * 400);
  ageFile(chunkFile(*store_, old), 2h);
  ageFile(chunkFile(*store_, older), 48h);

  struct Case {
    std::chrono::seconds grace;
    int64_t files;
    int64_t pending;  // unnamed chunks spared for their age
    std::vector<std::string> left;
  } cases[] = {
      {24h * 7, 0, 3, {named, young, old, older}},
      {1h, 2, 1, {named, young}},
      {0s, 1, 0, {named}},
  };
  for (const auto& c : cases) {
    auto r = store_->gc(c.grace);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->files, c.files) << c.grace.count();
    EXPECT_EQ(r->bytes, c.files * 4096) << c.grace.count();
    EXPECT_EQ(r->pending_bytes, c.pending * 4096) << c.grace.count();
    for (const auto& id : {named, young, old, older}) {
      const bool want = std::find(c.left.begin(), c.left.end(), id) != c.left.end();
      EXPECT_EQ(present(id), want) << id << " after a reclaim with grace " << c.grace.count();
    }
  }
  // Once its backup is gone, the chunk goes too.
  ASSERT_TRUE(store_->deleteManifest(101, "20250101-000000"));
  EXPECT_EQ(store_->gc(1h)->files, 1);
  EXPECT_FALSE(present(named));
}

// What a reclaim spares only for its age is what a later one frees: not the
// chunks a backup in progress will name, nor those a backup names.
TEST_F(StorePasses, ReclaimReportsWhatALaterReclaimFrees) {
  const std::string unused = chunk(40, 1000), held = chunk(41, 2000), named = chunk(42, 3000);
  ASSERT_TRUE(store_->saveManifest(vmBackup(101, "20250101-000000", 1735689600, {named})));
  auto pins = store_->pins();
  ASSERT_TRUE(pins.has(held));

  auto first = store_->gc(1h);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->files, 0);
  EXPECT_EQ(first->pending_bytes, 1000);

  for (const auto& id : {unused, held, named}) ageFile(chunkFile(*store_, id), 2h);
  auto later = store_->gc(1h);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->bytes, first->pending_bytes);
  EXPECT_EQ(later->pending_bytes, 0);
  EXPECT_FALSE(present(unused));
  EXPECT_TRUE(present(held));
  EXPECT_TRUE(present(named));
}

TEST_F(StorePasses, ReclaimRemovesDayOldTemporaryChunkFiles) {
  const std::string stale = tmp_ / "tmp/chunk-0123456789abcdef";
  const std::string fresh = tmp_ / "tmp/chunk-fedcba9876543210";
  const std::string other = tmp_ / "tmp/notes";
  for (const auto& p : {stale, fresh, other}) std::ofstream(p) << "partial";
  ageFile(stale, 25h);
  ageFile(fresh, 23h);
  ageFile(other, 100h);
  auto r = store_->gc(1h);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->temp_files, 1);
  EXPECT_EQ(r->files, 0);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(StorePasses, ReclaimFailsOnlyWhenTheBackupsCannotBeListed) {
  const std::string orphan = chunk(5);
  ageFile(chunkFile(*store_, orphan), 48h);
  fs::remove_all(tmp_ / "manifests");
  EXPECT_FALSE(store_->gc(0s).has_value());
  EXPECT_TRUE(present(orphan));
}

// An incremental backup takes unchanged chunks from its previous backup
// without reading them. If that backup is deleted while the new one runs, a
// reclaim in between must not remove them; neither the chunks the new backup
// wrote, however long it runs.
TEST_F(StorePasses, ReclaimNeverRemovesWhatABackupInProgressWillName) {
  struct Case {
    bool pinned;
    bool survives;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinned ? "with pins" : "without pins");
    const std::string carried = chunk(c.pinned ? 10 : 20);
    const std::string dropped = chunk(c.pinned ? 11 : 21);
    ASSERT_TRUE(
        store_->saveManifest(vmBackup(101, "20250101-000000", 1735689600, {carried, dropped})));
    ageFile(chunkFile(*store_, carried), 24h * 30);
    ageFile(chunkFile(*store_, dropped), 24h * 30);

    std::optional<ChunkPins> pins;
    if (c.pinned) pins.emplace(store_->pins());
    // The new backup finds the carried-over chunk still present...
    EXPECT_TRUE(c.pinned ? pins->has(carried) : store_->has(carried));
    // ...and writes a chunk of its own, which sits waiting for hours.
    std::string fresh;
    if (c.pinned) {
      fresh = pins->put(chunkBytes(c.pinned ? 12 : 22))->id;
    } else {
      fresh = store_->put(chunkBytes(c.pinned ? 12 : 22))->id;
    }
    ASSERT_TRUE(store_->flush());
    ageFile(chunkFile(*store_, fresh), 5h);

    // Meanwhile the previous backup is deleted and space reclaimed.
    ASSERT_TRUE(store_->deleteManifest(101, "20250101-000000"));
    ASSERT_TRUE(store_->gc(1h).has_value());
    EXPECT_FALSE(present(dropped));
    EXPECT_EQ(present(carried), c.survives);
    EXPECT_EQ(present(fresh), c.survives);

    auto saved =
        store_->saveManifest(vmBackup(101, "20250102-000000", 1735776000, {carried, fresh}));
    if (c.survives) {
      ASSERT_TRUE(saved.has_value()) << saved.error().message();
      pins.reset();
      // Named by a manifest now: no longer needs the pins.
      ASSERT_TRUE(store_->gc(0s).has_value());
      EXPECT_TRUE(present(carried));
      EXPECT_TRUE(present(fresh));
      ASSERT_TRUE(store_->deleteManifest(101, "20250102-000000"));
    } else {
      // The store refuses to record a backup that names a missing chunk.
      ASSERT_FALSE(saved.has_value());
      EXPECT_NE(saved.error().message().find("is not in the store"), std::string::npos);
    }
    ASSERT_TRUE(store_->gc(0s).has_value());
  }
}

// A reclaim reads every manifest, then walks the chunk folders. A backup that
// carried a chunk over from a backup deleted meanwhile, and that saves its
// manifest and drops its pins between those two phases, must still find the
// chunk named by its manifest afterwards. The control row takes no pins: the
// same sequence then loses the chunk, so the first row's check can fail.
TEST_F(StorePasses, ASaveBetweenTheReclaimsReadAndItsWalkKeepsItsChunks) {
  struct Case {
    const char* name;
    bool pinned;
    bool survives;
  } cases[] = {{"pins dropped during the reclaim", true, true},
               {"no pins (control)", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::promise<void> read_done, go_on;
    std::shared_future<void> go = go_on.get_future().share();
    ChunkStoreSeams seams;
    bool first = true;  // only the first reclaim waits
    seams.gc_after_read = [&] {
      if (!std::exchange(first, false)) return;
      read_done.set_value();
      go.wait();
    };
    auto store = std::move(ChunkStore::open(tmp.path(), seams).value());
    const std::string carried = store->put(chunkBytes(90))->id;
    ASSERT_TRUE(store->saveManifest(vmBackup(101, "20250101-000000", 1735689600, {carried})));
    ageFile(chunkFile(*store, carried), 24h * 30);

    // Backup B2 starts and takes the chunk over unchanged from B1.
    std::optional<ChunkPins> pins;
    if (c.pinned) {
      pins.emplace(store->pins());
      ASSERT_TRUE(pins->has(carried));
    }
    // B1 is deleted, and its reclaim reads the manifests (B1's is gone, B2's
    // not yet there)...
    ASSERT_TRUE(store->deleteManifest(101, "20250101-000000"));
    std::future<Result<GcResult>> reclaim =
        std::async(std::launch::async, [&] { return store->gc(1h); });
    read_done.get_future().wait();
    // ...B2 saves its manifest and drops its pins...
    ASSERT_TRUE(store->saveManifest(vmBackup(101, "20250102-000000", 1735776000, {carried})));
    pins.reset();
    // ...and only then does the reclaim walk the chunks.
    go_on.set_value();
    auto r = reclaim.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(present(*store, carried), c.survives);
    if (!c.survives) continue;
    EXPECT_TRUE(store->check(nullptr)->problems.empty());

    // The pins held over went with that reclaim: once B2 is deleted too, the
    // next reclaim removes the chunk.
    ASSERT_TRUE(store->deleteManifest(101, "20250102-000000"));
    auto r2 = store->gc(1h);
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(r2->files, 1);
    EXPECT_FALSE(present(*store, carried));
  }
}

TEST_F(StorePasses, PinsOfSeveralBackupsCountSeparately) {
  const std::string shared = chunk(30);
  ageFile(chunkFile(*store_, shared), 48h);
  {
    auto a = store_->pins();
    {
      auto b = store_->pins();
      EXPECT_TRUE(a.has(shared));
      EXPECT_TRUE(b.has(shared));
    }
    // b is done; a still holds the chunk.
    EXPECT_EQ(store_->gc(0s)->files, 0);
    auto moved = std::move(a);
    EXPECT_EQ(store_->gc(0s)->files, 0);
  }
  EXPECT_EQ(store_->gc(0s)->files, 1);
}

TEST_F(StorePasses, UsageAddsUpChunkFiles) {
  EXPECT_EQ(store_->usage(), 0);
  chunk(40, 1000);
  chunk(41, 3000);
  chunk(41, 3000);
  EXPECT_EQ(store_->usage(), 4000);
}

TEST_F(StorePasses, UsageInfoOfAnEmptyStore) {
  auto u = store_->usageInfo();
  ASSERT_TRUE(u.has_value());
  EXPECT_GT(u->volume_total, 0);
  EXPECT_GT(u->volume_free, 0);
  EXPECT_LE(u->volume_free, u->volume_total);
  u->volume_total = u->volume_free = 0;
  EXPECT_EQ(jsonCompact(toJSON(*u)),
            R"({"total":0,"guests":{},"exclusive":{},"volume_total":0,"volume_free":0})");
}

TEST_F(StorePasses, UsageInfoAccountsSharedAndExclusiveChunks) {
  const std::string x = chunk(50), y = chunk(51), z = chunk(52), w = chunk(53), v = chunk(54);
  constexpr int64_t M = kChunkSize;
  // Guest 101, older backup: x, y and a short last chunk z of 1000 bytes.
  ASSERT_TRUE(
      store_->saveManifest(vmBackup(101, "20250101-000000", 1735689600, {x, y, "", z}, 1, 1000)));
  // Guest 101, newer backup: y, and v twice (two equal blocks of one disk).
  Manifest newer = vmBackup(101, "20250102-000000", 1735776000, {y, v, v});
  newer.name = "web-renamed";
  ASSERT_TRUE(store_->saveManifest(newer));
  // Guest 102: x shared with guest 101, w its own; an archive with a zero
  // chunk.
  Manifest ct = vmBackup(102, "20250103-000000", 1735862400, {});
  ct.type = "lxc";
  ct.disks.clear();
  ct.stream = StreamManifest{3 * M, {x, "", w}, {2 * M, 0, M / 2}};
  ASSERT_TRUE(store_->saveManifest(ct));

  auto u = store_->usageInfo();
  ASSERT_TRUE(u.has_value());
  u->volume_total = u->volume_free = 0;
  // x counts at its first sight, in the newest backup (the archive: 2 MiB).
  const int64_t sx = 2 * M, sy = M, sz = 1000, sv = M, sw = M / 2;
  JSON want = {
      {"total", sx + sy + sz + sv + sw},
      {"guests",
       {{"101",
         {{"vmid", 101},
          {"name", "web-renamed"},
          {"stored", sx + sy + sz + sv},
          {"own", sy + sz + sv}}},
        {"102", {{"vmid", 102}, {"name", "vm102"}, {"stored", sx + sw}, {"own", sw}}}}},
      {"exclusive", {{"20250101-000000", sz}, {"20250102-000000", sv}, {"20250103-000000", sw}}},
      {"volume_total", 0},
      {"volume_free", 0},
  };
  EXPECT_EQ(toJSON(*u), want) << toJSON(*u).dump(1);
}

TEST_F(StorePasses, CheckOfAnIntactStore) {
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < 5; ++i) ids.push_back(chunk(60 + i));
  ASSERT_TRUE(
      store_->saveManifest(vmBackup(101, "20250101-000000", 1735689600, {ids[0], "", ids[1]})));
  ASSERT_TRUE(
      store_->saveManifest(vmBackup(102, "20250102-000000", 1735776000, {ids[1], ids[2], ids[1]})));
  Manifest ct = vmBackup(103, "20250103-000000", 1735862400, {});
  ct.disks.clear();
  ct.stream = StreamManifest{8192, {ids[3], "", ""}, {4096, 4096, 0}};
  ASSERT_TRUE(store_->saveManifest(ct));
  auto r = store_->check(nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->problems, std::vector<std::string>{});
  EXPECT_EQ(r->verified, 4);  // ids[4] is named by no backup
}

TEST_F(StorePasses, CheckOfAStoreWithoutBackups) {
  chunk(70);
  auto r = store_->check(nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->problems.empty());
  EXPECT_EQ(r->verified, 0);
}

TEST_F(StorePasses, CheckNamesTheNewestBackupOfEachMissingOrDamagedChunk) {
  const std::string gone = chunk(80), bent = chunk(81), cut = chunk(82), fine = chunk(83);
  ASSERT_TRUE(
      store_->saveManifest(vmBackup(101, "20250101-000000", 1735689600, {gone, bent, fine})));
  ASSERT_TRUE(store_->saveManifest(vmBackup(102, "20250103-000000", 1735862400, {gone, cut})));
  ASSERT_TRUE(store_->saveManifest(vmBackup(101, "20250102-000000", 1735776000, {bent, fine})));
  fs::remove(chunkFile(*store_, gone));
  {
    std::string bytes = chunkBytes(81);
    bytes[17] ^= 0x20;
    std::ofstream(chunkFile(*store_, bent), std::ios::binary) << bytes;
  }
  fs::resize_file(chunkFile(*store_, cut), 4095);
  // A manifest edited by hand, with an id that is no chunk id.
  Manifest odd = vmBackup(104, "20250104-000000", 1735948800, {fine});
  ASSERT_TRUE(store_->saveManifest(odd));
  odd.disks[0].chunks.push_back("../../../etc/passwd");
  std::ofstream(tmp_ / "manifests/104/20250104-000000.json") << manifestText(odd);

  auto r = store_->check(nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->verified, 5);
  EXPECT_EQ(r->problems,
            (std::vector<std::string>{
                "damaged chunk " + bent.substr(0, 12) + " used by 20250102-000000 (VMID 101)",
                "damaged chunk " + cut.substr(0, 12) + " used by 20250103-000000 (VMID 102)",
                "missing chunk ../../../etc used by 20250104-000000 (VMID 104)",
                "missing chunk " + gone.substr(0, 12) + " used by 20250103-000000 (VMID 102)",
            }));
  // Every backup that names a missing or damaged chunk is listed; the damaged
  // files were set aside, nothing else was removed.
  EXPECT_EQ(r->affected,
            (std::vector<std::string>{"20250104-000000 (VMID 104)", "20250103-000000 (VMID 102)",
                                      "20250102-000000 (VMID 101)", "20250101-000000 (VMID 101)"}));
  EXPECT_EQ(r->affected_guests, (std::vector<int64_t>{101, 102, 104}));
  EXPECT_EQ(r->set_aside, 2);
  EXPECT_EQ(store_->manifests(0)->size(), 4u);
  EXPECT_FALSE(present(bent));
  EXPECT_TRUE(fs::exists(chunkFile(*store_, bent) + ".bad"));
  EXPECT_TRUE(fs::exists(chunkFile(*store_, cut) + ".bad"));
  EXPECT_TRUE(present(fine));
}

// A damaged chunk would otherwise stay in use for ever: every later backup
// finds it present and names it again. Set aside by the check, it counts as
// absent, so the next backup that meets the same bytes writes a good copy,
// which repairs every backup that names it.
TEST_F(StorePasses, ACheckSetsADamagedChunkAsideAndTheNextPutRepairsIt) {
  const std::string bytes = chunkBytes(95);
  const std::string x = chunk(95), y = chunk(96);
  ASSERT_TRUE(store_->saveManifest(vmBackup(101, "20250101-000000", 1735689600, {x, y})));
  ASSERT_TRUE(store_->saveManifest(vmBackup(102, "20250102-000000", 1735776000, {x})));
  std::string damaged = bytes;
  damaged[1000] ^= 1;
  std::ofstream(chunkFile(*store_, x), std::ios::binary) << damaged;

  auto first = store_->check(nullptr);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->problems, std::vector<std::string>{"damaged chunk " + x.substr(0, 12) +
                                                      " used by 20250102-000000 (VMID 102)"});
  EXPECT_EQ(first->set_aside, 1);
  EXPECT_EQ(first->affected,
            (std::vector<std::string>{"20250102-000000 (VMID 102)", "20250101-000000 (VMID 101)"}));
  EXPECT_EQ(first->affected_guests, (std::vector<int64_t>{101, 102}));
  EXPECT_FALSE(store_->has(x));
  EXPECT_EQ(*readFile(chunkFile(*store_, x) + ".bad"), damaged);
  // While backups name it and no good copy exists, the reclaim keeps the
  // damaged copy; a second check reports the chunk missing.
  EXPECT_EQ(store_->gc(0s)->files, 0);
  EXPECT_TRUE(fs::exists(chunkFile(*store_, x) + ".bad"));
  EXPECT_EQ(store_->check(nullptr)->problems,
            std::vector<std::string>{"missing chunk " + x.substr(0, 12) +
                                     " used by 20250102-000000 (VMID 102)"});

  // The next backup of those bytes stores them anew (pinned or not).
  auto pins = store_->pins();
  auto again = pins.put(bytes);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, x);
  EXPECT_EQ(again->stored, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(store_->saveManifest(vmBackup(101, "20250103-000000", 1735862400, {x})));

  auto second = store_->check(nullptr);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->problems, std::vector<std::string>{});
  EXPECT_EQ(second->affected, std::vector<std::string>{});
  EXPECT_EQ(*store_->get(x, 0), bytes);
  // With a good copy in place, the damaged one goes with the next reclaim.
  EXPECT_EQ(store_->gc(0s)->files, 1);
  EXPECT_FALSE(fs::exists(chunkFile(*store_, x) + ".bad"));
  EXPECT_TRUE(present(x));
}

TEST_F(StorePasses, CheckReportsProgressEvery256Chunks) {
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < 520; ++i) {
    auto r = store_->put(chunkBytes(1000 + i, 64));
    ASSERT_TRUE(r.has_value());
    ids.push_back(r->id);
  }
  ASSERT_TRUE(store_->saveManifest(vmBackup(101, "20250101-000000", 1735689600, ids)));
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto r = store_->check([&](int64_t done, int64_t total) {
    std::lock_guard lock(mu);
    calls.emplace_back(done, total);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->problems.empty());
  EXPECT_EQ(r->verified, 520);
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{256, 520}, {512, 520}}));
}

TEST_F(StorePasses, ChecksAndUsageFailOnlyWhenTheBackupsCannotBeListed) {
  fs::remove_all(tmp_ / "manifests");
  EXPECT_FALSE(store_->check(nullptr).has_value());
  EXPECT_FALSE(store_->usageInfo().has_value());
}

}  // namespace
}  // namespace tnvk
