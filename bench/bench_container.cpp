// How fast a container backup runs, against peers that do part of its work,
// measured in the same run on the same tree of incompressible files in a
// container of the stand-in host:
//
//   - local limit: `tar cf - TREE | openssl dgst -sha256`, the archive made
//     and hashed once on this machine, with no transport and no store
//     (coreutils' sha256sum in its place is printed too; it is several times
//     slower than OpenSSL here and makes the weaker baseline);
//   - transport: OpenSSH `ssh HOST vzdump ... | openssl dgst -sha256`, the
//     same dump through the same sshd, hashed once;
//   - the backup into an empty store (every chunk written and flushed before
//     the manifest is saved), and again into the same store (every chunk
//     already there).
//
//   bench_container [--size MIB] [--rounds N] [--dir DIR]
//
// The tree is written once and read once before timing, so every reader
// finds it in the page cache with settled access times. Needs root (the
// stand-in host does).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/container.h"
#include "bench_util.h"
#include "common/sys.h"
#include "hostaccess/ssh/ssh.h"
#include "run/context.h"
#include "store/chunkstore.h"
#include "support/command.h"
#include "support/devhost.h"

namespace {

using namespace tnvk;
using namespace tnvk::bench;
constexpr int kVMID = 300;

// Runs a shell pipeline (with pipefail) and returns its wall time in seconds.
double timed(const std::string& pipeline) {
  auto start = Clock::now();
  auto r = testing::runCommand({"bash", "-c", "set -o pipefail; " + pipeline},
                               {.timeout = std::chrono::minutes(30)});
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r) die(fmt::format("{}: {}", pipeline, r.error().message()));
  if (r->status != 0) die(fmt::format("{}: exit status {}: {}", pipeline, r->status, r->err));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  int rounds = 2;
  std::string base = "/var/tmp";
  // Options bench/run passes on that are meant for other benchmarks are ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size") size_mib = std::max<int64_t>(1, std::atoll(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--dir") base = argv[i + 1];
  }
  if (::geteuid() != 0) die("needs root, as the stand-in host does");

  auto host = must(testing::DevHost::start({.guests = false}), "start the stand-in host");
  must(host->createCt(kVMID, "bench-ct"), "create the container");
  const std::string root = fmt::format("{}/subvol-{}-disk-0.subvol", host->devDir(), kVMID);

  // The tree: files of 4 MiB in 16 folders, plus the demo's small files.
  std::string buf(4 * MiB, '\0');
  uint64_t seed = 1;
  int64_t written = 0;
  for (int i = 0; written < size_mib * MiB; ++i) {
    std::string dir = fmt::format("{}/data/d{:02}", root, i % 16);
    must(makeDirs(dir, 0755), "make " + dir);
    fillRandom(buf, seed);
    int64_t n = std::min<int64_t>(buf.size(), size_mib * MiB - written);
    must(writeFileAtomic(fmt::format("{}/f{:04}.bin", dir, i), std::string_view(buf.data(), n),
                         0644, Durable::kNo),
         "write the tree");
    written += n;
  }
  must(testing::runCommand(
           {"chown", "-R", host->var("DEVHOST_UID") + ":" + host->var("DEVHOST_GID"), root}),
       "chown the tree");

  // Keys: the product's client and OpenSSH's, both authorized on the host.
  std::filesystem::path work = fmt::format("{}/tnvk-bench-ct-{}", base, ::getpid());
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
  auto state = must(Store::open(work / "state"), "open a state store");
  RunRegistry runs(1);
  BackupOrder guest{.vmid = kVMID,
                    .name = "bench-ct",
                    .node = host->node(),
                    .type = GuestType::kLxc,
                    .host = rec,
                    .mode = BackupMode::kSnapshot};

  const std::string dump_cmd =
      fmt::format("nice -n 19 vzdump {} --stdout 1 --mode snapshot --compress 0", kVMID);
  const std::string tar_peer = fmt::format(
      "tar cf - --blocking-factor=2048 -C '{}' . | openssl dgst -sha256 >/dev/null", root);
  const std::string tar_sum_peer =
      fmt::format("tar cf - --blocking-factor=2048 -C '{}' . | sha256sum >/dev/null", root);
  const std::string ssh_peer = fmt::format(
      "ssh -q -i '{}' -o BatchMode=yes -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -c aes128-gcm@openssh.com -p {} {}@{} '{}' 2>/dev/null "
      "| openssl dgst -sha256 >/dev/null",
      ossh_key, host->sshPort(), host->user(), host->address(), dump_cmd);

  // Reads the tree once: page cache warm, access times settled.
  timed(tar_peer);

  double best_tar = 1e9, best_tar_sum = 1e9, best_ssh = 1e9, best_first = 1e9, best_again = 1e9,
         best_flush = 1e9;
  int64_t archive = 0, stored_first = 0, stored_again = 0;
  for (int round = 0; round < rounds; ++round) {
    best_tar = std::min(best_tar, timed(tar_peer));
    best_tar_sum = std::min(best_tar_sum, timed(tar_sum_peer));
    best_ssh = std::min(best_ssh, timed(ssh_peer));

    std::string store_dir = work / fmt::format("store{}", round);
    auto store = must(ChunkStore::open(store_dir), "open the store");
    for (int pass = 0; pass < 2; ++pass) {
      // The empty store's writes start on settled pages, as a NAS's would.
      if (pass == 0) settlePages();
      auto pins = store->pins();
      auto start = Clock::now();
      RunContext ctx{.state = *state, .chunks = *store, .ssh = ssh, .runs = runs};
      auto m = must(backupContainer(ctx, pins, guest), "container backup");
      auto read = Clock::now();
      must(store->saveManifest(m), "save the manifest");
      double total = std::chrono::duration<double>(Clock::now() - start).count();
      archive = m.size;
      if (pass == 0) {
        best_first = std::min(best_first, total);
        best_flush =
            std::min(best_flush, std::chrono::duration<double>(Clock::now() - read).count());
        stored_first = m.bytes_stored;
      } else {
        best_again = std::min(best_again, total);
        stored_again = m.bytes_stored;
      }
    }
    store.reset();
    std::filesystem::remove_all(store_dir);
  }

  fmt::print("tree: {} MiB in files of 4 MiB; archive {} bytes; best of {} round(s)\n", size_mib,
             archive, rounds);
  fmt::print("tar cf - | openssl dgst -sha256 (local):          {}\n", rate(archive, best_tar));
  fmt::print("tar cf - | sha256sum (local):                     {}\n", rate(archive, best_tar_sum));
  fmt::print("ssh HOST vzdump | openssl dgst -sha256 (OpenSSH): {}\n", rate(archive, best_ssh));
  fmt::print(
      "container backup, empty store:                    {} ({} MiB stored; {:.2f} s "
      "of it flushing before the manifest)\n",
      rate(archive, best_first), stored_first / MiB, best_flush);
  fmt::print("container backup, every chunk present:            {} ({} bytes stored)\n",
             rate(archive, best_again), stored_again);
  fmt::print("ratio backup (empty store) vs tar|openssl: {:.2f}\n", best_tar / best_first);
  fmt::print("ratio backup (empty store) vs tar|sha256sum: {:.2f}\n", best_tar_sum / best_first);
  fmt::print("ratio backup (empty store) vs ssh vzdump|openssl: {:.2f}\n", best_ssh / best_first);
  fmt::print("ratio backup (chunks present) vs tar|openssl: {:.2f}\n", best_tar / best_again);
  fmt::print("ratio backup (chunks present) vs tar|sha256sum: {:.2f}\n", best_tar_sum / best_again);
  fmt::print("ratio backup (chunks present) vs ssh vzdump|openssl: {:.2f}\n",
             best_ssh / best_again);
  return 0;
}
