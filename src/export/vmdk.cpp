#include "export/vmdk.h"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace tnvk {

namespace {

constexpr int64_t kDescriptorSectors = 127;  // sectors 1..127: the first grain is at 128
constexpr size_t kDescriptorMax = 10240;
constexpr uint64_t kGDAtEnd = 0xFFFFFFFFFFFFFFFFULL;

enum MarkerType : uint32_t { kMarkerGrainTable = 1, kMarkerGrainDirectory = 2, kMarkerFooter = 3 };

template <class T>
void putLE(char* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  }
}

const char kZeros[kSector] = {};

// The sparse header: written first with the directory "at the end", and again
// as the footer with the directory's sector.
std::string sparseHeader(int64_t capacity, uint64_t gd_offset) {
  std::string h(kSector, '\0');
  char* p = h.data();
  std::memcpy(p, "KDMV", 4);
  putLE<uint32_t>(p + 4, 3);               // version
  putLE<uint32_t>(p + 8, 0x30001);         // new-line test, compressed grains, markers
  putLE<uint64_t>(p + 12, capacity);       // sectors
  putLE<uint64_t>(p + 20, kGrainSectors);  // grain size
  putLE<uint64_t>(p + 28, 1);              // descriptor offset
  putLE<uint64_t>(p + 36, 20);             // descriptor size
  putLE<uint32_t>(p + 44, kGrainTableEntries);
  putLE<uint64_t>(p + 48, 0);  // redundant grain directory
  putLE<uint64_t>(p + 56, gd_offset);
  putLE<uint64_t>(p + 64, 128);       // overhead
  p[72] = 0;                          // unclean shutdown
  std::memcpy(p + 73, "\n \r\n", 4);  // new-line test bytes
  putLE<uint16_t>(p + 77, 1);         // deflate
  return h;
}

std::string marker(uint64_t value, uint32_t type) {
  std::string m(kSector, '\0');
  putLE<uint64_t>(m.data(), value);
  putLE<uint32_t>(m.data() + 12, type);
  return m;
}

bool allZero(std::string_view b) {
  if (b.empty()) return true;
  return b[0] == 0 && std::memcmp(b.data(), b.data() + 1, b.size() - 1) == 0;
}

}  // namespace

int64_t vmdkCapacity(int64_t size) {
  if (size <= 0) return 0;
  return (size + kGrainSize - 1) / kGrainSize * kGrainSectors;
}

// --- the stream ---------------------------------------------------------------

Result<std::unique_ptr<VMDKStream>> VMDKStream::open(ByteSink& sink, int64_t size,
                                                     std::string_view file_name, uint32_t cid) {
  const int64_t capacity = vmdkCapacity(size);
  const int64_t cylinders = std::min<int64_t>(capacity / (255 * 63), 65535);
  std::string desc = fmt::format(
      "# Disk DescriptorFile\n"
      "version=1\n"
      "CID={:08x}\n"
      "parentCID=ffffffff\n"
      "createType=\"streamOptimized\"\n"
      "\n"
      "# Extent description\n"
      "RW {} SPARSE \"{}\"\n"
      "\n"
      "# The Disk Data Base\n"
      "#DDB\n"
      "\n"
      "ddb.virtualHWVersion = \"4\"\n"
      "ddb.geometry.cylinders = \"{}\"\n"
      "ddb.geometry.heads = \"255\"\n"
      "ddb.geometry.sectors = \"63\"\n"
      "ddb.adapterType = \"ide\"\n",
      cid, capacity, file_name, cylinders);
  if (desc.size() > kDescriptorMax) return err("vmdk descriptor too long");
  desc.resize(kDescriptorSectors * kSector, '\0');

  std::unique_ptr<VMDKStream> s(new VMDKStream(sink, capacity));
  TNVK_TRY(s->put(sparseHeader(capacity, kGDAtEnd)));
  TNVK_TRY(s->put(desc));
  return s;
}

Result<> VMDKStream::put(std::string_view data) {
  if (broken_) return err("vmdk: the stream failed before");
  if (auto r = w_.write(data); !r) {
    broken_ = true;
    return r;
  }
  pos_ += static_cast<int64_t>(data.size());
  return {};
}

Result<> VMDKStream::padSector() {
  const int64_t rest = pos_ % kSector;
  if (rest == 0) return {};
  return put(std::string_view(kZeros, static_cast<size_t>(kSector - rest)));
}

Result<uint32_t> VMDKStream::sectorHere() const {
  const int64_t sector = pos_ / kSector;
  // Grain tables and the directory hold 32-bit sector numbers: a stream past
  // 2 TiB cannot be addressed, and a truncated number would point elsewhere.
  if (sector > static_cast<int64_t>(UINT32_MAX)) {
    return err("vmdk: the disk's data does not fit in a stream-optimised VMDK (2 TiB at most)");
  }
  return static_cast<uint32_t>(sector);
}

Result<> VMDKStream::writeCompressed(int64_t grain, std::string_view z) {
  if (closed_) return err("vmdk: the stream is closed");
  const int64_t grains = capacity_ / kGrainSectors;
  if (grain < 0 || grain >= grains || grain * kGrainSectors <= last_lba_) {
    return errf("vmdk: grain {} out of order or beyond the disk", grain);
  }
  if (z.empty()) return errf("vmdk: grain {} has no data", grain);
  const uint32_t sector = TNVK_TRY(sectorHere());
  last_lba_ = grain * kGrainSectors;
  const int64_t index = grain / kGrainTableEntries;
  if (gts_.empty() || gts_.back().index != index) gts_.push_back(GrainTable{index, {}});
  gts_.back().entries[static_cast<size_t>(grain % kGrainTableEntries)] = sector;

  char head[12];
  putLE<uint64_t>(head, static_cast<uint64_t>(last_lba_));
  putLE<uint32_t>(head + 8, static_cast<uint32_t>(z.size()));
  TNVK_TRY(put(std::string_view(head, sizeof head)));
  TNVK_TRY(put(z));
  return padSector();
}

Result<> VMDKStream::close() {
  if (closed_) return err("vmdk: the stream is closed");
  closed_ = true;
  const int64_t tables = (capacity_ / kGrainSectors + kGrainTableEntries - 1) / kGrainTableEntries;
  std::vector<uint32_t> gd(static_cast<size_t>(tables), 0);

  std::string table(kGrainTableEntries * 4, '\0');
  for (const GrainTable& gt : gts_) {
    TNVK_TRY(put(marker(kGrainTableEntries * 4 / kSector, kMarkerGrainTable)));
    gd[static_cast<size_t>(gt.index)] = TNVK_TRY(sectorHere());
    for (size_t i = 0; i < gt.entries.size(); ++i)
      putLE<uint32_t>(table.data() + 4 * i, gt.entries[i]);
    TNVK_TRY(put(table));
  }

  const int64_t gd_sectors = (tables * 4 + kSector - 1) / kSector;
  TNVK_TRY(put(marker(static_cast<uint64_t>(gd_sectors), kMarkerGrainDirectory)));
  const uint32_t gd_sector = TNVK_TRY(sectorHere());
  std::string dir(static_cast<size_t>(gd_sectors * kSector), '\0');
  for (size_t i = 0; i < gd.size(); ++i) putLE<uint32_t>(dir.data() + 4 * i, gd[i]);
  TNVK_TRY(put(dir));

  TNVK_TRY(put(marker(1, kMarkerFooter)));
  TNVK_TRY(put(sparseHeader(capacity_, gd_sector)));
  return put(std::string_view(kZeros, kSector));  // end of stream
}

// --- grain compression ----------------------------------------------------------

GrainCompressor::GrainCompressor()
    : c_(libdeflate_alloc_compressor(1)),
      // The bound covers the worst case, so compression of a grain never runs
      // out of room.
      bound_(libdeflate_zlib_compress_bound(nullptr, kGrainSize)) {}

GrainCompressor::~GrainCompressor() {
  libdeflate_free_compressor(c_);
}

Result<> GrainCompressor::compress(std::string_view bytes, std::string& out) {
  if (!c_) return err("no memory for the compressor");
  if (bytes.size() > static_cast<size_t>(kGrainSize)) return err("grain larger than 64 KiB");
  out.resize(bound_);
  const size_t n = libdeflate_zlib_compress(c_, bytes.data(), bytes.size(), out.data(), out.size());
  if (n == 0) {
    out.clear();
    return err("compression failed");
  }
  out.resize(n);
  return {};
}

Result<> GrainCompressor::compressGrain(std::string_view bytes, std::string& out) {
  if (!looksIncompressible(bytes)) return compress(bytes, out);
  if (bytes.size() > static_cast<size_t>(kGrainSize)) return err("grain larger than 64 KiB");
  storedZlib(bytes, out);
  return {};
}

void storedZlib(std::string_view bytes, std::string& out) {
  // Deflate's stored blocks hold at most 65,535 bytes each.
  constexpr size_t kBlock = 65535;
  const size_t blocks = bytes.empty() ? 1 : (bytes.size() + kBlock - 1) / kBlock;
  out.resize(2 + blocks * 5 + bytes.size() + 4);
  char* p = out.data();
  *p++ = 0x78;  // deflate, 32 KiB window
  *p++ = 0x01;  // fastest level; (0x78 << 8 | 0x01) is a multiple of 31
  size_t at = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t len = std::min(kBlock, bytes.size() - at);
    *p++ = b + 1 == blocks ? 1 : 0;  // final flag, block type 0
    putLE<uint16_t>(p, static_cast<uint16_t>(len));
    putLE<uint16_t>(p + 2, static_cast<uint16_t>(~len));
    p += 4;
    std::memcpy(p, bytes.data() + at, len);
    p += len;
    at += len;
  }
  const uint32_t adler = libdeflate_adler32(1, bytes.data(), bytes.size());
  for (int i = 3; i >= 0; --i) *p++ = static_cast<char>(adler >> (8 * i));  // big-endian
}

bool looksIncompressible(std::string_view bytes) {
  // Small pieces are cheap to compress either way.
  if (bytes.size() < 4096) return false;
  // A sample of 32 bytes out of every 256, spread over the whole grain.
  constexpr size_t kStride = 256, kTake = 32;
  uint32_t hist[256] = {};
  size_t n = 0;
  for (size_t off = 0; off + kTake <= bytes.size(); off += kStride) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + off);
    for (size_t i = 0; i < kTake; ++i) ++hist[p[i]];
    n += kTake;
  }
  // Bits per byte of the sample's byte frequencies: about 7.98 for random
  // bytes of this sample size; Huffman coding alone gains where it is lower.
  double sum = 0;
  for (uint32_t c : hist) {
    if (c) sum += c * std::log2(static_cast<double>(c));
  }
  const double bits = std::log2(static_cast<double>(n)) - sum / static_cast<double>(n);
  if (bits < 7.9) return false;
  // Even evenly spread bytes compress when they repeat (a block stored twice,
  // a pattern): look for an 8-byte word that occurs twice among the words at
  // every 32nd offset. Random data has none.
  constexpr size_t kSlots = 4096;  // at least twice the words sampled
  uint64_t table[kSlots];
  bool used[kSlots] = {};
  for (size_t off = 0; off + 8 <= bytes.size(); off += 32) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + off, 8);
    size_t slot = static_cast<size_t>((w * 0x9E3779B97F4A7C15ULL) >> 52) & (kSlots - 1);
    while (used[slot]) {
      if (table[slot] == w) return false;
      slot = (slot + 1) & (kSlots - 1);
    }
    used[slot] = true;
    table[slot] = w;
  }
  return true;
}

// --- chunks -----------------------------------------------------------------------

int compressWorkers() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 4u));
}

ChunkCompressor::ChunkCompressor(int workers) {
  const int n = std::max(workers, 1);
  threads_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this](std::stop_token st) { work(st); });
  }
}

ChunkCompressor::~ChunkCompressor() {
  // Workers end at their next wait once no grain is left to hand out.
  for (auto& t : threads_) t.request_stop();
  work_cv_.notify_all();
}

void ChunkCompressor::start(std::string_view chunk, int64_t first_grain) {
  {
    std::lock_guard lock(mu_);
    chunk_ = chunk;
    first_grain_ = first_grain;
    grains_ = (chunk.size() + kGrainSize - 1) / kGrainSize;
    out_.resize(grains_);
    errors_.assign(grains_, std::string());
    next_ = 0;
    left_ = grains_;
  }
  work_cv_.notify_all();
}

Result<std::vector<GrainOut>*> ChunkCompressor::finish() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return left_ == 0; });
  std::string failed;
  for (const std::string& e : errors_) {
    if (e.empty()) continue;
    if (!failed.empty()) failed += '\n';
    failed += e;
  }
  if (!failed.empty()) return err(std::move(failed));
  return &out_;
}

Result<std::vector<GrainOut>*> ChunkCompressor::compress(std::string_view chunk,
                                                         int64_t first_grain) {
  start(chunk, first_grain);
  return finish();
}

void ChunkCompressor::work(std::stop_token stop) {
  GrainCompressor c;
  std::string scratch(static_cast<size_t>(kGrainSize), '\0');
  for (;;) {
    size_t i;
    {
      std::unique_lock lock(mu_);
      if (!work_cv_.wait(lock, stop, [&] { return next_ < grains_ && left_ > 0; })) return;
      i = next_++;
    }
    compressOne(c, scratch, i);
    std::lock_guard lock(mu_);
    if (--left_ == 0) done_cv_.notify_all();
  }
}

void ChunkCompressor::compressOne(GrainCompressor& c, std::string& scratch, size_t i) {
  const size_t off = i * static_cast<size_t>(kGrainSize);
  std::string_view data = chunk_.substr(off, static_cast<size_t>(kGrainSize));
  if (data.size() < static_cast<size_t>(kGrainSize)) {
    // The end of the disk: a whole grain with zeros after the data.
    std::memcpy(scratch.data(), data.data(), data.size());
    std::memset(scratch.data() + data.size(), 0, scratch.size() - data.size());
    data = scratch;
  }
  GrainOut& g = out_[i];
  g.grain = first_grain_ + static_cast<int64_t>(i);
  if (allZero(data)) {
    g.z.clear();
    return;
  }
  if (auto r = c.compressGrain(data, g.z); !r) {
    g.z.clear();
    errors_[i] = fmt::format("grain {}: {}", g.grain, r.error().message());
  }
}

Result<std::vector<GrainOut>> compressChunk(std::string_view chunk, int64_t first_grain,
                                            int workers) {
  ChunkCompressor cc(workers);
  std::vector<GrainOut>* out = TNVK_TRY(cc.compress(chunk, first_grain));
  return std::move(*out);
}

}  // namespace tnvk
