// The client side of the Network Block Device protocol, as the system uses it:
// fixed newstyle negotiation with structured replies and metadata contexts,
// then one request at a time. All disk data of VMs travels through it; the
// byte stream under it is a Unix socket here or a channel of an SSH
// connection to a host, the client does not care which.
//
// The server is not trusted: whatever it sends, the client returns an error
// rather than crash, loop without end on a finite stream, or write outside
// the caller's buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/stream.h"

namespace tnvk {

// The metadata contexts callers ask for.
inline constexpr std::string_view kBaseAllocation = "base:allocation";
inline constexpr std::string_view kDirtyBitmapPrefix = "qemu:dirty-bitmap:";

// One block-status extent, as the server sent it.
struct Extent {
  uint64_t offset = 0;  // start in bytes
  uint64_t length = 0;  // length in bytes
  uint32_t flags = 0;   // the descriptor's status flags

  // In a "qemu:dirty-bitmap:NAME" context: changed since the bitmap started.
  bool dirty() const { return (flags & 1) != 0; }
  // In the "base:allocation" context: a hole, or reads as zeros.
  bool zeroOrHole() const { return (flags & 3) != 0; }

  bool operator==(const Extent&) const = default;
};

// Thread-safety: one thread at a time uses a client (it has at most one
// request in flight); only shutdown() may be called from another thread.
// Parallel work uses one client per connection.
//
// After a failed operation the stream may be out of step with the server;
// the client then refuses further requests and callers close it and open a
// new one.
class NBDClient {
 public:
  // Negotiates over c: fixed newstyle, structured replies, the given metadata
  // contexts (each must be granted), then the export (empty name: the
  // server's default export). Fails with the "nbd: ..." texts of the protocol
  // errors; the stream is closed on failure.
  static Result<std::unique_ptr<NBDClient>> connect(std::unique_ptr<ByteStream> c,
                                                    std::string_view export_name,
                                                    const std::vector<std::string>& meta_contexts);
  // connect(), given up after `limit`: a server whose client slots are all
  // taken leaves a new connection in its listen queue without a word, which
  // would otherwise be waited on for ever. Fails then with "nbd: no free
  // connection on the server within N s".
  static Result<std::unique_ptr<NBDClient>> connectWithin(
      std::unique_ptr<ByteStream> c, std::string_view export_name,
      const std::vector<std::string>& meta_contexts, std::chrono::milliseconds limit);

  ~NBDClient();
  NBDClient(const NBDClient&) = delete;
  NBDClient& operator=(const NBDClient&) = delete;

  // Export size in bytes, as the server reported it.
  uint64_t size() const { return size_; }
  // Metadata contexts the server granted, by context id.
  const std::map<uint32_t, std::string>& contexts() const { return contexts_; }

  // Fills all of buf with the export's bytes at offset. Holes read as zeros.
  // Fails with "nbd: read at OFFSET failed: error N" when the server reports
  // an error, and also when its reply does not cover the whole buffer.
  Result<> readAt(std::span<char> buf, uint64_t offset);
  // Writes data at offset: "nbd: write failed: error N".
  Result<> writeAt(std::string_view data, uint64_t offset);
  // Makes length bytes at offset read as zeros; without no_hole the server
  // may leave a hole: "nbd: write zeroes failed: error N".
  Result<> writeZeroes(uint64_t offset, uint32_t length, bool no_hole);
  // "nbd: flush failed: error N".
  Result<> flush();
  // The extents of a negotiated context over [offset, offset + length): the
  // first starts at offset, each next one where the previous ended; the last
  // may reach past the range. "nbd: block status failed: error N"; a context
  // that was not negotiated fails before anything is sent.
  Result<std::vector<Extent>> blockStatus(std::string_view context, uint64_t offset,
                                          uint32_t length);

  // Sends a disconnect request (its failure is ignored) and closes the
  // stream. Idempotent; the destructor calls it.
  Result<> close();

  // Closes the stream without a disconnect request, so that an operation
  // blocked in another thread returns with an error (a stop, a time limit).
  // Safe from any thread for as long as the client exists.
  void shutdown();

 private:
  explicit NBDClient(std::unique_ptr<ByteStream> c);

  struct ReplyHeader;

  Result<> negotiate(std::string_view export_name, const std::vector<std::string>& meta_contexts);
  Result<> sendOption(uint32_t option, std::string_view data);
  Result<std::pair<uint32_t, std::string>> readOptionReply(uint32_t option);

  Result<uint64_t> sendRequest(uint16_t flags, uint16_t type, uint64_t offset, uint32_t length,
                               std::string_view data = {});
  // op names the operation in error texts: "read", "write", "block status"...
  Result<ReplyHeader> readReplyHeader(std::string_view op, uint64_t offset);
  Result<> waitForDone(std::string_view op);
  Result<> checkUsable() const;

  Result<> recv(char* dst, size_t n);
  Result<> skip(uint64_t n);

  std::unique_ptr<ByteStream> c_;
  uint64_t size_ = 0;
  uint64_t cookie_ = 0;  // of the last request; the first carries 1
  std::map<uint32_t, std::string> contexts_;
  // Where the conversation stands, so that close() ends it the way the
  // server expects: an abort between options, a disconnect request once
  // negotiated, nothing in the middle of an exchange.
  enum class Phase { kHandshake, kOptions, kOptionPending, kTransmission };
  Phase phase_ = Phase::kHandshake;
  bool in_step_ = true;  // false while, or after failing while, a reply is half read
  bool closed_ = false;

  // Bytes received but not yet consumed: replies come in small headers and
  // large payloads, and this keeps the small ones from costing a read each.
  std::vector<char> rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;

  // Which bytes of the current read's buffer the server has filled, one bit
  // per byte, so that overlapping chunks and gaps are caught.
  std::vector<uint64_t> filled_;
};

}  // namespace tnvk
