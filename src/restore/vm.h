// VM restore: every disk of a stored backup written to a new volume on a
// Proxmox host through an NBD export the host helper serves there, then the
// VM's configuration, rewritten for the new volumes, written last. The
// manual restore's entry (Restore) also records the run and sends container
// backups to the container restore.
//
// An interrupted restore leaves no VM configuration behind, and frees every
// volume it allocated; a container destroyed because the user allowed
// overwriting stays destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/runlog.h"
#include "hostaccess/helper/agent.h"
#include "hostaccess/nbd/nbd.h"
#include "run/context.h"
#include "state/records.h"
#include "store/chunkstore.h"
#include "store/manifest.h"

namespace tnvk {

// What a manual restore asks for.
struct RestoreRequest {
  std::string backup_id;
  int64_t backup_vmid = 0;  // the backup's VMID; 0: the id alone names it
  int64_t host_id = 0;      // the target host
  int64_t vmid = 0;         // the VMID the restored guest gets
  std::string storage;      // where new volumes are allocated
  bool unique = false;      // new MAC addresses and machine identifiers
  bool force = false;       // an existing guest with the VMID may be replaced or restored over
  bool thin = true;         // write only the data, not the zero ranges
};

// The options of one VM restore.
struct RestoreOptions {
  Host host;
  std::string storage;
  bool unique = false;
  bool force = false;
  bool thin = true;
  // Made by a restore task: the configuration also goes through markRestored.
  bool standby = false;
  // The restore task's record of what it last wrote to this VM.
  std::optional<Manifest> synced;
};

// The manual restore as a recorded run (kind "restore", job name "restore "
// and the backup id). Returns "no such host" or the store's error without a
// run when the host or the backup is unknown; any other error is also
// recorded in the run, which ends "failed" or "stopped".
Result<> Restore(RunServices& svc, const RestoreRequest& req);

// A VM restore with its own host helper and a Proxmox task "qmrestore" that
// mirrors the log.
Result<> restoreQemuStop(const RunContext& ctx, const Manifest& m, int64_t vmid,
                         const RestoreOptions& opts);

// The VM restore proper, with a running helper: the existence rules, the
// volumes, the disks, the configuration. Returns each disk key's new volume.
Result<std::map<std::string, std::string>> restoreQemuOpts(
    HostAgent& agent, ChunkStore& store, const Manifest& m, int64_t vmid, const LogFn& log,
    const ProgressFn& progress, const RestoreOptions& opts, std::stop_token stop, int streams);

// "alloc-disk" of a volume for the disk on the storage: "allocating %s (%s)
// on %s: %w".
Result<AllocatedVolume> allocDisk(HostAgent& agent, int64_t vmid, std::string_view storage,
                                  const DiskManifest& disk);

// How writeDisk writes one disk.
struct WriteDiskRequest {
  std::string path;    // the volume on the host
  std::string format;  // its format
  bool thin = true;
  // Zero ranges are not written at all (thin on a volume that reads as
  // zeros when fresh); without it they are written as zeroes.
  bool skip_zeros = true;
  const DiskManifest* disk = nullptr;
  // Chunk indexes to write, in order; none: every chunk.
  std::optional<std::vector<int64_t>> chunks;
  std::stop_token stop;
  // Parallel writers, each with its own NBD connection (at least 1).
  int streams = 1;
  LogFn log;
  // (bytes counted so far, position reached in the disk)
  std::function<void(int64_t bytes, int64_t position)> progress;
};

// Serves the volume with qemu-nbd on the host and writes the disk's chunks
// from the store into it. Returns the bytes counted (the sizes of the chunks
// with an id). A stop is looked at before each chunk: after it, only the
// chunks already being written are finished. The server is stopped and
// every connection closed on every way out.
Result<int64_t> writeDisk(HostAgent& agent, ChunkStore& store, int64_t vmid,
                          const WriteDiskRequest& req);

// Writes chunk `index` of the disk through the connection: the bytes counted
// (its length for a chunk with an id, 0 for a zero chunk). `zeros` is a
// buffer of at least 4 MiB zero bytes; `buf` is reused between calls.
Result<int64_t> writeChunk(NBDClient& conn, ChunkStore& store, int64_t index, bool thin,
                           bool skip_zeros, std::string_view zeros, const DiskManifest& disk,
                           std::string& buf);

// One run of a chunk's content.
struct ByteRun {
  int64_t off = 0;
  int64_t len = 0;
  bool zero = false;
  bool operator==(const ByteRun&) const = default;
};

// The buffer as alternating runs of whole blocks (the last may be shorter)
// that are all zero or not, covering it exactly, in order.
std::vector<ByteRun> dataRuns(std::string_view buf, int64_t block);

}  // namespace tnvk
