#include "server/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sys.h"
#include "common/text.h"

namespace tnvk {

std::string Call::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

int64_t Call::pathInt(std::string_view name) const {
  return parseInt(param(name)).value_or(0);
}

namespace {

std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> out = splitString(path, '/');
  return out;
}

}  // namespace

void Router::add(std::string method, std::string pattern, RouteFn fn) {
  routes_.push_back(Route{std::move(method), pathSegments(pattern), std::move(fn)});
}

const RouteFn* Router::match(const std::string& method, const std::string& path,
                             std::vector<std::pair<std::string, std::string>>& params) const {
  const std::string& m = method == "HEAD" ? std::string("GET") : method;
  std::vector<std::string> segs = pathSegments(path);
  for (const auto& r : routes_) {
    if (r.method != m || r.segments.size() != segs.size()) continue;
    std::vector<std::pair<std::string, std::string>> found;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& p = r.segments[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) ok = false;
        found.emplace_back(p.substr(1, p.size() - 2), segs[i]);
      } else {
        ok = p == segs[i];
      }
    }
    if (ok) {
      params = std::move(found);
      return &r.fn;
    }
  }
  return nullptr;
}

void writeJSON(httplib::Response& res, int status, const JSON& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  if (value.is_null()) {
    res.set_header("Content-Type", "application/json");
    return;
  }
  res.set_content(jsonCompact(value) + "\n", "application/json");
}

JSON okJSON() {
  JSON j = JSON::object();
  j["ok"] = true;
  return j;
}

int httpStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kConflict:
    case ErrorKind::kStopped:
    case ErrorKind::kAmbiguous:
      return 409;
    case ErrorKind::kTimeout:
      return 504;
    case ErrorKind::kOther:
    case ErrorKind::kClosed:
      break;
  }
  return 500;
}

void fail(httplib::Response& res, int status, std::string_view message) {
  JSON j = JSON::object();
  j["detail"] = message;
  writeJSON(res, status, j);
}

bool readJSONValue(Call& c, JSON& out) {
  std::string_view body = c.req.body;
  if (body.size() > kMaxJSONBody) body = body.substr(0, kMaxJSONBody);
  auto j = parseFirstJSON(body);
  if (!j) {
    fail(c.res, 400, "bad request body");
    return false;
  }
  out = std::move(*j);
  return true;
}

// ---- connections ----

namespace {

using Clock = std::chrono::steady_clock;

// Set on the accepting thread while it answers a connection it could not
// give a thread of its own.
thread_local bool t_refuse_connection = false;

// "::ffff:192.0.2.1" as "192.0.2.1": the listener may take IPv4 clients on
// an IPv6 socket, and addresses are compared and logged as clients know them.
std::string plainAddress(const sockaddr_storage& ss, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

// Waits until fd is ready for `events` or `wake` is signalled, at most until
// the deadline. True when fd is ready.
bool waitReady(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, wake >= 0 ? 2 : 1,
                   static_cast<int>(std::min<int64_t>(left.count(), 60 * 60 * 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) continue;  // the deadline is checked at the top
    if (wake >= 0 && (p[1].revents & POLLIN)) return false;
    return (p[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// One connection's socket as the library reads and writes it, with this
// server's limits: the request line and headers are read against one
// deadline and a size cap; the body is read with a limit per read and its
// bytes are counted, so that a request whose body was not read to the end
// closes the connection instead of being mistaken for the next request.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, int wake, const HTTPServer::Options& o) : fd_(fd), wake_(wake), o_(o) {}

  // Waits for the first byte of the next request; false when the connection
  // ended, stayed idle beyond the limit or the server stops.
  bool waitForRequest(std::chrono::milliseconds limit) {
    if (pos_ < buf_.size()) return true;
    if (!waitReady(fd_, POLLIN, wake_, Clock::now() + limit)) return false;
    return fill(Clock::now() + limit) > 0;
  }
  // A new request starts: its header block must be complete by the deadline.
  void startRequest(Clock::time_point deadline) {
    in_headers_ = true;
    deadline_ = deadline;
    header_bytes_ = 0;
    body_expected_ = 0;
    body_read_ = 0;
  }
  // The headers are parsed; what follows is the body of `length` bytes.
  void startBody(uint64_t length) {
    in_headers_ = false;
    body_expected_ = length;
  }
  bool bodyConsumed() const { return !in_headers_ && body_read_ >= body_expected_; }

  // Reads what the client still sends for a little while after an answer
  // that left its body unread, so that closing does not reset the
  // connection before the client has read the answer.
  void drainBeforeClose() {
    ::shutdown(fd_, SHUT_WR);
    auto until = Clock::now() + std::chrono::seconds(2);
    size_t left = kMaxRequestBody;
    char tmp[16384];
    while (left > 0 && waitReady(fd_, POLLIN, -1, until)) {
      ssize_t n = ::recv(fd_, tmp, std::min(sizeof tmp, left), 0);
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
  }

  bool is_readable() const override {
    if (pos_ < buf_.size()) return true;
    return waitReady(fd_, POLLIN, in_headers_ ? wake_ : -1, readDeadline());
  }
  bool is_writable() const override {
    return waitReady(fd_, POLLOUT, -1, Clock::now() + std::chrono::hours(24));
  }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= buf_.size()) {
      pos_ = 0;
      buf_.clear();
      if (fill(readDeadline()) <= 0) return -1;
    }
    size_t n = std::min(size, buf_.size() - pos_);
    if (in_headers_) {
      if (header_bytes_ + n > o_.max_header_bytes) return -1;
      header_bytes_ += n;
    } else {
      body_read_ += n;
    }
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear();
    port = 0;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      ip = plainAddress(ss, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear();
    port = 0;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      ip = plainAddress(ss, port);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point readDeadline() const {
    return in_headers_ ? deadline_ : Clock::now() + o_.header_limit;
  }
  // Reads what is there (after waiting for it up to the deadline) into the
  // buffer; the count, 0 at the end of the stream, -1 on failure or time-out.
  ssize_t fill(Clock::time_point deadline) {
    if (!waitReady(fd_, POLLIN, in_headers_ ? wake_ : -1, deadline)) return -1;
    buf_.resize(16384);
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      buf_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      pos_ = 0;
      return n;
    }
  }

  const int fd_;
  const int wake_;  // readable once the server stops
  const HTTPServer::Options& o_;
  std::string buf_;  // bytes received and not yet given to the library
  size_t pos_ = 0;
  bool in_headers_ = true;
  Clock::time_point deadline_ = Clock::now() + std::chrono::hours(24);
  size_t header_bytes_ = 0;
  uint64_t body_expected_ = 0;
  uint64_t body_read_ = 0;
};

// The answer to a connection that gets no thread: written on the accepting
// thread without waiting (the socket's buffer is empty), then closed.
void refuseConnection(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: application/json\r\n"
      "Cache-Control: no-store\r\n"
      "Retry-After: 1\r\n"
      "Connection: close\r\n"
      "Content-Length: 52\r\n"
      "\r\n"
      "{\"detail\":\"the NAS is busy; try again in a moment\"}\n";
  static_assert(kBusy.size() - kBusy.find("\r\n\r\n") - 4 == 52);
  ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;
  ::shutdown(fd, SHUT_WR);
  // What the client sent already is read away, so that the close does not
  // reset the connection under the answer; nothing is waited for.
  char tmp[4096];
  while (::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
  }
}

// Runs each connection on a thread of its own, at most `limit` at once, so
// that a long download never blocks the console. shutdown() waits for
// running connections up to the drain limit; threads still running then are
// left to end with the process.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  ConnectionThreads(int limit, std::chrono::milliseconds drain_limit, std::atomic<bool>* drained)
      : limit_(limit), drain_limit_(drain_limit), drained_(drained) {}
  void enqueue(std::function<void()> fn) override {
    if (threads_.running() < limit_ && threads_.trySpawn(fn)) return;
    t_refuse_connection = true;
    fn();
    t_refuse_connection = false;
  }
  void shutdown() override {
    bool done = threads_.waitIdle(drain_limit_);
    *drained_ = done;
    if (!done) threads_.abandon();
  }

 private:
  const int limit_;
  std::chrono::milliseconds drain_limit_;
  std::atomic<bool>* drained_;
  ThreadSet threads_;
};

bool expectsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

// The library's server with this server's own socket, connection loop and
// stream (the library reads one request at a time from it).
class HTTPListener : public httplib::Server {
 public:
  explicit HTTPListener(HTTPServer::Options o) : o_(std::move(o)) {
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  ~HTTPListener() override {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET && !is_running()) ::close(s);
  }

  const HTTPServer::Options& options() const { return o_; }

  // Binds and listens; returns the port.
  Result<int> bindTo(const std::string& listen, const std::string& host, int port);
  // Wakes every connection that waits for a request or its headers.
  void wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
    (void)n;
  }

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool serveConnection(int fd);

  HTTPServer::Options o_;
  Fd wake_;
};

Result<int> HTTPListener::bindTo(const std::string& listen, const std::string& host, int port) {
  struct Candidate {
    int family;
    sockaddr_storage addr;
    socklen_t len;
  };
  std::vector<Candidate> candidates;
  if (host.empty()) {
    // Every address of both families: one IPv6 socket that also takes IPv4
    // clients, or IPv4 alone where the system has no IPv6.
    Candidate v6{AF_INET6, {}, sizeof(sockaddr_in6)};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&v6.addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    Candidate v4{AF_INET, {}, sizeof(sockaddr_in)};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&v4.addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<uint16_t>(port));
    candidates = {v6, v4};
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string port_text = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
    if (gai != 0) return errf("listen tcp {}: lookup {}: {}", listen, host, gai_strerror(gai));
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      Candidate c{ai->ai_family, {}, ai->ai_addrlen};
      std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
      candidates.push_back(c);
    }
    ::freeaddrinfo(res);
  }
  int bind_errno = EADDRNOTAVAIL;
  for (const auto& c : candidates) {
    Fd fd(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      bind_errno = errno;
      continue;
    }
    int yes = 1, no = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (c.family == AF_INET6 && host.empty()) {
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&c.addr), c.len) != 0) {
      bind_errno = errno;
      // Another family may still work; a taken port will not.
      if (bind_errno == EADDRINUSE) break;
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      bind_errno = errno;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    int bound = 0;
    plainAddress(ss, bound);
    svr_sock_ = fd.release();
    return bound;
  }
  return errf("listen tcp {}: bind: {}", listen, std::strerror(bind_errno));
}

bool HTTPListener::process_and_close_socket(socket_t sock) {
  Fd fd(sock);
  if (t_refuse_connection) {
    refuseConnection(fd.get());
    return false;
  }
  return serveConnection(fd.get());
}

bool HTTPListener::serveConnection(int fd) {
  ConnStream strm(fd, wake_.get(), o_);
  const auto started = Clock::now();
  bool ok = true;
  for (size_t n = 0; n < HTTPServer::kMaxRequestsPerConnection; ++n) {
    if (svr_sock_ == INVALID_SOCKET) break;  // the server stops
    // The first request's header deadline runs from the connection's start;
    // a later one's from its first byte.
    auto wait = n == 0 ? o_.header_limit - (Clock::now() - started) : o_.idle_limit;
    if (!strm.waitForRequest(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
      break;
    }
    strm.startRequest(n == 0 ? started + o_.header_limit : Clock::now() + o_.header_limit);
    bool closed = false;
    const bool last = n + 1 == HTTPServer::kMaxRequestsPerConnection;
    ok = process_request(strm, last, closed, [&](httplib::Request& req) {
      uint64_t length = 0;
      if (req.has_header("Content-Length")) {
        length = parseInt(req.get_header_value("Content-Length")).value_or(0);
      } else if (!req.has_header("Transfer-Encoding") && expectsBody(req.method)) {
        // No length and no chunks: an empty body (the library would read
        // until the client closes).
        req.set_header("Content-Length", "0");
      }
      strm.startBody(length);
    });
    if (ok && !strm.bodyConsumed()) {
      strm.drainBeforeClose();
      break;
    }
    if (!ok || closed || last) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  return ok;
}

// ---- listener ----

Result<std::pair<std::string, int>> splitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return errf("address {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return errf("address {}: too many colons in address", addr);
  }
  auto p = parseInt(port);
  if (!p || *p < 0 || *p > 65535) return errf("address {}: invalid port", addr);
  return std::pair{host, static_cast<int>(*p)};
}

HTTPServer::HTTPServer(Handler handler, std::chrono::milliseconds drain_limit)
    : HTTPServer(std::move(handler), Options{.drain_limit = drain_limit}) {}

HTTPServer::HTTPServer(Handler handler, Options opts)
    : svr_(std::make_unique<HTTPListener>(std::move(opts))) {
  const Options& o = svr_->options();
  auto h = [handler](const httplib::Request& req, httplib::Response& res) { handler(req, res); };
  svr_->Get(".*", h);
  svr_->Post(".*", h);
  svr_->Put(".*", h);
  svr_->Delete(".*", h);
  svr_->Patch(".*", h);
  svr_->Options(".*", h);
  if (o.before_body) {
    // A refusal leaves the body unread, so the connection ends after it.
    auto check = [&o](const httplib::Request& req, httplib::Response& res) {
      if (o.before_body(req, res)) return true;
      res.set_header("Connection", "close");
      return false;
    };
    // The library's answer on this path leaves out the body's length.
    auto check_expect = [check](const httplib::Request& req, httplib::Response& res) {
      if (check(req, res)) return true;
      res.set_header("Content-Length", std::to_string(res.body.size()));
      return false;
    };
    svr_->set_pre_routing_handler([check](const httplib::Request& req, httplib::Response& res) {
      return check(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    // A client that waits for "100 Continue" before it sends the body hears
    // the refusal instead.
    svr_->set_expect_100_continue_handler(
        [check_expect](const httplib::Request& req, httplib::Response& res) {
          return check_expect(req, res) ? 100 : res.status;
        });
  }
  svr_->new_task_queue = [this] {
    const Options& o = svr_->options();
    return new ConnectionThreads(o.max_connections, o.drain_limit, &drained_);
  };
  // What the library puts in its "Keep-Alive" answer header, and its own
  // limits where its code reads them; the connection loop above keeps them.
  svr_->set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(o.idle_limit).count());
  svr_->set_keep_alive_max_count(kMaxRequestsPerConnection);
  svr_->set_read_timeout(o.header_limit);
  svr_->set_write_timeout(std::chrono::hours(24));
  svr_->set_payload_max_length(kMaxRequestBody);
}

HTTPServer::~HTTPServer() = default;

Result<> HTTPServer::bind(const std::string& listen) {
  auto [host, port] = TNVK_TRY(splitHostPort(listen));
  port_ = TNVK_TRY(svr_->bindTo(listen, host, port));
  return {};
}

Result<> HTTPServer::serve() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    started_ = true;
  }
  bool ok = svr_->listen_after_bind();
  finished_ = true;
  std::lock_guard lock(mu_);
  if (!ok && !stopping_) return err("accept failed");
  return {};
}

void HTTPServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (!started_) return;
  }
  // The listener may not have reached its accept loop yet; the library's
  // stop only takes effect once it has.
  while (!svr_->is_running() && !finished_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  svr_->stop();
  svr_->wake();
}

bool HTTPServer::drained() const {
  return drained_;
}

}  // namespace tnvk
