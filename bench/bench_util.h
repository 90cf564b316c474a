// Small pieces the benchmarks that drive a stand-in host share: ending the
// program on a failed step, and incompressible data.
#pragma once

#include <errno.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/error.h"

namespace tnvk::bench {

using Clock = std::chrono::steady_clock;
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

}  // namespace tnvk::bench
