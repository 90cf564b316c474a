// Tar headers for the OVA archive: one 512-byte block per regular file, in
// the POSIX ustar format, or the GNU format with the size in base-256 binary
// for files of 8 GiB and more (ustar's octal size field ends below that).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tnvk {

inline constexpr int64_t kTarBlock = 512;

// The header of a regular file (mode 0644, owner and group id 0, owner and
// group name "tarnvik") of `size` bytes modified at `mtime` (Unix seconds).
// The name must fit the header's 100-byte name field, since the archive
// carries no extension headers: "tar header for %s is %d bytes" otherwise,
// with the size the name would need.
Result<std::string> tarHeader(std::string_view name, int64_t size, int64_t mtime);

}  // namespace tnvk
