// Helpers the store's tests share: a byte stream over memory with chosen
// read sizes, chunk contents, file times and small manifests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/stream.h"
#include "store/chunkstore.h"
#include "support/tempdir.h"

namespace tnvk::testing {

// Hands out the bytes of a string in reads of at most `piece` bytes, then the
// end of the stream (or `fail_at_end` as an error).
class MemStream : public ByteStream {
 public:
  explicit MemStream(std::string data, size_t piece = 1 << 20)
      : data_(std::move(data)), piece_(piece) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size() - pos_});
    if (k == 0 && fail_at_end_) return err("connection reset");
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Result<> write(std::string_view) override { return err("read-only"); }
  void close() override {}
  void failAtEnd() { fail_at_end_ = true; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  bool fail_at_end_ = false;
};

// Deterministic pseudo-random bytes (xorshift), the same on every run.
inline std::string pseudoRandom(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return out;
}

// A chunk of `n` bytes that no other seed gives.
inline std::string chunkBytes(uint64_t seed, size_t n = 4096) {
  return pseudoRandom(n, seed);
}

// Sets a file's access and modification times `age` into the past.
inline void ageFile(const std::string& path, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = secs.time_since_epoch().count();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

inline std::chrono::system_clock::time_point mtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

inline std::string chunkFile(const ChunkStore& s, const std::string& id) {
  return s.dir() + "/chunks/" + id.substr(0, 2) + "/" + id;
}

// A VM backup of one disk with the given chunk ids (4 MiB each, the last
// one `last` bytes long).
inline Manifest vmBackup(int64_t vmid, const std::string& id, int64_t unix_seconds,
                         std::vector<std::string> chunks, int64_t host_id = 1,
                         int64_t last = kChunkSize) {
  Manifest m;
  m.id = id;
  m.vmid = vmid;
  m.name = "vm" + std::to_string(vmid);
  m.type = "qemu";
  m.host = "pve1";
  m.host_id = host_id;
  m.time = Timestamp{TimePoint(std::chrono::seconds(unix_seconds)), 0};
  m.mode = "snapshot";
  DiskManifest d;
  d.key = "scsi0";
  d.volid = "local-lvm:vm-" + std::to_string(vmid) + "-disk-0";
  d.format = "raw";
  d.size = chunks.empty() ? 0 : static_cast<int64_t>(chunks.size() - 1) * kChunkSize + last;
  d.chunks = std::move(chunks);
  m.size = d.size;
  m.disks.push_back(std::move(d));
  return m;
}

}  // namespace tnvk::testing
