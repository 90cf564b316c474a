// How fast a VM disk is restored from the store to a raw volume on the
// stand-in host, against the transport limit measured in the same run:
//
//   - transport limit: the same chunks read from the store on this machine
//     (each read and its hash checked, as the restore does) and piped into
//     OpenSSH `ssh HOST 'cat > FILE'` through the same sshd;
//   - the restore of a disk of incompressible data (restoreQemuOpts: a new
//     raw volume, qemu-nbd on the host, the chunks written over NBD through
//     the helper's SSH connection, flushed), with 1 and with 6 streams;
//   - the restore of a disk of the same size that is 90 % zeros (thin).
//
//   bench_restore [--size MIB] [--rounds N] [--dir DIR]
//
// Needs root (the stand-in host does).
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
#include "restore/vm.h"
#include "store/chunkstore.h"
#include "support/command.h"
#include "support/devhost.h"

namespace {

using namespace tnvk;
using namespace tnvk::bench;

double timedShell(const std::string& pipeline) {
  auto start = Clock::now();
  auto r = testing::runCommand({"bash", "-c", "set -o pipefail; " + pipeline},
                               {.timeout = std::chrono::minutes(30)});
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r) die(fmt::format("{}: {}", pipeline, r.error().message()));
  if (r->status != 0) die(fmt::format("{}: exit status {}: {}", pipeline, r->status, r->err));
  return s;
}

// A backup of one disk put straight into the store: `data_every` chunks of
// ten hold incompressible data, the others are zeros.
Manifest storeDisk(ChunkStore& store, int64_t size, int data_every, uint64_t seed) {
  Manifest m;
  m.id = fmt::format("20260101-00000{}", data_every % 10);
  m.vmid = 900 + data_every;
  m.name = "bench";
  m.type = "qemu";
  m.config = "scsi0: local:900/vm-900-disk-0.raw,size=1G\nname: bench\n";
  DiskManifest d;
  d.key = "scsi0";
  d.volid = "local:vm-900-disk-0.raw";
  d.format = "raw";
  d.size = size;
  std::string buf(static_cast<size_t>(kChunkSize), '\0');
  for (int64_t i = 0; i * kChunkSize < size; ++i) {
    if (i % 10 < data_every) {
      fillRandom(buf, seed);
      d.chunks.push_back(must(store.put(buf), "store a chunk").id);
    } else {
      d.chunks.push_back("");
    }
  }
  m.disks.push_back(std::move(d));
  m.size = size;
  must(store.saveManifest(m), "save the manifest");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 2048;
  int rounds = 2;
  std::string base = "/var/tmp";
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size") size_mib = std::max<int64_t>(4, std::atoll(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--dir") base = argv[i + 1];
  }
  if (::geteuid() != 0) die("needs root, as the stand-in host does");
  const int64_t size = size_mib * MiB;

  auto host = must(testing::DevHost::start({.guests = false}), "start the stand-in host");
  auto added = must(host->tool({"storage-add", "rawdir", "--type", "dir", "--format", "raw"}),
                    "add a raw storage");
  if (added.status != 0) die("add a raw storage: " + added.err);
  std::filesystem::path work = fmt::format("{}/tnvk-bench-restore-{}", base, ::getpid());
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
  SSHLogin login = host->login();
  login.use_key = true;

  auto store = must(ChunkStore::open(work / "store"), "open the store");
  Manifest full = storeDisk(*store, size, 10, 7);
  Manifest sparse = storeDisk(*store, size, 1, 9);

  // The same chunks, read back and checked as the restore reads them, piped
  // into OpenSSH's cat on the host.
  std::string list = work / "chunks.txt";
  {
    std::string text;
    for (const std::string& id : full.disks[0].chunks) {
      text += fmt::format("{}/chunks/{}/{}\n", store->dir(), id.substr(0, 2), id);
    }
    must(writeFileAtomic(list, text, 0644), "write the chunk list");
  }
  const std::string target = host->devDir() + "/bench-cat.raw";
  const std::string peer = fmt::format(
      "while read -r f; do cat \"$f\"; done < '{}' | "
      "tee >(openssl dgst -sha256 >/dev/null) | "
      "ssh -q -i '{}' -o BatchMode=yes -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -c aes128-gcm@openssh.com -p {} {}@{} "
      "'cat > {} && sync {}'",
      list, ossh_key, host->sshPort(), host->user(), host->address(), target, target);

  auto restoreOnce = [&](const Manifest& m, int64_t vmid, int streams) {
    auto agent = must(HostAgent::start(ssh, nullptr, login), "start the host helper");
    RestoreOptions opts;
    opts.host.name = "bench";
    opts.storage = "rawdir";
    opts.thin = true;
    auto start = Clock::now();
    auto volumes = must(
        restoreQemuOpts(*agent, *store, m, vmid, nullptr, nullptr, opts, {}, streams), "restore");
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    // The next round restores to the same VMID again.
    for (const auto& [key, volid] : volumes) must(agent->freeDisk(volid), "free the volume");
    ignoreError(agent->shell({"rm", "-f", host->devDir() + "/" + std::to_string(vmid) + ".conf"}));
    agent->close();
    return s;
  };

  double best_peer = 1e9, best1 = 1e9, best6 = 1e9, best_sparse = 1e9;
  for (int round = 0; round < rounds; ++round) {
    best_peer = std::min(best_peer, timedShell(peer));
    std::filesystem::remove(target);
    best1 = std::min(best1, restoreOnce(full, 910, 1));
    best6 = std::min(best6, restoreOnce(full, 911, 6));
    best_sparse = std::min(best_sparse, restoreOnce(sparse, 912, 6));
  }

  fmt::print("disk: {} MiB; best of {} round(s)\n", size_mib, rounds);
  fmt::print("chunks read and hashed | ssh HOST 'cat > FILE' (OpenSSH): {}\n",
             rate(size, best_peer));
  fmt::print("restore, incompressible, raw volume, 1 stream:          {}\n", rate(size, best1));
  fmt::print("restore, incompressible, raw volume, 6 streams:         {}\n", rate(size, best6));
  fmt::print("restore, 90 % zeros, raw volume, thin, 6 streams:       {}\n",
             rate(size, best_sparse));
  fmt::print("ratio restore 1 stream vs ssh cat: {:.2f}\n", best_peer / best1);
  fmt::print("ratio restore 6 streams vs ssh cat: {:.2f}\n", best_peer / best6);
  fmt::print("ratio restore 90 % zeros vs incompressible (time): {:.2f}\n", best_sparse / best6);
  return 0;
}
