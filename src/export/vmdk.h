// The stream-optimised VMDK writer: one virtual disk as the sparse VMDK
// variant with compressed grains and markers that OVF packages carry, written
// in one forward pass with no seeking, so that it can go straight into a tar
// archive behind its header.
//
// Layout of a stream (sectors of 512 bytes, numbers little-endian):
//   sector 0        sparse header, grain directory "at the end"
//   sectors 1..127  descriptor text, padded with zeros
//   sector 128..    grains in ascending order, each a 12-byte head (disk
//                   sector, compressed length), a zlib stream, zero padding
//   then            per grain table with data: a marker and 512 entries
//                   a marker and the grain directory
//                   a footer marker, the header again (directory offset set)
//                   the end-of-stream marker (a sector of zeros)
// Grains never written read as zeros; all-zero grains are never written.
//
// Memory: the grain tables stay in memory until the end, 2 KiB for every
// 32 MiB of the disk that holds data, whatever the disk's size.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

struct libdeflate_compressor;

namespace tnvk {

inline constexpr int64_t kSector = 512;
inline constexpr int64_t kGrainSectors = 128;
inline constexpr int64_t kGrainSize = kGrainSectors * kSector;  // 64 KiB
inline constexpr int64_t kGrainTableEntries = 512;              // a table covers 32 MiB

// Where a stream's bytes go. A failed write leaves the sink (and the stream
// that writes to it) unusable.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<> write(std::string_view data) = 0;
};

// The capacity of a disk of `size` bytes in sectors: whole 64 KiB grains.
int64_t vmdkCapacity(int64_t size);

// One VMDK being written. Used by one thread.
class VMDKStream {
 public:
  // Writes the header and the descriptor (naming `file_name` as the extent,
  // with content id `cid`) to `sink`, which must outlive the stream. Fails
  // with the sink's error, or "vmdk descriptor too long".
  static Result<std::unique_ptr<VMDKStream>> open(ByteSink& sink, int64_t size,
                                                  std::string_view file_name, uint32_t cid);

  // Writes one grain: its number on the disk and its zlib stream. Grains come
  // in strictly increasing order and inside the disk, else "vmdk: grain %d out
  // of order or beyond the disk".
  Result<> writeCompressed(int64_t grain, std::string_view z);

  // Writes the grain tables, the grain directory, the footer and the
  // end-of-stream marker. The stream takes no more grains afterwards.
  Result<> close();

  // Bytes written so far.
  int64_t pos() const { return pos_; }
  int64_t capacity() const { return capacity_; }

 private:
  VMDKStream(ByteSink& sink, int64_t capacity) : w_(sink), capacity_(capacity) {}
  Result<> put(std::string_view data);
  Result<> padSector();
  // The sector where the next record begins; fails when it does not fit the
  // format's 32-bit sector numbers.
  Result<uint32_t> sectorHere() const;

  struct GrainTable {
    int64_t index;  // grain / 512
    std::array<uint32_t, kGrainTableEntries> entries;
  };

  ByteSink& w_;
  int64_t pos_ = 0;
  int64_t capacity_;             // sectors, whole grains
  std::vector<GrainTable> gts_;  // in ascending index order, as grains arrive
  int64_t last_lba_ = -1;        // first sector of the last grain written
  bool broken_ = false;          // a write failed: no more output
  bool closed_ = false;
};

// One compressed grain of a chunk.
struct GrainOut {
  int64_t grain = 0;  // number on the disk
  std::string z;      // the zlib stream; empty for an all-zero grain
};

// A zlib (RFC 1950) compressor at level 1, for one thread. libdeflate rather
// than zlib: at level 1 it is about twice as fast and its output a little
// smaller (bench_export measures both).
class GrainCompressor {
 public:
  GrainCompressor();
  ~GrainCompressor();
  GrainCompressor(const GrainCompressor&) = delete;
  GrainCompressor& operator=(const GrainCompressor&) = delete;

  // Compresses up to 64 KiB into one zlib stream in `out` (whose capacity is
  // reused).
  Result<> compress(std::string_view bytes, std::string& out);
  // As compress, but a grain that looks incompressible (by the spread of its
  // byte values and the absence of repeats in a sample) is stored in the zlib
  // stream without trying to compress it: trying costs as much as real
  // compression and gains nothing on such data (encrypted or already
  // compressed blocks).
  Result<> compressGrain(std::string_view bytes, std::string& out);

 private:
  libdeflate_compressor* c_;
  size_t bound_;  // the largest zlib stream of a grain
};

// Whether a grain looks incompressible (see compressGrain). Exposed for tests.
bool looksIncompressible(std::string_view bytes);
// A zlib stream of `bytes` in stored (uncompressed) deflate blocks, into `out`.
void storedZlib(std::string_view bytes, std::string& out);

// Compresses the chunks of one disk, one chunk at a time, with a fixed set of
// worker threads that live as long as the object. The 64 KiB grains of a chunk
// are handed out in order to whichever worker is free. One thread drives it:
// start(), then finish() before the next start().
class ChunkCompressor {
 public:
  // `workers` threads (at least 1).
  explicit ChunkCompressor(int workers);
  ~ChunkCompressor();
  ChunkCompressor(const ChunkCompressor&) = delete;
  ChunkCompressor& operator=(const ChunkCompressor&) = delete;

  // Starts on one chunk (at most 4 MiB) whose first grain is `first_grain`.
  // The bytes must stay in place until finish() returns.
  void start(std::string_view chunk, int64_t first_grain);
  // Waits for the chunk and returns one GrainOut per 64 KiB of it, in grain
  // order (valid until the next start()). A grain shorter than 64 KiB (the
  // end of the disk) is compressed as a full grain padded with zeros. When
  // grains failed, the error holds one line per failed grain.
  Result<std::vector<GrainOut>*> finish();

  // start() and finish() in one.
  Result<std::vector<GrainOut>*> compress(std::string_view chunk, int64_t first_grain);

 private:
  void work(std::stop_token stop);
  void compressOne(GrainCompressor& c, std::string& scratch, size_t i);

  // Guards the job below and the counters; workers wait on work_cv_, the
  // driver on done_cv_.
  std::mutex mu_;
  std::condition_variable_any work_cv_;
  std::condition_variable done_cv_;
  size_t next_ = 0;  // next grain index to hand out
  size_t left_ = 0;  // grains not finished yet
  // The job: written by start() while no grain is handed out, read by the
  // workers once they took a grain; each worker writes only the entries of
  // the grains it took.
  std::string_view chunk_;
  int64_t first_grain_ = 0;
  size_t grains_ = 0;
  std::vector<GrainOut> out_;
  std::vector<std::string> errors_;    // per grain; empty when it went well
  std::vector<std::jthread> threads_;  // last: they stop before the rest goes
};

// Compresses one chunk with `workers` threads started for it; see
// ChunkCompressor::finish.
Result<std::vector<GrainOut>> compressChunk(std::string_view chunk, int64_t first_grain,
                                            int workers);

// The worker count for compressing a chunk: the processor count, at least 1
// and at most 4.
int compressWorkers();

}  // namespace tnvk
