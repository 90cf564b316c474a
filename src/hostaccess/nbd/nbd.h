// The client side of the Network Block Device protocol, as the system uses it:
// fixed newstyle negotiation with structured replies and metadata contexts,
// then requests: reads may be several in flight (a window that hides the
// round trip), everything else one at a time. All disk data of VMs travels through it; the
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
#include <optional>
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

// Thread-safety: one thread at a time uses a client; only shutdown() may be
// called from another thread. Parallel work uses one client per connection.
// On one connection, reads may be pipelined (startRead, finishRead); writes,
// flushes and block-status queries wait until no read is in flight.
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

  // Reads in flight at most on one connection.
  static constexpr size_t kMaxReadsInFlight = 48;
  // Sends a read request for buf at offset without waiting for its reply and
  // returns its ticket for finishRead. The server may answer the reads in
  // flight in any order and interleave their replies; each reply lands in the
  // buffer of the read it names. buf must stay valid until finishRead of the
  // ticket returns or the client is closed, and is written only during calls
  // to finishRead or readAt. Fails with "nbd: too many reads in flight"
  // beyond kMaxReadsInFlight.
  Result<uint64_t> startRead(std::span<char> buf, uint64_t offset);
  // Waits until the read of `ticket` is answered whole, handling the replies
  // to other reads in flight that come before it. Fails with that read's own
  // error (the texts of readAt); a server error of another read is kept for
  // that read and keeps the connection usable. A reply that answers no read
  // in flight, answers one again after its last chunk, or breaks the
  // protocol fails this call and leaves the connection out of step; a read
  // answered whole before that still finishes with its bytes.
  Result<> finishRead(uint64_t ticket);
  // Reads started and not yet finished.
  size_t readsInFlight() const { return reads_.size(); }
  // Writes data at offset: "nbd: write failed: error N". Data larger than
  // kWritePiece goes in requests of that size, up to kMaxWritesInFlight of
  // them in flight, answered in any order; it has been written once the call
  // returns.
  Result<> writeAt(std::string_view data, uint64_t offset);
  static constexpr size_t kWritePiece = 256 * 1024;
  static constexpr size_t kMaxWritesInFlight = 16;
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

  // From here on close() sends no disconnect request once the connection
  // is in transmission: for a server that must end the connection itself
  // (see HeldConnections of the backup).
  void leaveDisconnectToServer() { send_disconnect_ = false; }

  // Closes the stream without a disconnect request, so that an operation
  // blocked in another thread returns with an error (a stop, a time limit).
  // Safe from any thread for as long as the client exists.
  void shutdown();

 private:
  explicit NBDClient(std::unique_ptr<ByteStream> c);

  struct ReplyHeader;
  // A read sent and not yet finished.
  struct PendingRead {
    uint64_t cookie = 0;
    std::span<char> buf;
    uint64_t offset = 0;
    // Which bytes of buf the server has filled, one bit per byte, so that
    // overlapping chunks and gaps are caught.
    std::vector<uint64_t> filled;
    uint64_t filled_bytes = 0;
    int idle = 0;                // chunks that carried nothing
    bool done = false;           // its last reply chunk came
    std::optional<Error> error;  // the server's answer was an error
  };

  Result<> negotiate(std::string_view export_name, const std::vector<std::string>& meta_contexts);
  Result<> sendOption(uint32_t option, std::string_view data);
  Result<std::pair<uint32_t, std::string>> readOptionReply(uint32_t option);

  Result<uint64_t> sendRequest(uint16_t flags, uint16_t type, uint64_t offset, uint32_t length,
                               std::string_view data = {});
  // op names the operation in error texts: "read", "write", "block status"...
  // A reply to a request older than the last one is taken from `oldest` on;
  // 0: only the last request's.
  Result<ReplyHeader> readReplyHeader(std::string_view op, uint64_t offset, uint64_t oldest = 0);
  Result<> waitForDone(std::string_view op);
  Result<> checkUsable() const;
  // For the operations that need the connection to themselves.
  Result<> checkNoReads(std::string_view op) const;
  // Reads one reply unit and applies it to the read it answers.
  Result<> receiveReadReply();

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
  bool send_disconnect_ = true;

  // Bytes received but not yet consumed: replies come in small headers and
  // large payloads, and this keeps the small ones from costing a read each.
  std::vector<char> rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;

  // The reads in flight, in the order they were sent.
  std::vector<PendingRead> reads_;
  // Bitmaps of finished reads, kept for the next ones (4 MiB of reading
  // takes 512 KiB of bitmap).
  std::vector<std::vector<uint64_t>> spare_bitmaps_;
};

}  // namespace tnvk
