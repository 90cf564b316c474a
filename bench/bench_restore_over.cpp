// How much a restore over an existing VM saves against a full restore of
// the same backup, on the stand-in host, in the same run:
//
//   - full restore: a backup of one disk of incompressible data restored as
//     a new VM on a raw directory storage (restoreQemuOpts);
//   - restore over: the same backup restored over that VM after 1 % of its
//     chunks were overwritten on the host (the disk compared on the host,
//     only the differing chunks written); the bytes it wrote come from the
//     writer's own count (the run's progress);
//   - the comparison of the whole disk alone (compareDisk), for where the
//     time of the restore over goes;
//   - `openssl dgst -sha256` over the same image file, one process: the
//     least that reading and hashing every byte costs on this machine, to
//     which the comparison is held.
//
//   bench_restore_over [--size MIB] [--dir DIR]
//
// Needs root (the stand-in host does).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "common/sys.h"
#include "hostaccess/helper/agent.h"
#include "hostaccess/ssh/ssh.h"
#include "restore/over.h"
#include "restore/vm.h"
#include "store/chunkstore.h"
#include "support/command.h"
#include "support/devhost.h"

namespace {

using namespace tnvk;
using namespace tnvk::bench;

Manifest storeDisk(ChunkStore& store, int64_t size, uint64_t seed) {
  Manifest m;
  m.id = "20260101-000000";
  m.vmid = 930;
  m.name = "bench";
  m.type = "qemu";
  m.config = "scsi0: rawdir:vm-930-disk-0.raw,size=1G\nname: bench\nmemory: 512\n";
  DiskManifest d;
  d.key = "scsi0";
  d.volid = "rawdir:vm-930-disk-0.raw";
  d.format = "raw";
  d.size = size;
  std::string buf(static_cast<size_t>(kChunkSize), '\0');
  for (int64_t i = 0; i * kChunkSize < size; ++i) {
    fillRandom(buf, seed);
    d.chunks.push_back(must(store.put(buf), "store a chunk").id);
  }
  m.disks.push_back(std::move(d));
  m.size = size;
  must(store.saveManifest(m), "save the manifest");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 2048;
  std::string base = "/var/tmp";
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size") size_mib = std::max<int64_t>(400, std::atoll(argv[i + 1]));
    if (a == "--dir") base = argv[i + 1];
  }
  if (::geteuid() != 0) die("needs root, as the stand-in host does");
  const int64_t size = size_mib * MiB;
  const int streams = 6;

  auto host = must(testing::DevHost::start({.guests = false}), "start the stand-in host");
  auto added = must(host->tool({"storage-add", "rawdir", "--type", "dir", "--format", "raw"}),
                    "add a raw storage");
  if (added.status != 0) die("add a raw storage: " + added.err);
  std::filesystem::path work = fmt::format("{}/tnvk-bench-over-{}", base, ::getpid());
  std::filesystem::create_directories(work);
  RemovedAtEnd cleanup{work};
  SSH ssh(std::chrono::seconds(20), [](int64_t, const std::string&) -> Result<> { return {}; });
  must(ssh.loadOrCreateKey(work / "keys"), "make the app's key");
  must(host->authorizeKey(ssh.publicKey()), "authorize the app's key");
  SSHLogin login = host->login();
  login.use_key = true;

  auto store = must(ChunkStore::open(work / "store"), "open the store");
  const Manifest m = storeDisk(*store, size, 11);
  const int64_t vmid = 940;

  RestoreOptions opts;
  opts.host.name = "bench";
  opts.storage = "rawdir";
  opts.thin = true;
  opts.force = true;

  auto agent = must(HostAgent::start(ssh, nullptr, login), "start the host helper");
  auto start = Clock::now();
  auto volumes = must(restoreQemuOpts(*agent, *store, m, vmid, nullptr, nullptr, opts, {}, streams),
                      "full restore");
  const double full = std::chrono::duration<double>(Clock::now() - start).count();

  // 1 % of the chunks overwritten on the host, spread over the disk.
  const auto chunks = static_cast<int64_t>(m.disks[0].chunks.size());
  const int64_t changed = std::max<int64_t>(1, chunks / 100);
  const std::string volume = host->devDir() + "/rawdir/" + volumes.at("scsi0").substr(7);
  {
    auto f = must(openFile(volume, O_WRONLY), "open the volume");
    std::string buf(static_cast<size_t>(kChunkSize), '\0');
    uint64_t seed = 1000;
    for (int64_t k = 0; k < changed; ++k) {
      fillRandom(buf, seed);
      const int64_t index = k * (chunks / changed);
      if (::pwrite(f.get(), buf.data(), buf.size(), index * kChunkSize) !=
          static_cast<ssize_t>(buf.size())) {
        die("write into the volume");
      }
    }
    if (::fsync(f.get()) != 0) die("sync the volume");
  }

  int64_t written = 0;
  ProgressFn progress = [&written](int64_t bytes, int) { written = bytes; };
  start = Clock::now();
  LogFn steps;
  if (std::getenv("TNVK_BENCH_LOG") != nullptr) {
    steps = [&start](std::string_view text) {
      fmt::print("{:7.3f} {}", std::chrono::duration<double>(Clock::now() - start).count(), text);
    };
  }
  must(restoreQemuOpts(*agent, *store, m, vmid, steps, progress, opts, {}, streams),
       "restore over");
  const double over = std::chrono::duration<double>(Clock::now() - start).count();

  // The comparison on its own, now that the disk equals the backup again.
  auto info = must(agent->vmInfo(vmid), "vm-info");
  start = Clock::now();
  auto differ = must(compareDisk(*agent, vmid, {}, streams, nullptr, info.disks.at(0), m.disks[0]),
                     "compare");
  const double compare = std::chrono::duration<double>(Clock::now() - start).count();
  if (!differ.empty()) die("the disk differs from the backup after the restore over");
  agent->close();

  start = Clock::now();
  auto dgst = must(testing::runCommand({"openssl", "dgst", "-sha256", volume}), "openssl dgst");
  const double hash_alone = std::chrono::duration<double>(Clock::now() - start).count();
  if (dgst.status != 0) die("openssl dgst: " + dgst.out + dgst.err);

  const int64_t changed_bytes = changed * kChunkSize;
  fmt::print("disk: {} MiB, {} of {} chunks changed; one run each\n", size_mib, changed, chunks);
  fmt::print("full restore as a new VM (6 streams):   {}\n", rate(size, full));
  fmt::print("restore over the changed VM:            {:.2f} s, {} MiB written\n", over,
             written / MiB);
  fmt::print("comparison of the whole disk on the host: {}\n", rate(size, compare));
  fmt::print("openssl dgst -sha256 over the image file:  {}\n", rate(size, hash_alone));
  fmt::print("ratio comparison vs openssl dgst (time):   {:.2f}\n", compare / hash_alone);
  fmt::print("ratio restore over vs full restore (time): {:.3f}\n", over / full);
  fmt::print("ratio bytes written vs changed chunks: {:.3f}\n",
             static_cast<double>(written) / static_cast<double>(changed_bytes));
  return 0;
}
