#include "common/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tnvk {

Error sysError(std::string_view context, int errnum) {
  std::string text = std::strerror(errnum);
  ErrorKind kind = errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther;
  if (context.empty()) return Error(std::move(text), kind, errnum);
  return Error(fmt::format("{}: {}", context, text), kind, errnum);
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return unexpected(sysError("open " + path, errno));
  }
}

// Large writes go down in pieces of kWritePiece. On the development VM (Linux
// 6, ext4, a host that takes back the memory the guest frees) one write() of
// 2 MiB or more into new page-cache pages ran at 430 to 740 MB/s and pieces of
// 64 to 512 KiB at 2.3 to 3.0 GB/s, the same bytes with dd; a big write
// probably gets large folios, whose memory the host has to back afresh. The
// store writes chunks of up to 4 MiB, so a single writer spent most of its time
// there. The extra system calls cost microseconds per MiB.
namespace {
constexpr size_t kWritePiece = size_t{256} << 10;
}  // namespace

Result<> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min(data.size(), kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(sysError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(sysError("read", errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<> preadFull(int fd, char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(sysError("read", errno));
    }
    if (r == 0) return err("read: unexpected end of file", ErrorKind::kClosed);
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<> pwriteAll(int fd, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    ssize_t n =
        ::pwrite(fd, data.data(), std::min(data.size(), kWritePiece), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(sysError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<> syncFd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return unexpected(sysError("fsync", errno));
  }
}

Result<std::string> readFile(const std::string& path) {
  Fd fd = TNVK_TRY(openFile(path, O_RDONLY));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(sysError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<> syncDir(const std::string& dir) {
  Fd fd = TNVK_TRY(openFile(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY));
  return wrap(syncFd(fd.get()), "sync " + dir);
}

Result<> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                         Durable durable) {
  const std::string tmp = path + ".tmp";
  Fd fd = TNVK_TRY(openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode));
  // From here on the temporary file is ours: every failure removes it, so a
  // full disk is not made fuller by half-written copies.
  struct RemoveTmp {
    const std::string& path;
    bool armed = true;
    ~RemoveTmp() {
      if (armed) ::unlink(path.c_str());
    }
  } remove_tmp{tmp};
  TNVK_TRY_CTX(writeAll(fd.get(), data), "write {}", tmp);
  if (durable == Durable::kYes) TNVK_TRY_CTX(syncFd(fd.get()), "{}", tmp);
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return unexpected(sysError("close " + tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return unexpected(sysError(fmt::format("rename {} {}", tmp, path), errno));
  }
  remove_tmp.armed = false;
  if (durable == Durable::kYes) {
    TNVK_TRY(syncDir(std::filesystem::path(path).parent_path().string()));
  }
  return {};
}

Result<> makeDirs(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int e = errno;
      if (e == EEXIST) {
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return unexpected(sysError("mkdir " + cur, ENOTDIR));
      }
      return unexpected(sysError("mkdir " + cur, e));
    }
  }
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return unexpected(sysError("remove " + path, errno));
  }
  return {};
}

}  // namespace tnvk
