// The stored backups and their usage figures as last read, for the answers
// that the console asks for every few seconds. Decoding every manifest and
// counting every chunk reference takes seconds with a thousand backups, while
// listing the manifest files with their sizes and times takes milliseconds:
// so each request lists the files, and the manifests are read again only when
// that listing differs from the one taken before they were last read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

  explicit ManifestCache(const ChunkStore& chunks) : chunks_(chunks) {}

  // The backups as they are now. Fails only when the manifests cannot be
  // listed.
  Result<View> get();

  // How many times the manifests were read (for tests).
  int64_t reads() const;

 private:
  // Every manifest file with its size and modification time, sorted.
  Result<std::string> listing() const;

  const ChunkStore& chunks_;
  mutable std::mutex mu_;
  std::string listing_;
  std::shared_ptr<const Snapshot> snapshot_;
  int64_t reads_ = 0;
};

}  // namespace tnvk
