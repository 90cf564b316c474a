// The records of the chunk store: a manifest per stored backup (the disks of a
// VM as lists of 4 MiB chunk ids, or a container archive as a list of
// variable-length chunks), the backup id derived from its time, and the JSON
// form of each, with keys in the order the files have them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tnvk {

using TimePoint = std::chrono::system_clock::time_point;

// A moment as records write it: the instant, and the UTC offset it is shown
// with. Reading a time keeps its offset, so that a record read and written
// again keeps its text even after the NAS's zone or daylight saving changed.
struct Timestamp {
  TimePoint at{};
  int32_t utc_offset = 0;  // seconds east of UTC

  bool operator==(const Timestamp&) const = default;
};

// The moment with the NAS's local offset at that instant.
Timestamp localTimestamp(TimePoint t);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, and
// "Z" for a zero offset: "2025-03-02T01:30:00.25+02:00".
std::string formatRfc3339(const Timestamp& t);
// Any RFC 3339 date-time (fraction optional, "Z" or "+hh:mm"/"-hh:mm");
// nullopt for anything else or a moment outside 1678..2261.
std::optional<Timestamp> parseRfc3339(std::string_view text);

// The backup id of an instant: its UTC date and time to the second,
// "20250301-233000". Ids sort like times.
std::string newManifestId(TimePoint t);

// The size of one disk chunk, and of the grid that disk manifests use.
inline constexpr int64_t kChunkSize = 4 * 1024 * 1024;

// One disk of a VM backup.
struct DiskManifest {
  std::string key;    // "scsi0", "efidisk0", ...
  std::string volid;  // the Proxmox volume id at backup time
  int64_t size = 0;   // bytes, as read
  std::string format;
  // One id per 4 MiB of the disk; "" for an all-zero chunk. Chunk i covers
  // bytes i*4 MiB up to min((i+1)*4 MiB, size).
  std::vector<std::string> chunks;

  bool operator==(const DiskManifest&) const = default;
};

// The archive of a container backup, cut by content.
struct StreamManifest {
  int64_t size = 0;
  std::vector<std::string> chunks;  // "" for an all-zero chunk
  std::vector<int64_t> sizes;       // the length of each chunk

  bool operator==(const StreamManifest&) const = default;
};

// One stored backup.
struct Manifest {
  std::string id;
  int64_t vmid = 0;
  std::string name;
  std::string type;  // "qemu" or "lxc"
  std::string host;
  int64_t host_id = 0;
  Timestamp time;
  std::string mode;  // "snapshot", "suspend" or "stop"
  bool incremental = false;
  std::string config;
  std::vector<DiskManifest> disks;
  std::optional<StreamManifest> stream;
  int64_t bytes_read = 0;
  int64_t bytes_stored = 0;
  int64_t size = 0;

  bool operator==(const Manifest&) const = default;
};

// The length of chunk `index` of a disk of `disk_size` bytes.
inline int64_t diskChunkLength(int64_t disk_size, size_t index) {
  int64_t start = static_cast<int64_t>(index) * kChunkSize;
  int64_t left = disk_size - start;
  return left < kChunkSize ? (left > 0 ? left : 0) : kChunkSize;
}

JSON toJSON(const Timestamp& t);
JSON toJSON(const DiskManifest& d);
JSON toJSON(const StreamManifest& s);
JSON toJSON(const Manifest& m);

Result<> fromJSON(const JSON& j, Timestamp& t);
Result<> fromJSON(const JSON& j, DiskManifest& d);
Result<> fromJSON(const JSON& j, StreamManifest& s);
Result<> fromJSON(const JSON& j, Manifest& m);

// The file forms: a manifest pretty-printed with an indent of one space, a
// synced record compact.
std::string manifestText(const Manifest& m);
std::string syncedText(const Manifest& m);
// Decodes either form.
Result<Manifest> parseManifest(std::string_view text);

}  // namespace tnvk
