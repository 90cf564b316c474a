// A bidirectional byte stream: a Unix socket on this machine, or a channel of
// an SSH connection to a host. Protocol clients (NBD, the host helper) speak
// over this interface so that they do not care which one they have.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sys.h"

namespace tnvk {

// Thread-safety: one thread may read while another writes; close() may be
// called from any thread and makes blocked reads and writes return.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least 1 and at most n bytes and returns how many; 0 means the
  // peer closed its side. Blocks until data is there.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all of data.
  virtual Result<> write(std::string_view data) = 0;
  // Ends the stream in both directions. Idempotent.
  virtual void close() = 0;
};

// Reads exactly n bytes; an early end gives an error of kind kClosed.
Result<> readExact(ByteStream& s, char* buf, size_t n);

// A stream over a socket or pipe descriptor that it owns.
class FdStream : public ByteStream {
 public:
  explicit FdStream(Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(char* buf, size_t n) override;
  Result<> write(std::string_view data) override;
  void close() override;
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Connects to a Unix stream socket.
Result<std::unique_ptr<FdStream>> connectUnix(const std::string& path);

}  // namespace tnvk
