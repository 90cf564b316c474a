#include "hostaccess/nbd/nbd.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/text.h"

namespace tnvk {

namespace {

// Negotiation.
constexpr uint64_t kNBDMagic = 0x4e42444d41474943;  // "NBDMAGIC"
constexpr uint64_t kOptMagic = 0x49484156454F5054;  // "IHAVEOPT"
constexpr uint64_t kRepMagic = 0x0003e889045565a9;
constexpr uint16_t kFlagFixedNewstyle = 1;
constexpr uint16_t kFlagNoZeroes = 2;
constexpr uint32_t kOptAbort = 2;
constexpr uint32_t kOptGo = 7;
constexpr uint32_t kOptStructuredReply = 8;
constexpr uint32_t kOptSetMetaContext = 10;
constexpr uint32_t kRepAck = 1;
constexpr uint32_t kRepInfo = 3;
constexpr uint32_t kRepMetaContext = 4;
constexpr uint32_t kRepErrorBit = 0x80000000;
constexpr uint16_t kInfoExport = 0;

// Transmission.
constexpr uint32_t kRequestMagic = 0x25609513;
constexpr uint32_t kSimpleReplyMagic = 0x67446698;
constexpr uint32_t kStructuredReplyMagic = 0x668e33ef;
constexpr uint16_t kCmdRead = 0;
constexpr uint16_t kCmdWrite = 1;
constexpr uint16_t kCmdDisc = 2;
constexpr uint16_t kCmdFlush = 3;
constexpr uint16_t kCmdWriteZeroes = 6;
constexpr uint16_t kCmdBlockStatus = 7;
constexpr uint16_t kCmdFlagNoHole = 2;
constexpr uint16_t kReplyFlagDone = 1;
constexpr uint16_t kReplyTypeOffsetData = 1;
constexpr uint16_t kReplyTypeOffsetHole = 2;
constexpr uint16_t kReplyTypeBlockStatus = 5;
constexpr uint16_t kReplyTypeErrorBit = 0x8000;
constexpr uint32_t kEIO = 5;

// Limits against a hostile or broken server. Real servers stay far below
// them: option texts are at most 4 KiB by the protocol, a server answers each
// option with a handful of replies, QEMU sends at most 128 Ki extents per
// reply, and no server sends more than one chunk per reply that carries
// nothing (the final one).
constexpr uint32_t kMaxOptionData = 64 * 1024;
constexpr int kMaxOptionReplies = 1024;
constexpr size_t kMaxExtents = 1 << 20;
constexpr int kMaxIdleChunks = 64;

constexpr size_t kRecvBuffer = 64 * 1024;
// Writes up to this size go out with their header in one piece (one packet
// on an SSH channel).
constexpr size_t kCoalesceWrite = 64 * 1024;

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v));
}
void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v >> 32));
  put32(s, static_cast<uint32_t>(v));
}
uint16_t get16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
uint32_t get32(const char* p) {
  return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}
uint64_t get64(const char* p) {
  return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4);
}

std::string optionName(std::string_view name) {
  std::string s;
  put32(s, static_cast<uint32_t>(name.size()));
  s.append(name);
  return s;
}

// Marks [start, start + n) in a bitmap of one bit per byte; false, marking
// nothing, when any of those bits was already set.
bool markFilled(std::vector<uint64_t>& bits, uint64_t start, uint64_t n) {
  if (n == 0) return true;
  const uint64_t end = start + n;  // exclusive, within the bitmap
  const uint64_t first = start / 64;
  const uint64_t last = (end - 1) / 64;
  auto mask = [&](uint64_t w) {
    uint64_t lo = w == first ? start % 64 : 0;
    uint64_t hi = w == last ? (end - 1) % 64 : 63;  // inclusive
    uint64_t m = ~uint64_t{0} << lo;
    if (hi < 63) m &= (uint64_t{1} << (hi + 1)) - 1;
    return m;
  };
  for (uint64_t w = first; w <= last; ++w) {
    if (bits[w] & mask(w)) return false;
  }
  for (uint64_t w = first; w <= last; ++w) bits[w] |= mask(w);
  return true;
}

}  // namespace

struct NBDClient::ReplyHeader {
  bool simple = false;
  uint16_t flags = 0;
  uint16_t type = 0;
  uint64_t cookie = 0;
  uint32_t length = 0;  // payload bytes still to read (structured chunks)
  bool done() const { return simple || (flags & kReplyFlagDone) != 0; }
};

NBDClient::NBDClient(std::unique_ptr<ByteStream> c) : c_(std::move(c)), rbuf_(kRecvBuffer) {}

NBDClient::~NBDClient() {
  ignoreError(close());
}

Result<std::unique_ptr<NBDClient>> NBDClient::connect(
    std::unique_ptr<ByteStream> c, std::string_view export_name,
    const std::vector<std::string>& meta_contexts) {
  std::unique_ptr<NBDClient> client(new NBDClient(std::move(c)));
  if (auto r = client->negotiate(export_name, meta_contexts); !r) {
    ignoreError(client->close());
    return unexpected(std::move(r.error()));
  }
  return client;
}

// ---- receiving

Result<> NBDClient::recv(char* dst, size_t n) {
  size_t have = std::min(n, rend_ - rpos_);
  std::memcpy(dst, rbuf_.data() + rpos_, have);
  rpos_ += have;
  dst += have;
  n -= have;
  while (n > 0) {
    // Large payloads go straight to their destination.
    bool direct = n >= rbuf_.size();
    char* into = direct ? dst : rbuf_.data();
    size_t got = TNVK_TRY(c_->read(into, direct ? n : rbuf_.size()));
    if (got == 0) return err("unexpected end of stream", ErrorKind::kClosed);
    if (direct) {
      dst += got;
      n -= got;
      continue;
    }
    rpos_ = 0;
    rend_ = got;
    size_t take = std::min(n, got);
    std::memcpy(dst, rbuf_.data(), take);
    rpos_ = take;
    dst += take;
    n -= take;
  }
  return {};
}

Result<> NBDClient::skip(uint64_t n) {
  char sink[4096];
  while (n > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof sink));
    TNVK_TRY(recv(sink, step));
    n -= step;
  }
  return {};
}

// ---- negotiation

Result<> NBDClient::sendOption(uint32_t option, std::string_view data) {
  std::string msg;
  put64(msg, kOptMagic);
  put32(msg, option);
  put32(msg, static_cast<uint32_t>(data.size()));
  msg.append(data);
  phase_ = Phase::kOptionPending;
  return c_->write(msg);
}

// One reply to the option just sent: its type and data. Error replies become
// errors here.
Result<std::pair<uint32_t, std::string>> NBDClient::readOptionReply(uint32_t option) {
  char h[20];
  TNVK_TRY_CTX(recv(h, sizeof h), "nbd: option reply");
  if (get64(h) != kRepMagic) return err("nbd: bad option reply magic");
  uint32_t got_option = get32(h + 8);
  uint32_t type = get32(h + 12);
  uint32_t length = get32(h + 16);
  if (length > kMaxOptionData) return errf("nbd: option reply of {} bytes is too long", length);
  std::string data(length, '\0');
  TNVK_TRY(recv(data.data(), length));
  if (got_option != option) {
    return errf("nbd: reply for option {} while waiting for {}", got_option, option);
  }
  if (type & kRepErrorBit) {
    phase_ = Phase::kOptions;  // an error reply is the last one to the option
    std::string_view text = trimSpace(data);
    if (text.empty()) return errf("nbd: option {} refused: error {}", option, type & ~kRepErrorBit);
    return errf("nbd: option {} refused: {}", option, text);
  }
  return std::pair{type, std::move(data)};
}

Result<> NBDClient::negotiate(std::string_view export_name,
                              const std::vector<std::string>& meta_contexts) {
  char greeting[18];
  TNVK_TRY_CTX(recv(greeting, sizeof greeting), "nbd: handshake");
  if (get64(greeting) != kNBDMagic || get64(greeting + 8) != kOptMagic) {
    return err("nbd: not a newstyle NBD server");
  }
  uint16_t server_flags = get16(greeting + 16);
  if (!(server_flags & kFlagFixedNewstyle)) return err("nbd: server does not speak fixed newstyle");

  // A server drops a client that sets a flag it did not offer; every fixed
  // newstyle server in use offers both.
  std::string client_flags;
  put32(client_flags, kFlagFixedNewstyle | (server_flags & kFlagNoZeroes));
  TNVK_TRY(c_->write(client_flags));
  phase_ = Phase::kOptions;

  TNVK_TRY(sendOption(kOptStructuredReply, {}));
  auto [sr_type, sr_data] = TNVK_TRY(readOptionReply(kOptStructuredReply));
  if (sr_type != kRepAck) return err("nbd: server refused structured replies");
  phase_ = Phase::kOptions;

  if (!meta_contexts.empty()) {
    std::string data = optionName(export_name);
    put32(data, static_cast<uint32_t>(meta_contexts.size()));
    for (const auto& m : meta_contexts) data += optionName(m);
    TNVK_TRY(sendOption(kOptSetMetaContext, data));
    for (int n = 0;; ++n) {
      if (n == kMaxOptionReplies) {
        return errf("nbd: too many replies to option {}", kOptSetMetaContext);
      }
      auto [type, reply] = TNVK_TRY(readOptionReply(kOptSetMetaContext));
      if (type == kRepAck) {
        phase_ = Phase::kOptions;
        break;
      }
      if (type == kRepMetaContext && reply.size() >= 4) {
        contexts_[get32(reply.data())] = reply.substr(4);
      }
    }
    for (const auto& m : meta_contexts) {
      bool granted = std::ranges::any_of(contexts_, [&](const auto& kv) { return kv.second == m; });
      if (!granted) return errf("nbd: server has no meta context {}", quote(m));
    }
  }

  std::string go = optionName(export_name);
  put16(go, 0);  // no information requests: the export size comes anyway
  TNVK_TRY(sendOption(kOptGo, go));
  for (int n = 0;; ++n) {
    if (n == kMaxOptionReplies) return errf("nbd: too many replies to option {}", kOptGo);
    auto [type, reply] = TNVK_TRY(readOptionReply(kOptGo));
    if (type == kRepAck) {
      phase_ = Phase::kTransmission;
      break;
    }
    if (type == kRepInfo && reply.size() > 11 && get16(reply.data()) == kInfoExport) {
      size_ = get64(reply.data() + 2);
    }
  }
  if (size_ == 0) return err("nbd: server did not report the export size");
  return {};
}

// ---- transmission

Result<> NBDClient::checkUsable() const {
  if (closed_) return err("nbd: connection is closed");
  if (!in_step_) return err("nbd: connection is out of step after an earlier failure");
  return {};
}

Result<uint64_t> NBDClient::sendRequest(uint16_t flags, uint16_t type, uint64_t offset,
                                        uint32_t length, std::string_view data) {
  // Until its reply is read whole, the stream is not ready for another request.
  in_step_ = false;
  ++cookie_;
  std::string msg;
  msg.reserve(28 + (data.size() <= kCoalesceWrite ? data.size() : 0));
  put32(msg, kRequestMagic);
  put16(msg, flags);
  put16(msg, type);
  put64(msg, cookie_);
  put64(msg, offset);
  put32(msg, length);
  if (data.size() <= kCoalesceWrite) {
    msg.append(data);
    TNVK_TRY(c_->write(msg));
  } else {
    TNVK_TRY(c_->write(msg));
    TNVK_TRY(c_->write(data));
  }
  return cookie_;
}

namespace {

std::unexpected<Error> opError(std::string_view op, uint64_t offset, uint32_t errnum) {
  if (op == "read") return errf("nbd: read at {} failed: error {}", offset, errnum);
  if (op == "block status") return errf("nbd: block status failed: error {}", errnum);
  return errf("nbd: {} failed: error {}", op, errnum);
}

}  // namespace

// Reads the header of the next reply unit and checks that it answers the
// request in flight. An error reported by the server (a simple reply with a
// non-zero error, an error chunk) is consumed whole and returned as the
// operation's error.
Result<NBDClient::ReplyHeader> NBDClient::readReplyHeader(std::string_view op, uint64_t offset,
                                                          uint64_t oldest) {
  char b[20];
  TNVK_TRY(recv(b, 4));
  ReplyHeader h;
  uint32_t error = 0;
  switch (get32(b)) {
    case kSimpleReplyMagic:
      TNVK_TRY(recv(b + 4, 12));
      h.simple = true;
      error = get32(b + 4);
      h.cookie = get64(b + 8);
      break;
    case kStructuredReplyMagic:
      TNVK_TRY(recv(b + 4, 16));
      h.flags = get16(b + 4);
      h.type = get16(b + 6);
      h.cookie = get64(b + 8);
      h.length = get32(b + 16);
      break;
    default:
      return err("nbd: bad reply magic");
  }
  if (h.cookie > cookie_ || h.cookie < (oldest == 0 ? cookie_ : oldest)) {
    return err("nbd: reply for another request");
  }
  if (!h.simple && (h.type & kReplyTypeErrorBit)) {
    // An error chunk always reports an error, also one that claims error 0.
    error = kEIO;
    if (h.length >= 4) {
      char e[4];
      TNVK_TRY(recv(e, 4));
      if (get32(e) != 0) error = get32(e);
      h.length -= 4;
    }
    TNVK_TRY(skip(h.length));
    h.length = 0;
  }
  if (error != 0) {
    if (h.done()) in_step_ = true;
    return opError(op, offset, error);
  }
  return h;
}

Result<> NBDClient::waitForDone(std::string_view op) {
  for (int idle = 0;; ++idle) {
    ReplyHeader h = TNVK_TRY(readReplyHeader(op, 0));
    TNVK_TRY(skip(h.length));
    if (h.done()) {
      in_step_ = true;
      return {};
    }
    if (idle == kMaxIdleChunks) return errf("nbd: {}: too many reply chunks", op);
  }
}

Result<> NBDClient::readAt(std::span<char> buf, uint64_t offset) {
  TNVK_TRY(checkUsable());
  if (buf.empty()) return {};
  const uint64_t ticket = TNVK_TRY(startRead(buf, offset));
  return finishRead(ticket);
}

Result<uint64_t> NBDClient::startRead(std::span<char> buf, uint64_t offset) {
  TNVK_TRY(checkUsable());
  if (buf.size() > UINT32_MAX) return errf("nbd: read of {} bytes is too large", buf.size());
  if (reads_.size() >= kMaxReadsInFlight) return err("nbd: too many reads in flight");
  PendingRead r;
  r.buf = buf;
  r.offset = offset;
  if (!spare_bitmaps_.empty()) {
    r.filled = std::move(spare_bitmaps_.back());
    spare_bitmaps_.pop_back();
  }
  r.filled.assign((buf.size() + 63) / 64, 0);
  if (buf.empty()) {
    // Nothing to ask the server for; the ticket is answered at once.
    r.cookie = ++cookie_;
    r.done = true;
  } else {
    r.cookie = TNVK_TRY(sendRequest(0, kCmdRead, offset, static_cast<uint32_t>(buf.size())));
    // The request went out whole: its reply is tracked by its cookie, and the
    // stream is ready for the next request.
    in_step_ = true;
  }
  reads_.push_back(std::move(r));
  return reads_.back().cookie;
}

Result<> NBDClient::finishRead(uint64_t ticket) {
  if (closed_) return err("nbd: connection is closed");
  auto find = [&] {
    return std::ranges::find_if(reads_, [&](const PendingRead& r) { return r.cookie == ticket; });
  };
  if (find() == reads_.end()) return err("nbd: no read in flight with that ticket");
  // A read answered whole before the stream broke still has its bytes.
  if (!find()->done) TNVK_TRY(checkUsable());
  // Receiving never adds or removes reads, but look the read up again after
  // each unit all the same.
  while (!find()->done) TNVK_TRY(receiveReadReply());
  auto it = find();
  std::optional<Error> error = std::move(it->error);
  spare_bitmaps_.push_back(std::move(it->filled));
  reads_.erase(it);
  if (error) return unexpected(std::move(*error));
  return {};
}

// One reply unit (a simple reply or one structured chunk), applied to the
// read in flight that it names. A server error, or a last chunk that leaves
// part of the buffer unsent, becomes that read's error and leaves the stream
// in step; anything else that is wrong fails here with the stream out of step.
Result<> NBDClient::receiveReadReply() {
  in_step_ = false;
  char b[20];
  TNVK_TRY(recv(b, 4));
  bool simple = false;
  uint16_t flags = 0;
  uint16_t type = 0;
  uint64_t cookie = 0;
  uint32_t length = 0;
  uint32_t error = 0;
  switch (get32(b)) {
    case kSimpleReplyMagic:
      TNVK_TRY(recv(b + 4, 12));
      simple = true;
      error = get32(b + 4);
      cookie = get64(b + 8);
      break;
    case kStructuredReplyMagic:
      TNVK_TRY(recv(b + 4, 16));
      flags = get16(b + 4);
      type = get16(b + 6);
      cookie = get64(b + 8);
      length = get32(b + 16);
      break;
    default:
      return err("nbd: bad reply magic");
  }
  auto it = std::ranges::find_if(reads_, [&](const PendingRead& r) { return r.cookie == cookie; });
  if (it == reads_.end()) return err("nbd: reply for another request");
  PendingRead& r = *it;
  const uint64_t len = r.buf.size();
  auto bad = [&](std::string_view what) {
    return errf("nbd: read at {}: server sent {}", r.offset, what);
  };
  if (r.done) return bad("a reply after its last one");

  if (simple) {
    if (error != 0) {
      r.error = opError("read", r.offset, error).error();
    } else {
      TNVK_TRY(recv(r.buf.data(), len));
    }
    r.done = true;
    in_step_ = true;
    return {};
  }

  uint64_t got = 0;
  if (type & kReplyTypeErrorBit) {
    // An error chunk always reports an error, also one that claims error 0.
    error = kEIO;
    if (length >= 4) {
      char e[4];
      TNVK_TRY(recv(e, 4));
      if (get32(e) != 0) error = get32(e);
      length -= 4;
    }
    TNVK_TRY(skip(length));
    if (!r.error) r.error = opError("read", r.offset, error).error();
  } else if (type == kReplyTypeOffsetData) {
    if (length < 8) return bad("a data chunk without an offset");
    char o[8];
    TNVK_TRY(recv(o, 8));
    uint64_t at = get64(o);
    uint64_t n = length - 8;
    if (at < r.offset || at - r.offset > len) return bad("data outside the requested range");
    uint64_t start = at - r.offset;
    got = std::min(n, len - start);  // what reaches past the buffer is cut off
    if (!markFilled(r.filled, start, got)) return bad("overlapping data");
    TNVK_TRY(recv(r.buf.data() + start, got));
    TNVK_TRY(skip(n - got));
  } else if (type == kReplyTypeOffsetHole) {
    if (length != 12) return bad("a malformed hole chunk");
    char p[12];
    TNVK_TRY(recv(p, 12));
    uint64_t at = get64(p);
    uint64_t n = get32(p + 8);
    if (at < r.offset || at - r.offset > len || n > len - (at - r.offset)) {
      return bad("a hole outside the requested range");
    }
    uint64_t start = at - r.offset;
    if (!markFilled(r.filled, start, n)) return bad("an overlapping hole");
    std::memset(r.buf.data() + start, 0, n);
    got = n;
  } else {
    TNVK_TRY(skip(length));
  }
  r.filled_bytes += got;
  if (flags & kReplyFlagDone) {
    r.done = true;
    if (!r.error && r.filled_bytes != len) {
      r.error = errf("nbd: read at {}: server left {} of {} bytes unsent", r.offset,
                     len - r.filled_bytes, len)
                    .error();
    }
  } else if (got == 0 && ++r.idle > kMaxIdleChunks) {
    return bad("too many chunks without data");
  }
  in_step_ = true;
  return {};
}

Result<> NBDClient::checkNoReads(std::string_view op) const {
  if (!reads_.empty()) return errf("nbd: {} while reads are in flight", op);
  return {};
}

Result<> NBDClient::writeAt(std::string_view data, uint64_t offset) {
  TNVK_TRY(checkUsable());
  if (data.empty()) return {};
  if (data.size() > UINT32_MAX) return errf("nbd: write of {} bytes is too large", data.size());
  TNVK_TRY(checkNoReads("write"));
  if (data.size() <= kWritePiece) {
    TNVK_TRY(sendRequest(0, kCmdWrite, offset, static_cast<uint32_t>(data.size()), data));
    return waitForDone("write");
  }
  // In pieces, several in flight: a server takes a buffer of the request's
  // size for each request (qemu-nbd a fresh one), and large ones cost it
  // more than the bytes; the window keeps the pieces flowing meanwhile.
  const uint64_t first = cookie_ + 1;
  const size_t pieces = (data.size() + kWritePiece - 1) / kWritePiece;
  std::vector<bool> answered(pieces, false);
  size_t sent = 0;
  size_t open = 0;  // sent and not yet answered
  int idle = 0;
  while (sent < pieces || open > 0) {
    if (sent < pieces && open < kMaxWritesInFlight) {
      const size_t at = sent * kWritePiece;
      const std::string_view piece = data.substr(at, kWritePiece);
      TNVK_TRY(sendRequest(0, kCmdWrite, offset + at, static_cast<uint32_t>(piece.size()), piece));
      ++sent;
      ++open;
      continue;
    }
    // Until every piece is answered the stream is not ready for another
    // request: a failure leaves it so, also a server error on one piece
    // while others are open, and the caller closes the client.
    auto got = readReplyHeader("write", offset, first);
    if (!got) {
      if (open > 1) in_step_ = false;
      return unexpected(std::move(got.error()));
    }
    const ReplyHeader h = *got;
    TNVK_TRY(skip(h.length));
    if (!h.done()) {
      if (++idle > kMaxIdleChunks * static_cast<int>(pieces)) {
        return err("nbd: write: too many reply chunks");
      }
      continue;
    }
    // Its cookie lies between first and the last one sent (readReplyHeader).
    const size_t i = h.cookie - first;
    if (answered[i]) return err("nbd: reply for another request");
    answered[i] = true;
    --open;
  }
  in_step_ = true;
  return {};
}

Result<> NBDClient::writeZeroes(uint64_t offset, uint32_t length, bool no_hole) {
  TNVK_TRY(checkUsable());
  TNVK_TRY(checkNoReads("write zeroes"));
  TNVK_TRY(sendRequest(no_hole ? kCmdFlagNoHole : 0, kCmdWriteZeroes, offset, length));
  return waitForDone("write zeroes");
}

Result<> NBDClient::flush() {
  TNVK_TRY(checkUsable());
  TNVK_TRY(checkNoReads("flush"));
  TNVK_TRY(sendRequest(0, kCmdFlush, 0, 0));
  return waitForDone("flush");
}

Result<std::vector<Extent>> NBDClient::blockStatus(std::string_view context, uint64_t offset,
                                                   uint32_t length) {
  auto it = std::ranges::find_if(contexts_, [&](const auto& kv) { return kv.second == context; });
  if (it == contexts_.end()) {
    return errf("nbd: meta context {} was not negotiated", quote(context));
  }
  const uint32_t id = it->first;
  TNVK_TRY(checkUsable());
  TNVK_TRY(checkNoReads("block status"));
  TNVK_TRY(sendRequest(0, kCmdBlockStatus, offset, length));

  const uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
  std::vector<Extent> extents;
  uint64_t next = offset;
  int idle = 0;
  auto bad = [&](std::string_view what) { return errf("nbd: block status: server sent {}", what); };
  for (;;) {
    ReplyHeader h = TNVK_TRY(readReplyHeader("block status", offset));
    if (h.simple) {
      in_step_ = true;
      return extents;
    }
    bool got = false;
    if (h.type == kReplyTypeBlockStatus && h.length >= 4) {
      char p[8];
      TNVK_TRY(recv(p, 4));
      uint32_t rest = h.length - 4;
      if (get32(p) != id) {
        TNVK_TRY(skip(rest));  // another context's chunk
      } else {
        if (rest % 8 != 0) return bad("a malformed block status chunk");
        for (uint32_t i = 0; i < rest / 8; ++i) {
          TNVK_TRY(recv(p, 8));
          uint64_t n = get32(p);
          if (n == 0) return bad("an empty extent");
          if (next >= end) return bad("extents past the requested range");
          if (extents.size() == kMaxExtents) return bad("too many extents");
          extents.push_back({next, n, get32(p + 4)});
          next = n > UINT64_MAX - next ? UINT64_MAX : next + n;
          got = true;
        }
      }
    } else {
      TNVK_TRY(skip(h.length));
    }
    if (h.done()) {
      in_step_ = true;
      return extents;
    }
    if (!got && ++idle > kMaxIdleChunks) return bad("too many chunks without extents");
  }
}

Result<> NBDClient::close() {
  if (closed_) return {};
  closed_ = true;
  if (phase_ == Phase::kTransmission) {
    if (send_disconnect_) ignoreError(sendRequest(0, kCmdDisc, 0, 0));
  } else if (phase_ == Phase::kOptions) {
    ignoreError(sendOption(kOptAbort, {}));  // the server's answer is not awaited
  }
  c_->close();
  // Nothing writes into the buffers of unfinished reads any more.
  reads_.clear();
  return {};
}

void NBDClient::shutdown() {
  c_->close();
}

namespace {

// A stream that a watch may close from another thread while the client that
// owns the other share still uses it (close is safe beside read and write).
class SharedStream : public ByteStream {
 public:
  explicit SharedStream(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override { return s_->read(buf, n); }
  Result<> write(std::string_view data) override { return s_->write(data); }
  void close() override { s_->close(); }

 private:
  std::shared_ptr<ByteStream> s_;
};

}  // namespace

Result<std::unique_ptr<NBDClient>> NBDClient::connectWithin(
    std::unique_ptr<ByteStream> c, std::string_view export_name,
    const std::vector<std::string>& meta_contexts, std::chrono::milliseconds limit) {
  std::shared_ptr<ByteStream> stream(std::move(c));
  std::atomic<bool> expired{false};
  std::jthread watch([stream, &expired, limit](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, limit, [] { return false; });
    if (stop.stop_requested()) return;
    expired = true;
    stream->close();
  });
  auto client = connect(std::make_unique<SharedStream>(stream), export_name, meta_contexts);
  watch.request_stop();
  watch.join();
  if (expired) {
    return errf("nbd: no free connection on the server within {} s",
                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return client;
}

}  // namespace tnvk
