/*
 * Formats host:port text and opens TCP connections within a time limit. dialTcp resolves the host,
 * then tries each address in turn with a non-blocking connect. It polls for writability against
 * one deadline shared by all addresses and returns the last per-address error if none connects. A
 * timeout ends the whole dial at once and does not move on to the next address. A connected socket
 * is then made blocking again unless asked otherwise, and optionally given TCP_NODELAY and
 * keep-alive settings.
 */
#include "common/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace tnvk {

std::string hostPort(const std::string& host, int port) {
  // Any colon marks an IPv6 literal; for example, "::1" with 22 gives "[::1]:22".
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

Result<Fd> dialTcp(const std::string& host, int port, std::chrono::milliseconds limit,
                   const DialOptions& opts) {
  const std::string addr = hostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With the numeric flags, a host name makes getaddrinfo fail instead of starting a DNS lookup.
  if (opts.numeric_only) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return errf("connect to {}: {}", addr, gai_strerror(rc));
  }
  // The guard frees the address list on every return, including success.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // This message is returned only when the lookup gives no addresses.
  Error last("connect to " + addr + ": no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // A non-blocking socket makes connect return EINPROGRESS at once, so poll can bound the wait.
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd.valid()) {
      last = sysError("connect to " + addr, errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = sysError("connect to " + addr, errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int rc;
      do {
        // The time left is recomputed before each poll, so EINTR retries cannot stretch the
        // deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return err("connect to " + addr + ": timed out", ErrorKind::kTimeout);
        }
        rc = ::poll(&p, 1, static_cast<int>(left.count()));
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) return err("connect to " + addr + ": timed out", ErrorKind::kTimeout);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // SO_ERROR holds the outcome of the pending connect. If poll or getsockopt fails, errno is
      // used as the cause instead.
      if (rc < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr != 0) {
        last = sysError("connect to " + addr, soerr);
        continue;
      }
    }
    if (!opts.keep_nonblocking) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    if (opts.no_delay) {
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (opts.keep_alive) {
      // Probes start after 15 s idle, then 4 probes 5 s apart, so 15 + 4*5 = 35 s, which matches
      // kDeadPeerAfter.
      int one = 1, idle = 15, interval = 5, count = 4;
      // Sent data unacknowledged this long ends the connection as well
      // (milliseconds); it also bounds the probes' own wait.
      unsigned user_timeout = static_cast<unsigned>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kDeadPeerAfter).count());
      ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    }
    return fd;
  }
  return unexpected(last);
}

}  // namespace tnvk
