// Put of incompressible 4 MiB chunks into a store on the local disk, against
// the machine's own limits measured in the same run on the same bytes:
// OpenSSL SHA-256 in memory, and cp of a file holding them (with and without a
// final sync, since every Put flushes its chunk before naming it).
//
//   bench_store_put [--dir FOLDER on the disk to measure, default /var/tmp]
//                   [--size MIB, default 1024] [--rounds N, default 3]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "common/crypto.h"
#include "common/sys.h"
#include "store/chunkstore.h"

using namespace tnvk;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double mbps(int64_t bytes, double secs) {
  return static_cast<double>(bytes) / secs / 1e6;
}

void must(const Result<>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message());
    std::exit(1);
  }
}

double timeCommand(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", cmd);
    std::exit(1);
  }
  return seconds(t0, Clock::now());
}

// Stores every chunk with `threads` writers sharing the store, then saves a
// manifest naming them (which flushes the new chunk names).
double timePut(const std::string& root, const std::vector<std::string>& chunks, int threads) {
  std::filesystem::remove_all(root);
  auto store = ChunkStore::open(root);
  if (!store) {
    fmt::print(stderr, "open store: {}\n", store.error().message());
    std::exit(1);
  }
  Manifest m;
  m.id = "20250101-000000";
  m.vmid = 100;
  m.disks.push_back({"scsi0", "local:vm-100-disk-0", 0, "raw", {}});
  m.disks[0].chunks.resize(chunks.size());
  auto t0 = Clock::now();
  {
    ChunkPins pins = (*store)->pins();
    std::vector<std::jthread> workers;
    for (int w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        for (size_t i = static_cast<size_t>(w); i < chunks.size();
             i += static_cast<size_t>(threads)) {
          auto r = pins.put(chunks[i]);
          if (!r || r->stored != kChunkSize) {
            fmt::print(stderr, "put: {}\n", r ? "not stored" : r.error().message());
            std::exit(1);
          }
          m.disks[0].chunks[i] = r->id;
        }
      });
    }
    workers.clear();
    must((*store)->saveManifest(m), "save manifest");
  }
  double t = seconds(t0, Clock::now());
  std::filesystem::remove_all(root);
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
  const std::string work = fmt::format("{}/tnvk-put-bench-{}", base, getpid());
  must(makeDirs(work, 0750), "make work folder");

  const size_t n = static_cast<size_t>(mib / 4);
  const int64_t bytes = static_cast<int64_t>(n) * kChunkSize;
  std::vector<std::string> chunks(n);
  for (auto& c : chunks) c = *randomBytes(kChunkSize);
  fmt::print("Put of {} incompressible 4 MiB chunks ({} MiB) into a store under {}\n", n, mib,
             base);

  // The figures move with what else the machine does, so each is taken in
  // every round and the best of the rounds counts.
  double t_sha = 1e9, t_cp = 1e9, t_cp_sync = 1e9, t_put1 = 1e9, t_put2 = 1e9;
  size_t sink = 0;
  const std::string src = work + "/src", dst = work + "/dst";
  {
    Fd fd = *openFile(src, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (const auto& c : chunks) must(writeAll(fd.get(), c), "write source");
    must(syncFd(fd.get()), "sync source");
  }
  for (int round = 0; round < rounds; ++round) {
    // SHA-256 of the same bytes in memory.
    auto t0 = Clock::now();
    for (const auto& c : chunks) sink += sha256(c)[0];
    t_sha = std::min(t_sha, seconds(t0, Clock::now()));

    // cp of the same bytes, from a file in the page cache to a new file.
    // Every step that writes starts on settled pages (see settlePages).
    timeCommand("sync");
    bench::settlePages();
    t_cp = std::min(t_cp, timeCommand(fmt::format("cp {} {}", src, dst)));
    std::filesystem::remove(dst);
    timeCommand("sync");
    bench::settlePages();
    t_cp_sync = std::min(t_cp_sync, timeCommand(fmt::format("cp {} {} && sync {}", src, dst, dst)));
    std::filesystem::remove(dst);
    timeCommand("sync");
    bench::settlePages();
    t_put1 = std::min(t_put1, timePut(work + "/store", chunks, 1));
    timeCommand("sync");
    bench::settlePages();
    t_put2 = std::min(t_put2, timePut(work + "/store", chunks, 2));
  }
  std::filesystem::remove_all(work);

  const double sha = mbps(bytes, t_sha), cp = mbps(bytes, t_cp), cps = mbps(bytes, t_cp_sync);
  const double put1 = mbps(bytes, t_put1), put2 = mbps(bytes, t_put2);
  fmt::print("best of {} rounds{}:\n", rounds,
             bench::pagesAreReported()
                 ? ", each writing step started after this VM had handed its freed pages back"
                 : "");
  fmt::print("  SHA-256 in memory, 1 core {:8.0f} MB/s\n", sha);
  fmt::print("  cp                        {:8.0f} MB/s\n", cp);
  fmt::print("  cp + sync                 {:8.0f} MB/s\n", cps);
  fmt::print("  Put, 1 writer             {:8.0f} MB/s\n", put1);
  fmt::print("  Put, 2 writers            {:8.0f} MB/s\n", put2);
  const double limit = std::min(sha, cp), limit_sync = std::min(sha, cps);
  fmt::print("ratio Put(1) / min(SHA-256, cp)        {:.2f}\n", put1 / limit);
  fmt::print("ratio Put(2) / min(SHA-256, cp)        {:.2f}\n", put2 / limit);
  fmt::print("ratio Put(1) / min(SHA-256, cp + sync) {:.2f}\n", put1 / limit_sync);
  fmt::print("ratio Put(2) / min(SHA-256, cp + sync) {:.2f}\n", put2 / limit_sync);
  return sink == 0xffffffff ? 1 : 0;
}
