/*
 * Talks HTTP over a plain TCP socket with one receive buffer, buf_, that read() and waitClosed()
 * both grow through fill(). read() takes one response off the front of buf_ and leaves any later
 * bytes there for the next call. fill() returns 0 when the peer ended the stream and a negative
 * value when the deadline passed or recv failed.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace tnvk::testing {

using Clock = std::chrono::steady_clock;

// Lines without a colon, the status line among them, are skipped; the name before the colon is
// compared without regard to case and the first match wins.
std::string RawResponse::header(std::string_view name) const {
  for (const std::string& line : splitString(head, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (equalFold(trimSpace(std::string_view(line).substr(0, colon)), name)) {
      return std::string(trimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return {};
}

Result<RawClient> RawClient::connect(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // A colon in the host marks an IPv6 literal such as "::1"; inet_pton takes only numeric
  // addresses, so a name like "localhost" is refused as a bad address.
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
      return errf("bad address {}", host);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return errf("bad address {}", host);
    len = sizeof *a;
  }
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return unexpected(sysError("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return unexpected(sysError(fmt::format("connect {} port {}", host, port), errno));
  }
  return RawClient(std::move(fd));
}

Result<> RawClient::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE that
    // would end the test process; short sends loop on the rest.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(sysError("send", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

long RawClient::fill(Clock::time_point deadline) {
  for (;;) {
    // Rounding up turns 0.4 ms left into a 1 ms poll rather than an early time-out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char tmp[65536];
    ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ECONNRESET ? 0 : -1;
    buf_.append(tmp, static_cast<size_t>(n));
    return n;
  }
}

Result<RawResponse> RawClient::read(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    long n = fill(deadline);
    if (n == 0) return err("the server closed the connection", ErrorKind::kClosed);
    if (n < 0) return err("no answer in time", ErrorKind::kTimeout);
  }
  RawResponse r;
  r.head = buf_.substr(0, end);
  // The status is the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404,
  // and an unparsable one gives 0.
  auto sp = r.head.find(' ');
  r.status = sp == std::string::npos
                 ? 0
                 : static_cast<int>(parseInt(r.head.substr(sp + 1, 3)).value_or(0));
  // Without Content-Length the body is empty; the one deadline set above covers the headers and
  // the body together.
  size_t length = static_cast<size_t>(parseInt(r.header("Content-Length")).value_or(0));
  while (buf_.size() < end + 4 + length) {
    long n = fill(deadline);
    if (n == 0) return err("the server closed the connection", ErrorKind::kClosed);
    if (n < 0) return err("no answer in time", ErrorKind::kTimeout);
  }
  r.body = buf_.substr(end + 4, length);
  buf_.erase(0, end + 4 + length);
  return r;
}

bool RawClient::waitClosed(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    long n = fill(deadline);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

}  // namespace tnvk::testing
