#include "store/chunker.h"

#include <numeric>

#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace tnvk {
namespace {

using testing::MemStream;
using testing::pseudoRandom;

constexpr size_t KiB = 1024, MiB = 1024 * 1024;

// Chunk lengths that chunkStream gives for the data read in pieces of `piece`.
std::vector<size_t> cutStream(const std::string& data, size_t piece) {
  MemStream in(data, piece);
  std::vector<size_t> sizes;
  std::string joined;
  auto r = chunkStream(in, [&](std::string_view c) -> Result<> {
    sizes.push_back(c.size());
    joined.append(c);
    return {};
  });
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(joined == data) << "chunks do not add up to the stream";
  return sizes;
}

// The same cuts, computed the plain way over the whole data in memory. The
// stream counts as ended once fewer than 8 MiB are left to hand out, which is
// when the chunker's filling meets the end.
std::vector<size_t> referenceCuts(const std::string& data) {
  const auto& gear = gearTable();
  std::vector<size_t> sizes;
  size_t start = 0;
  for (;;) {
    const size_t rest = data.size() - start;
    const bool ended = rest < kCdcMax;
    if (ended && rest <= kCdcMin) {
      sizes.push_back(rest);
      return sizes;
    }
    const size_t end = std::min(rest, kCdcMax);
    size_t cut = end;
    uint64_t h = 0;
    for (size_t p = kCdcMin; p < end; ++p) {
      h = 2 * h + gear[static_cast<unsigned char>(data[start + p])];
      if ((h & 0x3fffff) == 0) {
        cut = p + 1;
        break;
      }
    }
    sizes.push_back(cut);
    start += cut;
    if (ended && start == data.size()) return sizes;
  }
}

TEST(Chunker, GearTableIsTheFixedOne) {
  // Computed independently from the xorshift recipe.
  const auto& t = gearTable();
  EXPECT_EQ(t[0], 0xdc1b77ae0bf34dadULL);
  EXPECT_EQ(t[1], 0x64f0eeb9026e6076ULL);
  EXPECT_EQ(t[2], 0x7b07ce91e5906136ULL);
  EXPECT_EQ(t[127], 0x3f3e42bdb31d6de4ULL);
  EXPECT_EQ(t[255], 0x9ddbcc9adadfe798ULL);
}

TEST(Chunker, ChunkSizesOfStreamsWithoutCutPoints) {
  struct Case {
    size_t length;
    std::vector<size_t> want;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {500 * KiB, {500 * KiB}},
      {MiB, {MiB}},
      {MiB + 1, {MiB + 1}},
      {3 * MiB, {3 * MiB}},
      {8 * MiB, {8 * MiB, 0}},
      {8 * MiB + 5, {8 * MiB, 5}},
      {16 * MiB, {8 * MiB, 8 * MiB, 0}},
      {20 * MiB, {8 * MiB, 8 * MiB, 4 * MiB}},
  };
  // Zeros never cut (table[0] is odd, so the hash stays odd), and how the
  // stream is read must not matter.
  for (size_t piece : {kCdcPiece, size_t{4097}, MiB, 3 * MiB}) {
    for (const auto& c : cases) {
      EXPECT_EQ(cutStream(std::string(c.length, '\0'), piece), c.want)
          << c.length << " bytes in pieces of " << piece;
    }
  }
}

TEST(Chunker, CutsRandomDataWhereThePlainLoopDoes) {
  const std::string data = pseudoRandom(48 * MiB + 12345, 1);
  const auto want = referenceCuts(data);
  ASSERT_GT(want.size(), 5u);
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    EXPECT_GT(want[i], kCdcMin);
    EXPECT_LE(want[i], kCdcMax);
  }
  EXPECT_LT(*std::min_element(want.begin(), want.end() - 1), kCdcMax)
      << "random data should cut by content, not only at the maximum";
  for (size_t piece : {kCdcPiece, size_t{4097}, 5 * MiB}) {
    EXPECT_EQ(cutStream(data, piece), want) << "pieces of " << piece;
  }
  // The cut points of stored backups must never move between versions, or
  // nothing stored before would deduplicate again: the sizes are pinned.
  EXPECT_EQ(want,
            (std::vector<size_t>{2091536, 3864539, 4278075, 1284719, 7714242, 4401944, 1966232,
                                 3220538, 3311038, 2174553, 5721355, 7906550, 1262362, 1146310}));
}

TEST(Chunker, OneInsertedByteChangesOnlyTheChunkItFallsIn) {
  const std::string data = pseudoRandom(40 * MiB, 2);
  std::string changed = data;
  changed.insert(changed.begin() + 1000, 'x');
  const auto before = cutStream(data, kCdcPiece);
  const auto after = cutStream(changed, kCdcPiece);
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(after[0], before[0] + 1);
  EXPECT_EQ(std::vector<size_t>(after.begin() + 1, after.end()),
            std::vector<size_t>(before.begin() + 1, before.end()));

  // A byte inserted past the first cut leaves the first chunk alone.
  std::string later = data;
  later.insert(later.begin() + static_cast<std::ptrdiff_t>(before[0] + before[1] / 2), 'y');
  const auto third = cutStream(later, kCdcPiece);
  EXPECT_EQ(third[0], before[0]);
  EXPECT_EQ(std::accumulate(third.begin(), third.end(), size_t{0}), data.size() + 1);
  EXPECT_EQ(std::vector<size_t>(third.end() - 2, third.end()),
            std::vector<size_t>(before.end() - 2, before.end()));
}

TEST(Chunker, ErrorsEndTheChunking) {
  {
    // The stream fails after 10 MiB: one chunk was handed out, then the error.
    MemStream in(std::string(10 * MiB, '\0'));
    in.failAtEnd();
    int calls = 0;
    auto r = chunkStream(in, [&](std::string_view) -> Result<> {
      ++calls;
      return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "connection reset");
    EXPECT_EQ(calls, 1);
  }
  {
    MemStream in(pseudoRandom(30 * MiB, 3));
    int calls = 0;
    auto r = chunkStream(in, [&](std::string_view) -> Result<> {
      if (++calls == 2) return err("disk full");
      return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "disk full");
    EXPECT_EQ(calls, 2);
  }
}

}  // namespace
}  // namespace tnvk
