// The chunk store: the folder on the NAS that holds every backup.
//
//   chunks/XY/ID           one chunk: exactly its bytes; ID is the SHA-256 of
//                          them in lower-case hex, XY its first two characters
//   chunks/XY/ID.bad       a chunk file the check found damaged, set aside
//   manifests/VMID/ID.json one backup (Manifest), ID the backup id
//   tmp/chunk-*            chunks being written
//   standby/TASK/KEY.json  what a restore task last wrote to a standby VM
//
// Chunks carry no references: which ones are in use is found by reading every
// manifest. The empty id stands for an all-zero chunk, which is never stored.
// A chunk file never changes once written; its modification time is refreshed
// each time a backup finds it present, and the reclaim spares young files.
//
// Durability: a chunk gets its name only once its bytes are on disk, so a
// name never stands for bytes that a power loss took away (later backups would
// otherwise share the damage). A new chunk is written to a temporary file and
// handed to the store's namer thread; the writer goes on at once, and the
// store counts the chunk as present meanwhile. The namer takes the chunks in
// groups (it lets a group grow for a moment unless a save waits): it waits
// for each file's bytes to reach the disk (which reports a failed write of
// that file), flushes the file system once for the group (one journal commit
// and cache flush instead of one per chunk), then renames each file into
// place. Saving a manifest waits for the chunks handed over so far,
// checks that every chunk the manifest names is in place, flushes the folders
// that received names, and only then writes the manifest through a flushed
// temporary file.
//
// Thread-safety: every operation may be called from any thread; chunk and
// manifest writes need no lock (unique temporary files, atomic renames). The
// store lock only keeps the retention pass and the reclaim apart.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/sys.h"
#include "state/records.h"
#include "store/manifest.h"
#include "store/storefiles.h"

namespace tnvk {

// A chunk id in binary form, for the sets the whole-store passes keep.
using ChunkDigest = std::array<unsigned char, 32>;

struct ChunkDigestHash {
  size_t operator()(const ChunkDigest& d) const noexcept {
    size_t h;
    static_assert(sizeof h <= sizeof d);
    __builtin_memcpy(&h, d.data(), sizeof h);  // a SHA-256 is already well mixed
    return h;
  }
};

using ChunkDigestSet = std::unordered_set<ChunkDigest, ChunkDigestHash>;

// The chunk id of some bytes: 64 lower-case hex digits of their SHA-256.
std::string hashOf(std::string_view bytes);
// Whether the text is a chunk id (the empty id excluded).
bool isChunkId(std::string_view id);
// The binary form of a chunk id; nullopt when it is not one.
std::optional<ChunkDigest> chunkDigest(std::string_view id);

struct PutResult {
  std::string id;      // "" for an all-zero chunk
  int64_t stored = 0;  // bytes of the new chunk file; 0 when it was present
};

struct ForgetResult {
  std::vector<std::string> deleted;  // ids of the backups removed, newest first
  std::optional<Error> error;        // the failure that stopped the pass early
  // Ids of the backups looked at whose time lies more than a minute after
  // `now` (the clock went back since they were taken), newest first.
  std::vector<std::string> future;
};

struct GcResult {
  int64_t files = 0;       // chunk files removed
  int64_t bytes = 0;       // their bytes
  int64_t temp_files = 0;  // stale temporary files of crashed chunk writes removed
  // Bytes of chunk files that no manifest names and no backup in progress has
  // pinned, spared only for being younger than the grace: a later reclaim
  // frees them once they are old enough.
  int64_t pending_bytes = 0;
};

struct GuestUsage {
  int64_t vmid = 0;
  std::string name;
  int64_t stored = 0;
  int64_t own = 0;
};

// The answer of GET /api/backups/usage.
struct UsageInfo {
  int64_t total = 0;
  std::map<int64_t, GuestUsage> guests;
  std::map<std::string, int64_t> exclusive;  // by backup id
  int64_t volume_total = 0;
  int64_t volume_free = 0;
};

// The usage figures of these manifests (newest first), without the volume's.
UsageInfo usageOf(const std::vector<Manifest>& manifests);

JSON toJSON(const GuestUsage& g);
JSON toJSON(const UsageInfo& u);

struct CheckResult {
  std::vector<std::string> problems;  // "missing chunk ..." / "damaged chunk ...", sorted
  int64_t verified = 0;               // distinct chunk ids looked at
  int64_t set_aside = 0;              // damaged chunk files renamed to ID.bad
  // Every backup that names a missing or damaged chunk, "ID (VMID N)",
  // newest first, and the VMIDs of their guests in ascending order.
  std::vector<std::string> affected;
  std::vector<int64_t> affected_guests;
};

// (chunks done, chunks in all)
using CheckProgressFn = std::function<void(int64_t done, int64_t total)>;

class ChunkPins;

// What a test may put into a store: file-system calls that fail on purpose,
// and a moment it could not otherwise wait for.
struct ChunkStoreSeams {
  // The calls that write chunk files and records; null: the system's.
  std::shared_ptr<StoreFiles> files;
  // Called by the reclaim after it has read the manifests and before it
  // walks the chunk folders.
  std::function<void()> gc_after_read;
};

class ChunkStore {
 public:
  // Creates the root, "chunks", "manifests" and "tmp" (0750) and fails with
  // the first error.
  static Result<std::unique_ptr<ChunkStore>> open(const std::string& root,
                                                  ChunkStoreSeams seams = {});
  ~ChunkStore();
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  const std::string& dir() const { return dir_; }

  // --- chunks ---------------------------------------------------------------
  // A backup in progress uses these through its ChunkPins (below), so that
  // the reclaim cannot remove what it is about to name.

  // True for the empty id; otherwise whether the chunk file exists (a file
  // set aside as damaged, ID.bad, does not count). False for text that is
  // not a chunk id.
  bool has(std::string_view id) const;
  // Sets the chunk file's times to now; nothing for the empty id; a missing
  // file is no error.
  void touch(std::string_view id) const;
  // Stores one chunk under the hash of its bytes. All-zero bytes (or none)
  // give the empty id and write nothing. A chunk already present is touched
  // and counts 0 stored bytes. A failed write returns the file system's error
  // and leaves nothing behind; when the disk is full the error says so
  // (storeWriteError). A write that fails only when flushed, later, makes
  // the chunk absent, and the save of a manifest naming it fails.
  Result<PutResult> put(std::string_view bytes);
  // Stores one chunk whose id was computed elsewhere (on the Proxmox host).
  // With verify, the id is first checked against the bytes: "chunk hash from
  // the host does not match its content". Returns the stored byte count.
  Result<int64_t> putHashed(std::string_view id, std::string_view bytes, bool verify);
  // Reads one chunk and checks its hash: "chunk %s: %w" when it cannot be
  // read, "chunk %s is damaged" when the bytes do not match (the first 12
  // characters of the id). The empty id gives `length` zero bytes; a stored
  // chunk comes at its stored length.
  Result<std::string> get(std::string_view id, int64_t length) const;
  // As get, into a buffer the caller reuses for every chunk.
  Result<> getInto(std::string_view id, int64_t length, std::string& out) const;

  // Pins for one backup in progress.
  ChunkPins pins();

  // Waits until every chunk written so far has its name and flushes the
  // folders that received names: from here on the chunks outlive a power
  // loss. Saving a manifest does this first.
  Result<> flush();

  // --- manifests ------------------------------------------------------------

  // (A backup's id comes from its pins, ChunkPins::uniqueId, which hold it
  // for the backup until it is saved or has failed.)

  // Waits for the chunks written so far to be named and flushed, fails when
  // a chunk the manifest names is not in the store, then writes the manifest
  // whole.
  Result<> saveManifest(const Manifest& m);
  // "bad backup id" for an empty id or one with "/", "\" or NUL; read and
  // decode errors as they come.
  Result<Manifest> loadManifest(int64_t vmid, std::string_view id) const;
  // By VMID and id: "no backup %s of VMID %d" (kNotFound) when it cannot be
  // read.
  Result<Manifest> findManifest(int64_t vmid, std::string_view id) const;
  // By id alone, any VMID: "no backup %s" (kNotFound) when none can be read.
  // Ids are unique per VMID only: when backups of several guests have the
  // id, fails with kAmbiguous and a text that names their VMIDs, rather
  // than take one of them.
  Result<Manifest> findManifest(std::string_view id) const;
  // The readable manifests of one VMID (0: every guest), newest first.
  // Unreadable files and folders are skipped; only a failure to list the
  // manifests folder is an error.
  Result<std::vector<Manifest>> manifests(int64_t vmid) const;
  // Removes one manifest ("bad backup id" as loadManifest). Chunks stay until
  // the reclaim.
  Result<> deleteManifest(int64_t vmid, std::string_view id);
  // The newest backup of `vmid` from host `host_id` (or naming no host).
  std::optional<Manifest> latestFrom(int64_t host_id, int64_t vmid) const;

  // --- synced records of restore tasks ----------------------------------------

  // Key "3:101" of task 7 is standby/7/3-101.json. The record is written
  // compactly with "config" emptied.
  Result<> saveSynced(int64_t task, std::string_view key, const Manifest& m);
  // Any failure gives none.
  std::optional<Manifest> loadSynced(int64_t task, std::string_view key) const;
  // Removes every synced record of the task; errors are ignored.
  void deleteSynced(int64_t task);

  // --- whole-store passes -------------------------------------------------------

  // Applies a retention policy to the backups of `vmid` from `host_id` (0:
  // every host; backups naming no host count for every host), under the
  // store lock. The backup `taken` (the one just made) always stays, also
  // when it sorts oldest because the clock went back.
  ForgetResult forgetPolicy(int64_t host_id, int64_t vmid, TimePoint now, const Retention& policy,
                            std::string_view taken = {});
  // Removes chunk files that no manifest names, that no backup in progress
  // has pinned, and that are older than `grace`; damaged chunk files set
  // aside (ID.bad) older than `grace` once a good copy is in place or no
  // manifest names the id; temporary chunk files older than a day. Under the
  // store lock. Fails only when the manifests cannot be listed.
  Result<GcResult> gc(std::chrono::seconds grace);
  // Bytes of all files under "chunks".
  int64_t usage() const;
  // Space per guest and per backup, and the volume's size and free space.
  Result<UsageInfo> usageInfo() const;
  // Re-reads every chunk some manifest names and checks it against its id.
  // Reports missing and damaged chunks as lines; fails only when the
  // manifests cannot be listed. Reads with `threads` threads, 0 meaning one
  // per core (at least two, so that one reads while the other hashes).
  //
  // A damaged chunk file is set aside (renamed to ID.bad beside it): from
  // then on the chunk counts as absent, so the next backup that meets the
  // same bytes stores a good copy under the id, which repairs every backup
  // that names it, instead of naming the damaged file once more.
  Result<CheckResult> check(const CheckProgressFn& progress, unsigned threads = 0);

 private:
  friend class ChunkPins;
  ChunkStore(std::string dir, Fd dir_fd, ChunkStoreSeams seams);

  // root/chunks/XY/ID; the id must be a chunk id.
  std::string chunkPath(std::string_view id) const;
  std::string manifestPath(int64_t vmid, std::string_view id) const;
  std::string syncedPath(int64_t task, std::string_view key) const;
  // Writes a record whole: a flushed temporary file beside it, renamed into
  // place, the folder flushed; nothing is left behind on failure.
  Result<> writeRecord(const std::string& path, std::string_view text);
  // A temporary file holding a chunk's bytes; removed on the way out unless
  // handed to the namer.
  struct TempChunk {
    std::string path;  // empty: none
    Fd fd;
    TempChunk() = default;
    TempChunk(TempChunk&& o) noexcept : path(std::exchange(o.path, {})), fd(std::move(o.fd)) {}
    TempChunk& operator=(TempChunk&&) = delete;
    ~TempChunk();
  };
  class HashPool;

  // Hashes and stores bytes that are not all zero; pins the id first when
  // pins are given.
  Result<PutResult> putBytes(std::string_view bytes, ChunkPins* pins);
  // Writes bytes to a new temporary chunk file (not yet flushed).
  Result<TempChunk> writeTemp(std::string_view bytes);
  // Stores a chunk whose id is known and valid. `ahead` holds its bytes
  // already written to a temporary file (or that write's failure), when the
  // caller wrote them while the id was being computed.
  Result<int64_t> store(std::string_view id, std::string_view bytes,
                        Result<TempChunk>* ahead = nullptr);
  // Waits until the namer has named (or dropped) every chunk handed to it
  // before this call.
  void waitNamed();
  void namerLoop(std::stop_token stop);
  // Flushes the folders that received names since the last flush.
  Result<> syncChunkFolders();
  // Removes a chunk file unless a backup in progress pinned its id (d may be
  // null for a name that is no chunk id); true when removed.
  bool removeUnlessPinned(const ChunkDigest* d, const std::string& path);
  // Whether a backup in progress pinned the id (false for a null d).
  bool pinned(const ChunkDigest* d) const;
  // Whether a temporary file (by name) holds a chunk waiting for its name.
  bool waiting(const std::string& tmp_name);
  // Renames the damaged chunk file open as fd to ID.bad, if it is still the
  // file under the chunk's name; true when it was set aside.
  bool setAside(int fd, const std::string& id);
  static constexpr std::string_view kBadSuffix = ".bad";
  // Marks the start and the end of a reclaim for the pins (see pinned_).
  void beginReclaim();
  void endReclaim();

  std::string dir_;
  ChunkStoreSeams seams_;
  StoreFiles* files_;  // seams_.files, or the system's

  // A writer hashes a chunk on one of these threads while it writes the
  // bytes to a temporary file itself, so that one writer keeps two cores
  // busy. Whether the bytes are new is known only once the hash is, so the
  // write is made ahead only while the last chunk stored was new
  // (write_ahead_): a backup whose chunks are mostly present writes little
  // in vain.
  std::unique_ptr<HashPool> hashers_;
  std::atomic<bool> write_ahead_{true};

  // Keeps the retention pass and the reclaim apart; taken for their whole run.
  std::mutex mu_;

  // Guards held_ids_: the backup ids (VMID, id) that backups in progress
  // hold, so that two backups of one VMID in the same second never share an
  // id (the second manifest would replace the first).
  std::mutex ids_mu_;
  std::set<std::pair<int64_t, std::string>> held_ids_;

  // Guards pinned_: how many ChunkPins hold each chunk id. The reclaim checks
  // and removes a file under this lock, so a pin taken before a look at the
  // file is always seen.
  //
  // A backup drops its pins right after saving its manifest. A reclaim that
  // read the manifests before that save does not know the new manifest, so
  // pins dropped while a reclaim runs (reclaiming_) stay in pinned_, listed
  // in retired_, until that reclaim ends. A reclaim that starts after the
  // pins were dropped reads the manifests after the save and finds it.
  mutable std::mutex pin_mu_;
  std::unordered_map<ChunkDigest, uint32_t, ChunkDigestHash> pinned_;
  bool reclaiming_ = false;
  std::vector<ChunkDigest> retired_;

  // Guards the namer's queue: chunks written to temporary files and waiting
  // for their names, their ids (present for has()), their bytes, the
  // sequence numbers of handed-over and named chunks, and the last failure.
  struct Unnamed {
    std::string id;
    std::string tmp;  // path of the temporary file
    Fd fd;            // kept open, so the flush reports every write error
    int64_t bytes = 0;
    uint64_t seq = 0;
  };
  mutable std::mutex unnamed_mu_;
  std::condition_variable_any work_cv_;  // the namer waits for chunks
  std::condition_variable named_cv_;     // writers wait for room, saves for names
  std::deque<Unnamed> unnamed_;
  std::unordered_map<ChunkDigest, uint32_t, ChunkDigestHash> unnamed_ids_;
  int64_t unnamed_bytes_ = 0;
  uint64_t queued_seq_ = 0;
  uint64_t named_seq_ = 0;
  int name_waiters_ = 0;  // callers of waitNamed waiting
  std::optional<Error> naming_error_;

  // Guards dirty_ and made_: chunk folders whose new names are not yet
  // flushed (index 256 is "chunks" itself), and prefix folders known to
  // exist. A rename and its mark happen together under this lock.
  std::mutex names_mu_;
  std::array<bool, 257> dirty_{};
  std::array<bool, 256> made_{};
  // Held while naming and flushing, so that a save never returns before a
  // flush that another save started has finished.
  std::mutex sync_mu_;
  Fd dir_fd_;           // the store root, to flush its file system
  std::jthread namer_;  // last member: it stops before the rest goes
};

// What one backup in progress holds in the store: its backup id, and the
// chunks it will name (every chunk it writes, finds present, or carries over
// from its previous backup). The reclaim spares these chunks whatever their
// age while the pins exist, and after they are dropped until every reclaim
// that was running at that moment has ended (such a reclaim may have read the
// manifests before the backup's was saved). So a backup that runs longer than
// the reclaim's grace, or whose previous backup is deleted while it runs,
// never names a removed chunk, also when its save falls in the middle of a
// reclaim. Take them before the backup's first chunk operation and drop them
// after its manifest is saved (or when it fails). Thread-safe: the readers of
// a disk share one.
class ChunkPins {
 public:
  ChunkPins(ChunkPins&& o) noexcept;
  ChunkPins& operator=(ChunkPins&&) = delete;
  ChunkPins(const ChunkPins&) = delete;
  ~ChunkPins();

  // As the store's operations, with the chunk pinned first.
  bool has(std::string_view id);
  void touch(std::string_view id);
  Result<PutResult> put(std::string_view bytes);
  Result<int64_t> putHashed(std::string_view id, std::string_view bytes, bool verify);
  // Pins a chunk the backup names without looking at it.
  void pin(std::string_view id);

  // The backup id for this backup of `vmid` at `t`, moved on by whole
  // seconds past every id of that VMID that a saved manifest or another
  // backup in progress has, and the time it was made from (the manifest's
  // time, so that id and time agree). The id stays held for this backup
  // until the pins are dropped: by then its manifest is saved, or the backup
  // failed and the id is free again.
  std::pair<std::string, TimePoint> uniqueId(int64_t vmid, TimePoint t);

  ChunkStore& store() { return *store_; }

 private:
  friend class ChunkStore;
  explicit ChunkPins(ChunkStore& s) : store_(&s) {}
  void pinDigest(const ChunkDigest& d);

  ChunkStore* store_;
  ChunkDigestSet ids_;                                 // guarded by store_->pin_mu_
  std::vector<std::pair<int64_t, std::string>> held_;  // guarded by store_->ids_mu_
};

}  // namespace tnvk
