// The disk reading pipeline: one disk of a VM, exported over NBD on the
// Proxmox host, becomes the chunk list of a DiskManifest.
//
// Every 4 MiB chunk takes the cheapest of four ways:
//   unchanged       the change map says it was not written since the previous
//                   backup and that backup's chunk is still stored: its id is
//                   copied, nothing is read;
//   zero            the allocation map says it reads as zeros: the empty id;
//   already stored  the host hashed it and the store holds that id: only the
//                   id crossed the network;
//   read            its bytes travel over NBD and are stored.
// Chunks of the last kind are read by parallel readers, each with its own NBD
// connection on which it keeps a few reads in flight when the readers are
// few (the server sends the next chunks while one is stored), fed from a
// short queue; each chunk is asked for in 256 KiB requests. A stop or a
// failure ends the work at once: queued chunks are dropped, and each reader
// finishes at most the read it waits for and the chunk it is storing.
//
// The running-VM path (a snapshot export with a change map) and the
// stopped-VM path (a qemu-nbd export, no change map) both end here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/runlog.h"
#include "hostaccess/helper/agent.h"
#include "hostaccess/nbd/nbd.h"
#include "store/chunkstore.h"
#include "store/manifest.h"

namespace tnvk {

// Chunks per host-side digest request: the first of a disk (64 MiB), the
// most (1 GiB); and how often a digest that spared nothing looks again (every
// GiB). Then the extent of one block-status query.
inline constexpr size_t kFirstDigestBatch = 16;
inline constexpr size_t kDigestBatch = 256;
inline constexpr size_t kDigestProbeEvery = 256;
inline constexpr int64_t kMapWindow = int64_t{1} << 30;
// Chunk reads in flight across one disk's readers: from an image in the
// host's page cache (qemu-nbd), and from a running VM's QEMU. Proxmox gives
// VM disks "cache=none" by default, so QEMU reads them with O_DIRECT: no
// read-ahead, every request waits for the storage, and more of them in
// flight hide that (measured with 6 readers on a raw image: 2 GiB in 8.4 s
// with 6 chunk reads in flight, 7.7 s with 18).
inline constexpr size_t kReadsInFlight = 6;
inline constexpr size_t kReadsInFlightDirect = 18;
// Host-computed ids of chunks whose index is a multiple of this are checked
// against the bytes on the NAS; the others are trusted.
inline constexpr int64_t kVerifyEvery = 32;

// Opens one more connection to the export being read, negotiated with the
// same metadata contexts as the first.
using ConnectFn = std::function<Result<std::unique_ptr<NBDClient>>()>;
// The ids of the chunks at these indexes as the host computed them, by
// index; "" for an all-zero chunk. An index may be missing from the answer.
using DigestFn =
    std::function<Result<std::map<int64_t, std::string>>(const std::vector<int64_t>& indexes)>;
// (bytes read over NBD so far, byte position reached in this disk).
using DiskProgressFn = std::function<void(int64_t read, int64_t position)>;

struct DiskResult {
  DiskManifest disk;
  int64_t read = 0;    // bytes read over NBD
  int64_t stored = 0;  // bytes of new chunk files
};

struct ReadDiskRequest {
  // The run's stop signal; looked at, never waited on.
  std::stop_token stop;
  // A connection to the disk's export, negotiated with "base:allocation" and,
  // for an incremental read, the change-map context. Owned from here on.
  std::unique_ptr<NBDClient> first;
  // Further connections for parallel readers; may be empty (one reader).
  ConnectFn connect;
  // The host-side digest; empty when there is none.
  DigestFn digest;
  // The digest reads the disk through the same server as the readers (a
  // running VM's own QEMU), so every chunk it hashes is served twice, by the
  // process that runs the guest. It is then only asked where it pays: after
  // a batch in which it found no chunk zero or already stored, the chunks up
  // to the next probe travel without it. Where the digest reads the image by
  // itself it is always asked: it spares the NAS the hashing.
  bool digest_rereads = false;
  // Chunks from one look of such a digest to the next.
  size_t digest_probe_every = kDigestProbeEvery;
  // Chunk reads in flight across the disk's readers (each reader keeps
  // between 1 and 3).
  size_t reads_in_flight = kReadsInFlight;
  // The previous backup's chunk ids of this disk, or empty.
  std::vector<std::string> previous;
  // The disk as the guest configuration has it (key, volume id, format,
  // configured size).
  VMDisk disk;
  // "qemu:dirty-bitmap:NAME" of the change map, or empty.
  std::string change_context;
  // Parallel readers at most (the runner's workers(); at least 1).
  int streams = 1;
  // The backup's pins into the chunk store; every chunk goes through them.
  ChunkPins* pins = nullptr;
  LogFn log;
  DiskProgressFn progress;
};

// Reads one disk. Fails with "stopped by user" on a stop, "reading the
// allocation map: ...", "reading the change map: ...", the first reader's
// read error, or "storing chunk N: ..." (the store's error, or "chunk hash
// from the host does not match its content" for a sampled host id that
// does not match). Connections are closed on every way out. Chunks written
// before a failure stay in the store unnamed until the reclaim.
Result<DiskResult> readDisk(ReadDiskRequest req);

// --- disks exported on the host ---------------------------------------------

// What the disk reads of one VM backup share.
struct DiskReadEnv {
  ChunkPins* pins = nullptr;  // the backup's pins
  std::stop_token stop;       // the run's stop signal
  int streams = 1;            // readers per disk and the helper's digest workers
};

// Connections to a running VM's own NBD server that stay open until the run
// has deleted its exports. A client that leaves an export whose disk QEMU
// runs in an I/O thread (Proxmox's "iothread=1") makes QEMU 7.2 abort:
// "nbd_blockdev_client_closed: Assertion `qemu_in_main_thread() &&
// nbd_server' failed", and the guest dies with it. The connections the
// server ends itself, when the export is deleted from its main thread, do
// not. So the readers send no disconnect request and leave their streams
// here; release() closes them once the exports are gone.
class HeldConnections {
 public:
  HeldConnections() = default;
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  ~HeldConnections() { release(); }

  void keep(std::unique_ptr<ByteStream> stream);
  void release();

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<ByteStream>> streams_;
};

// An NBD export on the host.
struct HostExport {
  std::string sock;  // Unix socket on the host
  std::string name;  // export name; "" for the server's only export
  std::vector<std::string> contexts;
  // How long a connection waits for the server's greeting (a free slot).
  std::chrono::milliseconds slot_wait = std::chrono::seconds(30);
  // The host's digest reads the disk through this same server (see
  // ReadDiskRequest::digest_rereads).
  bool digest_rereads = false;
  // Chunk reads in flight across the readers (ReadDiskRequest's).
  size_t reads_in_flight = kReadsInFlight;
  // When set, every connection to the export, the NAS's and the helper's
  // digest workers', stays open until the run releases it (see
  // HeldConnections and the helper's "nbd-server-stop").
  std::shared_ptr<HeldConnections> held;
};

// Dials the export's socket through the helper's SSH connection and
// negotiates NBD with the export's contexts. On failure nothing stays open.
Result<std::unique_ptr<NBDClient>> connectHostExport(HostAgent& agent, const HostExport& ex);

// readDisk on an export on the host: the first connection, further
// connections and the helper's digest (with env.streams workers). Errors come
// without the disk key; callers put it in front.
Result<DiskResult> readHostDisk(HostAgent& agent, const HostExport& ex, const VMDisk& disk,
                                std::vector<std::string> previous, std::string change_context,
                                const DiskReadEnv& env, const LogFn& log, DiskProgressFn progress);

// Progress over all disks of a VM: a disk's (read, position) becomes (bytes
// read by the earlier disks plus read, (sizes of the earlier disks plus
// position) × 100 ÷ total). `total` below 1 counts as 1.
DiskProgressFn overallProgress(ProgressFn out, int64_t read_before, int64_t size_before,
                               int64_t total);

}  // namespace tnvk
