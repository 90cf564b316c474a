/*
 * Tests for the stream-optimised VMDK writer and its grain compression. MemSink captures every
 * byte in memory, le() reads little-endian fields back out, and zlib's own uncompress() checks
 * each grain stream. The stream tests open a VMDKStream, write grains, close it, and then check
 * the header, descriptor, markers, tables, directory and footer at byte offsets worked out from
 * the layout. The compression tests check how a chunk is cut into grains, padding of the last
 * grain, skipping of zero grains, reuse of one ChunkCompressor, and the incompressibility probe
 * with its stored-block fallback.
 */
#include "export/vmdk.h"

#include <zlib.h>

#include <cstring>

#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace tnvk {
namespace {

using testing::pseudoRandom;

constexpr int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Keeps every byte; can be told to fail once it holds `fail_after` bytes.
class MemSink : public ByteSink {
 public:
  Result<> write(std::string_view d) override {
    // A write that would take the total past fail_after is refused whole and none of it is
    // appended, so a failure lands on a write boundary; -1 turns the limit off.
    if (fail_after >= 0 && static_cast<int64_t>(data.size() + d.size()) > fail_after) {
      return err("disk full");
    }
    data.append(d);
    return {};
  }
  std::string data;
  int64_t fail_after = -1;
};

// Reads n bytes (at most 8) at `at` as an unsigned little-endian number; for example, bytes 03 00
// 00 00 give 3.
uint64_t le(const std::string& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// zlib's own reader: the grain must be one complete zlib stream.
std::string inflateAll(std::string_view z) {
  // Room for two grains, so a stream that inflates to somewhat more than a grain still decodes and
  // the size mismatch shows in the comparison; n goes in as the capacity and comes back as the
  // decoded length.
  std::string out(2 * kGrainSize, '\0');
  uLongf n = out.size();
  int rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                        reinterpret_cast<const Bytef*>(z.data()), z.size());
  EXPECT_EQ(rc, Z_OK);
  out.resize(n);
  return out;
}

// Text-like bytes that deflate shrinks well.
std::string textBytes(size_t n, uint64_t seed) {
  static const char* words[] = {"backup ", "chunk ", "grain ", "disk ", "export ", "the ", "of "};
  std::string s;
  // xorshift64 stays at zero forever from a zero state, so the low bit is forced on.
  uint64_t x = seed | 1;
  while (s.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += words[x % 7];
  }
  s.resize(n);
  return s;
}

TEST(VMDKCapacity, RoundsUpToWholeGrains) {
  struct Case {
    int64_t size, sectors;
  } cases[] = {{1, 128}, {64 * KiB, 128}, {64 * KiB + 1, 256}, {100 * GiB, 209715200}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(vmdkCapacity(c.size), c.sectors) << c.size;
}

TEST(VMDKStream, EmptyDiskHasHeaderDescriptorDirectoryFooterAndEnd) {
  MemSink sink;
  // 3 MiB + 5 bytes is 48 full grains plus one for the 5 bytes, 49 in all, which fit one grain
  // table, so the directory has a single entry in one sector.
  auto s = VMDKStream::open(sink, 3 * MiB + 5, "vm-disk1.vmdk", 0x1a2b3c4d);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->close());
  const std::string& b = sink.data;
  // header 512 + descriptor 65,024, then directory marker, one directory
  // sector, footer marker, footer, end-of-stream marker.
  ASSERT_EQ(b.size(), 65536u + 5 * 512);
  EXPECT_EQ(b.substr(0, 4), "KDMV");
  EXPECT_EQ(le(b, 4, 4), 3u);
  EXPECT_EQ(le(b, 8, 4), 0x30001u);
  EXPECT_EQ(le(b, 12, 8), 6272u);  // 49 grains of 128 sectors
  EXPECT_EQ(le(b, 20, 8), 128u);
  EXPECT_EQ(le(b, 28, 8), 1u);
  EXPECT_EQ(le(b, 36, 8), 20u);
  EXPECT_EQ(le(b, 44, 4), 512u);
  // The directory's place is unknown when the header goes out first, so the header marks it as at
  // the end.
  EXPECT_EQ(le(b, 56, 8), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(le(b, 64, 8), 128u);
  // Byte 72 is the unclean-shutdown flag (0), followed by the four new-line test bytes.
  EXPECT_EQ(b.substr(72, 5), std::string("\0\n \r\n", 5));
  EXPECT_EQ(le(b, 77, 2), 1u);
  // After the compression field at bytes 77..78, the rest of sector 0 is zeros, so the first
  // non-zero byte is the descriptor at 512.
  EXPECT_EQ(b.find_first_not_of('\0', 79), 512u);  // padding, then the descriptor

  const std::string desc = b.substr(512, b.find('\0', 512) - 512);
  EXPECT_EQ(desc,
            "# Disk DescriptorFile\nversion=1\nCID=1a2b3c4d\nparentCID=ffffffff\n"
            "createType=\"streamOptimized\"\n\n# Extent description\n"
            "RW 6272 SPARSE \"vm-disk1.vmdk\"\n\n# The Disk Data Base\n#DDB\n\n"
            "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"0\"\n"
            "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
            "ddb.adapterType = \"ide\"\n");
  // The descriptor is padded with zeros up to sector 128, so the next non-zero byte is the
  // directory marker.
  EXPECT_EQ(b.find_first_not_of('\0', 512 + desc.size()), 65536u);

  // Directory marker: value 1 sector, size 0, type 2.
  EXPECT_EQ(le(b, 65536, 8), 1u);
  EXPECT_EQ(le(b, 65536 + 8, 4), 0u);
  EXPECT_EQ(le(b, 65536 + 12, 4), 2u);
  // With no grains written, no table is emitted and the single directory entry stays 0.
  EXPECT_EQ(b.substr(65536 + 512, 512), std::string(512, '\0'));  // no tables
  // Footer marker, footer (directory at sector 129), end of stream.
  const size_t foot = 65536 + 1024;
  EXPECT_EQ(le(b, foot, 8), 1u);
  EXPECT_EQ(le(b, foot + 12, 4), 3u);
  // The footer repeats the header byte for byte up to the directory offset at 56, which now holds
  // 129: the marker sits at sector 128 and the directory right after it.
  EXPECT_EQ(b.substr(foot + 512, 56), b.substr(0, 56));
  EXPECT_EQ(le(b, foot + 512 + 56, 8), 129u);
  EXPECT_EQ(b.substr(foot + 1024), std::string(512, '\0'));
}

TEST(VMDKStream, GrainsTablesAndDirectoryPointAtEachOther) {
  MemSink sink;
  // 100 GiB gives 1,638,400 grains and 3,200 tables; 3,200 four-byte directory entries make 12,800
  // bytes, which is 25 sectors.
  auto s = VMDKStream::open(sink, 100 * GiB, "big.vmdk", 1);
  ASSERT_TRUE(s);
  const std::string z600(600, 'x');
  ASSERT_TRUE((*s)->writeCompressed(3, z600));
  // 12 + 600 bytes take two sectors.
  EXPECT_EQ((*s)->pos(), 65536 + 1024);
  // Grain 1,000,000 falls in table 1,000,000 / 512 = 1953, at entry 64; it starts at sector 130
  // because the first record took sectors 128 and 129.
  ASSERT_TRUE((*s)->writeCompressed(1000000, "abc"));  // table 1953
  ASSERT_TRUE((*s)->close());
  const std::string& b = sink.data;

  // Grain records: disk sector, length, data.
  EXPECT_EQ(le(b, 65536, 8), 3u * 128);
  EXPECT_EQ(le(b, 65536 + 8, 4), 600u);
  EXPECT_EQ(b.substr(65536 + 12, 600), z600);
  EXPECT_EQ(le(b, 65536 + 1024, 8), 1000000u * 128);
  EXPECT_EQ(le(b, 65536 + 1024 + 8, 4), 3u);

  // Two tables, each after its marker (value 4, type 1).
  size_t at = 65536 + 1536;
  for (int t = 0; t < 2; ++t) {
    // The marker's value 4 is the table's size in sectors: 512 entries of 4 bytes make 2048 bytes.
    EXPECT_EQ(le(b, at, 8), 4u);
    EXPECT_EQ(le(b, at + 12, 4), 1u);
    at += 512 + 2048;
  }
  const size_t t0 = 65536 + 1536 + 512, t1 = t0 + 2048 + 512;
  EXPECT_EQ(le(b, t0 + 4 * 3, 4), 128u);  // grain 3 at sector 128
  EXPECT_EQ(le(b, t1 + 4 * (1000000 % 512), 4), 130u);
  // The directory: 3,200 entries in 25 sectors, two of them set.
  EXPECT_EQ(le(b, at, 8), 25u);
  EXPECT_EQ(le(b, at + 12, 4), 2u);
  const size_t gd = at + 512;
  int set = 0;
  for (size_t i = 0; i < 3200; ++i) set += le(b, gd + 4 * i, 4) != 0;
  EXPECT_EQ(set, 2);
  // Each directory entry is the sector where its table begins, just after that table's marker.
  EXPECT_EQ(le(b, gd, 4), t0 / 512);
  EXPECT_EQ(le(b, gd + 4 * 1953, 4), t1 / 512);
  const size_t foot = gd + 25 * 512;
  EXPECT_EQ(le(b, foot + 12, 4), 3u);
  EXPECT_EQ(le(b, foot + 512 + 56, 8), gd / 512);
  // After the directory come three sectors: the footer marker, the footer and the end-of-stream
  // sector.
  EXPECT_EQ(b.size(), foot + 1536);
}

TEST(VMDKStream, RefusesGrainsOutOfOrderOrBeyondTheDisk) {
  MemSink sink;
  auto s = VMDKStream::open(sink, 1 * MiB, "d.vmdk", 1);  // grains 0..15
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->writeCompressed(7, "z"));
  struct Case {
    int64_t grain;
  } cases[] = {{5}, {7}, {16}, {-1}};
  for (const auto& c : cases) {
    auto r = (*s)->writeCompressed(c.grain, "z");
    ASSERT_FALSE(r) << c.grain;
    EXPECT_EQ(r.error().message(),
              "vmdk: grain " + std::to_string(c.grain) + " out of order or beyond the disk");
  }
  EXPECT_TRUE((*s)->writeCompressed(15, "z"));  // the last grain still fits
}

TEST(VMDKStream, DescriptorOfTwoTebibytesCapsCylinders) {
  MemSink sink;
  // 2 TiB is 4,294,967,296 sectors, and dividing by 16,065 (255 × 63) gives far more than 65,535,
  // so the cylinder count is capped.
  ASSERT_TRUE(VMDKStream::open(sink, 2048 * GiB, "d.vmdk", 1));
  EXPECT_NE(sink.data.find("ddb.geometry.cylinders = \"65535\"\n"), std::string::npos);
  // 20 GiB is below the cap: 41943040 / 16065.
  MemSink small;
  ASSERT_TRUE(VMDKStream::open(small, 20 * GiB, "d.vmdk", 1));
  EXPECT_NE(small.data.find("ddb.geometry.cylinders = \"2610\"\n"), std::string::npos);
}

TEST(VMDKStream, DescriptorTooLong) {
  MemSink sink;
  // The 10,000-byte name pushes the descriptor past 10,240 bytes; the check comes before any
  // put(), so the sink stays empty.
  auto s = VMDKStream::open(sink, MiB, std::string(10000, 'n'), 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "vmdk descriptor too long");
  EXPECT_TRUE(sink.data.empty());
}

TEST(VMDKStream, SinkFailureEndsTheStream) {
  MemSink sink;
  // The limit lets the header and descriptor (65,536 bytes) and the grain's 12-byte head through,
  // then refuses the 200 bytes of data.
  sink.fail_after = 65536 + 100;
  auto s = VMDKStream::open(sink, MiB, "d.vmdk", 1);
  ASSERT_TRUE(s);
  auto r = (*s)->writeCompressed(0, std::string(200, 'z'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  sink.fail_after = -1;  // even when the sink recovers, the stream stays failed
  // The order check passes because grain 1 follows grain 0, but put() refuses once broken_ is set;
  // close() fails the same way at its first put().
  EXPECT_FALSE((*s)->writeCompressed(1, "z"));
  EXPECT_FALSE((*s)->close());
  EXPECT_EQ(sink.data.size(), 65536u + 12);  // the grain's head went out before the failure
}

TEST(CompressChunk, CutsGrainsPadsTheLastAndSkipsZeros) {
  // 1 MiB + 10 bytes: 16 full grains and one of 10 bytes. Grain 2 is zeros,
  // grain 3 random, the rest text.
  std::string chunk = textBytes(MiB + 10, 7);
  std::memset(chunk.data() + 2 * kGrainSize, 0, kGrainSize);
  const std::string rnd = pseudoRandom(kGrainSize, 3);
  // The random grain takes the stored path: 65,536 bytes need two stored blocks, adding 2 + 2 × 5
  // + 4 = 16 bytes of framing, within the 64 allowed below.
  std::memcpy(chunk.data() + 3 * kGrainSize, rnd.data(), rnd.size());

  auto grains = compressChunk(chunk, 640, 3);
  ASSERT_TRUE(grains) << grains.error().message();
  ASSERT_EQ(grains->size(), 17u);
  for (size_t i = 0; i < grains->size(); ++i) {
    const GrainOut& g = (*grains)[i];
    EXPECT_EQ(g.grain, 640 + static_cast<int64_t>(i));
    if (i == 2) {
      EXPECT_TRUE(g.z.empty());
      continue;
    }
    std::string want = chunk.substr(i * kGrainSize, kGrainSize);
    // The 17th grain holds 10 bytes of data and is compressed as a full grain padded with zeros.
    want.resize(kGrainSize, '\0');  // the last grain is padded to 64 KiB
    ASSERT_EQ(inflateAll(g.z), want) << i;
    if (i == 3) {
      EXPECT_LE(g.z.size(), static_cast<size_t>(kGrainSize + 64));
    } else {
      EXPECT_LT(g.z.size(), static_cast<size_t>(kGrainSize / 2)) << i;
    }
  }
}

TEST(CompressChunk, ReusedCompressorGivesTheSameAsFresh) {
  ChunkCompressor cc(2);
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    // None of these sizes is a multiple of 64 KiB, so each job ends in a padded grain; comparing
    // against a fresh single-worker run shows that the reused scratch and output vectors leave no
    // trace and that the worker count does not change the bytes.
    const std::string chunk = textBytes(4 * MiB - seed * 1000, seed);
    auto a = cc.compress(chunk, 64 * static_cast<int64_t>(seed));
    ASSERT_TRUE(a);
    auto b = compressChunk(chunk, 64 * static_cast<int64_t>(seed), 1);
    ASSERT_TRUE(b);
    ASSERT_EQ((*a)->size(), b->size());
    for (size_t i = 0; i < b->size(); ++i) {
      EXPECT_EQ((**a)[i].grain, (*b)[i].grain);
      EXPECT_EQ((**a)[i].z, (*b)[i].z);
    }
  }
  // An empty chunk has zero grains, so left_ is 0 and finish() returns at once with an empty
  // vector.
  auto empty = cc.compress("", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());
}

TEST(GrainProbe, StoresOnlyWhatLooksIncompressible) {
  const std::string rnd = pseudoRandom(kGrainSize, 11);
  // The bytes are spread evenly, but since 4096 is a multiple of 32, the sampled 8-byte words
  // recur, and the repeat check answers false.
  std::string repeated;  // one random 4 KiB block sixteen times
  while (repeated.size() < static_cast<size_t>(kGrainSize)) repeated += rnd.substr(0, 4096);
  std::string holey = rnd;  // random with 8 KiB of zeros in the middle
  // 8 KiB of zeros is an eighth of the sample and drags the estimate below 7.9 bits per byte.
  std::memset(holey.data() + 30000, 0, 8192);
  std::string half = rnd.substr(0, kGrainSize / 2) + textBytes(kGrainSize / 2, 5);
  std::string shifted = rnd;  // a random 12,000-byte block again 16 KiB later
  // Both 4000 and 20384 are multiples of 32, so the sampled words of the copy equal those of its
  // source and the repeat check finds them.
  std::memcpy(shifted.data() + 20384, shifted.data() + 4000, 12000);
  struct Case {
    const char* what;
    std::string bytes;
    bool incompressible;
  } cases[] = {
      {"random", rnd, true},
      {"random, short", rnd.substr(0, 3000), false},
      {"text", textBytes(kGrainSize, 9), false},
      {"repeated random block", repeated, false},
      {"random with a hole", holey, false},
      {"half random, half text", half, false},
      {"random block repeated 16 KiB on", shifted, false},
  };
  GrainCompressor c;
  for (const auto& tc : cases) {
    EXPECT_EQ(looksIncompressible(tc.bytes), tc.incompressible) << tc.what;
    std::string z;
    ASSERT_TRUE(c.compressGrain(tc.bytes, z)) << tc.what;
    EXPECT_EQ(inflateAll(z), tc.bytes) << tc.what;
    // Full grains that really compress must come out below 95% of their size.
    if (!tc.incompressible && tc.bytes.size() == static_cast<size_t>(kGrainSize)) {
      EXPECT_LT(z.size(), tc.bytes.size() * 95 / 100) << tc.what;
    }
  }
}

TEST(GrainProbe, StoredStreamIsValidZlib) {
  GrainCompressor c;
  std::string out;
  // 0 bytes still produce one empty final block; 65,535 bytes fill exactly one block, and 65,536
  // need two.
  for (size_t n : {size_t(0), size_t(1), size_t(65535), size_t(65536)}) {
    const std::string in = pseudoRandom(n, n + 1);
    storedZlib(in, out);
    EXPECT_EQ(out.substr(0, 2), "\x78\x01");
    EXPECT_EQ(inflateAll(out), in) << n;
  }
  // The stored form of a random grain is no larger than libdeflate's.
  const std::string rnd = pseudoRandom(kGrainSize, 5);
  storedZlib(rnd, out);
  std::string z;
  ASSERT_TRUE(c.compress(rnd, z));
  EXPECT_LE(out.size(), z.size());
}

}  // namespace
}  // namespace tnvk
