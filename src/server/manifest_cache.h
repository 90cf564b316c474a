// The stored backups and their usage figures as last read, for the answers
// that the console asks for every few seconds. Decoding every manifest takes
// seconds with a thousand backups, while listing the manifest files with
// their stamps (device, inode, size, modification and change times) takes
// milliseconds: so each request lists the files, and reads only those whose
// stamp changed since they were read, forgetting those that are gone. This
// sees every write, delete and rename, also by another process.
//
// Each file read leaves a summary: the manifest without its chunk lists, and
// the distinct chunks it names, each as a number into a table of chunk ids
// shared by all summaries and with its length. The usage figures are counted
// again from these summaries after any change, which takes milliseconds where
// decoding the manifests took seconds.
//
// A file rewritten in place, with the same length, within the clock tick of
// its previous write could keep its stamp. A file whose change time is not
// yet safely in the past when it is read is therefore read again on the next
// request (not decoded unless its bytes differ), until it is.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "store/chunkstore.h"
#include "store/manifest.h"

namespace tnvk {

class ManifestCache {
 public:
  struct Snapshot {
    // Every guest's, newest first, without their chunk lists (which only the
    // usage figures need, and they are counted already).
    std::vector<Manifest> manifests;
    std::optional<UsageInfo> usage;  // none when the figures could not be read
  };
  struct View {
    std::shared_ptr<const Snapshot> snapshot;
    // The volume changes with everything else on it: read on every get.
    int64_t volume_total = 0;
    int64_t volume_free = 0;
  };

  // How long after its last change a file counts as settled: longer than a
  // clock tick of the file system's times, with room for a clock on the NAS
  // that is a little behind.
  static constexpr std::chrono::nanoseconds kSettle = std::chrono::seconds(2);

  explicit ManifestCache(const ChunkStore& chunks, std::chrono::nanoseconds settle = kSettle)
      : chunks_(chunks), settle_(settle) {}

  // The backups as they are now. Fails only when the manifests cannot be
  // listed.
  Result<View> get();

  // How many times a new snapshot was made because the manifests changed
  // (for tests).
  int64_t reads() const;
  // How many times a manifest file was read, and how many times one was
  // decoded (for tests).
  int64_t fileReads() const;
  int64_t decodes() const;
  // How many chunk ids the summaries name (for tests).
  size_t chunksKnown() const;

 private:
  // What identifies one version of a file without reading it.
  struct Stamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& o) const;
  };
  static Stamp stampOf(const struct stat& st);
  struct Entry {
    Stamp stamp;
    bool hashed = false;      // text_hash holds the bytes last read
    ChunkDigest text_hash{};  // their SHA-256
    bool settled = false;     // the change time was safely past when read
    // Null when the file could not be read or decoded: skipped, as the
    // store skips it.
    std::shared_ptr<const Manifest> manifest;
    // The distinct chunks it names (table numbers), in the order they first
    // appear, with the length they first appear with.
    std::vector<uint32_t> chunks;
    std::vector<int64_t> sizes;
  };
  // (folder name, file name), in the order the store lists them.
  using Key = std::pair<std::string, std::string>;

  // Reads the file at `path` (listed with stamp `listed`) into `e`, decoding
  // it only when its bytes differ from those read before. True when what it
  // adds to the snapshot changed.
  bool readEntry(const std::string& path, const Stamp& listed, Entry& e);
  // Table numbers for a manifest's chunks; each number used by one more
  // summary.
  void intern(const Manifest& m, Entry& e);
  // Drops the summary's uses of table numbers; unused numbers are reused.
  void release(Entry& e);
  // A new snapshot from the summaries.
  std::shared_ptr<const Snapshot> build() const;

  const ChunkStore& chunks_;
  const std::chrono::nanoseconds settle_;
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  // The chunk id table: number by id, how many summaries use each number,
  // and the numbers free for reuse.
  std::unordered_map<ChunkDigest, uint32_t, ChunkDigestHash> chunk_numbers_;
  std::vector<ChunkDigest> chunk_ids_;
  std::vector<uint32_t> chunk_users_;
  std::vector<uint32_t> free_numbers_;
  std::shared_ptr<const Snapshot> snapshot_;
  int64_t reads_ = 0;
  int64_t file_reads_ = 0;
  int64_t decodes_ = 0;
};

}  // namespace tnvk
