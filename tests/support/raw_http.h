// A client that speaks HTTP/1.1 byte by byte, for tests of a server's
// handling of clients that misbehave: slow headers, idle connections, bodies
// announced and not sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sys.h"

namespace tnvk::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // The value of a header (the first one of that name, any case), or "".
  std::string header(std::string_view name) const;
};

class RawClient {
 public:
  // Connects over TCP to host ("127.0.0.1", "::1") and port.
  static Result<RawClient> connect(const std::string& host, int port);

  Result<> send(std::string_view data);
  // Reads one response (headers and a body of Content-Length bytes), waiting
  // at most `limit`; fails when the connection closes first or time runs out.
  Result<RawResponse> read(std::chrono::milliseconds limit);
  // Waits until the server closes the connection, at most `limit`; bytes that
  // arrive meanwhile are kept in pending(). False when time ran out.
  bool waitClosed(std::chrono::milliseconds limit);
  const std::string& pending() const { return buf_; }

 private:
  explicit RawClient(Fd fd) : fd_(std::move(fd)) {}
  // Reads what arrives within the time left; 0 at the end of the stream,
  // -1 on time-out or error.
  long fill(std::chrono::steady_clock::time_point deadline);

  Fd fd_;
  std::string buf_;
};

}  // namespace tnvk::testing
