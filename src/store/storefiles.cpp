/*
 * Holds the default file writes of the chunk store; each failed call becomes an error that names
 * the file's path. storeWriteError marks errors that mean the store ran out of space.
 */
#include "store/storefiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys.h"

namespace tnvk {

Result<> StoreFiles::write(int fd, std::string_view data, const std::string& path) {
  return wrap(writeAll(fd, data), path);
}

Result<> StoreFiles::waitWritten(int fd, const std::string& path) {
  // An offset and length of 0 cover the whole file, and waiting both before and after the write
  // makes late write errors surface here.
  if (::sync_file_range(
          fd, 0, 0,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    return unexpected(sysError("write " + path, errno));
  }
  return {};
}

Result<> StoreFiles::sync(int fd, const std::string& path) {
  return wrap(syncFd(fd), path);
}

StoreFiles& StoreFiles::system() {
  static StoreFiles files;
  return files;
}

Error storeWriteError(Error e) {
  const bool full = e.sysErrno() == ENOSPC || e.sysErrno() == EDQUOT;
  // An error that already starts with the sentence is not wrapped a second time.
  if (!full || e.message().starts_with(kStoreFullText)) return e;
  return std::move(e).wrap(kStoreFullText);
}

}  // namespace tnvk
