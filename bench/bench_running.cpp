// How much an incremental backup of a running VM saves: a VM with one disk
// of incompressible data runs in the stand-in host (QEMU, TCG); its first
// backup reads the disk in full from the snapshot's export into an empty
// store, then the guest writes 1 % of the disk through QEMU and the next
// backup reads what QEMU's dirty bitmap marks. Both go the whole way: the
// host helper, vm-info, the snapshot with fleecing images, the exports, the
// read, the clean-up, the manifest saved. Two shapes of the 1 %:
//
//   - clustered: whole 4 MiB chunks, so 1 % of the disk is read again;
//   - scattered: 1 MiB writes, each in a chunk of its own, so 4 % is read.
//
// Each round also backs up the same disk with the VM stopped (qemu-nbd on the
// host) into an empty store: a running VM's first backup should be about as
// fast as that.
//
//   bench_running [--size MIB] [--rounds N] [--dir DIR]
//                 [--iothread 1]  (the disk in an I/O thread, on a controller of its own)
//
// The image is written once and read once before timing. Needs root (the
// stand-in host does).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/guest.h"
#include "bench_util.h"
#include "common/sys.h"
#include "hostaccess/helper/agent.h"
#include "hostaccess/ssh/ssh.h"
#include "store/chunkstore.h"
#include "support/command.h"
#include "support/devhost.h"

namespace {

using namespace tnvk;
using namespace tnvk::bench;
constexpr int kVMID = 310;

struct Pass {
  double seconds = 0;
  Manifest m;
};

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 2048;
  int rounds = 2;
  bool iothread = false;
  std::string base = "/var/tmp";
  // Options bench/run passes on that are meant for other benchmarks are ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size") size_mib = std::max<int64_t>(400, std::atoll(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--dir") base = argv[i + 1];
    if (a == "--iothread") iothread = std::string(argv[i + 1]) == "1";
  }
  if (::geteuid() != 0) die("needs root, as the stand-in host does");
  const int64_t size = size_mib * MiB;
  const int64_t chunks = size / kChunkSize;

  auto host = must(testing::DevHost::start({.guests = false}), "start the stand-in host");
  must(host->createVM(kVMID, {fmt::format("scsi0={}M,raw", size_mib)}, "bench-vm"),
       "create the VM");
  const std::string image = fmt::format("{}/vm-{}-disk-0.raw", host->devDir(), kVMID);
  writeRandomImage(image, size, 11);
  must(testing::runCommand({"cat", image}, {.timeout = std::chrono::minutes(10)}),
       "read the image once");
  if (iothread) {
    must(host->useIOThreads(kVMID, {"scsi0"}), "put the VM's disk in an I/O thread");
  }
  must(host->startVM(kVMID), "start the VM");

  std::filesystem::path work = fmt::format("{}/tnvk-bench-running-{}", base, ::getpid());
  std::filesystem::create_directories(work);
  RemovedAtEnd cleanup{work};
  SSH ssh(std::chrono::seconds(20), [](int64_t, const std::string&) -> Result<> { return {}; });
  must(ssh.loadOrCreateKey(work / "keys"), "make the app's key");
  must(host->authorizeKey(ssh.publicKey()), "authorize the app's key");

  Host rec;
  rec.id = 1;
  rec.name = "bench";
  rec.address = host->address();
  rec.ssh_user = host->user();
  rec.ssh_auth = "key";
  rec.ssh_port = host->sshPort();
  BackupOrder guest{.vmid = kVMID,
                    .name = "bench-vm",
                    .node = host->node(),
                    .type = GuestType::kQemu,
                    .host = rec,
                    .mode = BackupMode::kSnapshot};

  // One backup (6 streams, the default) into `store`, against the newest
  // backup there.
  auto backup = [&](ChunkStore& store) {
    auto agent = must(HostAgent::start(ssh, nullptr, loginFor(rec)), "start the host helper");
    auto pins = store.pins();
    auto start = Clock::now();
    DiskReadEnv env{&pins, {}, 6};
    Pass p;
    // With TNVK_BENCH_LOG set, the run's log lines go to standard error with
    // the seconds since the backup began, to see where the time goes.
    LogFn log;
    if (std::getenv("TNVK_BENCH_LOG")) {
      log = [start](std::string_view text) {
        fmt::print(stderr, "{:7.3f} {}",
                   std::chrono::duration<double>(Clock::now() - start).count(), text);
      };
    }
    p.m = must(backupQemuWith(*agent, guest, store, env, log, nullptr), "VM backup");
    must(store.saveManifest(p.m), "save the manifest");
    p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    agent->close();
    return p;
  };

  // 1 % of the disk in guest writes of `piece` bytes, each in a chunk of its
  // own, spread over the disk; new random content every time.
  int seed = 0;
  auto writePercent = [&](int64_t piece) {
    const int64_t n = std::max<int64_t>(1, size / 100 / piece);
    for (int64_t k = 0; k < n; ++k) {
      int64_t chunk = (k * chunks) / n;
      must(host->guestWrite(kVMID, "scsi0", static_cast<uint64_t>(chunk * kChunkSize),
                            static_cast<uint64_t>(piece), fmt::format("random:{}", ++seed)),
           "guest write");
    }
    return n * piece;
  };

  struct Shape {
    const char* name;
    int64_t piece;
    double best = 1e9;
    int64_t written = 0, read = 0;
  } shapes[] = {{"clustered (4 MiB writes)", kChunkSize}, {"scattered (1 MiB writes)", MiB}};
  double best_full = 1e9, best_stopped = 1e9;
  int64_t full_read = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string store_dir = work / fmt::format("store{}", round);
    auto store = must(ChunkStore::open(store_dir), "open the store");
    // The first backup of a store: no previous one, a full read. It and the
    // stopped VM's backup below start on settled pages (see settlePages).
    settlePages();
    Pass full = backup(*store);
    if (full.m.incremental) die("the first backup was incremental");
    best_full = std::min(best_full, full.seconds);
    full_read = full.m.bytes_read;
    for (Shape& s : shapes) {
      s.written = writePercent(s.piece);
      Pass inc = backup(*store);
      if (!inc.m.incremental) die("the backup after the writes was not incremental");
      s.best = std::min(s.best, inc.seconds);
      s.read = inc.m.bytes_read;
    }
    store.reset();
    std::filesystem::remove_all(store_dir);
    // The same disk read with the VM stopped (qemu-nbd on the host), into an
    // empty store: the running VM's full backup is held against it.
    must(host->stopVM(kVMID), "stop the VM");
    {
      auto stopped_store = must(ChunkStore::open(store_dir), "open the store");
      settlePages();
      Pass stopped = backup(*stopped_store);
      if (stopped.m.bytes_read != full_read) die("the stopped VM's backup read a different amount");
      best_stopped = std::min(best_stopped, stopped.seconds);
    }
    std::filesystem::remove_all(store_dir);
    if (round + 1 < rounds) must(host->startVM(kVMID), "start the VM");
  }

  fmt::print("running VM, disk: {} MiB of incompressible data (raw image{}); best of {} round(s)\n",
             size_mib, iothread ? ", in an I/O thread" : "", rounds);
  fmt::print("full backup, empty store, 6 streams:    {} ({} MiB read)\n", rate(size, best_full),
             full_read / MiB);
  fmt::print("full backup with the VM stopped, 6 streams: {}\n", rate(size, best_stopped));
  for (const Shape& s : shapes) {
    fmt::print("incremental, {}: {:.2f} s ({} MiB written, {} MiB read)\n", s.name, s.best,
               s.written / MiB, s.read / MiB);
  }
  for (const Shape& s : shapes) {
    fmt::print("ratio incremental {} vs full backup: {:.3f}\n", s.name, s.best / best_full);
  }
  // Speed, so higher is better: 1 is as fast as reading the stopped VM.
  fmt::print("ratio full backup running vs stopped (speed): {:.2f}\n", best_stopped / best_full);
  return 0;
}
