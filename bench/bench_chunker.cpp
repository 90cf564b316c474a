// chunkStream over 1 GiB of random data read in 256 KiB pieces: throughput on
// one core, against the physical limit of copying the same bytes once
// (memcpy), and cut points compared with a plain reference loop over the whole
// data in memory.
//
//   bench_chunker [--size MIB, default 1024] [--rounds N, default 3]
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "store/chunker.h"

using namespace tnvk;
using Clock = std::chrono::steady_clock;

namespace {

class MemStream : public ByteStream {
 public:
  explicit MemStream(const std::string& d) : data_(d) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Result<> write(std::string_view) override { return err("read-only"); }
  void close() override {}

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

// The cut rule written out plainly: the stream counts as ended once fewer
// than 8 MiB are left to hand out.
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
      if ((h & kCdcMask) == 0) {
        cut = p + 1;
        break;
      }
    }
    sizes.push_back(cut);
    start += cut;
    if (ended && start == data.size()) return sizes;
  }
}

double secs(Clock::time_point a) {
  return std::chrono::duration<double>(Clock::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024;
  int rounds = 3;
  // Options come in pairs; those of other benchmarks are passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size") mib = static_cast<size_t>(std::atoll(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string data;
  data.reserve(mib << 20);
  for (size_t i = 0; i < mib; ++i) data += *randomBytes(1 << 20);
  fmt::print("chunkStream over {} MiB of random data, one core\n", mib);

  double t_cdc = 1e9, t_copy = 1e9, t_ref = 1e9;
  std::vector<size_t> cuts, ref;
  std::string copy(data.size(), '\0');
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    std::memcpy(copy.data(), data.data(), data.size());
    t_copy = std::min(t_copy, secs(t0));

    cuts.clear();
    MemStream in(data);
    t0 = Clock::now();
    auto r = chunkStream(in, [&](std::string_view c) -> Result<> {
      cuts.push_back(c.size());
      return {};
    });
    t_cdc = std::min(t_cdc, secs(t0));
    if (!r) {
      fmt::print(stderr, "chunkStream: {}\n", r.error().message());
      return 1;
    }

    t0 = Clock::now();
    ref = referenceCuts(data);
    t_ref = std::min(t_ref, secs(t0));
  }
  const double gb = static_cast<double>(data.size()) / 1e9;
  size_t longest = 0, shortest = SIZE_MAX;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    longest = std::max(longest, cuts[i]);
    shortest = std::min(shortest, cuts[i]);
  }
  fmt::print("best of {} rounds:\n", rounds);
  fmt::print(
      "  chunkStream            {:6.2f} GB/s  ({} chunks, {:.2f} MiB average, {} to {} bytes)\n",
      gb / t_cdc, cuts.size(), static_cast<double>(data.size()) / cuts.size() / (1 << 20), shortest,
      longest);
  fmt::print("  plain reference loop   {:6.2f} GB/s\n", gb / t_ref);
  fmt::print("  memcpy of the data     {:6.2f} GB/s\n", gb / t_copy);
  fmt::print("ratio chunkStream / 1 GB/s target   {:.2f}\n", gb / t_cdc);
  fmt::print("ratio chunkStream / memcpy          {:.2f}\n", t_copy / t_cdc);
  const bool same = cuts == ref;
  fmt::print("  cut points identical to the reference loop: {}\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
