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
  for (size_t p = kCdcMin; p < end; ++p) {
    h = (h << 1) + kGear[data[p]];
    if ((h & kCdcMask) == 0) return p + 1;
  }
  return end;
}

Result<> chunkStream(ByteStream& stream, const ChunkFn& fn) {
  const size_t cap = kCdcMax + kCdcPiece;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[cap]);
  size_t n = 0;
  bool ended = false;
  auto chunk = [&](size_t len) {
    return std::string_view(reinterpret_cast<char*>(buf.get()), len);
  };
  for (;;) {
    while (!ended && n < kCdcMax) {
      const size_t want = std::min(kCdcPiece, cap - n);
      const size_t got = TNVK_TRY(stream.read(reinterpret_cast<char*>(buf.get()) + n, want));
      if (got == 0) {
        ended = true;
      } else {
        n += got;
      }
    }
    if (ended && n <= kCdcMin) return fn(chunk(n));
    const size_t cut = findCut(buf.get(), n);
    TNVK_TRY(fn(chunk(cut)));
    std::memmove(buf.get(), buf.get() + cut, n - cut);
    n -= cut;
    // The end was seen before this chunk was handed out: it was the last one.
    if (ended && n == 0) return {};
  }
}

}  // namespace tnvk
