// The whole-store passes over a store of up to 1,000 manifests: how the cost
// of listing, UsageInfo, Check (one thread against one per core) and the
// reclaim grows with the number of manifests and of chunk references. Linear
// growth shows as a ratio near 2 when the store doubles.
//
// Twenty guests, each backed up again and again; each backup names the
// chunks of one disk, of which a few change from one backup to the next.
// Chunk files hold 4 KiB (their count and the manifests matter here, not
// their length; Put has its own benchmark).
//
//   bench_store_passes [--dir FOLDER, default /var/tmp] [--chunks PER_DISK, default 512]
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/chunkstore.h"

using namespace tnvk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGuests = 20;
constexpr int kChangedPerBackup = 10;

std::string chunkContent(uint64_t seed) {
  std::string out(4096, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 7;
  for (size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

template <class Fn>
double timed(Fn&& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

struct Figures {
  int manifests = 0;
  int64_t refs = 0, distinct = 0;
  double list = 0, usage = 0, check1 = 0, check_all = 0, gc = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string base = "/var/tmp";
  int per_disk = 512;
  // Options come in pairs; those of other benchmarks are passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") base = argv[i + 1];
    if (a == "--chunks") per_disk = std::max(kChangedPerBackup, std::atoi(argv[i + 1]));
  }
  const std::string root = fmt::format("{}/tnvk-passes-bench-{}", base, getpid());
  auto opened = ChunkStore::open(root);
  if (!opened) fail(opened.error().message());
  ChunkStore& store = **opened;
  fmt::print("Store passes: {} guests, disks of {} chunks, {} chunks change per backup\n", kGuests,
             per_disk, kChangedPerBackup);

  std::vector<std::vector<std::string>> disk(kGuests);
  uint64_t seed = 0;
  int saved = 0;
  int64_t refs = 0, distinct = 0;
  std::vector<Figures> rows;
  const int64_t t0 = 1700000000;
  for (int target : {250, 500, 1000}) {
    // Add backups round-robin over the guests until the store holds `target`.
    for (; saved < target; ++saved) {
      const int g = saved % kGuests;
      const int round = saved / kGuests;
      auto& ids = disk[g];
      const int changes = ids.empty() ? per_disk : kChangedPerBackup;
      ids.resize(static_cast<size_t>(per_disk));
      for (int k = 0; k < changes; ++k) {
        const size_t at = ids.empty() || changes == per_disk
                              ? static_cast<size_t>(k)
                              : static_cast<size_t>((round * 37 + k * 53) % per_disk);
        auto r = store.put(chunkContent(++seed));
        if (!r) fail(r.error().message());
        ids[at] = r->id;
        ++distinct;
      }
      Manifest m;
      m.vmid = 100 + g;
      m.time = Timestamp{TimePoint(std::chrono::seconds(t0 + saved * 3600)), 0};
      m.id = newManifestId(m.time.at);
      m.name = fmt::format("guest{}", g);
      m.type = "qemu";
      m.disks.push_back(
          {"scsi0", "local:disk", static_cast<int64_t>(per_disk) * kChunkSize, "raw", ids});
      if (auto r = store.saveManifest(m); !r) fail(r.error().message());
      refs += per_disk;
    }
    Figures f;
    f.manifests = saved;
    f.refs = refs;
    f.distinct = distinct;
    f.list = timed([&] {
      if (auto r = store.manifests(0); !r || static_cast<int>(r->size()) != saved) fail("list");
    });
    f.usage = timed([&] {
      auto u = store.usageInfo();
      if (!u || u->total == 0) fail("usage");
    });
    f.check1 = timed([&] {
      auto r = store.check(nullptr, 1);
      if (!r || !r->problems.empty() || r->verified != distinct) fail("check");
    });
    f.check_all = timed([&] {
      auto r = store.check(nullptr);
      if (!r || !r->problems.empty() || r->verified != distinct) fail("check");
    });
    f.gc = timed([&] {
      auto r = store.gc(std::chrono::hours(1));
      if (!r || r->files != 0) fail("gc");
    });
    rows.push_back(f);
  }
  std::filesystem::remove_all(root);

  fmt::print("{:>9} {:>10} {:>9} | {:>8} {:>8} {:>9} {:>9} {:>8}   (seconds)\n", "manifests",
             "chunk refs", "distinct", "list", "usage", "check(1)", "check(*)", "reclaim");
  for (const auto& f : rows) {
    fmt::print("{:>9} {:>10} {:>9} | {:8.3f} {:8.3f} {:9.3f} {:9.3f} {:8.3f}\n", f.manifests,
               f.refs, f.distinct, f.list, f.usage, f.check1, f.check_all, f.gc);
  }
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& a = rows[i - 1];
    const auto& b = rows[i];
    fmt::print(
        "growth {} -> {} manifests (x{:.1f} references, x{:.1f} chunks): list x{:.2f}, "
        "usage x{:.2f}, check x{:.2f}, reclaim x{:.2f}\n",
        a.manifests, b.manifests, static_cast<double>(b.refs) / a.refs,
        static_cast<double>(b.distinct) / a.distinct, b.list / a.list, b.usage / a.usage,
        b.check_all / a.check_all, b.gc / a.gc);
  }
  // Linear cost keeps the cost per chunk reference flat as the store grows.
  const auto& first = rows.front();
  const auto& last = rows.back();
  auto flat = [&](double Figures::*t) {
    return (last.*t / static_cast<double>(last.refs)) /
           (first.*t / static_cast<double>(first.refs));
  };
  fmt::print(
      "per chunk reference at {} manifests: list {:.0f} ns, usage {:.0f} ns, check {:.0f} ns, "
      "reclaim {:.0f} ns\n",
      last.manifests, last.list * 1e9 / last.refs, last.usage * 1e9 / last.refs,
      last.check_all * 1e9 / last.refs, last.gc * 1e9 / last.refs);
  fmt::print("ratio usage cost per reference, {} / {} manifests: {:.2f}\n", last.manifests,
             first.manifests, flat(&Figures::usage));
  fmt::print("ratio check cost per reference, {} / {} manifests: {:.2f}\n", last.manifests,
             first.manifests, flat(&Figures::check_all));
  fmt::print("ratio reclaim cost per reference, {} / {} manifests: {:.2f}\n", last.manifests,
             first.manifests, flat(&Figures::gc));
  fmt::print("ratio check speed, one thread per core ({}) / one thread: {:.2f}\n",
             std::thread::hardware_concurrency(), last.check1 / last.check_all);
  return 0;
}
