// How fast a full backup of a stopped VM runs, against the transport and the
// host's own hashing, measured in the same run on one disk of incompressible
// data in the stand-in host:
//
//   - transport limit: OpenSSH `ssh HOST cat IMAGE | openssl dgst -sha256`,
//     the image through the same sshd, hashed once on this machine
//     (coreutils' sha256sum is printed too, but it is several times slower
//     than OpenSSL here and would make a weak baseline);
//   - the backup into an empty store with 1 and with 6 streams: every chunk
//     travels over NBD through the helper's SSH connection, is stored and
//     flushed before the manifest is saved;
//   - the backup again into the same store: the host hashes every chunk and
//     only ids travel; against `openssl dgst -sha256 IMAGE` (and sha256sum)
//     run on the host.
//
//   bench_vm [--size MIB] [--rounds N] [--dir DIR]
//
// The image is written once and read once before timing, so every reader
// finds it in the page cache. Needs root (the stand-in host does).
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
constexpr int kVMID = 300;

// Runs a command line (with pipefail) and returns its wall time in seconds.
double timed(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  auto r = testing::runCommand(argv, {.timeout = std::chrono::minutes(30)});
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r) die(fmt::format("{}: {}", argv.back(), r.error().message()));
  if (r->status != 0) die(fmt::format("{}: exit status {}: {}", argv.back(), r->status, r->err));
  return s;
}
double timedShell(const std::string& pipeline) {
  return timed({"bash", "-c", "set -o pipefail; " + pipeline});
}

struct Pass {
  double seconds = 0;
  Manifest m;
};

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 2048;
  int rounds = 2;
  std::string base = "/var/tmp";
  // Options bench/run passes on that are meant for other benchmarks are ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size") size_mib = std::max<int64_t>(4, std::atoll(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--dir") base = argv[i + 1];
  }
  if (::geteuid() != 0) die("needs root, as the stand-in host does");
  const int64_t size = size_mib * MiB;

  auto host = must(testing::DevHost::start({.guests = false}), "start the stand-in host");
  must(host->createVM(kVMID, {fmt::format("scsi0={}M,raw", size_mib)}, "bench-vm"),
       "create the VM");
  const std::string image = fmt::format("{}/vm-{}-disk-0.raw", host->devDir(), kVMID);
  writeRandomImage(image, size, 7);
  timedShell(fmt::format("cat '{}' >/dev/null", image));  // page cache warm

  std::filesystem::path work = fmt::format("{}/tnvk-bench-vm-{}", base, ::getpid());
  std::filesystem::create_directories(work);
  RemovedAtEnd cleanup{work};
  SSH ssh(std::chrono::seconds(20), [](int64_t, const std::string&) -> Result<> { return {}; });
  must(ssh.loadOrCreateKey(work / "keys"), "make the app's key");
  must(host->authorizeKey(ssh.publicKey()), "authorize the app's key");
  std::string ossh_key = work / "ossh_key";
  auto kg =
      must(testing::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ossh_key}),
           "ssh-keygen");
  if (kg.status != 0) die("ssh-keygen: " + kg.err);
  must(host->authorizeKey(*readFile(ossh_key + ".pub")), "authorize OpenSSH's key");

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

  const std::string ossh = fmt::format(
      "ssh -q -i '{}' -o BatchMode=yes -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -c aes128-gcm@openssh.com -p {} {}@{}",
      ossh_key, host->sshPort(), host->user(), host->address());
  const std::string ssh_openssl =
      fmt::format("{} cat '{}' | openssl dgst -sha256 >/dev/null", ossh, image);
  const std::string ssh_sha256sum = fmt::format("{} cat '{}' | sha256sum >/dev/null", ossh, image);
  const std::string host_openssl =
      fmt::format("{} openssl dgst -sha256 '{}' >/dev/null", ossh, image);
  const std::string host_sha256sum = fmt::format("{} sha256sum '{}' >/dev/null", ossh, image);

  // One backup with `streams` readers (and digest workers) into `store`.
  auto backup = [&](ChunkStore& store, int streams) {
    auto agent = must(HostAgent::start(ssh, nullptr, loginFor(rec)), "start the host helper");
    auto pins = store.pins();
    auto start = Clock::now();
    DiskReadEnv env{&pins, {}, streams};
    Pass p;
    p.m = must(backupQemuWith(*agent, guest, store, env, nullptr, nullptr), "VM backup");
    must(store.saveManifest(p.m), "save the manifest");
    p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    agent->close();
    return p;
  };

  double best_ossl = 1e9, best_sum = 1e9, best_host_ossl = 1e9, best_host_sum = 1e9;
  double best1 = 1e9, best6 = 1e9, best_again = 1e9;
  int64_t read_again = 0, stored6 = 0;
  for (int round = 0; round < rounds; ++round) {
    best_ossl = std::min(best_ossl, timedShell(ssh_openssl));
    best_sum = std::min(best_sum, timedShell(ssh_sha256sum));
    best_host_ossl = std::min(best_host_ossl, timedShell(host_openssl));
    best_host_sum = std::min(best_host_sum, timedShell(host_sha256sum));
    for (int streams : {1, 6}) {
      std::string store_dir = work / fmt::format("store{}-{}", round, streams);
      auto store = must(ChunkStore::open(store_dir), "open the store");
      settlePages();  // every empty store is written on settled pages
      Pass first = backup(*store, streams);
      if (first.m.bytes_read != size) {
        die(fmt::format("the first backup read {} bytes of {}", first.m.bytes_read, size));
      }
      if (streams == 1) {
        best1 = std::min(best1, first.seconds);
      } else {
        best6 = std::min(best6, first.seconds);
        stored6 = first.m.bytes_stored;
        Pass again = backup(*store, streams);
        if (again.m.disks[0].chunks != first.m.disks[0].chunks) die("the second backup differs");
        best_again = std::min(best_again, again.seconds);
        read_again = again.m.bytes_read;
      }
      store.reset();
      std::filesystem::remove_all(store_dir);
    }
  }

  fmt::print("disk: {} MiB of incompressible data (raw image); best of {} round(s)\n", size_mib,
             rounds);
  fmt::print("ssh HOST cat IMAGE | openssl dgst -sha256 (OpenSSH): {}\n", rate(size, best_ossl));
  fmt::print("ssh HOST cat IMAGE | sha256sum (OpenSSH):            {}\n", rate(size, best_sum));
  fmt::print("full backup, empty store, 1 stream:                  {}\n", rate(size, best1));
  fmt::print("full backup, empty store, 6 streams:                 {} ({} MiB stored)\n",
             rate(size, best6), stored6 / MiB);
  fmt::print("openssl dgst -sha256 IMAGE on the host:              {}\n",
             rate(size, best_host_ossl));
  fmt::print("sha256sum IMAGE on the host:                         {}\n",
             rate(size, best_host_sum));
  fmt::print("second full backup, 6 streams, every chunk present:  {} ({} bytes read, {:.3f} %)\n",
             rate(size, best_again), read_again,
             100.0 * static_cast<double>(read_again) / static_cast<double>(size));
  fmt::print("ratio backup 1 stream vs ssh cat|openssl: {:.2f}\n", best_ossl / best1);
  fmt::print("ratio backup 6 streams vs ssh cat|openssl: {:.2f}\n", best_ossl / best6);
  fmt::print("ratio backup 6 streams vs ssh cat|sha256sum: {:.2f}\n", best_sum / best6);
  fmt::print("ratio second backup vs openssl dgst on the host: {:.2f}\n",
             best_host_ossl / best_again);
  fmt::print("ratio second backup vs sha256sum on the host: {:.2f}\n", best_host_sum / best_again);
  return 0;
}
