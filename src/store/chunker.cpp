#include "store/chunker.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tnvk {

namespace {

constexpr GearTable makeGearTable() {
  GearTable t{};
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < t.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    t[i] = x;
  }
  return t;
}

constexpr GearTable kGear = makeGearTable();

}  // namespace

const GearTable& gearTable() {
  return kGear;
}

size_t findCut(const unsigned char* data, size_t n) {
  const size_t end = std::min(n, kCdcMax);
  uint64_t h = 0;
  size_t p = kCdcMin;
  // Eight steps per round: the hash is one shift-and-add per byte, so the
  // loop's own counting and branching would otherwise cost as much.
#define TNVK_GEAR_STEP(k)               \
  h = (h << 1) + kGear[data[p + k]];    \
  if ((h & kCdcMask) == 0) [[unlikely]] \
    return p + k + 1;
  for (; p + 8 <= end; p += 8) {
    TNVK_GEAR_STEP(0)
    TNVK_GEAR_STEP(1)
    TNVK_GEAR_STEP(2)
    TNVK_GEAR_STEP(3)
    TNVK_GEAR_STEP(4)
    TNVK_GEAR_STEP(5)
    TNVK_GEAR_STEP(6)
    TNVK_GEAR_STEP(7)
  }
#undef TNVK_GEAR_STEP
  for (; p < end; ++p) {
    h = (h << 1) + kGear[data[p]];
    if ((h & kCdcMask) == 0) return p + 1;
  }
  return end;
}

Result<> chunkStream(ByteStream& stream, const ChunkFn& fn) {
  // The unread rest of the data sits at [start, start + n). Room for two
  // longest chunks means the rest is moved to the front only every few
  // chunks instead of after each.
  const size_t cap = 2 * kCdcMax + kCdcPiece;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[cap]);
  size_t start = 0, n = 0;
  bool ended = false;
  auto chunk = [&](size_t len) {
    return std::string_view(reinterpret_cast<char*>(buf.get() + start), len);
  };
  for (;;) {
    if (!ended && n < kCdcMax && start + kCdcMax + kCdcPiece > cap) {
      std::memmove(buf.get(), buf.get() + start, n);
      start = 0;
    }
    while (!ended && n < kCdcMax) {
      const size_t want = std::min(kCdcPiece, cap - start - n);
      char* at = reinterpret_cast<char*>(buf.get() + start + n);
      const size_t got = TNVK_TRY(stream.read(at, want));
      if (got == 0) {
        ended = true;
      } else {
        n += got;
      }
    }
    if (ended && n <= kCdcMin) return fn(chunk(n));
    const size_t cut = findCut(buf.get() + start, n);
    TNVK_TRY(fn(chunk(cut)));
    start += cut;
    n -= cut;
    // The end was seen before this chunk was handed out: it was the last one.
    if (ended && n == 0) return {};
  }
}

}  // namespace tnvk
