// Feeds arbitrary server bytes to the NBD client: the negotiation, then a
// read, a block-status query of each context and a write. The first 4 bytes
// choose the read's length, so that the cut and hole checks meet buffers of
// every size; the sanitizers catch any write outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostaccess/nbd/nbd.h"

namespace {

// A server whose every byte comes from the fuzzer; what the client sends is
// dropped.
class ScriptStream : public tnvk::ByteStream {
 public:
  ScriptStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  tnvk::Result<size_t> read(char* buf, size_t n) override {
    if (closed_) return tnvk::err("closed");
    size_t k = std::min(n, size_ - pos_);
    // Hand out odd pieces, as a network would.
    if (k > 1 && (pos_ & 1)) k = k / 2 + 1;
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  tnvk::Result<> write(std::string_view) override {
    if (closed_) return tnvk::err("closed");
    return {};
  }
  void close() override { closed_ = true; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t len =
      (uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3]) %
          (1 << 20) +
      1;
  auto c = tnvk::NBDClient::connect(std::make_unique<ScriptStream>(data + 4, size - 4), "vm-100",
                                    {"base:allocation", "qemu:dirty-bitmap:b"});
  if (!c) return 0;
  std::vector<char> buf(len);
  (void)(*c)->readAt(buf, 4096);
  (void)(*c)->blockStatus("base:allocation", 0, 1 << 30);
  (void)(*c)->blockStatus("qemu:dirty-bitmap:b", 0, 1 << 30);
  (void)(*c)->writeAt("data", 0);
  (void)(*c)->close();
  return 0;
}
