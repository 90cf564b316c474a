// Any bytes as the host helper's standard output: every line is decoded as
// an answer and every result as each kind of answer the server reads; none
// of it may crash. Byte texts must survive their JSON form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostaccess/helper/agent_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tnvk;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (jsonTextToBytes(bytesToJSONText(text)) != text) std::abort();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto a = agent::decodeAnswer(line);
    if (!a || !a->result) continue;
    (void)agent::decodeVMInfo(*a->result);
    (void)agent::decodeShell(*a->result);
    (void)agent::decodeDigests(*a->result);
    (void)agent::decodeTaskStart(*a->result);
  }
  return 0;
}
