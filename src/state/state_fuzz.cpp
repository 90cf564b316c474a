// Any bytes as a state file: decoding must fail cleanly or succeed, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tnvk::decodeStateText(text);
  (void)r;
  return 0;
}
