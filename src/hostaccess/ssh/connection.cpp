#include "hostaccess/ssh/connection.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tnvk {
namespace sshio {

namespace {

// Received bytes that callers have not read yet, per stream of a channel.
// While a stream's buffer is full the I/O thread leaves further bytes in
// libssh, which then stops widening the channel's window: the peer waits.
constexpr size_t kInCap = 2 << 20;
// Bytes callers queued for sending before write() waits.
constexpr size_t kOutCap = 2 << 20;
// A reader waiting for a large read is woken once this much has arrived
// (or all it asked for), or when the socket has nothing more right now, or
// after kWakeEvery bytes for all channels together. SSH packets carry 32 KiB
// at most; waking a reader for each one costs two context switches per
// packet, a large share of what a transfer costs on a small machine.
constexpr size_t kWakeAt = 256 << 10;
constexpr size_t kWakeEvery = 1 << 20;
// Bytes handed to libssh per channel and step, and none while libssh still
// holds encrypted bytes the socket did not take. libssh keeps them in one
// buffer that it moves to the front as it grows; with several channels each
// pushing up to its window (2 MiB from OpenSSH), that buffer held megabytes
// and moving them cost more CPU than encrypting them.
constexpr size_t kPushPerStep = 256 << 10;
// How long a closing connection may take to hand its last packets (a KILL
// signal, a channel close) to the kernel before it is cut.
constexpr auto kCloseFlushLimit = std::chrono::seconds(2);

// A byte FIFO over a ring, so that neither end moves the bytes in between.
// It doubles as it fills, up to kInCap in normal use; only bytes salvaged
// from a closing connection take it beyond.
class ByteQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(const char* p, size_t n) {
    if (size_ + n > buf_.size()) grow(size_ + n);
    const size_t cap = buf_.size();
    size_t tail = (head_ + size_) % cap;
    size_t first = std::min(n, cap - tail);
    std::memcpy(buf_.data() + tail, p, first);
    std::memcpy(buf_.data(), p + first, n - first);
    size_ += n;
  }
  size_t take(char* out, size_t n) {
    n = std::min(n, size_);
    if (n == 0) return 0;
    const size_t cap = buf_.size();
    size_t first = std::min(n, cap - head_);
    std::memcpy(out, buf_.data() + head_, first);
    std::memcpy(out + first, buf_.data(), n - first);
    head_ = (head_ + n) % cap;
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }
  void clear() {
    buf_.clear();
    buf_.shrink_to_fit();
    head_ = 0;
    size_ = 0;
  }

 private:
  void grow(size_t need) {
    std::string bigger(std::max({need, buf_.size() * 2, size_t{64} << 10}), '\0');
    const size_t n = size_;
    take(bigger.data(), n);
    buf_.swap(bigger);
    head_ = 0;
    size_ = n;
  }

  std::string buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace

enum class Kind { kSession, kUnix };

class Conn;

// One channel's state, shared between its users and the I/O thread.
struct Chan {
  Chan(Kind k, std::string t) : kind(k), target(std::move(t)) {}

  const Kind kind;
  const std::string target;  // Unix socket path for kUnix
  Conn* conn = nullptr;      // set by the I/O thread before any callback

  // Owned by the I/O thread alone.
  enum class Io { kNew, kOpening, kOpen, kExec, kFreed };
  Io io = Io::kNew;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cbs{};
  std::string sending;  // taken from `out`, handed to libssh as the window allows
  size_t sent = 0;      // bytes of `sending` already handed over
  bool eof_sent = false;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool opened = false;
  bool exec_wanted = false;
  std::string exec_cmd;
  bool exec_done = false;
  std::optional<Error> failure;        // the channel or the connection failed
  ByteQueue in[2];                     // standard output, standard error
  bool throttled[2] = {false, false};  // bytes of that stream wait inside libssh
  size_t want[2] = {0, 0};             // a reader waits for this many bytes
  bool held[2] = {false, false};       // bytes arrived that its reader was not woken for
  bool remote_eof = false;
  bool remote_closed = false;
  std::string out;  // queued for sending
  bool eof_wanted = false;
  std::vector<std::string> signals;
  bool closed = false;  // closed by its user
  bool have_status = false;
  int exit_status = 0;
  std::string exit_signal;
  bool exit_core = false;
  std::string exit_message;
};

class Conn {
 public:
  Conn(ssh_session session, ssh_event event, Fd wake)
      : session_(session), event_(event), wake_(std::move(wake)) {}
  ~Conn() {
    close();
    if (thread_.joinable()) thread_.join();
  }

  Result<> start() {
    ssh_set_blocking(session_, 0);
    if (ssh_event_add_session(event_, session_) != SSH_OK) {
      return err("ssh: cannot watch the connection: " + sessionError());
    }
    if (ssh_event_add_fd(event_, wake_.get(), POLLIN, onWake, this) != SSH_OK) {
      ssh_event_remove_session(event_, session_);
      return err("ssh: cannot watch the connection's wake-up descriptor");
    }
    thread_ = std::jthread([this] { run(); });
    return {};
  }

  // For a connection whose I/O thread never started.
  void discard() {
    ssh_disconnect(session_);
    ssh_free(session_);
    ssh_event_free(event_);
    session_ = nullptr;
    event_ = nullptr;
  }

  // A new channel for the I/O thread to open (and to start the command in,
  // when one is given).
  std::shared_ptr<Chan> add(Kind kind, std::string target, std::string command = "") {
    auto c = std::make_shared<Chan>(kind, std::move(target));
    if (!command.empty()) {
      c->exec_wanted = true;
      c->exec_cmd = std::move(command);
    }
    {
      std::lock_guard lk(mu_);
      if (dead_) {
        std::lock_guard clk(c->mu);
        c->failure = *dead_;
        return c;
      }
      fresh_.push_back(c);
    }
    wake();
    return c;
  }

  void wake() {
    if (!wake_pending_.exchange(true)) {
      uint64_t one = 1;
      ssize_t n = ::write(wake_.get(), &one, sizeof one);
      (void)n;  // a full counter still wakes the loop
    }
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      closing_ = true;
    }
    wake();
  }

 private:
  static int onWake(socket_t fd, int, void* userdata) {
    uint64_t v;
    ssize_t n = ::read(fd, &v, sizeof v);
    (void)n;
    static_cast<Conn*>(userdata)->woken_ = true;
    return 0;
  }

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
    auto* c = static_cast<Chan*>(ud);
    int which = is_stderr ? 1 : 0;
    std::lock_guard lk(c->mu);
    if (c->closed) return static_cast<int>(len);  // nobody will read it
    size_t room = kInCap > c->in[which].size() ? kInCap - c->in[which].size() : 0;
    size_t take = std::min<size_t>(len, room);
    if (take > 0) {
      c->in[which].append(static_cast<const char*>(data), take);
      c->conn->received_ += take;
      const size_t want = c->want[which];
      if (want > 0 && c->in[which].size() >= std::min(want, kWakeAt)) {
        c->held[which] = false;
        c->cv.notify_all();
      } else if (want > 0) {
        c->held[which] = true;
        c->conn->held_ = true;
      }
    }
    // libssh hands over everything it holds for the stream each time, so
    // what is not taken here is exactly what it still holds.
    if (take < len) {
      c->throttled[which] = true;
      c->held[which] = false;
      c->cv.notify_all();
    } else {
      c->throttled[which] = false;
    }
    return static_cast<int>(take);
  }
  static void onEof(ssh_session, ssh_channel, void* ud) {
    auto* c = static_cast<Chan*>(ud);
    std::lock_guard lk(c->mu);
    c->remote_eof = true;
    c->cv.notify_all();
  }
  static void onClose(ssh_session, ssh_channel, void* ud) {
    auto* c = static_cast<Chan*>(ud);
    std::lock_guard lk(c->mu);
    c->remote_eof = true;
    c->remote_closed = true;
    c->cv.notify_all();
  }
  static void onExitStatus(ssh_session, ssh_channel, int status, void* ud) {
    auto* c = static_cast<Chan*>(ud);
    std::lock_guard lk(c->mu);
    c->have_status = true;
    c->exit_status = status;
  }
  static void onExitSignal(ssh_session, ssh_channel, const char* sig, int core, const char* msg,
                           const char*, void* ud) {
    auto* c = static_cast<Chan*>(ud);
    std::lock_guard lk(c->mu);
    c->exit_signal = sig ? sig : "?";
    c->exit_core = core != 0;
    c->exit_message = msg ? msg : "";
  }

  std::string sessionError() const { return ssh_get_error(session_); }

  void fail(Chan& c, Error e) {
    std::lock_guard lk(c.mu);
    if (!c.failure) c.failure = std::move(e);
    c.cv.notify_all();
  }

  // Releases the libssh channel; libssh sends the close and forgets the
  // channel once the peer's close arrives. Bytes already received stay
  // readable unless the channel's user closed it.
  void release(Chan& c) {
    if (c.ch != nullptr) {
      ssh_remove_channel_callbacks(c.ch, &c.cbs);
      ssh_channel_free(c.ch);
      c.ch = nullptr;
    }
    c.io = Chan::Io::kFreed;
    c.sending.clear();
    std::lock_guard lk(c.mu);
    if (c.closed) {
      c.in[0].clear();
      c.in[1].clear();
    }
    c.cv.notify_all();
  }

  // Before the connection goes: bytes that libssh still holds for a full
  // buffer move into the channel's buffer whatever its size (at most a
  // window's worth), so that a reader still gets every byte that arrived.
  void salvage(Chan& c) {
    if (c.ch == nullptr) return;
    for (int which = 0; which < 2; ++which) {
      for (;;) {
        {
          std::lock_guard lk(c.mu);
          if (c.closed || !c.throttled[which]) break;
        }
        int n = ssh_channel_read_nonblocking(c.ch, scratch_.data(),
                                             static_cast<uint32_t>(scratch_.size()), which);
        std::lock_guard lk(c.mu);
        if (n > 0) {
          c.in[which].append(scratch_.data(), static_cast<size_t>(n));
          c.cv.notify_all();
        }
        if (n < static_cast<int>(scratch_.size())) {
          c.throttled[which] = false;
          break;
        }
      }
    }
  }

  // Wakes the readers that were left waiting with bytes in their buffers.
  void wakeHeld() {
    for (auto& c : chans_) {
      std::lock_guard lk(c->mu);
      if (c->held[0] || c->held[1]) {
        c->held[0] = c->held[1] = false;
        c->cv.notify_all();
      }
    }
    held_ = false;
    received_ = 0;
  }

  void step(Chan& c);
  void pump(Chan& c);
  void run();
  void finish(const Error& why, bool flush);

  ssh_session session_;
  ssh_event event_;
  Fd wake_;  // eventfd: callers' requests for the I/O thread
  std::atomic<bool> wake_pending_{false};
  bool woken_ = false;  // I/O thread only: the eventfd fired during a step
  // I/O thread only: bytes received since readers were last woken, and
  // whether some reader waits for bytes that already arrived.
  size_t received_ = 0;
  bool held_ = false;
  // I/O thread only: libssh held unsent bytes when this step began.
  bool socket_backlog_ = false;
  // I/O thread only: a channel stopped at kPushPerStep in this step.
  bool capped_ = false;

  std::mutex mu_;  // guards fresh_, closing_, dead_
  std::vector<std::shared_ptr<Chan>> fresh_;
  bool closing_ = false;
  std::optional<Error> dead_;

  std::vector<std::shared_ptr<Chan>> chans_;  // I/O thread only
  // I/O thread only: room for bytes that libssh held back for a full buffer.
  std::string scratch_ = std::string(256 << 10, '\0');
  std::jthread thread_;
};

void Conn::step(Chan& c) {
  if (c.io == Chan::Io::kFreed) return;
  bool closed, exec_wanted;
  std::string exec_cmd;
  std::vector<std::string> signals;
  {
    std::lock_guard lk(c.mu);
    closed = c.closed || c.failure.has_value();
    exec_wanted = c.exec_wanted && !c.exec_done;
    if (exec_wanted) exec_cmd = c.exec_cmd;
    if (c.io == Chan::Io::kOpen) signals.swap(c.signals);
  }
  // Signals go out before a close that was asked for after them.
  for (const auto& s : signals) {
    if (c.ch != nullptr) ssh_channel_request_send_signal(c.ch, s.c_str());
  }
  if (closed && c.io == Chan::Io::kOpening) {
    // Free it only once the host answered, so that the host's end of the
    // channel is closed as well.
    int rc = c.kind == Kind::kSession
                 ? ssh_channel_open_session(c.ch)
                 : ssh_channel_open_forward_unix(c.ch, c.target.c_str(), "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return;
  }
  if (closed) {
    release(c);
    return;
  }

  if (c.io == Chan::Io::kNew) {
    c.ch = ssh_channel_new(session_);
    if (c.ch == nullptr) {
      fail(c, Error("ssh: cannot make a channel: " + sessionError()));
      release(c);
      return;
    }
    c.conn = this;
    c.cbs = {};
    c.cbs.userdata = &c;
    c.cbs.channel_data_function = onData;
    c.cbs.channel_eof_function = onEof;
    c.cbs.channel_close_function = onClose;
    c.cbs.channel_exit_status_function = onExitStatus;
    c.cbs.channel_exit_signal_function = onExitSignal;
    ssh_callbacks_init(&c.cbs);
    ssh_set_channel_callbacks(c.ch, &c.cbs);
    c.io = Chan::Io::kOpening;
  }
  if (c.io == Chan::Io::kOpening) {
    int rc = c.kind == Kind::kSession
                 ? ssh_channel_open_session(c.ch)
                 : ssh_channel_open_forward_unix(c.ch, c.target.c_str(), "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      fail(c, Error("ssh: " + sessionError()));
      release(c);
      return;
    }
    c.io = Chan::Io::kOpen;
    std::lock_guard lk(c.mu);
    c.opened = true;
    c.cv.notify_all();
  }
  if (c.io == Chan::Io::kOpen && exec_wanted) c.io = Chan::Io::kExec;
  if (c.io == Chan::Io::kExec) {
    int rc = ssh_channel_request_exec(c.ch, exec_cmd.c_str());
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      fail(c, Error("ssh: cannot start the command: " + sessionError()));
      release(c);
      return;
    }
    c.io = Chan::Io::kOpen;
    std::lock_guard lk(c.mu);
    c.exec_done = true;
    c.cv.notify_all();
  }
  pump(c);
}

// Moves queued bytes into libssh as far as the peer's window allows, and
// bytes that libssh held back (a full buffer) into the channel's buffers.
void Conn::pump(Chan& c) {
  bool eof_wanted, remote_closed;
  {
    std::lock_guard lk(c.mu);
    if (c.sending.empty() && !c.out.empty()) {
      c.sending.swap(c.out);
      c.sent = 0;
      c.cv.notify_all();  // writers waiting for room
    }
    eof_wanted = c.eof_wanted;
    remote_closed = c.remote_closed;
  }
  if (remote_closed) {
    c.sending.clear();
    c.sent = 0;
  }
  size_t pushed = 0;
  while (c.sent < c.sending.size() && !socket_backlog_ && pushed < kPushPerStep) {
    uint32_t window = ssh_channel_window_size(c.ch);
    if (window == 0) break;
    size_t n = std::min<size_t>({c.sending.size() - c.sent, window, kPushPerStep - pushed});
    int w = ssh_channel_write(c.ch, c.sending.data() + c.sent, static_cast<uint32_t>(n));
    if (w < 0) {
      fail(c, Error("ssh: write: " + sessionError()));
      release(c);
      return;
    }
    if (w == 0) break;
    c.sent += static_cast<size_t>(w);
    pushed += static_cast<size_t>(w);
  }
  // Held back by the cap with window left: nothing from the peer is due
  // before it gets more, so the next round goes on without waiting for it.
  if (pushed >= kPushPerStep && c.sent < c.sending.size() && ssh_channel_window_size(c.ch) > 0) {
    capped_ = true;
  }
  if (c.sent == c.sending.size() && !c.sending.empty()) {
    c.sending.clear();
    c.sent = 0;
    std::lock_guard lk(c.mu);
    if (!c.out.empty()) {
      c.sending.swap(c.out);
      c.cv.notify_all();
    }
  }
  if (eof_wanted && !c.eof_sent && c.sending.empty() && !remote_closed) {
    bool drained;
    {
      std::lock_guard lk(c.mu);
      drained = c.out.empty();
    }
    if (drained) {
      c.eof_sent = true;
      if (ssh_channel_send_eof(c.ch) == SSH_ERROR) {
        fail(c, Error("ssh: send end of file: " + sessionError()));
        release(c);
        return;
      }
    }
  }
  for (int which = 0; which < 2; ++which) {
    size_t room;
    {
      std::lock_guard lk(c.mu);
      if (!c.throttled[which]) continue;
      room = kInCap > c.in[which].size() ? kInCap - c.in[which].size() : 0;
    }
    if (room == 0) continue;
    const size_t want = std::min(room, scratch_.size());
    int n = ssh_channel_read_nonblocking(c.ch, scratch_.data(), static_cast<uint32_t>(want), which);
    std::lock_guard lk(c.mu);
    if (n > 0) c.in[which].append(scratch_.data(), static_cast<size_t>(n));
    if (n < static_cast<int>(want)) c.throttled[which] = false;
    // Also when nothing came: a reader that waits for these bytes must see
    // that there are none (the end of the stream may have been told before).
    c.cv.notify_all();
  }
}

void Conn::run() {
  std::optional<Error> why;
  bool flush = false;
  int failed_polls = 0;
  // Received data reaches the channels through callbacks, so the channels
  // need a look only when a caller asked for something or one of them waits
  // for an answer or for window: most rounds of a transfer skip it.
  bool need_step = true;
  for (;;) {
    wake_pending_.store(false);
    woken_ = false;
    bool closing;
    {
      std::lock_guard lk(mu_);
      if (!fresh_.empty()) need_step = true;
      for (auto& c : fresh_) chans_.push_back(std::move(c));
      fresh_.clear();
      closing = closing_;
    }
    bool busy = false;
    if (need_step || closing) {
      socket_backlog_ = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
      capped_ = false;
      for (auto& c : chans_) {
        step(*c);
        busy =
            busy || c->io == Chan::Io::kOpening || c->io == Chan::Io::kExec || !c->sending.empty();
      }
      std::erase_if(chans_,
                    [](const std::shared_ptr<Chan>& c) { return c->io == Chan::Io::kFreed; });
    }
    if (closing) {
      why = Error("ssh connection closed", ErrorKind::kClosed);
      flush = true;
      break;
    }
    if (!ssh_is_connected(session_)) {
      why = Error("ssh connection lost: " + sessionError(), ErrorKind::kClosed);
      break;
    }
    int rc = ssh_event_dopoll(event_, woken_ || held_ || capped_ ? 0 : -1);
    if (held_ && (rc == SSH_AGAIN || received_ >= kWakeEvery)) wakeHeld();
    if (rc == SSH_ERROR) {
      if (!ssh_is_connected(session_) || ++failed_polls > 100) {
        why = Error("ssh connection lost: " + sessionError(), ErrorKind::kClosed);
        break;
      }
    } else {
      failed_polls = 0;
    }
    need_step = busy || woken_;
  }
  finish(*why, flush);
}

void Conn::finish(const Error& why, bool flush) {
  {
    std::lock_guard lk(mu_);
    dead_ = why;
    for (auto& c : fresh_) chans_.push_back(std::move(c));
    fresh_.clear();
  }
  for (auto& c : chans_) salvage(*c);
  for (auto& c : chans_) fail(*c, why);  // wakes every reader, held ones too
  if (flush) {
    // Let the last requests (a KILL signal, closes) reach the kernel.
    for (auto& c : chans_) release(*c);
    auto until = std::chrono::steady_clock::now() + kCloseFlushLimit;
    while (ssh_is_connected(session_) && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) &&
           std::chrono::steady_clock::now() < until) {
      if (ssh_event_dopoll(event_, 100) == SSH_ERROR) break;
    }
  }
  for (auto& c : chans_) release(*c);
  chans_.clear();
  ssh_event_remove_fd(event_, wake_.get());
  ssh_event_remove_session(event_, session_);
  ssh_disconnect(session_);
  ssh_free(session_);
  ssh_event_free(event_);
  session_ = nullptr;
  event_ = nullptr;
}

}  // namespace sshio

namespace {

using sshio::Chan;
using sshio::Conn;

Error closedError() {
  return Error("ssh channel closed", ErrorKind::kClosed);
}

// Go-style names are what OpenSSH sends; the number follows the shell's
// 128 + signal convention.
int signalNumber(std::string_view name) {
  static const std::pair<std::string_view, int> kSignals[] = {
      {"ABRT", 6},  {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},  {"ILL", 4},
      {"INT", 2},   {"KILL", 9},  {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11},
      {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
  for (const auto& [n, v] : kSignals) {
    if (n == name) return v;
  }
  return 0;
}

Result<size_t> readChan(Conn& conn, Chan& c, int which, char* buf, size_t n) {
  if (n == 0) return size_t{0};
  bool wake = false;
  size_t got = 0;
  {
    std::unique_lock lk(c.mu);
    for (;;) {
      if (c.closed) return unexpected(closedError());
      if (!c.in[which].empty()) {
        got = c.in[which].take(buf, n);
        wake = c.throttled[which] && c.in[which].size() < sshio::kInCap / 2;
        break;
      }
      if (c.throttled[which]) {
        // Bytes that arrived were lost with the connection: no clean end.
        if (c.failure) return unexpected(*c.failure);
        // The rest waits inside libssh: have the I/O thread fetch it.
        lk.unlock();
        conn.wake();
        lk.lock();
        if (c.in[which].empty() && c.throttled[which] && !c.failure && !c.closed) {
          c.want[which] = n;
          c.cv.wait(lk);
          c.want[which] = 0;
        }
        continue;
      }
      if (c.remote_eof) return size_t{0};
      if (c.failure) return unexpected(*c.failure);
      c.want[which] = n;
      c.cv.wait(lk);
      c.want[which] = 0;
    }
  }
  if (wake) conn.wake();
  return got;
}

// A view of one stream of a channel; closing it leaves the channel alone.
class ChannelReader : public ByteStream {
 public:
  ChannelReader(std::shared_ptr<Conn> conn, std::shared_ptr<Chan> chan, int which)
      : conn_(std::move(conn)), chan_(std::move(chan)), which_(which) {}
  Result<size_t> read(char* buf, size_t n) override {
    return readChan(*conn_, *chan_, which_, buf, n);
  }
  Result<> write(std::string_view) override { return err("ssh: this stream is read-only"); }
  void close() override {}

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Chan> chan_;
  int which_;
};

Result<> writeChan(Conn& conn, Chan& c, std::string_view data) {
  {
    std::unique_lock lk(c.mu);
    for (;;) {
      if (c.closed) return unexpected(closedError());
      if (c.failure) return unexpected(*c.failure);
      if (c.remote_closed) return err("ssh: the host closed the channel", ErrorKind::kClosed);
      if (c.eof_wanted) return err("ssh: write after the end of input");
      if (c.out.size() < sshio::kOutCap) break;
      c.cv.wait(lk);
    }
    c.out.append(data);
  }
  conn.wake();
  return {};
}

Result<> closeWriteChan(Conn& conn, Chan& c) {
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return unexpected(closedError());
    if (c.failure) return unexpected(*c.failure);
    c.eof_wanted = true;
  }
  conn.wake();
  return {};
}

// The writing side of a channel as a stream of its own; close() sends end
// of input.
class ChannelWriter : public ByteStream {
 public:
  ChannelWriter(std::shared_ptr<Conn> conn, std::shared_ptr<Chan> chan)
      : conn_(std::move(conn)), chan_(std::move(chan)) {}
  Result<size_t> read(char*, size_t) override { return err("ssh: this stream is write-only"); }
  Result<> write(std::string_view data) override { return writeChan(*conn_, *chan_, data); }
  void close() override { ignoreError(closeWriteChan(*conn_, *chan_)); }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Chan> chan_;
};

}  // namespace

SSHChannel::SSHChannel(std::shared_ptr<sshio::Conn> conn, std::shared_ptr<sshio::Chan> chan)
    : conn_(std::move(conn)), chan_(std::move(chan)) {}

SSHChannel::~SSHChannel() {
  close();
}

Result<size_t> SSHChannel::read(char* buf, size_t n) {
  return readChan(*conn_, *chan_, 0, buf, n);
}

Result<size_t> SSHChannel::readStderr(char* buf, size_t n) {
  return readChan(*conn_, *chan_, 1, buf, n);
}

Result<> SSHChannel::write(std::string_view data) {
  return writeChan(*conn_, *chan_, data);
}

Result<> SSHChannel::closeWrite() {
  return closeWriteChan(*conn_, *chan_);
}

Result<> SSHChannel::signal(std::string_view name) {
  {
    std::lock_guard lk(chan_->mu);
    if (chan_->closed) return unexpected(closedError());
    if (chan_->failure) return unexpected(*chan_->failure);
    if (chan_->remote_closed) return {};
    chan_->signals.emplace_back(name);
  }
  conn_->wake();
  return {};
}

Result<> SSHChannel::waitExit() {
  Chan& c = *chan_;
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.remote_closed || c.failure || c.closed; });
  if (c.remote_closed) {
    if (c.have_status) {
      if (c.exit_status == 0) return {};
      return errf("Process exited with status {}", c.exit_status);
    }
    if (!c.exit_signal.empty()) {
      std::string text = fmt::format("Process exited with status {} from signal {}",
                                     128 + signalNumber(c.exit_signal), c.exit_signal);
      if (!c.exit_message.empty()) text += ". Reason was: " + c.exit_message;
      return err(text);
    }
    return err("wait: remote command exited without exit status or exit signal");
  }
  if (c.failure) return unexpected(*c.failure);
  return unexpected(closedError());
}

void SSHChannel::close() {
  {
    std::lock_guard lk(chan_->mu);
    if (chan_->closed) return;
    chan_->closed = true;
    chan_->cv.notify_all();
  }
  conn_->wake();
}

std::unique_ptr<ByteStream> SSHChannel::stdoutReader() {
  return std::make_unique<ChannelReader>(conn_, chan_, 0);
}

std::unique_ptr<ByteStream> SSHChannel::stderrReader() {
  return std::make_unique<ChannelReader>(conn_, chan_, 1);
}

std::unique_ptr<ByteStream> SSHChannel::stdinWriter() {
  return std::make_unique<ChannelWriter>(conn_, chan_);
}

Result<std::unique_ptr<SSHConnection>> SSHConnection::adopt(ssh_session_struct* session) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ssh_event event = wake.valid() ? ssh_event_new() : nullptr;
  if (event == nullptr) {
    ssh_disconnect(session);
    ssh_free(session);
    return err("ssh: cannot set up the connection's I/O");
  }
  auto conn = std::make_shared<Conn>(session, event, std::move(wake));
  if (auto r = conn->start(); !r) {
    conn->discard();
    return unexpected(r.error());
  }
  return std::unique_ptr<SSHConnection>(new SSHConnection(std::move(conn)));
}

SSHConnection::~SSHConnection() {
  close();
}

Result<std::unique_ptr<SSHChannel>> SSHConnection::exec(std::string_view command) {
  auto c = conn_->add(sshio::Kind::kSession, "", std::string(command));
  {
    std::unique_lock lk(c->mu);
    c->cv.wait(lk, [&] { return c->exec_done || c->failure; });
    if (c->failure) return unexpected(*c->failure);
  }
  return std::make_unique<SSHChannel>(conn_, std::move(c));
}

Result<std::unique_ptr<SSHChannel>> SSHConnection::openUnix(std::string_view path) {
  auto c = conn_->add(sshio::Kind::kUnix, std::string(path));
  {
    std::unique_lock lk(c->mu);
    c->cv.wait(lk, [&] { return c->opened || c->failure; });
    if (c->failure) return unexpected(*c->failure);
  }
  return std::make_unique<SSHChannel>(conn_, std::move(c));
}

void SSHConnection::close() {
  conn_->close();
}

}  // namespace tnvk
