// The chunk ids a backup of raw disk bytes must name: the SHA-256 of each
// 4 MiB piece, "" for an all-zero piece (those are never stored).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "store/chunkstore.h"
#include "store/manifest.h"

namespace tnvk::testing {

inline std::vector<std::string> chunkIdsOf(std::string_view raw) {
  std::vector<std::string> ids;
  for (size_t at = 0; at < raw.size(); at += kChunkSize) {
    std::string_view piece = raw.substr(at, kChunkSize);
    bool zero = std::all_of(piece.begin(), piece.end(), [](char c) { return c == 0; });
    ids.push_back(zero ? "" : hashOf(piece));
  }
  return ids;
}

}  // namespace tnvk::testing
