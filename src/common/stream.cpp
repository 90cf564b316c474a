/*
 * Implements ByteStream over an owned descriptor, plus exact reads and Unix-socket connects.
 * readExact loops over read until n bytes arrive and turns a zero read into kClosed. FdStream
 * retries EINTR everywhere. Writes use send with MSG_NOSIGNAL so a closed peer gives EPIPE instead
 * of SIGPIPE, and fall back to write for descriptors that are not sockets, such as pipes.
 */
#include "common/stream.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tnvk {

Result<> readExact(ByteStream& s, char* buf, size_t n) {
  size_t got = 0;
  // When n is 0 no read happens and the call succeeds.
  while (got < n) {
    size_t r = TNVK_TRY(s.read(buf + got, n - got));
    if (r == 0) return err("unexpected end of stream", ErrorKind::kClosed);
    got += r;
  }
  return {};
}

Result<size_t> FdStream::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_.get(), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return unexpected(sysError("read", errno));
  }
}

Result<> FdStream::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    // ENOTSOCK means a pipe or file, where send cannot be used.
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd_.get(), data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return unexpected(sysError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

void FdStream::close() {
  // shutdown wakes a reader blocked in another thread; the descriptor itself
  // is closed by the owner's destructor, so no other thread can see it reused.
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<std::unique_ptr<FdStream>> connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs one byte left for its terminating NUL, which memcpy copies along with it.
  if (path.size() >= sizeof addr.sun_path) return errf("connect {}: path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return unexpected(sysError("socket", errno));
  for (;;) {
    // The retry on EINTR lets an interrupted connect start over on the same socket.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    return unexpected(sysError("connect " + path, errno));
  }
  return std::make_unique<FdStream>(std::move(fd));
}

}  // namespace tnvk
