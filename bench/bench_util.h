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
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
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

// A virtual machine with free page reporting (virtio-balloon) hands the pages
// the guest frees back to its hypervisor about a second later, and the next
// write into such a page waits for the host to back it again: on the
// development VM writing into the page cache ran at 250 to 700 MB/s on handed-
// back pages and at 7 GB/s on pages freed a moment before. A step timed right
// after another step freed its files would get the fast pages and its peer the
// slow ones, so every timed step that writes files first waits here until the
// reporting has settled (no page handed back for two seconds, at most 20 s).
// Machines without the reporting return at once.
inline int64_t reportedKib() {
  std::ifstream in("/sys/module/page_reporting/parameters/reported_kib");
  int64_t kib = -1;
  if (!(in >> kib)) return -1;
  return kib;
}

inline bool pagesAreReported() {
  return reportedKib() >= 0;
}

inline void settlePages() {
  int64_t last = reportedKib();
  if (last < 0) return;
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  auto quiet_since = Clock::now();
  while (Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int64_t now = reportedKib();
    if (now != last) {
      last = now;
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since >= std::chrono::seconds(2)) {
      return;
    }
  }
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
