/*
 * Tests for the chunk store: opening it, storing and reading chunks, saving and finding manifests,
 * handing out backup ids, and the synced records of restore tasks. Each test opens a store in a
 * fresh temporary folder, drives it through its public calls, then looks at the files on disk, so
 * a test sees both what a call returns and what it left behind. Most tests that check chunk files
 * on disk first save a manifest naming the chunks, because a chunk gets its name only when the
 * namer thread has flushed it. FillingFiles replaces the store's file calls to make a disk fill up
 * or a flush fail on demand.
 */
#include "store/chunkstore.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/sys.h"
#include "store/store_testing.h"
#include "support/skip.h"
#include "support/tmpfs.h"

namespace tnvk {
namespace {

using namespace std::chrono_literals;
using testing::ageFile;
using testing::chunkBytes;
using testing::chunkFile;
using testing::mtimeOf;
using testing::TempDir;
using testing::vmBackup;

namespace fs = std::filesystem;

// Uses EXPECT rather than ASSERT because it returns a value; on failure it gives null, and the
// caller's ASSERT_TRUE(s) stops the test.
std::unique_ptr<ChunkStore> openStore(const std::string& dir) {
  auto s = ChunkStore::open(dir);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Every file under a folder, relative to it, so tests can see that nothing
// else changed.
std::vector<std::string> filesUnder(const std::string& dir) {
  // recursive_directory_iterator visits nested entries; folders are left out, so an empty store
  // (only its folders) lists as nothing.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void writeText(const std::string& path, const std::string& text) {
  // Creates missing parent folders, so tests can plant files under manifests/VMID or standby/TASK
  // that the store has not made yet.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ChunkStoreOpen, CreatesItsFolders) {
  TempDir tmp;
  // A root two levels deep checks that open creates the missing parents as well.
  auto s = openStore(tmp / "store/nested");
  ASSERT_TRUE(s);
  for (const char* d : {"", "/chunks", "/manifests", "/tmp"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "store/nested" + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The group-write and other bits are masked out of both sides, so only the owner bits and
    // group read/execute must match 0750.
    EXPECT_EQ(st.st_mode & 0777 & ~0027u, 0750u & ~0027u) << d;
  }
  // The standby folder is made only when a synced record is first written, not by open.
  EXPECT_FALSE(fs::exists(tmp / "store/nested/standby"));
}

TEST(ChunkStoreOpen, FailsWhereTheRootCannotBeAFolder) {
  TempDir tmp;
  // A regular file where the root should be makes open fail; its error must name that path.
  writeText(tmp / "file", "x");
  auto s = ChunkStore::open(tmp / "file");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find(tmp / "file"), std::string::npos) << s.error().message();
}

TEST(Chunks, ZeroChunksAreNeverStored) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  // Sizes from none up to a whole chunk all count as zero bytes and must give the empty id with
  // nothing stored.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t(kChunkSize)}) {
    auto r = s->put(std::string(n, '\0'));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, "") << n;
    EXPECT_EQ(r->stored, 0) << n;
  }
  auto pins = s->pins();
  auto r = pins.put(std::string(100, '\0'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, "");
  // The empty id always counts as present, and get hands back `length` zero bytes for it (5000
  // here).
  EXPECT_TRUE(s->has(""));
  auto zeros = s->get("", 5000);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(*zeros, std::string(5000, '\0'));
  // A manifest naming only the empty id saves without any chunk file, and the chunks folder then
  // holds no file at all.
  ASSERT_TRUE(s->saveManifest(vmBackup(100, "20250101-000000", 1735689600, {"", ""})));
  EXPECT_EQ(filesUnder(tmp / "chunks"), std::vector<std::string>{});
}

TEST(Chunks, PutStoresBytesUnderTheirHash) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  const std::string bytes = "tarnvik chunk\n";
  auto r = s->put(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // sha256sum of the same text.
  EXPECT_EQ(r->id, "e52aa243f356c110cda524072c96edd919390cc84d7fab81c899b86767b7eb88");
  // A new chunk counts its full length, 14 bytes here, as stored.
  EXPECT_EQ(r->stored, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(s->has(r->id));
  // The name is given once the bytes are on disk; saving a manifest waits
  // for that.
  ASSERT_TRUE(s->saveManifest(vmBackup(100, "20250101-000000", 1735689600, {r->id}, 1, 14)));
  const std::string path = chunkFile(*s, r->id);
  auto file = readFile(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Chunk files are created owner read/write only, compared without masking.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Length 0 here still returns the whole chunk: a stored chunk comes back at its stored length.
  auto back = s->get(r->id, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(filesUnder(tmp / "tmp"), std::vector<std::string>{});
}

// A stored chunk leaves no pages in the page cache behind it: the backup does
// not read it again, and the NAS's other services keep their cache.
TEST(Chunks, AStoredChunkLeavesThePageCache) {
  TempDir tmp;
  struct statfs fs_info {};
  ASSERT_EQ(::statfs(tmp.path().c_str(), &fs_info), 0);
  // On tmpfs every page lives in memory, so the residency check below would always fail there.
  if (fs_info.f_type == TMPFS_MAGIC) GTEST_SKIP() << "tmpfs keeps every page in memory";
  auto s = openStore(tmp.path());
  // One MiB of bytes gives 256 pages at 4 KiB, one mincore entry each.
  const std::string bytes = chunkBytes(7, size_t{1} << 20);
  auto r = s->put(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(s->saveManifest(vmBackup(100, "20250101-000000", 1735689600, {r->id}, 1, 1 << 20)));
  Fd fd = openFile(chunkFile(*s, r->id), O_RDONLY).value();
  void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<unsigned char> resident(bytes.size() / static_cast<size_t>(::getpagesize()));
  // mincore fills one byte per page of the mapping, bit 0 set when that page is in the page cache.
  ASSERT_EQ(::mincore(map, bytes.size(), resident.data()), 0);
  ::munmap(map, bytes.size());
  // No page may be resident: storing the chunk must have dropped its pages after writing them.
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char c) { return c & 1; }),
            0);
  EXPECT_EQ(s->get(r->id, 0).value(), bytes);
}

TEST(Chunks, HashIsLowerCaseHexOfSha256) {
  EXPECT_EQ(hashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The hash of "abc" is a chunk id; upper-case hex, a short prefix and a path are not.
  EXPECT_TRUE(isChunkId(hashOf("abc")));
  for (const char* bad :
       {"", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "ba7816bf",
        "../../../../../../../../../../../../../../../../etc/passwd"}) {
    EXPECT_FALSE(isChunkId(bad)) << bad;
  }
}

TEST(Chunks, StoringTheSameBytesAgainOnlyRefreshesTheFileTime) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  const std::string bytes = chunkBytes(1);
  auto first = s->put(bytes);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(s->saveManifest(vmBackup(100, "20250101-000000", 1735689600, {first->id})));
  const std::string path = chunkFile(*s, first->id);
  struct Case {
    const char* how;
    std::function<int64_t()> again;
  } cases[] = {
      {"put", [&] { return s->put(bytes)->stored; }},
      {"putHashed", [&] { return *s->putHashed(first->id, bytes, true); }},
      {"pinned put",
       [&] {
         auto p = s->pins();
         return p.put(bytes)->stored;
       }},
      {"touch",
       [&] {
         s->touch(first->id);
         return int64_t{0};
       }},
  };
  for (const auto& c : cases) {
    // Each way is tried on a file made two days old, so a refreshed time stands out.
    ageFile(path, 48h);
    // A minute of slack keeps coarse file-time granularity from failing the check, while the
    // two-day-old time still fails it.
    const auto before = std::chrono::system_clock::now() - 1min;
    EXPECT_EQ(c.again(), 0) << c.how;
    EXPECT_GT(mtimeOf(path), before) << c.how;
  }
  // None of the four ways wrote a second file.
  EXPECT_EQ(filesUnder(tmp / "chunks").size(), 1u);
}

TEST(Chunks, PutHashedChecksTheHostsIdWhenAsked) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  const std::string bytes = chunkBytes(2);
  const std::string right = hashOf(bytes);
  const std::string wrong = hashOf("something else");

  // With verify the id is checked against the bytes before anything is written, so a wrong id
  // leaves no chunk.
  auto bad = s->putHashed(wrong, bytes, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "chunk hash from the host does not match its content");
  EXPECT_FALSE(s->has(wrong));

  // Without the check the host's id is taken as it is.
  auto trusted = s->putHashed(wrong, bytes, false);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(*trusted, static_cast<int64_t>(bytes.size()));
  auto ok = s->putHashed(right, bytes, true);
  ASSERT_TRUE(ok.has_value());
  // The save waits for both chunks to be named, so both files exist afterwards, each holding the
  // same bytes.
  ASSERT_TRUE(s->saveManifest(vmBackup(100, "20250101-000000", 1735689600, {wrong, right})));
  EXPECT_EQ(*readFile(chunkFile(*s, wrong)), bytes);
  EXPECT_EQ(*readFile(chunkFile(*s, right)), bytes);
  // ...and a later read finds the mismatch.
  auto got = s->get(wrong, 0);
  // get rehashes what it reads, so the chunk stored under the wrong id reads as damaged, its id
  // cut to 12 characters in the message.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "chunk " + wrong.substr(0, 12) + " is damaged");
}

TEST(Chunks, IdsFromOutsideNeverBecomePaths) {
  TempDir tmp;
  auto s = openStore(tmp / "store");
  const std::string bytes = chunkBytes(3);
  for (const std::string& id :
       {std::string("../../outside"), std::string("../") + std::string(61, 'a'),
        std::string(64, 'A'), std::string("/etc/passwd"), std::string(64, 'a') + "/x",
        std::string("")}) {
    // verify is false, yet every id is still refused: an id that is not 64 lower-case hex digits
    // never becomes a file name.
    auto r = s->putHashed(id, bytes, false);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_NE(r.error().message().find("bad chunk id"), std::string::npos) << r.error().message();
    // The empty id is skipped here because it stands for the zero chunk, which has() reports
    // present and get() produces.
    if (!id.empty()) {
      EXPECT_FALSE(s->has(id)) << id;
      auto g = s->get(id, 10);
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error().message(), "chunk " + id.substr(0, 12) + ": bad chunk id");
    }
  }
  // The store's own folders do not count, so an empty list means no file was made anywhere under
  // the temporary folder, outside the store included.
  EXPECT_EQ(filesUnder(tmp.path()), std::vector<std::string>{});
}

TEST(Chunks, GetReportsDamagedAndMissingChunks) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  auto a = s->put(chunkBytes(4));
  auto b = s->put(chunkBytes(5));
  auto c = s->put(chunkBytes(6));
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(s->saveManifest(vmBackup(100, "20250101-000000", 1735689600, {a->id, b->id, c->id})));
  // One byte changed, and a file cut short.
  std::string altered = chunkBytes(4);
  // Flipping one bit of byte 100 keeps the length but changes the hash.
  altered[100] ^= 1;
  writeText(chunkFile(*s, a->id), altered);
  ::truncate(chunkFile(*s, c->id).c_str(), 100);
  // Chunk a is altered, c is cut to 100 bytes and b is removed, giving two damaged chunks and one
  // missing.
  fs::remove(chunkFile(*s, b->id));

  for (const auto& id : {a->id, c->id}) {
    // kChunkSize as length does not matter: the read takes the file as it is and both altered
    // files fail the hash check.
    auto r = s->get(id, kChunkSize);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "chunk " + id.substr(0, 12) + " is damaged");
  }
  auto missing = s->get(b->id, kChunkSize);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("chunk " + b->id.substr(0, 12) + ": open "))
      << missing.error().message();
  // A missing chunk fails at open and keeps the not-found kind, so callers can tell missing from
  // damaged.
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
  EXPECT_FALSE(s->has(b->id));
  // has() looks only at whether the file exists, so the altered chunk still counts as present.
  EXPECT_TRUE(s->has(a->id));  // presence only: damage shows when read
}

TEST(Chunks, ConcurrentWritersOfTheSameAndOtherChunks) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  auto pins = s->pins();
  // Four threads share one ChunkPins, as the readers of a disk do.
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::atomic<int64_t> stored = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Half the chunks are the same in every thread.
          const uint64_t seed = i % 2 == 0 ? static_cast<uint64_t>(i) : 1000 + t * 100 + i;
          // Even i gives seeds 0..38 shared by all threads; odd i gives 1000 + t*100 + i, from
          // 1001 to 1339, distinct per thread and never equal to an even seed.
          auto r = pins.put(chunkBytes(seed, 64 * 1024));
          // An ASSERT inside the lambda ends only that thread's loop, not the test.
          ASSERT_TRUE(r.has_value()) << r.error().message();
          ids[t].push_back(r->id);
          stored += r->stored;
        }
      });
    }
  }
  std::vector<std::string> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  ASSERT_TRUE(s->saveManifest(vmBackup(100, "20250101-000000", 1735689600, all)));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const uint64_t seed = i % 2 == 0 ? static_cast<uint64_t>(i) : 1000 + t * 100 + i;
      auto got = s->get(ids[t][i], 0);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, chunkBytes(seed, 64 * 1024));
    }
  }
  // 20 shared chunks plus 20 odd ones in each of 4 threads: 4*40/2 + 40/2 = 100 distinct files,
  // and 100 * 64 KiB stored bytes however the threads raced.
  const size_t distinct = kThreads * kEach / 2 + kEach / 2;
  EXPECT_EQ(filesUnder(tmp / "chunks").size(), distinct);
  EXPECT_EQ(filesUnder(tmp / "tmp"), std::vector<std::string>{});
  // Each chunk counts as stored once, however many writers brought it at once.
  EXPECT_EQ(stored.load(), static_cast<int64_t>(distinct) * 64 * 1024);
}

TEST(Chunks, AFullDiskFailsThePutAndLeavesNothingBehind) {
  TempDir tmp;
  const std::string mnt = tmp / "small";
  fs::create_directories(mnt);
  // A 1 MiB tmpfs gives a real ENOSPC from the kernel; mounting it needs rights the test may lack,
  // so it skips without them.
  testing::ScopedTmpfs tmpfs(mnt, "1m");
  if (!tmpfs.ok()) {
    TNVK_SKIP_WITHOUT_RIGHTS("cannot mount a small tmpfs here ("
                             << tmpfs.why() << "): the full-disk case needs root and mount rights");
  }

  auto s = openStore(mnt + "/store");
  ASSERT_TRUE(s);
  auto small = s->put(chunkBytes(7, 100 * 1024));
  ASSERT_TRUE(small.has_value());
  ASSERT_TRUE(s->saveManifest(vmBackup(100, "20250101-000000", 1735689600, {small->id})));
  // The tree as it was before the failing puts, to show they leave nothing behind.
  const auto before = filesUnder(mnt);

  // 4 MiB cannot fit in 1 MiB.
  auto pins = s->pins();
  // A whole chunk is larger than the mount, so every one of the three ways below must fail.
  const std::string big = chunkBytes(8, kChunkSize);
  std::vector<Error> errors;
  if (auto r = pins.put(big); !r) errors.push_back(r.error());
  if (auto r = pins.putHashed(hashOf(big), big, true); !r) errors.push_back(r.error());
  if (auto r = s->put(big); !r) errors.push_back(r.error());
  // All three ways must fail, each with ENOSPC and the system's text.
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.sysErrno(), ENOSPC) << e.message();
    EXPECT_NE(e.message().find("No space left on device"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(s->has(hashOf(big)));
  // No temporary or partial chunk file stays behind.
  EXPECT_EQ(filesUnder(mnt), before);
  // The store still works once there is room.
  auto again = s->put(chunkBytes(10, 100 * 1024));
  // The failed writes freed their space, so a 100 KiB chunk still fits beside the first one.
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(s->saveManifest(vmBackup(100, "20250101-000001", 1735689601, {again->id})));
  EXPECT_TRUE(s->get(small->id, 0).has_value());
}

// A disk that fills up: writes succeed until `room` bytes are used, then
// write what still fits and fail with ENOSPC, as the system does. With
// `fail_flush` set, writes succeed and the wait for the bytes to reach the
// disk fails instead (a file system that allocates only when it flushes).
class FillingFiles : public StoreFiles {
 public:
  // Counts every write call, so a test can tell whether a write ahead happened.
  Result<> write(int fd, std::string_view data, const std::string& path) override {
    ++writes;
    const int64_t n = static_cast<int64_t>(data.size());
    // fetch_sub returns the room before this write; clamping it to [0, n] gives the bytes that
    // fit, e.g. room 32 KiB and a 64 KiB write write 32 KiB and fail, and room stays negative so
    // later writes fit nothing.
    const int64_t fits = std::clamp<int64_t>(room.fetch_sub(n), 0, n);
    TNVK_TRY(StoreFiles::write(fd, data.substr(0, static_cast<size_t>(fits)), path));
    // The part that fit is written first, as the system does on a full disk, then the call fails
    // with ENOSPC wrapped with the path.
    if (fits < n) return unexpected(sysError("write", ENOSPC).wrap(path));
    return {};
  }
  Result<> waitWritten(int fd, const std::string& path) override {
    // Writes succeed but the wait for the bytes to reach the disk fails, as on a file system that
    // allocates only at flush.
    if (fail_flush) return unexpected(sysError("write " + path, ENOSPC));
    return StoreFiles::waitWritten(fd, path);
  }
  std::atomic<int64_t> room{int64_t{1} << 40};
  std::atomic<bool> fail_flush{false};
  std::atomic<int> writes{0};
};

// A writer hashes a chunk while it writes the bytes ahead to a temporary
// file (after a chunk that was new). When the chunk turns out to be present
// already, that copy goes, and its failure on a full disk fails nothing: a
// backup whose chunks are all present runs on a full disk.
TEST(Chunks, AChunkAlreadyPresentIsStoredOnAFullDiskToo) {
  TempDir tmp;
  auto files = std::make_shared<FillingFiles>();
  // The store is opened with these file calls in place of the system's.
  auto s = std::move(ChunkStore::open(tmp.path(), {.files = files}).value());
  const std::string a = chunkBytes(30, 64 * 1024), b = chunkBytes(31, 64 * 1024);
  auto pins = s->pins();
  auto first = pins.put(a);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->stored, 64 * 1024);
  ASSERT_TRUE(s->flush());

  // From here every write fails at once.
  files->room = 0;
  // The write count before the repeats, compared below.
  const int writes = files->writes;
  for (int i = 0; i < 3; ++i) {
    // The last chunk stored was new, so the first repeat writes ahead while hashing; the write
    // fails, the hash shows the chunk present, and the failure is dropped.
    auto again = pins.put(a);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->stored, 0);
  }
  // The first of them wrote ahead (and failed); the others, after a chunk
  // that was present, hashed first and wrote nothing.
  EXPECT_EQ(files->writes, writes + 1);
  // The last chunk was present, so this new chunk is hashed first and then written; that write
  // hits the full disk and fails.
  auto other = pins.put(b);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().sysErrno(), ENOSPC);
  EXPECT_EQ(filesUnder(tmp / "tmp"), std::vector<std::string>{});
  EXPECT_EQ(filesUnder(tmp / "chunks"),
            std::vector<std::string>{first->id.substr(0, 2) + "/" + first->id});
}

// A backup that meets a full disk in the middle of storing its chunks: the
// error says that the disk is full, nothing partial gets a name (no chunk
// file, no temporary file, no manifest), the chunks stored before stay whole,
// and once there is room again the same chunks and manifest are stored.
TEST(Chunks, AFullDiskInTheMiddleOfABackupNamesNothingPartial) {
  struct Case {
    const char* name;
    // With at_flush the put itself succeeds; the failure shows only when the namer flushes, and so
    // at the save.
    bool at_flush;     // the write fails only when flushed, after the put
    bool at_manifest;  // every chunk fits; the manifest does not
  } cases[] = {
      {"the write fails", false, false},
      {"the flush fails", true, false},
      {"the manifest does not fit", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto files = std::make_shared<FillingFiles>();
    // Each case gets its own store and disk, so the cases cannot affect one another.
    auto s = std::move(ChunkStore::open(tmp.path(), {.files = files}).value());
    const std::vector<std::string> bytes = {chunkBytes(20, 64 * 1024), chunkBytes(21, 64 * 1024),
                                            chunkBytes(22, 64 * 1024)};
    std::vector<std::string> ids;
    for (const auto& b : bytes) ids.push_back(hashOf(b));
    const Manifest m = vmBackup(100, "20250101-000000", 1735689600, ids, 1, 64 * 1024);

    auto pins = s->pins();
    // The first two chunks are stored and flushed while there is room.
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(pins.put(bytes[i]).has_value());
    ASSERT_TRUE(s->flush());
    // Room for half the third chunk, or for all chunks and no manifest.
    if (!c.at_flush) files->room = c.at_manifest ? 64 * 1024 + 100 : 32 * 1024;
    // Without room changes, fail_flush makes the third chunk's flush fail after its put returned.
    files->fail_flush = c.at_flush;
    Error e;
    // Room 32 KiB takes half the third chunk and fails the put; room 64 KiB + 100 lets the chunk
    // fit and leaves 100 bytes, which the case expects the manifest not to fit in.
    if (auto r = pins.put(bytes[2]); !r) {
      EXPECT_FALSE(c.at_flush || c.at_manifest) << r.error().message();
      e = r.error();
    } else {
      EXPECT_TRUE(c.at_flush || c.at_manifest);
      auto saved = s->saveManifest(m);
      ASSERT_FALSE(saved.has_value());
      e = saved.error();
      // A failed flush makes the chunk absent, so the save finds it missing and names it in the
      // error.
      if (c.at_flush) {
        EXPECT_TRUE(e.message().starts_with("chunk " + ids[2].substr(0, 12) +
                                            " of the backup is not in the store ("))
            << e.message();
      }
    }
    // Whichever step failed, the error keeps ENOSPC, the store's full-disk text and the system's
    // text.
    EXPECT_EQ(e.sysErrno(), ENOSPC) << e.message();
    EXPECT_NE(e.message().find(std::string(kStoreFullText) + ": "), std::string::npos)
        << e.message();
    EXPECT_NE(e.message().find("No space left on device"), std::string::npos) << e.message();

    // Nothing partial has a name; what was stored before is whole.
    std::vector<std::string> named = {ids[0].substr(0, 2) + "/" + ids[0],
                                      ids[1].substr(0, 2) + "/" + ids[1]};
    // Only when the chunk fit is it named; the manifest that did not fit left no file.
    if (c.at_manifest) named.push_back(ids[2].substr(0, 2) + "/" + ids[2]);
    std::sort(named.begin(), named.end());
    EXPECT_EQ(filesUnder(tmp / "chunks"), named);
    EXPECT_EQ(filesUnder(tmp / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(filesUnder(tmp / "manifests"), std::vector<std::string>{});
    EXPECT_EQ(s->has(ids[2]), c.at_manifest);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(*s->get(ids[i], 0), bytes[i]);

    // Room again: the next attempt stores everything.
    files->room = int64_t{1} << 40;
    // With room again the same pins store the third chunk, storing 0 bytes where it was already
    // named.
    files->fail_flush = false;
    auto again = pins.put(bytes[2]);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Where the chunk was already present the put counts 0 bytes; elsewhere it is written now.
    EXPECT_EQ(again->stored, c.at_manifest ? 0 : 64 * 1024);
    auto saved = s->saveManifest(m);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(*s->loadManifest(100, m.id), m);
    EXPECT_EQ(*s->get(ids[2], 0), bytes[2]);
    EXPECT_EQ(filesUnder(tmp / "tmp"), std::vector<std::string>{});
  }
}

// --- manifests ----------------------------------------------------------------

TEST(Manifests, SaveWritesTheFileAndLoadReadsIt) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  auto c = s->put(chunkBytes(11));
  ASSERT_TRUE(c.has_value());
  // The manifest names a stored chunk and the empty id; the empty id needs no file.
  Manifest m = vmBackup(101, "20250301-233000", 1740871800, {c->id, ""}, 3, 4096);
  ASSERT_TRUE(s->saveManifest(m));
  const std::string path = tmp / "manifests/101/20250301-233000.json";
  // The file on disk is exactly the manifest's text form, under manifests/VMID/ID.json.
  EXPECT_EQ(*readFile(path), manifestText(m));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Group-write and other bits are masked out as in the folder check; owner read/write and group
  // read remain.
  EXPECT_EQ(st.st_mode & 0777 & ~0027u, 0640u & ~0027u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto back = s->loadManifest(101, "20250301-233000");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  // A backup id one second on has no file, and loading it reports not-found.
  auto missing = s->loadManifest(101, "20250301-233001");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
}

TEST(Manifests, ABackupIsNeverSavedNamingAChunkThatIsNotThere) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  auto c = s->put(chunkBytes(12));
  ASSERT_TRUE(c.has_value());
  // Never stored, so the save must refuse a manifest that names it.
  const std::string absent = hashOf("never stored");
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {{c->id, absent}, "chunk " + absent.substr(0, 12) + " of the backup is not in the store"},
      {{c->id, "../../x"}, "bad chunk id \"../../x\""},
  };
  for (const auto& cs : cases) {
    auto r = s->saveManifest(vmBackup(101, "20250301-233000", 1740871800, cs.chunks));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), cs.want);
  }
  // A manifest with a stream and no disks is checked the same way: its absent chunk refuses the
  // save.
  Manifest ct = vmBackup(102, "20250301-233000", 1740871800, {});
  ct.disks.clear();
  ct.stream = StreamManifest{100, {absent}, {100}};
  EXPECT_FALSE(s->saveManifest(ct).has_value());
  // A refused save makes no folder for its VMID.
  EXPECT_FALSE(fs::exists(tmp / "manifests/101"));
  EXPECT_FALSE(fs::exists(tmp / "manifests/102"));
}

TEST(Manifests, BadBackupIdsAreRefused) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  writeText(tmp / "manifests/101/x.json", "{}");
  writeText(tmp / "secret.json", "{}");
  for (const std::string& id :
       {std::string(""), std::string("../../secret"), std::string("..\\..\\secret"),
        std::string("a/b"), std::string("20250101-000000\0/../../secret", 29)}) {
    // The fifth id holds a NUL: the string is built with its length, 29 bytes, so the part after
    // the NUL reaches the store.
    auto l = s->loadManifest(101, id);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().message(), "bad backup id");
    auto d = s->deleteManifest(101, id);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), "bad backup id");
    Manifest m = vmBackup(101, id, 1740871800, {});
    auto sv = s->saveManifest(m);
    ASSERT_FALSE(sv.has_value());
    EXPECT_EQ(sv.error().message(), "bad backup id");
  }
  EXPECT_TRUE(fs::exists(tmp / "secret.json"));
  // A dotted id stays inside its folder.
  EXPECT_FALSE(s->loadManifest(101, "..").has_value());
  // The dotted id fails to load, and the file beside it in the same folder is untouched.
  EXPECT_TRUE(fs::exists(tmp / "manifests/101/x.json"));
}

TEST(Manifests, UniqueIdMovesOnByWholeSecondsPastSavedIds) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  // The ids saved below are those of t0, t0+1 and t0+3.
  const int64_t t0 = 1740871800;  // 20250301-233000
  for (int64_t k : {0, 1, 3}) {
    ASSERT_TRUE(s->saveManifest(
        vmBackup(101, newManifestId(TimePoint(std::chrono::seconds(t0 + k))), t0 + k, {})));
  }
  // A quarter second past t0 shows that the id is moved by whole seconds and the fraction is kept
  // in the time returned.
  const TimePoint start = TimePoint(std::chrono::seconds(t0)) + 250ms;
  // start: t0 and t0+1 are taken, so t0+2 and start+2s; start+3s: t0+3 is taken, so t0+4; start+5s
  // is free; VMID 102 has no ids, so start stays.
  struct Case {
    int64_t vmid;
    TimePoint t;
    std::string id;
    TimePoint adjusted;
  } cases[] = {
      {101, start, "20250301-233002", start + 2s},
      {101, start + 3s, "20250301-233004", start + 4s},
      {101, start + 5s, "20250301-233005", start + 5s},
      {102, start, "20250301-233000", start},  // other guests do not count
  };
  for (const auto& c : cases) {
    auto pins = s->pins();
    auto [id, t] = pins.uniqueId(c.vmid, c.t);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(t, c.adjusted);
    // The time returned always gives back the same id.
    EXPECT_EQ(newManifestId(t), id);
  }
}

// Two backups of one VMID (say VM 100 of two Proxmox hosts) that ask for an
// id in the same second get two ids: the id is held from the moment it is
// given. A backup that fails gives its id back, so nothing stays blocked.
TEST(Manifests, BackupsInProgressNeverShareAnId) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  const int64_t t0 = 1740871800;  // 20250301-233000
  const TimePoint start = TimePoint(std::chrono::seconds(t0)) + 250ms;
  auto idAt = [&](int64_t k) { return newManifestId(TimePoint(std::chrono::seconds(t0 + k))); };

  constexpr int kBackups = 8;
  // optional lets each backup's pins be dropped on its own, at a chosen point.
  std::vector<std::optional<ChunkPins>> pins(kBackups);
  std::vector<std::string> ids(kBackups);
  {
    // All eight ask for an id at the same moment once each holds its pins.
    std::latch ready(kBackups);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kBackups; ++i) {
      threads.emplace_back([&, i] {
        pins[i].emplace(s->pins());
        ready.arrive_and_wait();
        ids[i] = pins[i]->uniqueId(100, start).first;
      });
    }
  }
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> want;
  for (int k = 0; k < kBackups; ++k) want.push_back(idAt(k));
  // Eight backups at the same second get eight ids, t0 to t0+7, in some order.
  EXPECT_EQ(sorted, want);
  // Other guests are not held back.
  EXPECT_EQ(s->pins().uniqueId(200, start).first, idAt(0));

  // The backup with the first id saves its manifest; the one with the
  // second fails. Its id is free again, the saved one is not.
  auto holder = [&](int64_t k) { return std::find(ids.begin(), ids.end(), idAt(k)) - ids.begin(); };
  // holder(k) is the index of the backup that got idAt(k).
  ASSERT_TRUE(s->saveManifest(vmBackup(100, idAt(0), t0, {})));
  pins[holder(0)].reset();
  pins[holder(1)].reset();
  {
    // idAt(0) is saved, idAt(1) was freed by the failed backup, idAt(2..7) are still held, so the
    // next backup gets idAt(1).
    auto next = s->pins();
    EXPECT_EQ(next.uniqueId(100, start).first, idAt(1));
  }
  // Once every backup in progress has ended, only the saved id is taken.
  for (auto& p : pins) p.reset();
  // With every pin dropped only the saved id remains taken, so idAt(1) comes again and only that
  // one manifest exists.
  EXPECT_EQ(s->pins().uniqueId(100, start).first, idAt(1));
  EXPECT_EQ(filesUnder(tmp / "manifests"), std::vector<std::string>{"100/" + idAt(0) + ".json"});
}

TEST(Manifests, ListingIsNewestFirstAndSkipsWhatCannotBeRead) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  ASSERT_TRUE(s->saveManifest(vmBackup(101, "20250101-000000", 1735689600, {})));
  ASSERT_TRUE(s->saveManifest(vmBackup(101, "20250103-000000", 1735862400, {})));
  ASSERT_TRUE(s->saveManifest(vmBackup(102, "20250102-000000", 1735776000, {})));
  ASSERT_TRUE(s->saveManifest(vmBackup(1000, "20250104-000000", 1735948800, {})));
  const std::string good = manifestText(vmBackup(101, "20250105-000000", 1736035200, {}));
  // Each planted file below must be skipped: a temporary file, a truncated record, text that is
  // not JSON, an empty id, a file not ending in .json, folders named abc and -5, and a folder
  // named like a record.
  writeText(tmp / "manifests/101/20250105-000000.json.tmp", good);
  writeText(tmp / "manifests/101/20250106-000000.json", good.substr(0, 40));
  writeText(tmp / "manifests/101/20250107-000000.json", "not json at all");
  writeText(tmp / "manifests/101/.json", good);
  writeText(tmp / "manifests/101/notes.txt", good);
  writeText(tmp / "manifests/abc/20250108-000000.json", good);
  writeText(tmp / "manifests/-5/20250108-000000.json", good);
  fs::create_directories(tmp / "manifests/103/20250109-000000.json");

  auto ids = [&](int64_t vmid) {
    std::vector<std::string> out;
    auto all = s->manifests(vmid);
    EXPECT_TRUE(all.has_value());
    for (const auto& m : *all) out.push_back(fmt::format("{}/{}", m.vmid, m.id));
    return out;
  };
  // Newest first by time across guests, not by VMID folder: VMID 1000's backup comes first.
  EXPECT_EQ(ids(0), (std::vector<std::string>{"1000/20250104-000000", "101/20250103-000000",
                                              "102/20250102-000000", "101/20250101-000000"}));
  EXPECT_EQ(ids(101), (std::vector<std::string>{"101/20250103-000000", "101/20250101-000000"}));
  EXPECT_EQ(ids(104), std::vector<std::string>{});

  fs::remove_all(tmp / "manifests");
  // Without a manifests folder listing fails, and latestFrom, which gets no list, finds nothing.
  EXPECT_FALSE(s->manifests(0).has_value());
  EXPECT_FALSE(s->latestFrom(1, 101).has_value());
}

TEST(Manifests, FindByIdAloneAndLatestFromAHost) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  // The latestFrom cases read the last argument as the backup's host, 0 naming none: VMID 101 has
  // backups from host 1, from no host and from host 2, oldest first.
  ASSERT_TRUE(s->saveManifest(vmBackup(101, "20250101-000000", 1735689600, {}, 1)));
  ASSERT_TRUE(s->saveManifest(vmBackup(101, "20250102-000000", 1735776000, {}, 0)));
  ASSERT_TRUE(s->saveManifest(vmBackup(101, "20250103-000000", 1735862400, {}, 2)));
  ASSERT_TRUE(s->saveManifest(vmBackup(202, "20250104-000000", 1735948800, {}, 1)));

  auto f = s->findManifest("20250104-000000");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->vmid, 202);
  auto none = s->findManifest("20250105-000000");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no backup 20250105-000000");
  EXPECT_TRUE(none.error().is(ErrorKind::kNotFound));
  // A path-like id just finds no backup.
  EXPECT_EQ(s->findManifest("../x").error().message(), "no backup ../x");

  // Ids are unique per VMID only. By id alone, an id of several guests is
  // refused as ambiguous (folder order would take "1000" before "202"); by
  // VMID and id each is found.
  ASSERT_TRUE(s->saveManifest(vmBackup(1000, "20250104-000000", 1735948800, {}, 1)));
  // Two guests now have this id, so the lookup by id alone refuses with kAmbiguous and lists both
  // VMIDs.
  auto both = s->findManifest("20250104-000000");
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().is(ErrorKind::kAmbiguous));
  EXPECT_EQ(both.error().message(),
            "backup 20250104-000000 exists for several guests (VMID 202, 1000)");
  for (int64_t vmid : {202, 1000}) {
    auto m = s->findManifest(vmid, "20250104-000000");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->vmid, vmid);
  }
  for (const auto& [vmid, id] : std::vector<std::pair<int64_t, std::string>>{
           {303, "20250104-000000"}, {202, "20250101-000000"}, {202, "../x"}}) {
    // An unknown VMID, an id of another VMID and a path-like id all give the same not-found text.
    auto m = s->findManifest(vmid, id);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is(ErrorKind::kNotFound));
    EXPECT_EQ(m.error().message(), fmt::format("no backup {} of VMID {}", id, vmid));
  }
  ASSERT_TRUE(s->deleteManifest(1000, "20250104-000000"));

  // Host 2 gets its own newest backup; hosts 1 and 7 get the backup naming no host, which is newer
  // than host 1's; VMID 202's only backup is from host 1; VMID 303 has none.
  struct Case {
    int64_t host, vmid;
    std::optional<std::string> want;
  } cases[] = {
      {2, 101, "20250103-000000"},
      {1, 101, "20250102-000000"},  // naming no host counts for every
                                    // host
      {7, 101, "20250102-000000"},
      {1, 202, "20250104-000000"},
      {2, 202, std::nullopt},
      {1, 303, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = s->latestFrom(c.host, c.vmid);
    EXPECT_EQ(m ? std::optional(m->id) : std::nullopt, c.want) << c.host << " " << c.vmid;
  }

  // Without the no-host backup, host 1 falls back to its own older one; deleting it again fails.
  ASSERT_TRUE(s->deleteManifest(101, "20250102-000000"));
  EXPECT_EQ(s->latestFrom(1, 101)->id, "20250101-000000");
  EXPECT_FALSE(s->deleteManifest(101, "20250102-000000").has_value());
}

// --- synced records -------------------------------------------------------------

TEST(Synced, RecordsLiveUnderTheTaskWithTheKeyAsFileName) {
  TempDir tmp;
  auto s = openStore(tmp.path());
  Manifest m = vmBackup(101, "20250101-000000", 1735689600, {std::string(64, 'c')}, 3);
  // config is set so the test sees that the synced record drops it.
  m.config = "name: web\n";
  m.disks[0].volid = "standby-lvm:vm-101-disk-0";
  ASSERT_TRUE(s->saveSynced(7, "3:101", m));
  ASSERT_TRUE(s->saveSynced(7, "3:102", m));
  ASSERT_TRUE(s->saveSynced(8, "3:101", m));

  // The colon of the key becomes a dash in the file name.
  const std::string path = tmp / "standby/7/3-101.json";
  Manifest want = m;
  // What is written and read back is the manifest with config emptied.
  want.config.clear();
  EXPECT_EQ(*readFile(path), syncedText(want));
  auto back = s->loadSynced(7, "3:101");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, want);

  // A missing record and a truncated one both give none rather than an error.
  EXPECT_FALSE(s->loadSynced(7, "3:103").has_value());
  writeText(tmp / "standby/7/3-104.json", "{\"id\": ");
  EXPECT_FALSE(s->loadSynced(7, "3:104").has_value());
  // Keys that would leave the task's folder, or name no file, are refused on save and on load.
  for (const char* bad : {"../../manifests/101/20250101-000000", "", "..", "a/b"}) {
    EXPECT_FALSE(s->saveSynced(7, bad, m).has_value()) << bad;
    EXPECT_FALSE(s->loadSynced(7, bad).has_value()) << bad;
  }

  // Removes the whole folder of task 7; task 8's record stays.
  s->deleteSynced(7);
  EXPECT_FALSE(fs::exists(tmp / "standby/7"));
  EXPECT_FALSE(s->loadSynced(7, "3:101").has_value());
  EXPECT_TRUE(s->loadSynced(8, "3:101").has_value());
  s->deleteSynced(9);  // nothing there: no error, no effect
}

}  // namespace
}  // namespace tnvk
