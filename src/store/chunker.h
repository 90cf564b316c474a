// Content-defined chunking of archive streams (container backups): cut points
// are chosen by a gear hash over the bytes themselves, so an archive that
// changed in one place still yields mostly the chunks of the previous backup.
// The gear table, sizes and mask are fixed: new backups must cut where older
// ones did, or deduplication against them is lost.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/stream.h"

namespace tnvk {

inline constexpr size_t kCdcMin = 1024 * 1024;      // no cut before this position
inline constexpr size_t kCdcMax = 8 * 1024 * 1024;  // longest chunk
inline constexpr uint64_t kCdcMask = 0x3fffff;      // low 22 bits zero: a cut
inline constexpr size_t kCdcPiece = 256 * 1024;     // one read from the stream

// 256 xorshift values, one per byte value, starting at 0x9e3779b97f4a7c15.
using GearTable = std::array<uint64_t, 256>;
const GearTable& gearTable();

// The length of the next chunk of `data` (n bytes, n > kCdcMin, the whole
// remainder when the stream has ended or at least kCdcMax bytes otherwise):
// after the first position p >= kCdcMin whose hash has its low 22 bits zero,
// else min(n, kCdcMax).
size_t findCut(const unsigned char* data, size_t n);

// Receives each chunk in stream order; the bytes are valid only during the call.
using ChunkFn = std::function<Result<>(std::string_view chunk)>;

// Cuts the stream into chunks of kCdcMin+1 to kCdcMax bytes (the last one
// holds what is left, possibly nothing) and hands each to fn. An error of the
// stream or of fn ends it with that error. Holds at most kCdcMax + kCdcPiece
// bytes of the stream.
Result<> chunkStream(ByteStream& stream, const ChunkFn& fn);

}  // namespace tnvk
