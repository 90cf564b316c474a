// Any bytes as a Proxmox API answer body: the envelope, then its "data" as
// each answer the client reads (and the bytes themselves as "data", so that
// the decoders also meet text the envelope would not produce); none of it
// may crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hostaccess/pve/pve_internal.h"

namespace {

void decodeAll(std::string_view data) {
  using namespace tnvk;
  (void)pve::decodeTicket(data);
  (void)pve::decodeTokenValue(data);
  (void)pve::decodeVersion(data);
  (void)pve::decodeGuests(data);
  (void)pve::decodeNodes(data);
  (void)pve::decodeStorages(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto d = tnvk::pve::envelopeData(body)) decodeAll(*d);
  decodeAll(body);
  return 0;
}
