// A small tmpfs mounted over a test's folder for the test's life, so that a
// file system can fill up on purpose. Unmounted (lazily, so that an open file
// of a failed test cannot keep it) on every way out.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tnvk::testing {

class ScopedTmpfs {
 public:
  // `size` as mount takes it ("1m", "24m"); `path` must exist.
  ScopedTmpfs(std::string path, const std::string& size) : path_(std::move(path)) {
    const std::string opts = "size=" + size;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool ok() const { return mounted_; }
  // Why the mount failed.
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace tnvk::testing
