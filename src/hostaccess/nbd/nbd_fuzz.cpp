// Feeds arbitrary server bytes to the NBD client: the negotiation, then a
// read, a block-status query of each context, a write, a window of three
// reads in flight at once that the server may answer in any order and
// interleave, and a write in pieces. The first 4 bytes choose the reads'
// lengths (the low 20 bits), so that the cut and hole checks meet buffers of
// every size, and the order in which the window's reads are finished (the
// top 4); the sanitizers catch any write outside a buffer, also a reply that
// lands in another read's.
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

  // Each buffer on its own allocation, so that a write past one is caught
  // rather than landing in the next.
  std::vector<std::unique_ptr<std::vector<char>>> window;
  window.push_back(std::make_unique<std::vector<char>>(len / 3 + 1));
  window.push_back(std::make_unique<std::vector<char>>(len / 2 + 1));
  window.push_back(std::make_unique<std::vector<char>>(4096));
  std::vector<uint64_t> tickets;
  for (size_t i = 0; i < window.size(); ++i) {
    auto t = (*c)->startRead(*window[i], i << 20);
    if (!t) break;
    tickets.push_back(*t);
  }
  static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                        {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  const int* order = kOrders[(data[0] >> 4) % 6];
  for (int k = 0; k < 3; ++k) {
    if (static_cast<size_t>(order[k]) < tickets.size()) {
      (void)(*c)->finishRead(tickets[static_cast<size_t>(order[k])]);
    }
  }
  // Last, so that the seeds' replies still meet the operations above: a
  // write of several pieces in flight, whose replies may come in any order,
  // twice or for no piece at all.
  const std::string big(3 * tnvk::NBDClient::kWritePiece + 17, 'x');
  (void)(*c)->writeAt(big, 1 << 20);
  (void)(*c)->close();
  return 0;
}
