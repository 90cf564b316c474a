// GET /api/overview and GET /api/backups/usage over a store of 250, 500 and
// 1,000 backups of 4 disks each, through the route table as the server answers
// them. The store is made directly (manifests whose chunk ids follow a pattern
// of a few changes per backup, no chunk files: neither answer reads them), so
// it takes seconds, not 1,000 backups. Growth shows as a ratio near 2 when the
// store doubles. Besides the answers from an unchanged store, it measures the
// first answer after one backup was written and after one was deleted, which
// read that one file only.
//
//   bench_overview [--dir FOLDER, default /var/tmp] [--chunks PER_DISK, default 256]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/sys.h"
#include "server/api.h"
#include "state/store.h"
#include "store/chunkstore.h"

using namespace tnvk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGuests = 25;
constexpr int kDisks = 4;
constexpr int kChangedPerBackup = 8;

void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// A chunk id made from a number (64 hex digits).
std::string chunkId(uint64_t n) {
  uint64_t x = n * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += fmt::format("{:016x}", x);
  }
  return out;
}

// Processor time of this thread, in milliseconds.
double cpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Milliseconds of the median of five answers.
double median(const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = "/var/tmp";
  int per_disk = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--chunks") == 0) per_disk = std::atoi(argv[i + 1]);
  }
  std::string dir = fmt::format("{}/tnvk-bench-overview-{}", base, getpid());
  std::filesystem::create_directories(dir);
  auto state = Store::open(dir + "/data");
  auto chunks = ChunkStore::open(dir + "/store");
  if (!state || !chunks) fail("cannot open the stores");
  Host h;
  h.name = "pve";
  h.address = "192.0.2.1";
  if (!(*state)->addHost(h)) fail("cannot add a host");
  // A daily task over every guest, and runs as the runs list holds them.
  Job j;
  j.name = "nightly";
  j.host_id = h.id;
  j.schedule = "0 1 * * *";
  j.enabled = true;
  for (int g = 0; g < kGuests; ++g)
    j.targets.push_back({100 + g, fmt::format("vm{}", g), "n", "qemu", h.id});
  if (!(*state)->addJob(j)) fail("cannot add a task");
  for (size_t i = 0; i < Store::kMaxRuns; ++i) {
    Run r;
    r.job_id = j.id;
    r.job_name = j.name;
    r.host_id = h.id;
    r.vmid = 100 + static_cast<int64_t>(i % kGuests);
    (*state)->startRun(r);
    (*state)->finishRun(r.id, i % 17 == 0 ? RunStatus::kFailed : RunStatus::kOk, "", 1000);
  }

  // As the server wires them: one cache of the manifests for both routes.
  // The first answer after a change reads the manifests; the others list them.
  auto cache = std::make_shared<ManifestCache>(**chunks);
  Router router;
  registerOverviewRoutes(router, {.state = **state, .chunks = **chunks, .cache = cache});
  registerUsageRoutes(router, {.chunks = **chunks, .cache = cache});
  auto get = [&](const std::string& path) {
    httplib::Request req;
    req.method = "GET";
    req.path = path;
    httplib::Response res;
    Call call{req, res, {}};
    const RouteFn* fn = router.match(req.method, req.path, call.params);
    if (!fn) fail("no route " + path);
    (*fn)(call);
    if (res.status != 200) fail(path + ": " + res.body);
    return res.body.size();
  };

  const int64_t t0 = 1760000000;
  int made = 0;
  double prev_ov = 0, prev_us = 0;
  fmt::print("{} guests, {} disks per backup, {} chunks per disk\n", kGuests, kDisks, per_disk);
  // Backup number n: guest n % 25, one per guest and day.
  auto backup = [&](int n) {
    int g = n % kGuests;
    int round = n / kGuests;
    Manifest m;
    m.vmid = 100 + g;
    m.host_id = h.id;
    m.host = "pve";
    m.name = fmt::format("vm{}", g);
    m.type = "qemu";
    auto at = TimePoint(std::chrono::seconds(t0 + round * 86400 + g * 60));
    m.id = newManifestId(at);
    m.time = localTimestamp(at);
    m.incremental = round > 0;
    for (int d = 0; d < kDisks; ++d) {
      DiskManifest dm;
      dm.key = fmt::format("scsi{}", d);
      dm.volid = fmt::format("local:vm-{}-disk-{}", m.vmid, d);
      dm.size = int64_t{per_disk} * kChunkSize;
      dm.format = "raw";
      for (int c = 0; c < per_disk; ++c) {
        // A chunk changes in a few places per round; a quarter of each disk is zero.
        if (c % 4 == 3) {
          dm.chunks.emplace_back();
          continue;
        }
        int changed_in = (c < kChangedPerBackup) ? round : 0;
        dm.chunks.push_back(chunkId((uint64_t(g) << 40) ^ (uint64_t(d) << 32) ^
                                    (uint64_t(c) << 12) ^ uint64_t(changed_in)));
      }
      m.size += dm.size;
      m.disks.push_back(std::move(dm));
    }
    m.bytes_read = kChangedPerBackup * kDisks * kChunkSize;
    m.bytes_stored = m.bytes_read;
    return m;
  };
  // Written as the store writes it (a temporary file renamed into place),
  // without the chunks it names.
  auto write = [&](const Manifest& m) {
    auto folder = fmt::format("{}/store/manifests/{}", dir, m.vmid);
    std::filesystem::create_directories(folder);
    if (!writeFileAtomic(fmt::format("{}/{}.json", folder, m.id), manifestText(m), 0640,
                         Durable::kNo)) {
      fail("cannot write a manifest");
    }
  };
  auto ms = [](Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  };
  double prev_add = 0, prev_del = 0;
  for (int target : {250, 500, 1000}) {
    for (; made < target; ++made) write(backup(made));
    size_t ov_bytes = 0, us_bytes = 0;
    auto c0 = Clock::now();
    get("/api/overview");
    double cold = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
    fmt::print(
        "{:5} backups: first GET /api/overview after {} new backups (decodes them) {:8.1f} ms\n",
        target, target == 250 ? 250 : target / 2, cold);
    // Files changed less than a moment ago are read (not decoded) again on
    // each answer until their change is safely past; a store's files are
    // older than that but for the newest backup.
    std::this_thread::sleep_for(ManifestCache::kSettle);
    get("/api/overview");
    double ov = median([&] { ov_bytes = get("/api/overview"); });
    double us = median([&] { us_bytes = get("/api/backups/usage"); });
    fmt::print(
        "{:5} backups: GET /api/overview {:8.1f} ms ({} bytes), GET /api/backups/usage {:8.1f} ms "
        "({} bytes)\n",
        target, ov, ov_bytes, us, us_bytes);
    if (prev_ov > 0)
      fmt::print("ratio growth at {} over {}: overview {:.2f}, usage {:.2f}\n", target, target / 2,
                 ov / prev_ov, us / prev_us);
    prev_ov = ov;
    prev_us = us;
    // One backup more, then deleted again: the first answer after each, the
    // median of five such pairs, in wall-clock time and in processor time of
    // this thread (which a shared machine disturbs less).
    const Manifest extra = backup(target);
    std::vector<double> add, del, add_cpu, del_cpu;
    for (int i = 0; i < 5; ++i) {
      write(extra);
      auto a0 = Clock::now();
      double c0 = cpuMs();
      get("/api/overview");
      add_cpu.push_back(cpuMs() - c0);
      add.push_back(ms(a0));
      get("/api/backups/usage");
      if (!chunks.value()->deleteManifest(extra.vmid, extra.id)) fail("cannot delete");
      auto d0 = Clock::now();
      c0 = cpuMs();
      get("/api/backups/usage");
      del_cpu.push_back(cpuMs() - c0);
      del.push_back(ms(d0));
      get("/api/overview");
    }
    for (auto* v : {&add, &del, &add_cpu, &del_cpu}) std::sort(v->begin(), v->end());
    fmt::print(
        "{:5} backups: first GET /api/overview after one backup was written {:6.1f} ms ({:.1f} ms "
        "CPU), first GET /api/backups/usage after one was deleted {:6.1f} ms ({:.1f} ms CPU)\n",
        target, add[2], add_cpu[2], del[2], del_cpu[2]);
    if (prev_add > 0)
      fmt::print("ratio growth at {} over {}: after a write {:.2f}, after a delete {:.2f}\n",
                 target, target / 2, add[2] / prev_add, del[2] / prev_del);
    prev_add = add[2];
    prev_del = del[2];
  }
  std::filesystem::remove_all(dir);
}
