// The one place where errno becomes an Error. Calls retry on EINTR; failures
// read "context: strerror" with the errno kept in the Error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tnvk {

// An error from errno: "context: No such file or directory". ENOENT gives kNotFound.
Error sysError(std::string_view context, int errnum);

// Owns one file descriptor and closes it on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);
// Writes all bytes in pieces of at most 256 KiB, retrying short writes.
Result<> writeAll(int fd, std::string_view data);
// Reads up to n bytes; fewer only at end of file.
Result<size_t> readFull(int fd, char* buf, size_t n);
Result<> preadFull(int fd, char* buf, size_t n, uint64_t offset);
// Writes all bytes at an offset, in the same pieces, retrying short writes.
Result<> pwriteAll(int fd, std::string_view data, uint64_t offset);
Result<> syncFd(int fd);

Result<std::string> readFile(const std::string& path);

enum class Durable { kNo, kYes };

// Writes data to path + ".tmp" (created with mode when new, truncated
// otherwise), renames it over path. With Durable::kYes the data is flushed
// before the rename and the folder after it, so a power loss leaves either the
// old or the new file whole, never an empty one. Every failure after the
// temporary file was opened removes it again.
Result<> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                         Durable durable = Durable::kYes);

// Flushes a folder so that renames and new names in it survive a power loss.
Result<> syncDir(const std::string& dir);

// Creates a folder with its parents; existing folders are fine.
Result<> makeDirs(const std::string& path, mode_t mode);

// True when the path exists (whatever it is).
bool pathExists(const std::string& path);

// Removes a file; a missing file is no error.
Result<> removeFile(const std::string& path);

}  // namespace tnvk
