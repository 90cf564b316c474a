// The store check on chunks that are not in the page cache: one reading
// thread against two, on 4 MiB chunks of incompressible bytes as disks give
// them. Before every check the page cache is dropped (which needs root:
// "echo 3 > /proc/sys/vm/drop_caches"); without root the figures are those of
// a warm cache and the program says so.
//
//   bench_store_check [--dir FOLDER on the disk to measure, default /var/tmp]
//                     [--size MIB, default 1024] [--rounds N, default 3]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/sys.h"
#include "store/chunkstore.h"

using namespace tnvk;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// Writes back dirty pages and drops the page cache; false without the right.
bool dropCaches() {
  ::sync();
  Fd fd;
  if (auto f = openFile("/proc/sys/vm/drop_caches", O_WRONLY)) fd = std::move(*f);
  return fd.valid() && writeAll(fd.get(), "3\n").has_value();
}

double timedCheck(ChunkStore& store, unsigned threads, int64_t want) {
  auto t0 = Clock::now();
  auto r = store.check(nullptr, threads);
  const double t = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r || !r->problems.empty() || r->verified != want) fail("check failed");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = "/var/tmp";
  int64_t mib = 1024;
  int rounds = 3;
  // Options come in pairs; those of other benchmarks are passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") base = argv[i + 1];
    if (a == "--size") mib = std::atoll(argv[i + 1]);
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string root = fmt::format("{}/tnvk-check-bench-{}", base, getpid());
  auto opened = ChunkStore::open(root);
  if (!opened) fail(opened.error().message());
  ChunkStore& store = **opened;

  const int64_t n = std::max<int64_t>(1, mib / 4);
  Manifest m;
  m.id = "20250101-000000";
  m.vmid = 100;
  m.time = Timestamp{TimePoint(std::chrono::seconds(1735689600)), 0};
  m.disks.push_back({"scsi0", "local:vm-100-disk-0", n * kChunkSize, "raw", {}});
  for (int64_t i = 0; i < n; ++i) {
    auto r = store.put(*randomBytes(kChunkSize));
    if (!r) fail(r.error().message());
    m.disks[0].chunks.push_back(r->id);
  }
  if (auto r = store.saveManifest(m); !r) fail(r.error().message());

  const bool cold = dropCaches();
  fmt::print("Store check of {} chunks of 4 MiB ({} MiB) under {}, {}\n", n, n * 4, base,
             cold ? "page cache dropped before each check"
                  : "WARNING: cannot drop the page cache (not root): warm-cache figures");
  double t1 = 1e9, t2 = 1e9;
  for (int round = 0; round < rounds; ++round) {
    dropCaches();
    t1 = std::min(t1, timedCheck(store, 1, n));
    dropCaches();
    t2 = std::min(t2, timedCheck(store, 2, n));
  }
  std::filesystem::remove_all(root);
  const double bytes = static_cast<double>(n * kChunkSize);
  fmt::print("best of {} rounds:\n", rounds);
  fmt::print("  check, 1 thread   {:8.0f} MB/s\n", bytes / t1 / 1e6);
  fmt::print("  check, 2 threads  {:8.0f} MB/s\n", bytes / t2 / 1e6);
  fmt::print("ratio check speed{}, 2 threads / 1 thread: {:.2f}\n", cold ? " (cold cache)" : "",
             t1 / t2);
  return 0;
}
