/*
 * Tests the NBD client in two ways: against a scripted server thread on one end of a socket pair,
 * and against real servers (qemu-nbd, a QEMU process exporting a dirty bitmap, and nbdkit with
 * injected errors). Scripted starts a thread that runs a Peer script on the server end and hands
 * the other end to the client. Session adds a full negotiation that grants two contexts before the
 * test's own script runs. Scripted tests check each request as the Peer decoded it, and the result
 * or error text the client returned, often with guard bytes after a buffer to catch writes past
 * it. Real-server tests compare reads with a raw copy made by qemu-img and maps with nbdinfo.
 */
#include "hostaccess/nbd/nbd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/json.h"
#include "common/stream.h"
#include "common/sys.h"
#include "support/child.h"
#include "support/command.h"
#include "support/tempdir.h"

extern char** environ;

namespace tnvk {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024 * 1024;

// ---------------------------------------------------------------------------
// Processes, folders and commands for the tests against real servers.

using testing::TempDir;

// Runs a command to its end and returns its standard output; a failure to
// start or a non-zero exit fails the test.
std::string run(const std::vector<std::string>& argv) {
  // On a failure to start, the failure names the command and an empty string is returned, so the
  // caller carries on with empty output. A non-zero exit adds the captured err text to the failure
  // but still returns the output.
  auto r = testing::runCommand(argv);
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().message();
    return "";
  }
  EXPECT_EQ(r->status, 0) << argv[0] << ": " << r->err;
  return r->out;
}

// A listening Unix socket at path, for socket activation.
Fd listenUnix(const std::string& path) {
  // The address is zeroed first, so strncpy with sizeof minus one always leaves the last byte of
  // sun_path as the terminator.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A failed socket() is not checked on its own: bind on the invalid descriptor then fails, and
  // the same exception is thrown. The backlog of 64 lets several test connections queue before the
  // server accepts them.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    throw std::runtime_error("cannot listen on " + path);
  }
  return fd;
}

// An NBD server process on a Unix socket in its own folder.
struct Server {
  // dir is declared before sock because sock is initialised from it, and members are initialised
  // in declaration order.
  TempDir dir;
  std::string sock = dir / "nbd.sock";
  std::unique_ptr<testing::ServerChild> child;

  // argv without the socket: it is handed over already listening.
  explicit Server(const std::function<std::vector<std::string>(const TempDir&)>& argv) {
    // The socket is already bound and listening before the child starts, so a connect made right
    // after the constructor returns waits in the listen queue rather than failing.
    Fd l = listenUnix(sock);
    auto c = testing::ServerChild::start(argv(dir), l.get(), true);
    // A failure to start throws, so a Server whose constructor returned always has a child.
    if (!c) throw std::runtime_error(c.error().message());
    child = std::move(*c);
  }
  Result<std::unique_ptr<NBDClient>> connect(std::string_view name = "",
                                             std::vector<std::string> contexts = {}) const {
    // Each call opens a fresh connection. An error from connecting the socket is passed on
    // unchanged, before negotiation is tried.
    auto s = connectUnix(sock);
    if (!s) return unexpected(s.error());
    return NBDClient::connect(std::move(*s), name, contexts);
  }
};

// Deterministic test bytes: the same n and seed give the same string, so a script and the later
// check can each build it independently. The state starts as the seed times an odd constant plus
// one. It then advances by one 32-bit xorshift step per byte, and the low 8 bits of each step
// become that byte.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Adjacent extents with the same flags joined, so that two servers' ways of
// cutting the same map compare equal.
std::vector<Extent> joined(const std::vector<Extent>& in) {
  // Only neighbours that touch and share flags merge: {0,1M,0},{1M,2M,0},{3M,1M,3} becomes
  // {0,3M,0},{3M,1M,3}. Extents with a gap between them, or with different flags, stay apart.
  std::vector<Extent> out;
  for (const auto& e : in) {
    if (!out.empty() && out.back().flags == e.flags &&
        out.back().offset + out.back().length == e.offset) {
      out.back().length += e.length;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// Every extent starts where the previous one ended, the first at offset, and
// together they reach the end of the range.
void expectContiguous(const std::vector<Extent>& ext, uint64_t offset, uint64_t length) {
  // An empty list ends this helper at once. Otherwise a failure is recorded for each extent that
  // leaves a gap, overlaps or has length zero. The end may pass offset + length, but must not fall
  // short of it.
  ASSERT_FALSE(ext.empty());
  uint64_t next = offset;
  for (const auto& e : ext) {
    EXPECT_EQ(e.offset, next);
    EXPECT_GT(e.length, 0u);
    next = e.offset + e.length;
  }
  EXPECT_GE(next, offset + length);
}

// ---------------------------------------------------------------------------
// A scripted server on one end of a socket pair, for what no real server
// sends on demand.

void put16(std::string& s, uint16_t v) {
  // Big-endian, as every integer on the NBD wire is: the high byte comes first.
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
// Reads the big-endian value at byte index at. The caller makes sure s holds at least at + 2
// bytes.
uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) << 8 |
                               static_cast<unsigned char>(s[at + 1]));
}
uint32_t get32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(get16(s, at)) << 16 | get16(s, at + 2);
}
uint64_t get64(const std::string& s, size_t at) {
  return static_cast<uint64_t>(get32(s, at)) << 32 | get32(s, at + 4);
}
// Builds a payload prefix, such as a context id placed before its name.
std::string be32(uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}

// Option reply types as the scripted server sends them. The two error types have the top bit set.
constexpr uint32_t kRepAck = 1;
constexpr uint32_t kRepServer = 2;
constexpr uint32_t kRepInfo = 3;
constexpr uint32_t kRepMetaContext = 4;
constexpr uint32_t kRepErrUnsup = 0x80000001;
constexpr uint32_t kRepErrUnknown = 0x80000006;
// kDone is the flag on the last chunk of a structured reply. The chunk types below are the ones
// the scripted replies use.
constexpr uint16_t kDone = 1;
constexpr uint16_t kChunkNone = 0;
constexpr uint16_t kChunkData = 1;
constexpr uint16_t kChunkHole = 2;
constexpr uint16_t kChunkStatus = 5;
constexpr uint16_t kChunkError = 0x8001;

// One request as the scripted server decoded it. data is filled only for writes (type 1).
struct Request {
  uint16_t flags = 0;
  uint16_t type = 0;
  uint64_t cookie = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  std::string data;
};

// The server's side of the conversation. Every call throws when the client
// has gone, which ends the script.
class Peer {
 public:
  // The Peer does not own fd. Scripted keeps the descriptor open for as long as its thread runs.
  explicit Peer(int fd) : fd_(fd) {}

  // Loops until exactly n bytes have arrived. End of stream or an error throws, which is how a
  // script notices that the client has gone.
  std::string read(size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, s.data() + got, n - got);
      if (r <= 0) throw std::runtime_error("client went away");
      got += static_cast<size_t>(r);
    }
    return s;
  }
  // MSG_NOSIGNAL makes a send to a closed client return an error instead of raising SIGPIPE, which
  // would end the whole test process. The loop sends the rest after a partial send.
  void write(std::string_view d) {
    while (!d.empty()) {
      ssize_t w = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("client went away");
      d.remove_prefix(static_cast<size_t>(w));
    }
  }

  // Whether the client sent more within ms milliseconds.
  bool more(int ms) {
    // Polls for readability only. End of stream also makes a socket readable, so a client that has
    // closed counts as having sent more.
    pollfd f{fd_, POLLIN, 0};
    return ::poll(&f, 1, ms) > 0;
  }

  // The default of 3 offers both fixed newstyle and "no zeroes". The 4 bytes the client answers
  // with show which of the offered flags it took.
  void greet(uint16_t flags = 3) {
    std::string g = "NBDMAGICIHAVEOPT";
    put16(g, flags);
    write(g);
    client_flags = get32(read(4), 0);
  }
  // The next option: its number, and its data.
  std::pair<uint32_t, std::string> option() {
    // The header is 16 bytes: the option magic, the option number at byte 8 and the data length at
    // byte 12. The data is then read in full.
    std::string h = read(16);
    if (h.substr(0, 8) != "IHAVEOPT") throw std::runtime_error("bad option magic");
    uint32_t len = get32(h, 12);
    return {get32(h, 8), read(len)};
  }
  void reply(uint32_t option, uint32_t type, std::string_view data = {}) {
    // Layout of an option reply: the reply magic, the option it answers, the reply type and the
    // data's length, then the data.
    std::string r;
    put64(r, 0x0003e889045565a9);
    put32(r, option);
    put32(r, type);
    put32(r, static_cast<uint32_t>(data.size()));
    r.append(data);
    write(r);
  }
  void info(uint64_t size) {
    // A 12-byte info reply: 2 bytes of info type 0, the 8-byte size and 2 bytes of transmission
    // flags. ExportInfoTooShort cuts this to 11 bytes.
    std::string d;
    put16(d, 0);
    put64(d, size);
    put16(d, 1);
    reply(7, kRepInfo, d);
  }
  // A whole negotiation that grants the named contexts with the given ids
  // (when the client asks for them) and reports the size.
  void negotiate(uint64_t size, const std::map<uint32_t, std::string>& grant = {}) {
    // Acks the structured-replies option. It answers a meta-context option (10) only if the client
    // sends one, granting every entry of grant whether or not the client asked for it. Finally it
    // answers the export option with the size and an ack.
    greet();
    auto [o, d] = option();
    reply(o, kRepAck);
    std::tie(o, d) = option();
    if (o == 10) {
      for (const auto& [id, name] : grant) reply(10, kRepMetaContext, be32(id) + name);
      reply(10, kRepAck);
      std::tie(o, d) = option();
    }
    // o now names the export option on either path, so the info reply and the ack answer it.
    info(size);
    reply(o, kRepAck);
  }

  Request request() {
    // The header is 28 bytes: magic, flags at 4, type at 6, cookie at 8, offset at 16 and length
    // at 24. Only a write (type 1) is followed by length bytes of data. Reading that data keeps
    // the script aligned on the next header.
    std::string h = read(28);
    if (get32(h, 0) != 0x25609513) throw std::runtime_error("bad request magic");
    Request r{get16(h, 4), get16(h, 6), get64(h, 8), get64(h, 16), get32(h, 24), {}};
    if (r.type == 1) r.data = read(r.length);
    return r;
  }
  // A simple reply has no length field: the header is magic, error and cookie, then the raw data,
  // so the client must know how many bytes to expect. An error reply leaves data empty.
  void simple(uint64_t cookie, uint32_t error, std::string_view data = {}) {
    std::string r;
    put32(r, 0x67446698);
    put32(r, error);
    put64(r, cookie);
    r.append(data);
    write(r);
  }
  // A structured chunk carries magic, flags, type, cookie and the payload length before the
  // payload. kDone in flags marks the last chunk for that cookie.
  void chunk(uint16_t flags, uint16_t type, uint64_t cookie, std::string_view payload) {
    std::string r;
    put32(r, 0x668e33ef);
    put16(r, flags);
    put16(r, type);
    put64(r, cookie);
    put32(r, static_cast<uint32_t>(payload.size()));
    r.append(payload);
    write(r);
  }
  // The payload is the 8-byte absolute offset of the bytes, followed by the bytes themselves.
  void data(uint16_t flags, uint64_t cookie, uint64_t at, std::string_view bytes) {
    std::string p;
    put64(p, at);
    p.append(bytes);
    chunk(flags, kChunkData, cookie, p);
  }
  // The payload is an offset and a 4-byte length, with no bytes; the read cases expect the client
  // to fill that range with zeros.
  void hole(uint16_t flags, uint64_t cookie, uint64_t at, uint32_t n) {
    std::string p;
    put64(p, at);
    put32(p, n);
    chunk(flags, kChunkHole, cookie, p);
  }
  // The payload is the context id, then one (length, flags) pair per extent. The extents carry no
  // offsets, so the client places them one after another from the request's offset.
  void status(uint16_t flags, uint64_t cookie, uint32_t id,
              const std::vector<std::pair<uint32_t, uint32_t>>& descs) {
    std::string p = be32(id);
    for (auto [len, fl] : descs) {
      put32(p, len);
      put32(p, fl);
    }
    chunk(flags, kChunkStatus, cookie, p);
  }
  // The payload is the error number, then a 2-byte message length of 0, so no message text
  // follows.
  void error(uint16_t flags, uint64_t cookie, uint32_t errnum) {
    std::string p = be32(errnum);
    put16(p, 0);
    chunk(flags, kChunkError, cookie, p);
  }

  // Set by greet(). Scripts copy it into a captured variable, which the test reads only after the
  // thread has been joined.
  uint32_t client_flags = 0;

 private:
  int fd_;
};

// Runs a script as the server on one end of a socket pair. The other end becomes the client's
// stream, which stream() or connect() hand over once.
class Scripted {
 public:
  using Script = std::function<void(Peer&)>;

  explicit Scripted(Script script) {
    int sv[2];
    // SOCK_CLOEXEC keeps both ends out of the processes that other tests start.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    client_ = std::make_unique<FdStream>(Fd(sv[0]));
    server_ = Fd(sv[1]);
    // The thread starts only after client_ and server_ are set, because it reads server_ through
    // this.
    thread_ = std::jthread([this, script = std::move(script)] {
      Peer p(server_.get());
      try {
        script(p);
      } catch (const std::exception&) {
        // The client left early; what the script saw is checked by the test.
      }
      // Ends the client's reads: a script that is done sends nothing more.
      ::shutdown(server_.get(), SHUT_WR);
    });
  }
  ~Scripted() { finish(); }

  // Moves the client end out, so a second call returns null. After that, finish() no longer closes
  // the end, and the script ends when the new owner closes it.
  std::unique_ptr<ByteStream> stream() { return std::move(client_); }
  Result<std::unique_ptr<NBDClient>> connect(std::vector<std::string> contexts = {},
                                             std::string_view name = "") {
    return NBDClient::connect(stream(), name, contexts);
  }
  // Waits for the script to end. Shutting the socket down first wakes a
  // script still waiting for the client.
  void finish() {
    // Does nothing once the thread is joined, so the destructor is harmless after an explicit
    // finish() or join().
    if (!thread_.joinable()) return;
    if (client_) client_->close();
    thread_.join();
  }
  // Waits for the script, which ends once the client has closed its side.
  void join() {
    // Unlike finish(), this closes nothing. The client must already have closed, or the script
    // must end by itself; otherwise this waits for ever.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<FdStream> client_;
  Fd server_;
  std::jthread thread_;
};

// The ids Session grants. Block-status replies name their context by id, not by name.
constexpr uint32_t kAllocId = 1;
constexpr uint32_t kBitmapId = 2;
const std::string kBitmap = "qemu:dirty-bitmap:tnvk-20250101-000000";
const std::map<uint32_t, std::string> kGranted = {{kAllocId, "base:allocation"},
                                                  {kBitmapId, kBitmap}};

// A client negotiated with the scripted server, which then runs `then`.
struct Session {
  // server is built before the body makes client from it. Members are destroyed in reverse order,
  // so client closes first, sending its disconnect and ending the script's reads, before
  // Scripted's destructor joins the thread.
  explicit Session(std::function<void(Peer&)> then)
      : server([then = std::move(then)](Peer& p) {
          // Grants both contexts that Session asks for, with an export of 64 MiB.
          p.negotiate(64 * MiB, kGranted);
          then(p);
        }) {
    auto c = server.connect({"base:allocation", kBitmap});
    // A failed negotiation throws rather than leaving client null, so tests can use client
    // directly.
    if (!c) throw std::runtime_error("negotiation failed: " + c.error().message());
    client = std::move(*c);
  }
  Scripted server;
  std::unique_ptr<NBDClient> client;
};

// Turns a result into one comparable string, either the error's message or "(success)", so that
// EXPECT_EQ shows both sides on a mismatch.
std::string errorText(const Result<>& r) {
  return r ? "(success)" : r.error().message();
}
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? "(success)" : r.error().message();
}

// ---------------------------------------------------------------------------
// Negotiation against the scripted server.

TEST(NBDNegotiation, SendsWhatTheProtocolAsksAndKeepsWhatTheServerGrants) {
  // client_flags, options and the two option payloads are written by the script thread. They are
  // read only after server.finish() has joined it.
  uint32_t client_flags = 0;
  std::vector<uint32_t> options;
  std::string meta_data, go_data;
  Scripted server([&](Peer& p) {
    p.greet();
    client_flags = p.client_flags;
    auto [o, d] = p.option();
    options.push_back(o);
    p.reply(o, kRepAck);
    std::tie(o, d) = p.option();
    options.push_back(o);
    meta_data = d;
    p.reply(10, kRepMetaContext, "\0\0\0");  // too short to name a context: ignored
    // Ids 7 and 9 are the server's choice. contexts() must map these ids back to the names the
    // server gave.
    p.reply(10, kRepMetaContext, be32(7) + "base:allocation");
    p.reply(10, kRepMetaContext, be32(9) + "qemu:dirty-bitmap:b1");
    p.reply(10, kRepAck);
    std::tie(o, d) = p.option();
    options.push_back(o);
    go_data = d;
    p.reply(7, kRepInfo, std::string("\0\x01", 2) + "vm-100");  // the export's name: not used
    p.info(12345678);
    p.reply(7, kRepAck);
  });
  // The export name vm-100 and both contexts are given, so the option data below can be checked
  // byte for byte.
  auto c = server.connect({"base:allocation", "qemu:dirty-bitmap:b1"}, "vm-100");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->size(), 12345678u);
  EXPECT_EQ((*c)->contexts(),
            (std::map<uint32_t, std::string>{{7, "base:allocation"}, {9, "qemu:dirty-bitmap:b1"}}));
  // c already owns the client's stream, so finish() closes nothing and only joins the script,
  // which has returned.
  server.finish();
  EXPECT_EQ(client_flags, 3u);
  EXPECT_EQ(options, (std::vector<uint32_t>{8, 10, 7}));
  // The meta-context data is the export name's length and the name, the number of queries (2),
  // then each query's length and text. 15 and 20 are the lengths of the two context names.
  EXPECT_EQ(meta_data, be32(6) + "vm-100" + be32(2) + be32(15) + "base:allocation" + be32(20) +
                           "qemu:dirty-bitmap:b1");
  // The export option data is the name's length, the name, and a 2-byte count of 0 information
  // requests.
  EXPECT_EQ(go_data, be32(6) + "vm-100" + std::string(2, '\0'));
}

TEST(NBDNegotiation, WithoutContextsGoesStraightToTheExport) {
  std::vector<uint32_t> options;
  uint32_t client_flags = 0;
  Scripted server([&](Peer& p) {
    p.greet(1);  // a server that does not offer "no zeroes"
    client_flags = p.client_flags;
    // Acks whatever comes until the export option, so the recorded list shows whether the client
    // skipped the meta-context option.
    for (;;) {
      auto [o, d] = p.option();
      options.push_back(o);
      if (o == 7) {
        p.info(4096);
        p.reply(7, kRepAck);
        return;
      }
      p.reply(o, kRepAck);
    }
  });
  auto c = server.connect();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->size(), 4096u);
  EXPECT_TRUE((*c)->contexts().empty());
  server.finish();
  // The client answers with only the flag the server offered: 1, not 3.
  EXPECT_EQ(client_flags, 1u);
  EXPECT_EQ(options, (std::vector<uint32_t>{8, 7}));
}

struct NegotiationCase {
  const char* name;
  std::function<void(Peer&)> script;
  std::string want;
};

// Lets gtest print a case by its name instead of dumping its bytes, std::function included.
void PrintTo(const NegotiationCase& c, std::ostream* os) {
  *os << c.name;
}

// Answers structured replies and the contexts as a real server would.
void upToGo(Peer& p) {
  // Returns right after reading the client's next option, without answering it. That option is the
  // export option when no contexts are asked for, and the meta-context option otherwise.
  p.greet();
  p.option();
  p.reply(8, kRepAck);
  p.option();
}

class NBDNegotiationFailure : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NBDNegotiationFailure, GivesTheProtocolText) {
  // The client asks for no contexts here, so in the cases that use upToGo the next answer is the
  // one to the export option.
  Scripted server(GetParam().script);
  auto c = server.connect();
  ASSERT_FALSE(c) << "negotiation succeeded";
  EXPECT_EQ(c.error().message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NBDNegotiationFailure,
    ::testing::Values(NegotiationCase{"OldStyle",
                                      [](Peer& p) {
                                        // An old-style greeting: after "NBDMAGIC" comes a second
                                        // magic that is not the option one, then size, flags and
                                        // 124 bytes of padding. The client must stop at the second
                                        // magic.
                                        std::string g = "NBDMAGIC";
                                        put64(g, 0x00420281861253);
                                        put64(g, 1 * MiB);
                                        put32(g, 0);
                                        g.append(124, '\0');
                                        p.write(g);
                                      },
                                      "nbd: not a newstyle NBD server"},
                      NegotiationCase{"NotNbd",
                                      [](Peer& p) { p.write("HTTP/1.1 400 Bad Request\r\n\r\n"); },
                                      "nbd: not a newstyle NBD server"},
                      NegotiationCase{"NotFixedNewstyle", [](Peer& p) { p.greet(0); },
                                      "nbd: server does not speak fixed newstyle"},
                      NegotiationCase{"TruncatedGreeting", [](Peer& p) { p.write("NBDMAGICIH"); },
                                      "nbd: handshake: unexpected end of stream"},
                      NegotiationCase{"StructuredRepliesRefusedWithText",
                                      [](Peer& p) {
                                        // The reply text carries leading spaces and a trailing
                                        // newline; the wanted error shows it trimmed.
                                        p.greet();
                                        p.option();
                                        p.reply(8, kRepErrUnsup, "  structured replies are off\n");
                                      },
                                      "nbd: option 8 refused: structured replies are off"},
                      NegotiationCase{"StructuredRepliesRefusedWithoutText",
                                      [](Peer& p) {
                                        p.greet();
                                        p.option();
                                        // With no text, the refusal for kRepErrUnsup shows as
                                        // error 1.
                                        p.reply(8, kRepErrUnsup);
                                      },
                                      "nbd: option 8 refused: error 1"},
                      NegotiationCase{"StructuredRepliesAnsweredOtherwise",
                                      [](Peer& p) {
                                        p.greet();
                                        p.option();
                                        // A reply of another type that is not an error still
                                        // counts as a refusal of structured replies.
                                        p.reply(8, kRepServer, be32(0));
                                      },
                                      "nbd: server refused structured replies"},
                      NegotiationCase{"BadOptionReplyMagic",
                                      [](Peer& p) {
                                        p.greet();
                                        p.option();
                                        std::string r;
                                        // Only the last byte differs from the magic that
                                        // Peer::reply writes.
                                        put64(r, 0x0003e889045565aa);
                                        put32(r, 8);
                                        put32(r, kRepAck);
                                        put32(r, 0);
                                        p.write(r);
                                      },
                                      "nbd: bad option reply magic"},
                      NegotiationCase{"ReplyForAnotherOption",
                                      [](Peer& p) {
                                        p.greet();
                                        p.option();
                                        // The reply names the export option while the client is
                                        // waiting on option 8.
                                        p.reply(7, kRepAck);
                                      },
                                      "nbd: reply for option 7 while waiting for 8"},
                      NegotiationCase{"TruncatedOptionReply",
                                      [](Peer& p) {
                                        p.greet();
                                        p.option();
                                        // Six of the eight magic bytes arrive, then the script
                                        // ends and shuts its side, so the client meets end of
                                        // stream inside the reply header.
                                        p.write(std::string("\0\x03\xe8\x89\x04\x55", 6));
                                      },
                                      "nbd: option reply: unexpected end of stream"},
                      NegotiationCase{"TruncatedOptionReplyData",
                                      [](Peer& p) {
                                        p.greet();
                                        p.option();
                                        std::string r;
                                        put64(r, 0x0003e889045565a9);
                                        put32(r, 8);
                                        put32(r, kRepErrUnsup);
                                        put32(r, 100);
                                        // The header promises 100 bytes of data but only 11 come.
                                        // The wanted text is the stream's end alone, without an
                                        // "nbd:" context.
                                        p.write(r + "only a part");
                                      },
                                      "unexpected end of stream"},
                      NegotiationCase{"HugeOptionReply",
                                      [](Peer& p) {
                                        p.greet();
                                        p.option();
                                        std::string r;
                                        put64(r, 0x0003e889045565a9);
                                        put32(r, 8);
                                        put32(r, kRepAck);
                                        // A length of 0xffffffff is refused from the header alone,
                                        // before any attempt to read that much. The error shows
                                        // the length in decimal.
                                        put32(r, 0xffffffff);
                                        p.write(r);
                                      },
                                      "nbd: option reply of 4294967295 bytes is too long"},
                      NegotiationCase{"ExportUnknown",
                                      [](Peer& p) {
                                        upToGo(p);
                                        p.reply(7, kRepErrUnknown, "export 'vm-100' not present");
                                      },
                                      "nbd: option 7 refused: export 'vm-100' not present"},
                      NegotiationCase{"NoExportSize",
                                      [](Peer& p) {
                                        upToGo(p);
                                        // An ack comes with no info reply before it, so the client
                                        // never learns the size.
                                        p.reply(7, kRepAck);
                                      },
                                      "nbd: server did not report the export size"},
                      NegotiationCase{"ExportInfoTooShort",
                                      [](Peer& p) {
                                        upToGo(p);
                                        std::string d;
                                        put16(d, 0);
                                        put64(d, 1 * MiB);
                                        d.push_back('\0');  // 11 bytes: the flags are cut
                                        p.reply(7, kRepInfo, d);
                                        p.reply(7, kRepAck);
                                      },
                                      "nbd: server did not report the export size"},
                      NegotiationCase{"EndlessInfoReplies",
                                      [](Peer& p) {
                                        upToGo(p);
                                        // Info replies never end. The client must stop after a
                                        // bounded number and fail; the loop ends once the client's
                                        // close makes write() throw.
                                        for (;;) p.info(1 * MiB);
                                      },
                                      "nbd: too many replies to option 7"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case answers the meta-context option differently. The client asked for base:allocation and
// kBitmap, so any answer that leaves either out must fail and name that context.
TEST(NBDNegotiation, EveryRequestedContextMustBeGranted) {
  struct Case {
    std::function<void(Peer&)> answer;  // to the meta-context option
    std::string want;
  };
  const std::string want_bitmap = "nbd: server has no meta context \"" + kBitmap + "\"";
  std::vector<Case> cases = {
      {[](Peer& p) { p.reply(10, kRepAck); },
       "nbd: server has no meta context \"base:allocation\""},
      {[](Peer& p) {
         p.reply(10, kRepMetaContext, be32(1) + "base:allocation");
         p.reply(10, kRepAck);
       },
       want_bitmap},
      {[](Peer& p) {
         // A context id is no name: granting "qemu:dirty-bitmap:" alone is not the bitmap.
         p.reply(10, kRepMetaContext, be32(1) + "base:allocation");
         p.reply(10, kRepMetaContext, be32(2) + "qemu:dirty-bitmap:");
         p.reply(10, kRepAck);
       },
       want_bitmap},
      {[](Peer& p) { p.reply(10, kRepErrUnsup, "no contexts here"); },
       "nbd: option 10 refused: no contexts here"},
      {[](Peer& p) {
         // The same grant, repeated without end: the number of replies per option is capped here
         // too.
         for (;;) p.reply(10, kRepMetaContext, be32(1) + "base:allocation");
       },
       "nbd: too many replies to option 10"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The script captures i by reference. Scripted's destructor at the end of each pass joins the
    // thread before i changes.
    Scripted server([&](Peer& p) {
      p.greet();
      p.option();
      p.reply(8, kRepAck);
      p.option();
      cases[i].answer(p);
    });
    auto c = server.connect({"base:allocation", kBitmap});
    ASSERT_FALSE(c) << "case " << i;
    EXPECT_EQ(c.error().message(), cases[i].want) << "case " << i;
  }
}

TEST(NBDNegotiation, AFailureBetweenOptionsEndsWithAnAbort) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;  // up to the failure
    bool abort;                         // an abort follows, else the stream just ends
  };
  std::vector<Case> cases = {
      {"context missing",
       [](Peer& p) {
         upToGo(p);  // the option read here is the meta-context one
         p.reply(10, kRepAck);
       },
       true},
      {"export refused",
       [](Peer& p) {
         upToGo(p);
         p.reply(10, kRepMetaContext, be32(1) + "base:allocation");
         p.reply(10, kRepAck);
         p.option();
         p.reply(7, kRepErrUnknown, "no such export");
       },
       true},
      {"garbage in a reply",
       [](Peer& p) {
         upToGo(p);
         p.write(std::string(20, 'x'));
       },
       false},
  };
  for (const auto& tc : cases) {
    // next stays "nothing" if the script fails before the failure point, and becomes "unreadable"
    // when no further option can be read. Otherwise it holds the number of the client's next
    // option.
    std::string next = "nothing";
    Scripted server([&](Peer& p) {
      tc.script(p);
      next = "unreadable";
      next = std::to_string(p.option().first);
    });
    // The result is a temporary, so the failed client is gone before join(). The script's next
    // option() then either reads an abort or throws on end of stream.
    ASSERT_FALSE(server.connect({"base:allocation"})) << tc.name;
    server.join();
    // 2 is the abort option. After a clean refusal the client ends the option phase with it; after
    // garbage in a reply it only closes.
    EXPECT_EQ(next, tc.abort ? "2" : "unreadable") << tc.name;
  }
}

// ---------------------------------------------------------------------------
// Reads against the scripted server.

struct ReadCase {
  const char* name;
  uint64_t offset;
  size_t length;
  std::function<void(Peer&, const Request&)> answer;
  std::string want_error;                         // empty: success
  std::function<std::string(size_t)> want_bytes;  // on success
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

std::string zeros(size_t n) {
  return std::string(n, '\0');
}

class NBDRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NBDRead, FillsTheBufferOrFails) {
  const ReadCase& tc = GetParam();
  Request seen;
  Session s([&](Peer& p) {
    seen = p.request();
    tc.answer(p, seen);
  });
  // The buffer sits inside a larger one whose tail must stay untouched.
  constexpr size_t kGuard = 4096;
  std::string mem(tc.length + kGuard, '\xee');
  // mem is filled with 0xee, so any byte the client should write but skips shows up as wrong. The
  // guard tail after the span catches a write past the buffer.
  auto r = s.client->readAt(std::span<char>(mem.data(), tc.length), tc.offset);
  EXPECT_EQ(mem.substr(tc.length), std::string(kGuard, '\xee')) << "wrote past the buffer";
  EXPECT_EQ(seen.type, 0);
  EXPECT_EQ(seen.flags, 0);
  // The read is the first request after negotiation, so it carries cookie 1.
  EXPECT_EQ(seen.cookie, 1u);
  EXPECT_EQ(seen.offset, tc.offset);
  EXPECT_EQ(seen.length, tc.length);
  if (tc.want_error.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(mem.substr(0, tc.length) == tc.want_bytes(tc.length)) << "wrong bytes";
  } else {
    EXPECT_EQ(errorText(r), tc.want_error);
  }
}

// 8 MiB + 4096 = 8392704, the offset that the error texts below name.
constexpr uint64_t kAt = 8 * MiB + 4096;

INSTANTIATE_TEST_SUITE_P(Cases, NBDRead,
                         ::testing::
                             Values(ReadCase{"DataThenHoleThenDone", kAt, 4 * MiB,
                                             [](Peer& p, const Request& r) {
                                               // 1 MiB of data, then a 3 MiB hole, then a separate
                                               // empty chunk with kDone, so the read completes only
                                               // on that last chunk.
                                               p.data(0, r.cookie, r.offset, pattern(1 * MiB, 1));
                                               p.hole(0, r.cookie, r.offset + 1 * MiB, 3 * MiB);
                                               p.chunk(kDone, kChunkNone, r.cookie, "");
                                             },
                                             "",
                                             [](size_t) {
                                               return pattern(1 * MiB, 1) + zeros(3 * MiB);
                                             }},
                                    ReadCase{"OutOfOrderWithDoneOnData", kAt, 8192,
                                             [](Peer& p, const Request& r) {
                                               // The second half arrives first, and the done flag
                                               // rides on the data chunk. The client must assume
                                               // neither order nor a separate end chunk.
                                               p.hole(0, r.cookie, r.offset + 4096, 4096);
                                               p.data(kDone, r.cookie, r.offset, pattern(4096, 2));
                                             },
                                             "",
                                             [](size_t) { return pattern(4096, 2) + zeros(4096); }},
                                    ReadCase{"SimpleReply", kAt, 5000,
                                             [](Peer& p, const Request& r) {
                                               // A simple reply without an error carries all 5000
                                               // bytes raw after its header.
                                               p.simple(r.cookie, 0, pattern(5000, 3));
                                             },
                                             "", [](size_t) { return pattern(5000, 3); }},
                                    ReadCase{"DataPastTheEndIsCutAndTheRestFilled", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // A 1024-byte hole, then 8192 data bytes starting at
                                               // 1024. Only the first 3072 fit the 4096-byte
                                               // buffer; the rest is dropped and nothing past the
                                               // span is written.
                                               p.hole(0, r.cookie, r.offset, 1024);
                                               p.data(kDone, r.cookie, r.offset + 1024,
                                                      pattern(8192, 4));
                                             },
                                             "",
                                             [](size_t) {
                                               return zeros(1024) +
                                                      pattern(8192, 4).substr(0, 3072);
                                             }},
                                    ReadCase{
                                        "SimpleError", kAt, 4096,
                                        [](Peer& p, const Request& r) { p.simple(r.cookie, 5); },
                                        "nbd: read at 8392704 failed: error 5", nullptr},
                                    ReadCase{"ErrorChunk", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // 1024 bytes land first, then an error with kDone.
                                               // The error decides the result even though part of
                                               // the buffer was filled.
                                               p.data(0, r.cookie, r.offset, pattern(1024, 5));
                                               p.error(kDone, r.cookie, 28);
                                             },
                                             "nbd: read at 8392704 failed: error 28", nullptr},
                                    ReadCase{"ShortErrorChunk", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // Two payload bytes are too few for an error number;
                                               // the case expects error 5 all the same.
                                               p.chunk(kDone, kChunkError, r.cookie, "\0\0");
                                             },
                                             "nbd: read at 8392704 failed: error 5", nullptr},
                                    ReadCase{"ErrorChunkClaimingNoError", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // An error chunk that names error 0 still fails the
                                               // read, reported as error 5.
                                               p.error(kDone, r.cookie, 0);
                                             },
                                             "nbd: read at 8392704 failed: error 5", nullptr},
                                    ReadCase{"AnotherCookie", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // cookie + 1 = 2, which no request carries yet.
                                               p.data(kDone, r.cookie + 1, r.offset,
                                                      pattern(4096, 6));
                                             },
                                             "nbd: reply for another request", nullptr},
                                    ReadCase{"SimpleReplyForAnotherCookie", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               p.simple(r.cookie - 1, 0, pattern(4096, 6));
                                             },
                                             "nbd: reply for another request", nullptr},
                                    ReadCase{"BadReplyMagic", kAt, 4096,
                                             [](Peer& p, const Request&) {
                                               // Twenty bytes of 0x42, which match neither reply
                                               // magic.
                                               p.write(std::string(20, '\x42'));
                                             },
                                             "nbd: bad reply magic", nullptr},
                                    ReadCase{"HolePastTheEnd", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // A length of 4097 reaches one byte past the 4096
                                               // requested.
                                               p.hole(kDone, r.cookie, r.offset, 4097);
                                             },
                                             "nbd: read at 8392704: server sent a hole outside the "
                                             "requested range",
                                             nullptr},
                                    ReadCase{"HoleStartingPastTheEnd", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // The hole starts 8192 bytes in, past the end, with
                                               // length 1.
                                               p.hole(kDone, r.cookie, r.offset + 8192, 1);
                                             },
                                             "nbd: read at 8392704: server sent a hole outside the "
                                             "requested range",
                                             nullptr},
                                    ReadCase{"DataBeforeTheOffset", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // The data starts one byte before the requested
                                               // offset. It is refused even though the chunk covers
                                               // the whole buffer.
                                               p.data(kDone, r.cookie, r.offset - 1,
                                                      pattern(4097, 7));
                                             },
                                             "nbd: read at 8392704: server sent data outside the "
                                             "requested range",
                                             nullptr},
                                    ReadCase{"DataStartingPastTheEnd", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // The data starts 4097 bytes in, one byte past the
                                               // end.
                                               p.data(kDone, r.cookie, r.offset + 4097,
                                                      pattern(10, 7));
                                             },
                                             "nbd: read at 8392704: server sent data outside the "
                                             "requested range",
                                             nullptr},
                                    ReadCase{"DataFarPastTheEnd", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // UINT64_MAX - 4 plus 10 bytes wraps round to 5 in
                                               // 64 bits, so a check on offset + length alone would
                                               // pass. The client must still call this data outside
                                               // the range.
                                               p.data(kDone, r.cookie, UINT64_MAX - 4,
                                                      pattern(10, 7));
                                             },
                                             "nbd: read at 8392704: server sent data outside the "
                                             "requested range",
                                             nullptr},
                                    ReadCase{"DoneBeforeAllWasSent", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // 2048 bytes, then done with the buffer half filled:
                                               // the error names the 2048 bytes still missing.
                                               p.data(0, r.cookie, r.offset, pattern(2048, 8));
                                               p.chunk(kDone, kChunkNone, r.cookie, "");
                                             },
                                             "nbd: read at 8392704: server left 2048 of 4096 bytes "
                                             "unsent",
                                             nullptr},
                                    ReadCase{"OverlappingData", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // 3000 bytes from 0, then 1097 from 2999. Since 2999
                                               // + 1097 = 4096, only byte 2999 is sent twice, and
                                               // the fill bitmap catches that single byte.
                                               p.data(0, r.cookie, r.offset, pattern(3000, 9));
                                               p.data(kDone, r.cookie, r.offset + 2999,
                                                      pattern(1097, 9));
                                             },
                                             "nbd: read at 8392704: server sent overlapping data",
                                             nullptr},
                                    ReadCase{
                                        "OverlappingHole", kAt, 4096,
                                        [](Peer& p, const Request& r) {
                                          // A hole over 64..128, then one from 127 to the end:
                                          // byte 127 is covered twice.
                                          p.hole(0, r.cookie, r.offset + 64, 64);
                                          p.hole(kDone, r.cookie, r.offset + 127, 4096 - 127);
                                        },
                                        "nbd: read at 8392704: server sent an overlapping hole",
                                        nullptr},
                                    ReadCase{"MalformedHole", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // Only the 8-byte offset arrives, without the 4-byte
                                               // length that a hole chunk needs.
                                               std::string pl;
                                               put64(pl, r.offset);
                                               p.chunk(kDone, kChunkHole, r.cookie, pl);
                                             },
                                             "nbd: read at 8392704: server sent a malformed hole "
                                             "chunk",
                                             nullptr},
                                    ReadCase{"DataWithoutOffset", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // Three bytes, shorter than the 8-byte offset that a
                                               // data chunk starts with.
                                               p.chunk(kDone, kChunkData, r.cookie, "abc");
                                             },
                                             "nbd: read at 8392704: server sent a data chunk "
                                             "without an offset",
                                             nullptr},
                                    ReadCase{"EndlessEmptyChunks", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // Empty chunks never marked done. The client counts
                                               // them and gives up instead of waiting for ever.
                                               for (;;) p.chunk(0, kChunkNone, r.cookie, "");
                                             },
                                             "nbd: read at 8392704: server sent too many chunks "
                                             "without data",
                                             nullptr},
                                    ReadCase{"EndlessRepeatedData", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // The same 100 bytes again and again. The second
                                               // copy already overlaps, so the bitmap ends this
                                               // before any chunk count would.
                                               for (;;)
                                                 p.data(0, r.cookie, r.offset, pattern(100, 10));
                                             },
                                             "nbd: read at 8392704: server sent overlapping data",
                                             nullptr},
                                    ReadCase{"TruncatedData", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // The header promises 8 + 4096 payload bytes, but
                                               // only 8 + 100 follow before the script ends and
                                               // shuts its side.
                                               std::string pl;
                                               put64(pl, r.offset);
                                               std::string h;
                                               put32(h, 0x668e33ef);
                                               put16(h, kDone);
                                               put16(h, kChunkData);
                                               put64(h, r.cookie);
                                               put32(h, 8 + 4096);
                                               p.write(h + pl + pattern(100, 11));
                                             },
                                             "unexpected end of stream", nullptr},
                                    ReadCase{"TruncatedSimpleReply", kAt, 4096,
                                             [](Peer& p, const Request& r) {
                                               // 4095 bytes for a 4096-byte simple reply: the last
                                               // byte never comes.
                                               p.simple(r.cookie, 0, pattern(4095, 11));
                                             },
                                             "unexpected end of stream", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NBDClientState, CleanServerErrorsKeepTheConnectionAndBrokenRepliesEndIt) {
  std::vector<Request> seen;
  Session s([&](Peer& p) {
    Request r = p.request();
    seen.push_back(r);
    p.error(kDone, r.cookie, 5);  // a whole reply: the stream stays in step
    r = p.request();
    seen.push_back(r);
    p.simple(r.cookie, 0, pattern(512, 1));
    r = p.request();
    seen.push_back(r);
    p.data(0, r.cookie, r.offset, pattern(100, 2));
    p.write("junk");  // half a reply: the stream is out of step
    // This request is the disconnect sent by close(). No read or flush arrives here once the
    // stream is out of step.
    seen.push_back(p.request());
  });
  std::string buf(512, '\0');
  EXPECT_EQ(errorText(s.client->readAt(buf, 0)), "nbd: read at 0 failed: error 5");
  ASSERT_TRUE(s.client->readAt(buf, 512));
  EXPECT_EQ(buf, pattern(512, 1));
  // "junk" sits where the next reply's magic should be.
  EXPECT_EQ(errorText(s.client->readAt(buf, 1024)), "nbd: bad reply magic");
  const std::string out_of_step = "nbd: connection is out of step after an earlier failure";
  // From here on every request is refused without sending anything.
  EXPECT_EQ(errorText(s.client->readAt(buf, 0)), out_of_step);
  EXPECT_EQ(errorText(s.client->flush()), out_of_step);
  EXPECT_TRUE(s.client->close());
  // Once the client is closed, the closed text replaces the out-of-step one.
  EXPECT_EQ(errorText(s.client->readAt(buf, 0)), "nbd: connection is closed");
  s.server.join();
  // Nothing was sent after the broken reply but the disconnect request.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].type, 2);
  // Cookie 4: the three reads used 1 to 3, and the two refused calls used no cookie.
  EXPECT_EQ(seen[3].cookie, 4u);
}

TEST(NBDClientState, ShutdownFromAnotherThreadEndsABlockedRead) {
  std::atomic<bool> asked{false};
  Session s([&](Peer& p) {
    p.request();
    // The flag is set only after the request has arrived, so shutdown() comes while the client is
    // waiting for the reply.
    asked = true;
    asked.notify_all();
    p.read(1);  // never answers; returns when the client end goes
  });
  std::jthread stopper([&] {
    asked.wait(false);
    // Called from another thread while readAt blocks; it closes the stream under the waiting read.
    s.client->shutdown();
  });
  std::string buf(4096, '\0');
  auto r = s.client->readAt(buf, 0);
  EXPECT_FALSE(r);
}

// ---------------------------------------------------------------------------
// Several reads in flight on one connection.

// Three reads of 4096 bytes go out before the server answers any; the script
// then answers them as the case says (seen: the three requests, in order).
struct WindowCase {
  const char* name;
  std::function<void(Peer&, const std::vector<Request>&)> answer;
  std::vector<size_t> finish_order;  // the reads, in the order they are finished
  std::vector<std::string> want;     // per read: "" for its own bytes, else its error
  std::vector<size_t> untouched;     // reads whose buffers must stay as they were
  bool usable_after = false;         // a further read on the connection succeeds
};

void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr size_t kWindowRead = 4096;
// Reads sit 3 × 4096 bytes apart, with gaps between them: read 1 starts at 1048576 + 12288 =
// 1060864 and read 2 at 1073152. Each offset in an error text thus names exactly one read.
uint64_t windowOffset(size_t i) {
  return 1 * MiB + i * 3 * kWindowRead;
}
// The bytes of read i.
std::string windowBytes(size_t i) {
  // Seeds 40, 41 and 42 give each read its own expected bytes, so bytes that land in the wrong
  // buffer show up.
  return pattern(kWindowRead, static_cast<uint32_t>(40 + i));
}
void answerWhole(Peer& p, const Request& r, size_t i) {
  // One data chunk that covers the whole read, flagged done.
  p.data(kDone, r.cookie, r.offset, windowBytes(i));
}

class NBDWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(NBDWindow, RepliesLandInTheirOwnReads) {
  const WindowCase& tc = GetParam();
  std::vector<Request> seen;
  Session s([&](Peer& p) {
    // All three requests are read before any answer, because the client sends them all before
    // finishing any.
    for (int i = 0; i < 3; ++i) seen.push_back(p.request());
    tc.answer(p, seen);
    // A further read, answered when the stream is still in step.
    Request r = p.request();
    // Answers the next request with 512 bytes. When the client is out of step, that request is
    // instead the disconnect, and this reply goes to a closing client.
    p.data(kDone, r.cookie, r.offset, pattern(512, 77));
    // Waits for the disconnect that close() sends, or for end of stream, so the script lives until
    // the client is done.
    p.read(1);
  });
  constexpr size_t kGuard = 512;
  // Each buffer has its own 0xee guard. The case sets the order in which reads are finished, not
  // the order they were sent.
  std::vector<std::string> mem(3, std::string(kWindowRead + kGuard, '\xee'));
  std::vector<uint64_t> tickets;
  for (size_t i = 0; i < 3; ++i) {
    auto t = s.client->startRead(std::span<char>(mem[i].data(), kWindowRead), windowOffset(i));
    ASSERT_TRUE(t) << t.error().message();
    tickets.push_back(*t);
  }
  EXPECT_EQ(s.client->readsInFlight(), 3u);
  std::vector<std::string> got(3);
  // got is indexed by read, whatever the order in which the reads are finished.
  for (size_t i : tc.finish_order) got[i] = errorText(s.client->finishRead(tickets[i]));
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mem[i].substr(kWindowRead), std::string(kGuard, '\xee')) << "wrote past the buffer";
    if (tc.want[i].empty()) {
      EXPECT_EQ(got[i], "(success)");
      EXPECT_TRUE(mem[i].substr(0, kWindowRead) == windowBytes(i)) << "wrong bytes";
    } else {
      EXPECT_EQ(got[i], tc.want[i]);
    }
  }
  // untouched lists reads whose buffers must not change at all, inside the span too: an error or a
  // failure elsewhere must not write into them.
  for (size_t i : tc.untouched) {
    EXPECT_EQ(mem[i], std::string(kWindowRead + kGuard, '\xee')) << "read " << i << " was written";
  }
  std::string more(512, '\0');
  // The read after the window shows whether the connection is still in step.
  auto r = s.client->readAt(more, 0);
  if (tc.usable_after) {
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(more, pattern(512, 77));
  } else {
    EXPECT_EQ(errorText(r), "nbd: connection is out of step after an earlier failure");
  }
  EXPECT_TRUE(s.client->close());
  s.server.join();
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].type, 0);
    // The requests went out in startRead order, with cookies 1, 2 and 3.
    EXPECT_EQ(seen[i].cookie, i + 1);
    EXPECT_EQ(seen[i].offset, windowOffset(i));
    EXPECT_EQ(seen[i].length, kWindowRead);
  }
}

const std::string kOutOfStep = "nbd: connection is out of step after an earlier failure";

INSTANTIATE_TEST_SUITE_P(Cases, NBDWindow,
                         ::testing::Values(
                             WindowCase{"InOrder",
                                        [](Peer& p, const std::vector<Request>& r) {
                                          // Each read is answered whole, in sending order.
                                          for (size_t i = 0; i < 3; ++i) answerWhole(p, r[i], i);
                                        },
                                        {0, 1, 2},
                                        {"", "", ""},
                                        {},
                                        true},
                             WindowCase{"OutOfOrderAndInterleaved",
                                        [](Peer& p, const std::vector<Request>& r) {
                                          // The last read first, then the other two in pieces that
                                          // alternate, each piece naming its own read.
                                          answerWhole(p, r[2], 2);
                                          p.data(0, r[1].cookie, r[1].offset + 1024,
                                                 windowBytes(1).substr(1024));
                                          // An empty hole for read 0 fills nothing, and must
                                          // neither complete nor break that read.
                                          p.hole(0, r[0].cookie, r[0].offset, 0);
                                          p.data(0, r[0].cookie, r[0].offset + 2048,
                                                 windowBytes(0).substr(2048));
                                          // Read 1 ends here on its first 1024 bytes, after read
                                          // 0's middle part came between its two pieces.
                                          p.data(kDone, r[1].cookie, r[1].offset,
                                                 windowBytes(1).substr(0, 1024));
                                          p.data(kDone, r[0].cookie, r[0].offset,
                                                 windowBytes(0).substr(0, 2048));
                                        },
                                        {0, 1, 2},
                                        {"", "", ""},
                                        {},
                                        true},
                             WindowCase{"FinishedInAnotherOrder",
                                        [](Peer& p, const std::vector<Request>& r) {
                                          // Finishing read 2 first means handling the replies of
                                          // reads 1 and 0 on the way, and keeping them until their
                                          // own finishRead.
                                          answerWhole(p, r[1], 1);
                                          answerWhole(p, r[0], 0);
                                          answerWhole(p, r[2], 2);
                                        },
                                        {2, 0, 1},
                                        {"", "", ""},
                                        {},
                                        true},
                             WindowCase{"ServerErrorInTheMiddle",
                                        [](Peer& p, const std::vector<Request>& r) {
                                          answerWhole(p, r[0], 0);
                                          // Part of the data, then the error, before the last read.
                                          p.data(0, r[1].cookie, r[1].offset,
                                                 windowBytes(1).substr(0, 100));
                                          // The error comes without kDone, so read 1 stays open
                                          // until the empty done chunk at the end. Its error is
                                          // kept until finishRead(1).
                                          p.error(0, r[1].cookie, 28);
                                          answerWhole(p, r[2], 2);
                                          p.chunk(kDone, kChunkNone, r[1].cookie, "");
                                        },
                                        {2, 0, 1},
                                        {"", "nbd: read at 1060864 failed: error 28", ""},
                                        {},
                                        true},
                             WindowCase{"SimpleErrorForTheFirstWhileWaitingForTheLast",
                                        [](Peer& p, const std::vector<Request>& r) {
                                          // A simple error reply for read 0 writes nothing into
                                          // its buffer, hence untouched {0}. The error is kept
                                          // while finishRead(2) waits.
                                          p.simple(r[0].cookie, 5);
                                          answerWhole(p, r[2], 2);
                                          answerWhole(p, r[1], 1);
                                        },
                                        {2, 1, 0},
                                        {"nbd: read at 1048576 failed: error 5", "", ""},
                                        {0},
                                        true},
                             WindowCase{
                                 "ShortReadInTheMiddle",
                                 [](Peer& p, const std::vector<Request>& r) {
                                   // 4000 of 4096 bytes arrive with kDone, leaving 96 missing. The
                                   // shortfall is reported for read 1 alone, and the other reads
                                   // finish.
                                   p.data(kDone, r[1].cookie, r[1].offset,
                                          windowBytes(1).substr(0, 4000));
                                   answerWhole(p, r[0], 0);
                                   answerWhole(p, r[2], 2);
                                 },
                                 {0, 1, 2},
                                 {"", "nbd: read at 1060864: server left 96 of 4096 bytes unsent",
                                  ""},
                                 {},
                                 true},
                             WindowCase{"ConnectionClosedMidWindow",
                                        [](Peer& p, const std::vector<Request>& r) {
                                          // Read 0 completes and read 1 gets 1000 bytes; then the
                                          // script throws and its side is shut. finishRead(1)
                                          // meets end of stream, read 2 is refused as out of step,
                                          // and read 2's buffer stays untouched.
                                          answerWhole(p, r[0], 0);
                                          p.data(0, r[1].cookie, r[1].offset,
                                                 windowBytes(1).substr(0, 1000));
                                          throw std::runtime_error("server gone");
                                        },
                                        {0, 1, 2},
                                        {"", "unexpected end of stream", kOutOfStep},
                                        {2},
                                        false},
                             WindowCase{"UnknownCookie",
                                        [](Peer& p, const std::vector<Request>& r) {
                                          // Cookie 99 names no read, so the waiting call,
                                          // finishRead(1), fails. Read 0, answered whole before,
                                          // still finishes, and the later reply for read 1 is
                                          // never taken.
                                          answerWhole(p, r[0], 0);
                                          p.data(kDone, 99, r[1].offset, windowBytes(1));
                                          answerWhole(p, r[1], 1);
                                        },
                                        {1, 0, 2},
                                        {"", "nbd: reply for another request", kOutOfStep},
                                        {1, 2},
                                        false},
                             WindowCase{
                                 "ReplyAfterTheLastOne",
                                 [](Peer& p, const std::vector<Request>& r) {
                                   // A second done reply for read 0, which is answered but not yet
                                   // finished by the caller. The error names read 0's offset,
                                   // 1048576, though finishRead(1) reports it. Read 0 keeps its
                                   // own bytes, and read 1's buffer is not written.
                                   answerWhole(p, r[0], 0);
                                   p.data(kDone, r[0].cookie, r[0].offset, windowBytes(1));
                                   answerWhole(p, r[1], 1);
                                 },
                                 {1, 0, 2},
                                 {"",
                                  "nbd: read at 1048576: server sent a reply after its last one",
                                  kOutOfStep},
                                 {1, 2},
                                 false},
                             WindowCase{"ReplyForAReadAlreadyFinished",
                                        [](Peer& p, const std::vector<Request>& r) {
                                          // Read 0 is finished first, so it has left the window
                                          // when its cookie comes again. This reply answers no
                                          // read in flight, which gives a different text from the
                                          // case above.
                                          answerWhole(p, r[0], 0);
                                          p.simple(r[0].cookie, 0, windowBytes(1));
                                          answerWhole(p, r[1], 1);
                                        },
                                        {0, 1, 2},
                                        {"", "nbd: reply for another request", kOutOfStep},
                                        {1, 2},
                                        false},
                             WindowCase{"OverlapInAnotherRead",
                                        [](Peer& p, const std::vector<Request>& r) {
                                          // Read 2's first chunk covers 0..200 and the second
                                          // starts at 100, so they overlap. finishRead(0) meets
                                          // this first and fails with read 2's offset, 1048576 +
                                          // 24576 = 1073152. Read 0's own reply comes later and is
                                          // never taken.
                                          p.data(0, r[2].cookie, r[2].offset,
                                                 windowBytes(2).substr(0, 200));
                                          p.data(kDone, r[2].cookie, r[2].offset + 100,
                                                 windowBytes(2).substr(100));
                                          answerWhole(p, r[0], 0);
                                        },
                                        {0, 1, 2},
                                        {"nbd: read at 1073152: server sent overlapping data",
                                         kOutOfStep, kOutOfStep},
                                        {0, 1},
                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NBDWindow, OtherRequestsWaitForTheReadsAndTheWindowIsBounded) {
  std::vector<Request> seen;
  Session s([&](Peer& p) {
    for (;;) seen.push_back(p.request());
  });
  // kMaxReadsInFlight reads of one byte each fill the window, each at its own position in buf.
  std::string buf(NBDClient::kMaxReadsInFlight + 1, '\0');
  for (size_t i = 0; i < NBDClient::kMaxReadsInFlight; ++i) {
    ASSERT_TRUE(s.client->startRead(std::span<char>(buf.data() + i, 1), i));
  }
  // The read past the window is refused before anything is sent.
  EXPECT_EQ(errorText(s.client->startRead(std::span<char>(buf.data() + 16, 1), 16)),
            "nbd: too many reads in flight");
  // With reads still in flight, the operations that need the connection to themselves are refused
  // without sending.
  EXPECT_EQ(errorText(s.client->flush()), "nbd: flush while reads are in flight");
  EXPECT_EQ(errorText(s.client->writeAt("x", 0)), "nbd: write while reads are in flight");
  EXPECT_EQ(errorText(s.client->blockStatus("base:allocation", 0, 4096)),
            "nbd: block status while reads are in flight");
  // A ticket that no startRead returned.
  EXPECT_EQ(errorText(s.client->finishRead(12345)), "nbd: no read in flight with that ticket");
  // close() still sends its disconnect with 48 reads unanswered. The script's endless request loop
  // ends once the client's end is closed.
  EXPECT_TRUE(s.client->close());
  s.server.join();
  // The reads and the disconnect request; nothing of the refused ones.
  ASSERT_EQ(seen.size(), NBDClient::kMaxReadsInFlight + 1);
  for (size_t i = 0; i < NBDClient::kMaxReadsInFlight; ++i) EXPECT_EQ(seen[i].type, 0);
  EXPECT_EQ(seen.back().type, 2);
}

TEST(NBDWindow, ShutdownEndsAWaitWithReadsInFlight) {
  std::atomic<int> asked{0};
  Session s([&](Peer& p) {
    for (int i = 0; i < 3; ++i) p.request();
    asked = 1;
    asked.notify_all();
    p.read(1);  // never answers; returns when the client end goes
  });
  std::vector<std::string> bufs(3, std::string(4096, '\0'));
  std::vector<uint64_t> tickets;
  // Three reads start. The server reads all three requests and then never answers.
  for (size_t i = 0; i < 3; ++i) tickets.push_back(s.client->startRead(bufs[i], i * 4096).value());
  std::jthread stopper([&] {
    asked.wait(0);
    s.client->shutdown();
  });
  // finishRead(1) blocks until shutdown() in the stopper thread closes the stream. finishRead(0)
  // then fails too, with read 0 still unanswered.
  EXPECT_FALSE(s.client->finishRead(tickets[1]));
  EXPECT_FALSE(s.client->finishRead(tickets[0]));
}

// ---------------------------------------------------------------------------
// Block status against the scripted server.

TEST(NBDBlockStatus, ExtentsOfTheAskedContextRunOnFromTheOffset) {
  Request seen;
  Session s([&](Peer& p) {
    seen = p.request();
    p.status(0, seen.cookie, kBitmapId, {{4 * MiB, 1}});  // another context: skipped
    p.chunk(0, kChunkNone, seen.cookie, "");
    // Extents of 1 MiB with flags 0 and 2 MiB with flags 3, counted from the request offset of 3
    // MiB.
    p.status(0, seen.cookie, kAllocId, {{1 * MiB, 0}, {2 * MiB, 3}});
    p.status(kDone, seen.cookie, kAllocId, {{8 * MiB, 2}});  // past the range: kept whole
  });
  auto ext = s.client->blockStatus("base:allocation", 3 * MiB, 4 * MiB);
  ASSERT_TRUE(ext) << ext.error().message();
  // Offsets are running sums from 3 MiB: 3, 4, then 6 MiB. The last extent runs to 14 MiB, past
  // the range's end at 7 MiB, and is not cut.
  EXPECT_EQ(*ext, (std::vector<Extent>{
                      {3 * MiB, 1 * MiB, 0}, {4 * MiB, 2 * MiB, 3}, {6 * MiB, 8 * MiB, 2}}));
  // zeroOrHole() tests the low two flag bits, so flags 3 and 2 give true and flags 0 gives false.
  EXPECT_FALSE((*ext)[0].zeroOrHole());
  EXPECT_TRUE((*ext)[1].zeroOrHole());
  EXPECT_TRUE((*ext)[2].zeroOrHole());
  EXPECT_EQ(seen.type, 7);
  EXPECT_EQ(seen.flags, 0);
  EXPECT_EQ(seen.offset, 3 * MiB);
  EXPECT_EQ(seen.length, 4 * MiB);
}

TEST(NBDBlockStatus, DirtyFlagAndEmptyAnswers) {
  Session s([&](Peer& p) {
    Request r = p.request();
    p.status(kDone, r.cookie, kBitmapId, {{4 * MiB, 0}, {4 * MiB, 1}});
    r = p.request();
    // A simple reply with no error and no chunks gives an empty list, not a failure.
    p.simple(r.cookie, 0);
    r = p.request();
    // A status chunk with no extents, then done, also gives an empty list.
    p.status(0, r.cookie, kBitmapId, {});
    p.chunk(kDone, kChunkNone, r.cookie, "");
  });
  auto ext = s.client->blockStatus(kBitmap, 0, 8 * MiB);
  ASSERT_TRUE(ext) << ext.error().message();
  ASSERT_EQ(ext->size(), 2u);
  // dirty() is bit 0 of the flags, which is 0 and then 1 here.
  EXPECT_FALSE((*ext)[0].dirty());
  EXPECT_TRUE((*ext)[1].dirty());
  ext = s.client->blockStatus(kBitmap, 0, 8 * MiB);
  ASSERT_TRUE(ext) << ext.error().message();
  EXPECT_TRUE(ext->empty());
  ext = s.client->blockStatus(kBitmap, 0, 8 * MiB);
  ASSERT_TRUE(ext) << ext.error().message();
  EXPECT_TRUE(ext->empty());
}

TEST(NBDBlockStatus, BadAnswersFail) {
  struct Case {
    uint32_t length;
    std::function<void(Peer&, uint64_t cookie)> answer;
    std::string want;
  };
  std::vector<Case> cases = {
      {4 * MiB, [](Peer& p, uint64_t c) { p.simple(c, 22); }, "nbd: block status failed: error 22"},
      {4 * MiB, [](Peer& p, uint64_t c) { p.error(kDone, c, 5); },
       "nbd: block status failed: error 5"},
      {4 * MiB,
       [](Peer& p, uint64_t c) {
         // The second extent has length 0.
         p.status(kDone, c, kAllocId, {{1 * MiB, 0}, {0, 0}});
       },
       "nbd: block status: server sent an empty extent"},
      {4 * MiB,
       [](Peer& p, uint64_t c) {
         // The first extent, at 5 MiB, already passes the 4 MiB range. The extent after it is what
         // fails, since only the last extent may run past.
         p.status(kDone, c, kAllocId, {{5 * MiB, 0}, {1 * MiB, 3}});
       },
       "nbd: block status: server sent extents past the requested range"},
      {4 * MiB,
       [](Peer& p, uint64_t c) {
         // The same context answered twice.
         p.status(0, c, kAllocId, {{4 * MiB, 0}});
         p.status(kDone, c, kAllocId, {{4 * MiB, 0}});
       },
       "nbd: block status: server sent extents past the requested range"},
      {4 * MiB, [](Peer& p, uint64_t c) { p.chunk(kDone, kChunkStatus, c, be32(kAllocId) + "x"); },
       "nbd: block status: server sent a malformed block status chunk"},
      {UINT32_MAX,
       [](Peer& p, uint64_t c) {
         // (1 << 20) + 1 extents of one byte each, in a range of UINT32_MAX bytes so that they all
         // stay inside it: only the count can trip the limit. The payload is about 8 MiB.
         std::vector<std::pair<uint32_t, uint32_t>> many((1 << 20) + 1, {1, 0});
         p.status(kDone, c, kAllocId, many);
       },
       "nbd: block status: server sent too many extents"},
      {4 * MiB,
       [](Peer& p, uint64_t c) {
         // Chunks of the other granted context, for ever. None adds an extent of the asked
         // context, so the client counts them and stops.
         for (;;) p.status(0, c, kBitmapId, {{1, 0}});
       },
       "nbd: block status: server sent too many chunks without extents"},
      {4 * MiB, [](Peer& p, uint64_t c) { p.data(kDone, c + 1, 0, "x"); },
       "nbd: reply for another request"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new session per case. The script captures i by reference and is joined when s leaves scope
    // at the end of the pass.
    Session s([&](Peer& p) { cases[i].answer(p, p.request().cookie); });
    EXPECT_EQ(errorText(s.client->blockStatus("base:allocation", 0, cases[i].length)),
              cases[i].want)
        << "case " << i;
  }
}

TEST(NBDBlockStatus, ContextNotNegotiatedSendsNothing) {
  std::vector<Request> seen;
  Session s([&](Peer& p) { seen.push_back(p.request()); });
  // The bitmap was not granted, so the call fails before sending. The only request the script
  // reads is the disconnect, with cookie 1.
  EXPECT_EQ(errorText(s.client->blockStatus("qemu:dirty-bitmap:other", 0, 4096)),
            "nbd: meta context \"qemu:dirty-bitmap:other\" was not negotiated");
  EXPECT_TRUE(s.client->close());
  s.server.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 2) << "a request went out before the disconnect";
  EXPECT_EQ(seen[0].cookie, 1u);
}

// ---------------------------------------------------------------------------
// Writes against the scripted server.

TEST(NBDWrite, RequestsCarryTheirFieldsAndCookiesCountUp) {
  std::vector<Request> seen;
  const std::string small = pattern(1000, 1);
  // Sent apart from its header, and still as one request.
  const std::string large = pattern(NBDClient::kWritePiece, 2);
  Session s([&](Peer& p) {
    for (int i = 0; i < 5; ++i) {
      Request r = p.request();
      seen.push_back(r);
      // Odd requests get a simple reply; even ones get an empty chunk and then a done chunk. Both
      // reply forms must end a request.
      if (i % 2) {
        p.simple(r.cookie, 0);
      } else {
        p.chunk(0, kChunkNone, r.cookie, "");
        p.chunk(kDone, kChunkNone, r.cookie, "");
      }
    }
    // The disconnect sent by close().
    seen.push_back(p.request());
  });
  ASSERT_TRUE(s.client->writeAt(small, 512));
  ASSERT_TRUE(s.client->writeAt(large, 1 * MiB));
  ASSERT_TRUE(s.client->writeZeroes(7 * MiB, 4096, false));
  ASSERT_TRUE(s.client->writeZeroes(9 * MiB, 8192, true));
  ASSERT_TRUE(s.client->flush());
  ASSERT_TRUE(s.client->close());
  s.server.join();
  ASSERT_EQ(seen.size(), 6u);
  struct Want {
    uint16_t flags, type;
    uint64_t offset;
    uint32_t length;
  };
  // Types: 1 write, 6 write zeroes (with flag 2 only when no_hole is set), 3 flush, 2 disconnect.
  // Exactly kWritePiece bytes still go as one request.
  std::vector<Want> want = {{0, 1, 512, 1000},     {0, 1, 1 * MiB, NBDClient::kWritePiece},
                            {0, 6, 7 * MiB, 4096}, {2, 6, 9 * MiB, 8192},
                            {0, 3, 0, 0},          {0, 2, 0, 0}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].cookie, i + 1);
    EXPECT_EQ(seen[i].flags, want[i].flags) << i;
    EXPECT_EQ(seen[i].type, want[i].type) << i;
    EXPECT_EQ(seen[i].offset, want[i].offset) << i;
    EXPECT_EQ(seen[i].length, want[i].length) << i;
  }
  EXPECT_TRUE(seen[0].data == small);
  EXPECT_TRUE(seen[1].data == large);
}

// A write larger than one piece: its pieces are in flight together, cover
// the data in order, and their replies count in any order; an error on one
// piece, or a reply that answers nothing open, fails the write and leaves
// the client refusing further requests.
TEST(NBDWrite, LargeWritesGoInPiecesAnsweredInAnyOrder) {
  constexpr size_t kPiece = NBDClient::kWritePiece;
  constexpr size_t kWindow = NBDClient::kMaxWritesInFlight;
  // (16 + 4) × 256 KiB + 5 bytes gives 20 full pieces and one of 5 bytes, hence 21 = kWindow + 5.
  const std::string data = pattern((kWindow + 4) * kPiece + 5, 7);  // 21 pieces
  const size_t pieces = kWindow + 5;
  enum class Fault { kNone, kErrorOnOne, kTwice, kUnknownCookie };
  const struct {
    const char* name;
    Fault fault;
    std::string want;  // the write's error text; empty: success
  } cases[] = {
      {"in any order", Fault::kNone, ""},
      {"an error on one piece", Fault::kErrorOnOne, "nbd: write failed: error 28"},
      {"a piece answered twice", Fault::kTwice, "nbd: reply for another request"},
      {"a reply for no request", Fault::kUnknownCookie, "nbd: reply for another request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Request> seen;
    bool beyond_window = false;
    Session s([&](Peer& p) {
      // The whole window comes before any reply is sent, and no more.
      for (size_t i = 0; i < kWindow; ++i) seen.push_back(p.request());
      // Before any reply, no 17th request may arrive within 100 ms: the window holds the remaining
      // pieces back.
      beyond_window = p.more(100);
      // The parity of k picks the reply form, so pieces are answered both by simple replies and by
      // done chunks.
      auto answer = [&](const Request& r, size_t k) {
        if (k % 2) {
          p.simple(r.cookie, 0);
        } else {
          p.chunk(kDone, kChunkNone, r.cookie, "");
        }
      };
      switch (c.fault) {
        case Fault::kErrorOnOne:
          // Piece 3 fails with error 28 while the other 15 stay unanswered.
          p.simple(seen[3].cookie, 28);
          break;
        case Fault::kTwice:
          // Piece 2 is answered twice, once as a done chunk and once as a simple reply.
          answer(seen[2], 0);
          answer(seen[2], 1);
          break;
        case Fault::kUnknownCookie:
          // Cookie 17 belongs to a piece not yet sent, so this reply answers no open request.
          p.simple(seen.back().cookie + 1, 0);
          break;
        case Fault::kNone:
          break;
      }
      if (c.fault != Fault::kNone) {
        // Takes what else comes until the client goes.
        for (;;) p.request();
      }
      // Backwards, then the rest as they come.
      for (size_t i = kWindow; i-- > 0;) answer(seen[i], i);
      while (seen.size() < pieces) {
        seen.push_back(p.request());
        answer(seen.back(), seen.size());
      }
      seen.push_back(p.request());  // the flush after the write
      p.simple(seen.back().cookie, 0);
    });
    // The offset 3 MiB + 1 is unaligned, so piece i must start at 3 MiB + 1 + i × kPiece.
    EXPECT_EQ(errorText(s.client->writeAt(data, 3 * MiB + 1)),
              c.want.empty() ? "(success)" : c.want);
    // A flush right after the write succeeds only when the write left the stream in step.
    const std::string flushed = errorText(s.client->flush());
    ASSERT_TRUE(s.client->close());
    s.server.join();
    EXPECT_FALSE(beyond_window);
    if (c.want.empty()) {
      EXPECT_EQ(flushed, "(success)");
      ASSERT_EQ(seen.size(), pieces + 1);
      std::string joined;
      for (size_t i = 0; i < pieces; ++i) {
        EXPECT_EQ(seen[i].type, 1) << i;
        EXPECT_EQ(seen[i].cookie, i + 1) << i;
        EXPECT_EQ(seen[i].offset, 3 * MiB + 1 + i * kPiece) << i;
        // Every piece is kPiece bytes except the last, which carries the 5 bytes left over.
        EXPECT_EQ(seen[i].length, i + 1 < pieces ? kPiece : 5u) << i;
        joined += seen[i].data;
      }
      EXPECT_TRUE(joined == data);
      EXPECT_EQ(seen.back().type, 3);
      EXPECT_EQ(seen.back().cookie, pieces + 1);
    } else {
      EXPECT_EQ(flushed, "nbd: connection is out of step after an earlier failure");
    }
  }
}

TEST(NBDWrite, ServerErrorsNameTheOperation) {
  std::vector<std::string> got;
  Session s([&](Peer& p) {
    Request r = p.request();
    // An error chunk with done for the write: the text names "write" as the operation.
    p.error(kDone, r.cookie, 1);
    r = p.request();
    p.simple(r.cookie, 28);
    r = p.request();
    p.chunk(0, kChunkNone, r.cookie, "");
    p.error(kDone, r.cookie, 5);
    r = p.request();
    // Empty chunks for the fourth request, the second flush, for ever. The client gives up with a
    // text of its own for this.
    for (;;) p.chunk(0, kChunkNone, r.cookie, "");
  });
  EXPECT_EQ(errorText(s.client->writeAt("abc", 0)), "nbd: write failed: error 1");
  EXPECT_EQ(errorText(s.client->writeZeroes(0, 4096, false)), "nbd: write zeroes failed: error 28");
  EXPECT_EQ(errorText(s.client->flush()), "nbd: flush failed: error 5");
  EXPECT_EQ(errorText(s.client->flush()), "nbd: flush: too many reply chunks");
}

// ---------------------------------------------------------------------------
// Against qemu-nbd.

// A 16 MiB qcow2 with data, a zero cluster range, unallocated holes and data
// at the very end.
std::string makeImage(const TempDir& dir) {
  std::string img = dir / "disk.qcow2";
  run({"qemu-img", "create", "-q", "-f", "qcow2", img, "16M"});
  // 0xab over 0..1 MiB, a zero write over 4..8 MiB, 64 KiB of 0xcd at 10 MiB, and 512 KiB of 0x11
  // at 15872 KiB = 15.5 MiB, which ends exactly at 16 MiB.
  run({"qemu-io", "-f", "qcow2", "-c", "write -P 0xab 0 1M", "-c", "write -z 4M 4M", "-c",
       "write -P 0xcd 10M 64k", "-c", "write -P 0x11 15872k 512k", img});
  return img;
}

std::string rawOf(const TempDir& dir, const std::string& img) {
  std::string raw = dir / "disk.raw";
  // This raw conversion is the reference that every read is compared with.
  run({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", img, raw});
  return testing::slurp(raw);
}

// The map that libnbd's nbdinfo reads from the same server.
std::vector<Extent> nbdinfoMap(const std::string& sock) {
  // Each entry's type field is compared with Extent::flags. Output that does not parse gives an
  // empty map, which the comparison then fails on.
  auto j = parseJSON(run({"nbdinfo", "--map", "--json", "nbd+unix:///?socket=" + sock}));
  std::vector<Extent> out;
  if (!j) return out;
  for (const auto& e : *j) {
    out.push_back(
        {e["offset"].get<uint64_t>(), e["length"].get<uint64_t>(), e["type"].get<uint32_t>()});
  }
  return out;
}

class QemuNBD : public ::testing::Test {
 protected:
  TempDir work;
  // Members initialise in declaration order: work, then the image inside it, its raw copy, and
  // last the server, whose argv captures img.
  std::string img = makeImage(work);
  std::string raw = rawOf(work, img);
  Server server{[&](const TempDir&) {
    // -r serves read-only, -t keeps serving after a client leaves, and --shared=8 admits up to 8
    // clients at once. The sequential and parallel connections below rely on these options.
    return std::vector<std::string>{"qemu-nbd", "-f", "qcow2", "-r", "-t", "--shared=8", img};
  }};
};

TEST_F(QemuNBD, ReadsTheImageAsQemuImgConvertsIt) {
  ASSERT_EQ(raw.size(), 16 * MiB);
  auto c = server.connect("", {"base:allocation"});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ((*c)->size(), 16 * MiB);
  // Whole 4 MiB chunks, as the backup reads them, into a reused dirty buffer.
  std::string buf(4 * MiB, '\x77');
  for (uint64_t off = 0; off < 16 * MiB; off += 4 * MiB) {
    // The buffer is prefilled with 0x77, so holes come out right only if the client writes zeros
    // into them.
    ASSERT_TRUE((*c)->readAt(buf, off));
    EXPECT_TRUE(buf == raw.substr(off, 4 * MiB)) << "chunk at " << off;
  }
  // Reads that start and end inside data and holes.
  struct Range {
    uint64_t off;
    size_t len;
  };
  // Each range crosses a border: data into the hole at 1 MiB, hole into the 64 KiB of data at 10
  // MiB and out again, the last 513 bytes of the export, and 6 MiB across the zero clusters.
  for (auto [off, len] : {Range{1 * MiB - 100, 300}, Range{10 * MiB - 7, 64 * 1024 + 14},
                          Range{16 * MiB - 513, 513}, Range{3 * MiB, 6 * MiB}}) {
    std::string b(len, '\x77');
    ASSERT_TRUE((*c)->readAt(b, off)) << off;
    EXPECT_TRUE(b == raw.substr(off, len)) << "range at " << off;
  }
  EXPECT_TRUE((*c)->close());
}

TEST_F(QemuNBD, PipelinedReadsReadTheImageAsQemuImgConvertsIt) {
  auto c = server.connect("", {"base:allocation"});
  ASSERT_TRUE(c) << c.error().message();
  // 1 MiB reads, four in flight, each buffer reused as soon as its read is
  // finished, as the backup's readers do.
  constexpr size_t kPiece = 1 * MiB;
  constexpr size_t kWindow = 4;
  std::vector<std::string> bufs(kWindow, std::string(kPiece, '\x77'));
  std::deque<std::pair<uint64_t, uint64_t>> flying;  // ticket, offset
  std::string got(16 * MiB, '\0');
  uint64_t next = 0;
  while (next < 16 * MiB || !flying.empty()) {
    while (next < 16 * MiB && flying.size() < kWindow) {
      // Buffer next / kPiece % kWindow: the read at 4 MiB reuses buffer 0. It is started only
      // after the read at 0 has been finished and copied out, since reads are finished in the
      // order they were started.
      auto t = (*c)->startRead(bufs[next / kPiece % kWindow], next);
      ASSERT_TRUE(t) << t.error().message();
      flying.emplace_back(*t, next);
      next += kPiece;
    }
    auto [ticket, off] = flying.front();
    flying.pop_front();
    ASSERT_TRUE((*c)->finishRead(ticket)) << off;
    // The bytes are copied out before the buffer goes to the next startRead.
    got.replace(off, kPiece, bufs[off / kPiece % kWindow]);
  }
  EXPECT_TRUE(got == raw);
  EXPECT_TRUE((*c)->close());
}

TEST_F(QemuNBD, AllocationMapMatchesNbdinfo) {
  auto c = server.connect("", {"base:allocation"});
  ASSERT_TRUE(c) << c.error().message();
  auto ext = (*c)->blockStatus("base:allocation", 0, 16 * MiB);
  ASSERT_TRUE(ext) << ext.error().message();
  expectContiguous(*ext, 0, 16 * MiB);
  // Compared after joining, because the two clients may cut the same map differently.
  EXPECT_EQ(joined(*ext), joined(nbdinfoMap(server.sock)));
  // What the image holds: data, a hole up to the data at 10M (the zero
  // clusters read as zeros too), data, a hole, data at the end.
  EXPECT_EQ(joined(*ext),
            (std::vector<Extent>{{0, 1 * MiB, 0},
                                 {1 * MiB, 9 * MiB, 3},
                                 {10 * MiB, 64 * 1024, 0},
                                 {10 * MiB + 64 * 1024, 15872 * 1024 - 10 * MiB - 64 * 1024, 3},
                                 {15872 * 1024, 512 * 1024, 0}}));
  // A window that starts inside a hole.
  ext = (*c)->blockStatus("base:allocation", 2 * MiB + 512, 8 * MiB);
  ASSERT_TRUE(ext) << ext.error().message();
  expectContiguous(*ext, 2 * MiB + 512, 8 * MiB);
  // 2 MiB + 512 lies in the hole that starts at 1 MiB, so the first extent, which starts at the
  // requested offset, must be a hole.
  EXPECT_TRUE(ext->front().zeroOrHole());
}

TEST_F(QemuNBD, RefusalsOfTheRealServer) {
  // The export exists but the bitmap does not, so the refusal names the bitmap.
  auto c = server.connect("", {"base:allocation", "qemu:dirty-bitmap:nosuch"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "nbd: server has no meta context \"qemu:dirty-bitmap:nosuch\"");
  // An export name the server does not have. -t keeps the server running for the next connect.
  c = server.connect("vm-100");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("nbd: option 7 refused: ")) << c.error().message();
  EXPECT_NE(c.error().message().find("vm-100"), std::string::npos) << c.error().message();
  // Both failures left the server serving.
  c = server.connect();
  ASSERT_TRUE(c) << c.error().message();
}

TEST_F(QemuNBD, ParallelConnectionsReadTheirOwnParts) {
  std::vector<std::string> parts(4);
  std::vector<std::string> errors(4);
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < 4; ++i) {
      // Each thread has its own connection and writes only its own slots of parts and errors. The
      // jthreads of the inner scope join before the checks.
      readers.emplace_back([&, i] {
        auto c = server.connect("", {"base:allocation"});
        if (!c) {
          errors[i] = c.error().message();
          return;
        }
        parts[i].resize(4 * MiB);
        if (auto r = (*c)->readAt(parts[i], i * 4 * MiB); !r) errors[i] = r.error().message();
      });
    }
  }
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_TRUE(parts[i] == raw.substr(i * 4 * MiB, 4 * MiB)) << "part " << i;
  }
}

TEST(QemuNbdWrite, WritesLandInTheImage) {
  TempDir work;
  std::string img = work / "target.qcow2";
  run({"qemu-img", "create", "-q", "-f", "qcow2", img, "16M"});
  // The image is prefilled with 0x99, so every untouched byte is known. model mirrors each write
  // and zeroing.
  run({"qemu-io", "-f", "qcow2", "-c", "write -P 0x99 0 16M", img});
  std::string model(16 * MiB, '\x99');
  {
    Server server([&](const TempDir&) {
      // Without -r, this export is writable.
      return std::vector<std::string>{"qemu-nbd", "-f", "qcow2", "-t", img};
    });
    auto c = server.connect();
    ASSERT_TRUE(c) << c.error().message();
    auto write = [&](uint64_t off, const std::string& d) {
      ASSERT_TRUE((*c)->writeAt(d, off));
      model.replace(off, d.size(), d);
    };
    write(3 * MiB, pattern(1 * MiB, 1));
    write(5 * MiB + 17, pattern(100 * 1024 + 3, 2));  // unaligned, larger than one piece
    // Several write pieces, unaligned, the last one short.
    write(9 * MiB + 5, pattern(3 * NBDClient::kWritePiece + 1000, 4));
    // The last 10 bytes of the export.
    write(16 * MiB - 10, pattern(10, 3));
    auto zero = [&](uint64_t off, uint32_t len, bool no_hole) {
      ASSERT_TRUE((*c)->writeZeroes(off, len, no_hole));
      model.replace(off, len, std::string(len, '\0'));
    };
    // Zeroes inside the 1 MiB written first, then 8..12 MiB across the earlier write pieces, then
    // 1000 bytes at an odd offset with no_hole set.
    zero(3 * MiB + 4096, 8192, false);
    zero(8 * MiB, 4 * MiB, false);
    zero(13 * MiB + 1, 1000, true);
    ASSERT_TRUE((*c)->flush());
    // Read back over the same connection before it closes.
    std::string back(4 * MiB, '\0');
    // Reads back 3..7 MiB, across both written and zeroed parts, on the same connection.
    ASSERT_TRUE((*c)->readAt(back, 3 * MiB));
    EXPECT_TRUE(back == model.substr(3 * MiB, 4 * MiB));
    ASSERT_TRUE((*c)->close());
    // The server process is stopped, and the Server goes out of scope, before the image is
    // converted below.
    server.child->stop();
  }
  EXPECT_TRUE(rawOf(work, img) == model);
}

// ---------------------------------------------------------------------------
// Against a QEMU process exporting a drive with a dirty bitmap.

// QMP over a socket pair whose other end QEMU got as descriptor 3.
class QMPClient {
 public:
  explicit QMPClient(Fd fd) : s_(std::move(fd)) {}
  // Reads the greeting and enters command mode.
  Result<> start() {
    // QEMU sends a greeting line first; commands are accepted only after qmp_capabilities.
    TNVK_TRY(line());
    TNVK_TRY(cmd("qmp_capabilities"));
    return {};
  }
  Result<JSON> cmd(const std::string& execute, JSON args = JSON::object()) {
    JSON c = {{"execute", execute}};
    // Empty arguments are left out, so a command without arguments sends only its execute field.
    if (!args.empty()) c["arguments"] = args;
    TNVK_TRY(s_.write(jsonCompact(c) + "\n"));
    for (;;) {
      JSON j = TNVK_TRY(line());
      // Lines with neither a return nor an error are events, and the loop skips them.
      if (j.contains("return")) return j["return"];
      if (j.contains("error")) return errf("{}: {}", execute, jsonCompact(j["error"]));
      // Events come in between.
    }
  }

 private:
  Result<JSON> line() {
    for (;;) {
      // Takes one complete line from buf_. Bytes after the newline stay in buf_ for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = parseJSON(l);
        if (!j) return errf("QMP sent {}: {}", l, j.error().message());
        return j;
      }
      char b[4096];
      size_t n = TNVK_TRY(s_.read(b, sizeof b));
      // A read of 0 bytes is end of stream.
      if (n == 0) return err("QEMU closed its monitor");
      buf_.append(b, n);
    }
  }
  FdStream s_;
  std::string buf_;
};

TEST(QemuDirtyBitmap, ExtentsMarkExactlyTheWrittenChunks) {
  TempDir work;
  std::string img = work / "vm-100-disk-0.qcow2";
  run({"qemu-img", "create", "-q", "-f", "qcow2", img, "32M"});
  run({"qemu-io", "-f", "qcow2", "-c", "write -P 0x01 0 32M", img});
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd mine(sv[0]), theirs(sv[1]);
  // -S keeps the guest CPUs stopped; only the drive and the QMP monitor on descriptor 3 matter
  // here.
  auto qemu = testing::ServerChild::start(
      {"qemu-system-x86_64", "-machine", "pc,accel=tcg", "-nodefaults", "-display", "none", "-S",
       "-m", "64", "-drive", "file=" + img + ",if=none,id=drive-scsi0,format=qcow2,discard=on",
       "-device", "virtio-scsi-pci,id=scsihw0", "-device",
       "scsi-hd,bus=scsihw0.0,drive=drive-scsi0,id=scsi0", "-chardev", "socket,id=qmp,fd=3", "-mon",
       "chardev=qmp,mode=control"},
      theirs.get());
  ASSERT_TRUE(qemu) << qemu.error().message();
  // The parent's copy of QEMU's end is closed, so that QEMU exiting shows as end of stream on
  // mine.
  theirs.reset();
  QMPClient qmp(std::move(mine));
  ASSERT_TRUE(qmp.start());
  auto blocks = qmp.cmd("query-block");
  ASSERT_TRUE(blocks) << blocks.error().message();
  // The node name of the first block device, which the bitmap and export commands address.
  std::string node = (*blocks)[0]["inserted"]["node-name"].get<std::string>();

  const std::string bitmap = "tnvk-20250101-000000";
  auto ok = [&](const std::string& c, JSON a) {
    auto r = qmp.cmd(c, std::move(a));
    ASSERT_TRUE(r) << r.error().message();
  };
  // With a granularity of 4 MiB, each bit of the bitmap covers one 4 MiB chunk.
  ok("block-dirty-bitmap-add", {{"node", node}, {"name", bitmap}, {"granularity", 4 * MiB}});
  // Guest writes: one inside a chunk, one across a chunk border.
  for (const char* w : {"write -P 0x5a 8M 1M", "write -P 0x5b 20967424 8k"}) {
    // The first write, 8..9 MiB, lies inside the chunk at 8 MiB. The second starts at 20967424 =
    // 20 MiB − 4096 and spans 8 KiB, so it marks both the chunk at 16 MiB and the one at 20 MiB.
    ok("human-monitor-command",
       {{"command-line", std::string("qemu-io drive-scsi0 \"") + w + "\""}});
  }
  // The bitmap is disabled before the export, so nothing else changes it while it is read.
  ok("block-dirty-bitmap-disable", {{"node", node}, {"name", bitmap}});
  std::string sock = work / "export.sock";
  ok("nbd-server-start", {{"addr", {{"type", "unix"}, {"data", {{"path", sock}}}}}});
  // Listing the bitmap in bitmaps makes its meta context available to request by name.
  ok("block-export-add", {{"type", "nbd"},
                          {"id", "tnvk-export"},
                          {"node-name", node},
                          {"name", "drive-scsi0"},
                          {"writable", false},
                          {"bitmaps", JSON::array({bitmap})}});

  auto stream = connectUnix(sock);
  ASSERT_TRUE(stream) << stream.error().message();
  const std::string context = "qemu:dirty-bitmap:" + bitmap;
  auto c = NBDClient::connect(std::move(*stream), "drive-scsi0", {"base:allocation", context});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->size(), 32 * MiB);
  auto ext = (*c)->blockStatus(context, 0, 32 * MiB);
  ASSERT_TRUE(ext) << ext.error().message();
  expectContiguous(*ext, 0, 32 * MiB);
  std::vector<uint64_t> dirty;
  for (const auto& e : *ext) {
    if (e.dirty()) {
      // Each dirty extent is expanded into the 4 MiB chunk starts it covers, so a server that
      // joins neighbouring chunks into one extent still compares the same.
      for (uint64_t o = e.offset; o < e.offset + e.length; o += 4 * MiB) dirty.push_back(o);
    }
  }
  // 8 MiB from the first write; 16 and 20 MiB from the write across the chunk border.
  EXPECT_EQ(dirty, (std::vector<uint64_t>{8 * MiB, 16 * MiB, 20 * MiB}));
  // The allocation map of the same connection, and the written bytes.
  auto alloc = (*c)->blockStatus("base:allocation", 0, 32 * MiB);
  ASSERT_TRUE(alloc) << alloc.error().message();
  expectContiguous(*alloc, 0, 32 * MiB);
  std::string buf(4 * MiB, '\0');
  ASSERT_TRUE((*c)->readAt(buf, 8 * MiB));
  // 1 MiB written by the guest, then the image's original 0x01 bytes.
  EXPECT_TRUE(buf == std::string(1 * MiB, '\x5a') + std::string(3 * MiB, '\x01'));
  EXPECT_TRUE((*c)->close());

  // A bitmap QEMU does not know is refused by name.
  stream = connectUnix(sock);
  ASSERT_TRUE(stream) << stream.error().message();
  c = NBDClient::connect(std::move(*stream), "drive-scsi0",
                         {"base:allocation", "qemu:dirty-bitmap:tnvk-nosuch"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "nbd: server has no meta context \"qemu:dirty-bitmap:tnvk-nosuch\"");

  // A hard removal of the export, then the NBD server and QEMU itself end.
  ok("block-export-del", {{"id", "tnvk-export"}, {"mode", "hard"}});
  ok("nbd-server-stop", JSON::object());
  ok("quit", JSON::object());
}

// ---------------------------------------------------------------------------
// Against nbdkit, with errors injected while a trigger file exists.

TEST(Nbdkit, InjectedErrorsReachTheCallerAndTheConnectionGoesOn) {
  Server server([](const TempDir& d) {
    std::vector<std::string> a = {"nbdkit", "--exit-with-parent", "--filter=error", "memory",
                                  "16M"};
    // Each method fails at a rate of 100% with its own errno, while a file named after that method
    // exists in the server's folder.
    for (auto [method, errname] : {std::pair{"pread", "EIO"}, std::pair{"pwrite", "ENOSPC"},
                                   std::pair{"zero", "EPERM"}, std::pair{"extents", "EINVAL"}}) {
      std::string m = method;
      a.push_back("error-" + m + "=" + errname);
      a.push_back("error-" + m + "-rate=100%");
      a.push_back("error-" + m + "-file=" + (d / m));
    }
    return a;
  });
  auto c = server.connect("", {"base:allocation"});
  ASSERT_TRUE(c) << c.error().message();
  NBDClient& nbd = **c;
  std::string buf(64 * 1024, '\0');
  struct Case {
    const char* trigger;
    std::function<Result<>()> op;
    std::string want;
  };
  // The errnos reach the caller as numbers: EIO as 5, ENOSPC as 28, EPERM as 1 and EINVAL as 22.
  std::vector<Case> cases = {
      {"pread", [&] { return nbd.readAt(buf, 1 * MiB); }, "nbd: read at 1048576 failed: error 5"},
      {"pwrite", [&] { return nbd.writeAt(pattern(4096, 1), 0); }, "nbd: write failed: error 28"},
      {"zero", [&] { return nbd.writeZeroes(0, 4096, false); },
       "nbd: write zeroes failed: error 1"},
      {"extents",
       [&]() -> Result<> {
         TNVK_TRY(nbd.blockStatus("base:allocation", 0, 1 * MiB));
         return {};
       },
       "nbd: block status failed: error 22"},
  };
  for (const auto& tc : cases) {
    // Trigger on, one failing call, trigger off, then the same call again on the same connection,
    // which must now succeed: a server error leaves the connection in step.
    std::string trigger = server.dir / tc.trigger;
    ASSERT_TRUE(writeFileAtomic(trigger, "", 0644, Durable::kNo));
    EXPECT_EQ(errorText(tc.op()), tc.want) << tc.trigger;
    ASSERT_TRUE(removeFile(trigger));
    auto again = tc.op();
    EXPECT_TRUE(again) << tc.trigger << ": " << errorText(again);
  }
  // What was written before reads back, the zeroed range as zeros.
  ASSERT_TRUE(nbd.readAt(buf, 0));
  // Bytes 0..4096 hold the pattern written by the retried pwrite, which the retried zero call then
  // zeroed.
  EXPECT_TRUE(buf.substr(0, 4096) == zeros(4096));
  ASSERT_TRUE(nbd.writeAt(pattern(8192, 2), 1 * MiB + 100));
  ASSERT_TRUE(nbd.readAt(buf, 1 * MiB));
  // 1 MiB..1 MiB + 64 KiB was only read before this: 100 zeros, then the 8192 bytes, then 65536 −
  // 8292 = 57244 zeros from the memory plugin's initially empty disk.
  EXPECT_TRUE(buf == zeros(100) + pattern(8192, 2) + zeros(buf.size() - 8292));
}

TEST(Nbdkit, ServerWithoutStructuredRepliesIsRefused) {
  Server server([](const TempDir&) {
    // --no-sr makes nbdkit refuse structured replies, which the client requires.
    return std::vector<std::string>{"nbdkit", "--exit-with-parent", "--no-sr", "memory", "1M"};
  });
  auto c = server.connect();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("nbd: option 8 refused: ")) << c.error().message();
}

}  // namespace
}  // namespace tnvk
