#include "export/ova.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "export/tar.h"
#include "export/vmdk.h"
#include "store/store_testing.h"
#include "support/command.h"

namespace tnvk {
namespace {

using testing::chunkFile;
using testing::pseudoRandom;
using testing::runCommand;
using testing::slurp;
using testing::TempDir;

constexpr int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Text-like bytes that deflate shrinks well.
std::string textBytes(size_t n, uint64_t seed) {
  static const char* words[] = {"manifest ", "chunk ", "grain ", "disk ", "store ", "a ", "of "};
  std::string s;
  uint64_t x = seed | 1;
  while (s.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += words[x % 7];
  }
  s.resize(n);
  return s;
}

// A disk of 13 MiB + 1,000 bytes (not a whole number of grains): random,
// text and all-zero grains in the first chunk, an all-zero chunk (a hole in
// the backup), text with holes, and a short last chunk with data at its end.
std::string mixedDisk() {
  std::string d(13 * MiB + 1000, '\0');
  auto put = [&](int64_t at, const std::string& bytes) {
    std::memcpy(d.data() + at, bytes.data(), bytes.size());
  };
  put(0, pseudoRandom(MiB, 1));
  put(2 * MiB, textBytes(MiB, 2));                // 1..2 MiB stays zero
  put(3 * MiB + 5000, pseudoRandom(7000, 3));     // a grain partly zero
  put(8 * MiB, textBytes(3 * MiB, 4));            // chunk 1 (4..8 MiB) stays zero
  std::memset(d.data() + 9 * MiB, 0, 256 * KiB);  // zero grains inside text
  put(13 * MiB - 3000, pseudoRandom(4000, 5));    // across the last grain boundary
  return d;
}

class OvaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ChunkStore::open(tmp_ / "store");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  // Stores a disk's bytes as 4 MiB chunks (all-zero ones get the empty id)
  // and keeps the raw image beside, for qemu-img to compare with.
  DiskManifest putDisk(const std::string& key, const std::string& bytes) {
    DiskManifest d;
    d.key = key;
    d.size = static_cast<int64_t>(bytes.size());
    d.format = "raw";
    for (int64_t at = 0; at < d.size; at += kChunkSize) {
      auto r = store_->put(std::string_view(bytes).substr(at, kChunkSize));
      EXPECT_TRUE(r) << r.error().message();
      d.chunks.push_back(r ? r->id : "");
    }
    EXPECT_TRUE(store_->flush());
    writeText(raw(key), bytes);
    return d;
  }

  Manifest vm(std::vector<DiskManifest> disks, const std::string& config = "") {
    Manifest m;
    m.id = "20250302-013000";
    m.vmid = 100;
    m.name = "web server";
    m.type = "qemu";
    m.config = config;
    m.disks = std::move(disks);
    return m;
  }

  Result<> write(const Manifest& m, const std::string& path, std::stop_token stop = {},
                 const ExportProgressFn& progress = {}, DiskController c = DiskController::kSATA) {
    return writeOVA(*store_, m, ExportTarget::kVMware, c, path, stop, progress);
  }

  std::string raw(const std::string& key) const { return tmp_ / (key + ".raw"); }

  TempDir tmp_;
  std::unique_ptr<ChunkStore> store_;
};

struct TarEntry {
  std::string name;
  int64_t offset;  // of its data
  int64_t size;
};

// Walks the archive block by block as a reader would, checking that every
// header is where the previous entry's padded data ends and that the archive
// closes with exactly two zero blocks.
std::vector<TarEntry> walkTar(const std::string& a) {
  std::vector<TarEntry> out;
  EXPECT_EQ(a.size() % 512, 0u);
  size_t at = 0;
  while (at + 512 <= a.size()) {
    const std::string h = a.substr(at, 512);
    if (h == std::string(512, '\0')) break;
    EXPECT_EQ(h.substr(257, 6), std::string("ustar\0", 6)) << at;
    const int64_t size = std::stoll(h.substr(124, 11), nullptr, 8);
    out.push_back({h.substr(0, h.find('\0')), static_cast<int64_t>(at) + 512, size});
    at += 512 + static_cast<size_t>((size + 511) / 512 * 512);
  }
  EXPECT_EQ(a.size(), at + 1024) << "the archive ends with two zero blocks";
  EXPECT_EQ(a.substr(at), std::string(1024, '\0'));
  return out;
}

TEST_F(OvaTest, QemuImgReadsEveryDiskAsTheBackedUpDisk) {
  const std::string mixed = mixedDisk();
  const std::string small = pseudoRandom(100 * KiB + 7, 9);  // one short chunk
  const std::string hole(8 * MiB + 512, '\0');               // nothing stored at all
  Manifest m = vm({putDisk("scsi0", mixed), putDisk("efidisk0", std::string(128 * KiB, 'e')),
                   putDisk("virtio1", small), putDisk("sata0", hole)},
                  "boot: order=scsi0\n");
  ASSERT_EQ(m.disks[0].chunks[1], "");
  ASSERT_EQ(m.disks[3].chunks, (std::vector<std::string>{"", "", ""}));
  const std::string ova = tmp_ / "web.ova";
  ASSERT_TRUE(write(m, ova)) << "write";

  const std::string out = tmp_ / "x";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  auto x = runCommand({"tar", "-x", "-f", ova, "-C", out});
  ASSERT_TRUE(x);
  ASSERT_EQ(x->status, 0) << x->err;

  struct Want {
    std::string file, key;
    int64_t size;
  } wants[] = {{"web-server-disk1.vmdk", "scsi0", 13 * MiB + 1000},
               {"web-server-disk2.vmdk", "sata0", 8 * MiB + 512},
               {"web-server-disk3.vmdk", "virtio1", 100 * KiB + 7}};
  for (const auto& w : wants) {
    const std::string vmdk = out + "/" + w.file;
    auto info = runCommand({"qemu-img", "info", "--output=json", vmdk});
    ASSERT_TRUE(info);
    ASSERT_EQ(info->status, 0) << info->err;
    auto j = parseJSON(info->out);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["format"], "vmdk") << w.file;
    EXPECT_EQ((*j)["virtual-size"], (w.size + 65535) / 65536 * 65536) << w.file;
    EXPECT_EQ((*j)["format-specific"]["data"]["create-type"], "streamOptimized") << w.file;

    auto check = runCommand({"qemu-img", "check", "-f", "vmdk", vmdk});
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 0) << w.file << check->out << check->err;

    auto cmp = runCommand({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", vmdk, raw(w.key)});
    ASSERT_TRUE(cmp);
    EXPECT_EQ(cmp->status, 0) << w.file << cmp->out << cmp->err;
  }

  // The comparison can fail: one byte changed in the raw image is seen.
  std::string changed = mixed;
  changed[9 * MiB + 4096] = 1;  // inside the zero grains
  writeText(raw("changed"), changed);
  auto cmp = runCommand({"qemu-img", "compare", "-f", "vmdk", "-F", "raw",
                         out + "/web-server-disk1.vmdk", raw("changed")});
  ASSERT_TRUE(cmp);
  EXPECT_EQ(cmp->status, 1) << cmp->out;
}

TEST_F(OvaTest, ArchiveIsATarWithTheOvfFirst) {
  Manifest m = vm({putDisk("scsi0", mixedDisk()), putDisk("scsi1", pseudoRandom(3 * MiB, 4))});
  const std::string ova = tmp_ / "web.ova";
  ASSERT_TRUE(write(m, ova));
  const std::string a = slurp(ova);

  const auto entries = walkTar(a);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "web-server.ovf");
  EXPECT_EQ(entries[1].name, "web-server-disk1.vmdk");
  EXPECT_EQ(entries[2].name, "web-server-disk2.vmdk");
  for (const auto& e : entries) EXPECT_EQ(e.offset % 512, 0) << e.name;
  // Each VMDK entry is exactly one stream: header first, end-of-stream
  // marker last.
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(a.substr(entries[i].offset, 4), "KDMV");
    EXPECT_EQ(entries[i].size % 512, 0);
    EXPECT_EQ(a.substr(entries[i].offset + entries[i].size - 512, 512), std::string(512, '\0'));
  }

  // GNU tar agrees, in that order, with our owner and mode.
  auto t = runCommand({"tar", "-t", "-v", "-f", ova});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->status, 0) << t->err;
  const auto lines = splitString(t->out, '\n');
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(lines[i].starts_with("-rw-r--r-- tarnvik/tarnvik")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" " + entries[i].name)) << lines[i];
    EXPECT_NE(lines[i].find(" " + std::to_string(entries[i].size) + " "), std::string::npos);
  }

  // The descriptor is well-formed XML and names the files the archive holds.
  const std::string ovf = tmp_ / "web-server.ovf";
  writeText(ovf, a.substr(entries[0].offset, entries[0].size));
  auto lint = runCommand({"xmllint", "--noout", ovf});
  ASSERT_TRUE(lint);
  EXPECT_EQ(lint->status, 0) << lint->err;
  for (size_t i = 1; i < entries.size(); ++i) {
    auto href = runCommand({"xmllint", "--xpath",
                            fmt::format("string((//*[local-name()='File'])[{}]/@*[local-name()="
                                        "'href'])",
                                        i),
                            ovf});
    ASSERT_TRUE(href);
    EXPECT_EQ(href->out, entries[i].name + "\n");
  }

  // Every disk has its own content id, one apart.
  auto cid = [&](size_t i) {
    const std::string d = a.substr(entries[i].offset + 512, 200);
    const size_t at = d.find("CID=");
    return std::stoul(d.substr(at + 4, 8), nullptr, 16);
  };
  EXPECT_EQ(static_cast<uint32_t>(cid(2) - cid(1)), 1u);
}

TEST_F(OvaTest, ProgressCountsEveryChunkAndStopEndsBeforeTheNext) {
  Manifest m = vm({putDisk("scsi0", mixedDisk())});
  const int64_t total = 13 * MiB + 1000;
  std::vector<int64_t> seen;
  ASSERT_TRUE(write(m, tmp_ / "a.ova", {}, [&](int64_t done, int64_t all) {
    EXPECT_EQ(all, total);
    seen.push_back(done);
  }));
  EXPECT_EQ(seen, (std::vector<int64_t>{4 * MiB, 8 * MiB, 12 * MiB, total}));

  // A stop given during the first chunk's progress report: no chunk after it.
  std::stop_source stop;
  seen.clear();
  auto r = write(m, tmp_ / "b.ova", stop.get_token(), [&](int64_t done, int64_t) {
    seen.push_back(done);
    stop.request_stop();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().stopped());
  EXPECT_EQ(r.error().message(), "stopped by user");
  EXPECT_EQ(seen, (std::vector<int64_t>{4 * MiB}));

  // A stop given before the start: no chunk at all.
  seen.clear();
  r = write(m, tmp_ / "c.ova", stop.get_token(),
            [&](int64_t done, int64_t) { seen.push_back(done); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().stopped());
  EXPECT_TRUE(seen.empty());
}

TEST_F(OvaTest, Failures) {
  Manifest good = vm({putDisk("scsi0", mixedDisk())});

  // A damaged chunk is caught by its hash. It is the next chunk with data
  // after the first, so its read fails while the first is being compressed
  // (the sanitizer build sees the buffers outlive that compression).
  const std::string id = good.disks[0].chunks[2];
  std::string bytes = slurp(chunkFile(*store_, id));
  bytes[100] ^= 1;
  writeText(chunkFile(*store_, id), bytes);
  auto r = write(good, tmp_ / "d.ova");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "scsi0: chunk " + id.substr(0, 12) + " is damaged");

  // A missing chunk says which disk it belongs to.
  ASSERT_EQ(::unlink(chunkFile(*store_, id).c_str()), 0);
  r = write(good, tmp_ / "d.ova");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("scsi0: chunk " + id.substr(0, 12) + ": "))
      << r.error().message();

  // Nothing to export: no file is made.
  r = write(vm({putDisk("efidisk0", std::string(4096, 'e'))}), tmp_ / "none.ova");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this backup has no VM disks to export");
  EXPECT_FALSE(pathExists(tmp_ / "none.ova"));

  // The OVF's limits end the export before the file is made.
  std::vector<DiskManifest> five;
  for (int j = 0; j < 5; ++j) five.push_back(putDisk(fmt::format("scsi{}", j), "x"));
  r = write(vm(five), tmp_ / "ide.ova", {}, {}, DiskController::kIDE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the IDE controller holds at most 4 disks and this VM has 5 - export with SATA");
  EXPECT_FALSE(pathExists(tmp_ / "ide.ova"));

  // A full volume: the write error keeps its errno.
  r = write(vm({putDisk("scsi0", pseudoRandom(2 * MiB, 8))}), "/dev/full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), ENOSPC) << r.error().message();
  EXPECT_NE(r.error().message().find("No space left on device"), std::string::npos);
}

TEST(TarHeader, UstarBelowEightGibibytesGnuFromThere) {
  struct Case {
    int64_t size;
    bool gnu;
  } cases[] = {
      {0, false}, {2 * GiB, false}, {8 * GiB - 1, false}, {8 * GiB, true}, {10 * GiB, true}};
  for (const auto& c : cases) {
    auto h = tarHeader("web-disk1.vmdk", c.size, 1740879000);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 512u);
    EXPECT_EQ(h->substr(0, 15), std::string("web-disk1.vmdk\0", 15));
    EXPECT_EQ(h->substr(100, 8), std::string("0000644\0", 8));
    EXPECT_EQ(h->substr(136, 12), std::string("14760732230\0", 12));
    EXPECT_EQ((*h)[156], '0');
    EXPECT_EQ(h->substr(265, 8), std::string("tarnvik\0", 8));
    EXPECT_EQ(h->substr(297, 8), std::string("tarnvik\0", 8));
    // The checksum: the sum of all bytes with its own field as spaces.
    std::string blank = *h;
    std::memset(blank.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char ch : blank) sum += static_cast<unsigned char>(ch);
    EXPECT_EQ(std::stoul(h->substr(148, 6), nullptr, 8), sum);
    if (c.gnu) {
      EXPECT_EQ(h->substr(257, 8), std::string("ustar  \0", 8));
      EXPECT_EQ(static_cast<unsigned char>((*h)[124]), 0x80u);
      uint64_t v = 0;
      for (int i = 125; i < 136; ++i) v = v << 8 | static_cast<unsigned char>((*h)[i]);
      EXPECT_EQ(v, static_cast<uint64_t>(c.size));
    } else {
      EXPECT_EQ(h->substr(257, 8), std::string("ustar\0"
                                               "00",
                                               8));
      EXPECT_EQ(std::stoll(h->substr(124, 11), nullptr, 8), c.size);
      EXPECT_EQ((*h)[135], '\0');
    }
  }
  auto h = tarHeader("web-disk1.vmdk", 2 * GiB, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->substr(124, 12), std::string("20000000000\0", 12));
}

TEST(TarHeader, GnuTarReadsTheBase256Size) {
  // A header for a 10 GiB file with no data behind it: GNU tar lists the
  // entry with its size before it finds the data missing.
  TempDir tmp;
  auto h = tarHeader("big-disk1.vmdk", 10 * GiB, 1740879000);
  ASSERT_TRUE(h);
  writeText(tmp / "t.tar", *h + std::string(1024, '\0'));
  auto t = runCommand({"tar", "-t", "-v", "-f", tmp / "t.tar"});
  ASSERT_TRUE(t);
  EXPECT_NE(t->out.find(" 10737418240 "), std::string::npos) << t->out << t->err;
  EXPECT_NE(t->out.find("big-disk1.vmdk"), std::string::npos) << t->out;
}

TEST(TarHeader, NameMustFitTheHeader) {
  EXPECT_TRUE(tarHeader(std::string(100, 'n'), 1, 0));
  auto h = tarHeader(std::string(101, 'n'), 1, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "tar header for " + std::string(101, 'n') + " is 1536 bytes");
}

}  // namespace
}  // namespace tnvk
