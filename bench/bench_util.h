// Small pieces the benchmarks that drive a stand-in host share: ending the
// program on a failed step, a work folder removed at the end, and
// incompressible data.
#pragma once

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/error.h"
#include "common/sys.h"

namespace tnvk::bench {

using Clock = std::chrono::steady_clock;

// A benchmark's work folder, removed with everything in it when the scope ends.
struct RemovedAtEnd {
  std::filesystem::path path;
  ~RemovedAtEnd() { std::filesystem::remove_all(path); }
};
inline constexpr int64_t MiB = 1024 * 1024;

// A benchmark that cannot do a step has nothing to report: it says why and ends.
[[noreturn]] inline void die(const std::string& what) {
  fmt::print(stderr, "{}: {}\n", program_invocation_short_name, what);
  std::exit(1);
}

template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Fills a buffer with incompressible bytes (splitmix64), going on from `state`.
inline void fillRandom(std::string& buf, uint64_t& state) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(buf.data() + i, &z, 8);
  }
}

// "12.34 s, 567 MB/s" for `bytes` in `seconds`.
inline std::string rate(int64_t bytes, double seconds) {
  return fmt::format("{:.2f} s, {:.0f} MB/s", seconds, static_cast<double>(bytes) / seconds / 1e6);
}

// Overwrites the disk image at `path` with `size` bytes of incompressible data.
inline void writeRandomImage(const std::string& path, int64_t size, uint64_t seed) {
  Fd fd = must(openFile(path, O_WRONLY | O_TRUNC, 0), "open the image");
  std::string buf(4 * MiB, '\0');
  for (int64_t at = 0; at < size; at += static_cast<int64_t>(buf.size())) {
    fillRandom(buf, seed);
    must(writeAll(fd.get(), buf), "write the image");
  }
}

}  // namespace tnvk::bench
