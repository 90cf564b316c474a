// The file-system calls through which the chunk store writes its files (chunk
// files and records). The store uses the system's; a test derives its own and
// makes a call fail where it wants, such as a disk that fills in the middle
// of a backup, without the root rights that mounting a small file system
// needs. Everything else the store does with files (listing, renaming,
// removing) calls the system directly.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tnvk {

class StoreFiles {
 public:
  virtual ~StoreFiles() = default;

  // Writes all of `data` to fd at its offset; `path` names the file in errors.
  virtual Result<> write(int fd, std::string_view data, const std::string& path);
  // Waits until the bytes written to fd have reached the disk (not its
  // metadata). A write that fails only then, such as no space on a file
  // system that allocates late or an I/O error, is reported here.
  virtual Result<> waitWritten(int fd, const std::string& path);
  // Flushes fd's bytes and metadata.
  virtual Result<> sync(int fd, const std::string& path);

  // The system's calls.
  static StoreFiles& system();
};

// An error of a store write that ran out of space (ENOSPC, EDQUOT) gets a
// sentence in front that says so and what to do; others pass unchanged.
Error storeWriteError(Error e);

// The sentence storeWriteError puts in front.
inline constexpr std::string_view kStoreFullText =
    "the disk of the backup store is full; delete old backups or free space on it";

}  // namespace tnvk
