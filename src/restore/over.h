// Restore over an existing VM: the VM, its volumes and its snapshots stay;
// only the 4 MiB chunks of its disks that differ from the backup are
// written.
//
// Which chunks differ is found either on the host (it reads the VM's disks
// and answers one SHA-256 per chunk, so only digests cross the network) or,
// when a restore task wrote this very volume before, from the chunk lists
// of its previous restore and the new backup without reading anything.
//
// The VM goes through three states: untouched until every disk is compared
// (grown disks aside: growing is never undone); locked ("lock: restore")
// while its disks are written; unlocked with the new configuration at the
// end. A failure or stop while locked leaves the lock, so that nobody takes
// the half-written VM for a good one; the next restore over it finishes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/runlog.h"
#include "hostaccess/helper/agent.h"
#include "restore/vm.h"
#include "store/chunkstore.h"
#include "store/manifest.h"

namespace tnvk {

// Chunks per "digest" request: 1 GiB of disk.
inline constexpr int64_t kCompareBatch = 256;

// Restores `m` over VM `vmid`, which must be stopped; `target` is the VM as
// "vm-info" reported it. Disks the VM lacks are allocated on opts.storage.
// Returns each disk key's volume: the VM's own for the disks it had, the
// new volume for the others. `streams` is the number of parallel writers
// per disk and of digest workers on the host.
Result<std::map<std::string, std::string>> restoreOver(HostAgent& agent, ChunkStore& store,
                                                       const Manifest& m, int64_t vmid,
                                                       const VMInfo& target, const LogFn& log,
                                                       const ProgressFn& progress,
                                                       const RestoreOptions& opts,
                                                       std::stop_token stop, int streams);

// The ascending indexes of the chunks of `disk` whose content on the VM's
// disk `target` differs from the backup, computed on the host in batches
// of kCompareBatch chunks with `workers` readers there. `progress` gets the
// bytes of the disk compared so far after each batch. The stop signal is
// looked at before each batch; the host's NBD server is stopped on every
// way out.
Result<std::vector<int64_t>> compareDisk(HostAgent& agent, int64_t vmid, std::stop_token stop,
                                         int workers,
                                         const std::function<void(int64_t bytes)>& progress,
                                         const VMDisk& target, const DiskManifest& disk);

}  // namespace tnvk
