// Manifests and synced records are read back from files that a crash, a full
// disk or a hand may have damaged: reading any bytes must fail cleanly or give
// a record that writes and reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = tnvk::parseManifest(text)) {
    auto again = tnvk::parseManifest(tnvk::manifestText(*m));
    if (!again || again->time != m->time || again->disks.size() != m->disks.size()) std::abort();
  }
  if (auto t = tnvk::parseRfc3339(text)) {
    auto again = tnvk::parseRfc3339(tnvk::formatRfc3339(*t));
    if (!again || *again != *t) std::abort();
  }
  return 0;
}
