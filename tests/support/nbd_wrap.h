// A program put in front of a stand-in host's qemu-nbd (the host's PATH
// starts with its bin folder), so that a test can slow the host's NBD
// servers down or make their reads fail while the host helper starts and
// stops them as it always does.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "support/devhost.h"

namespace tnvk::testing {

struct QemuNBDWrap {
  // Reads at this many bytes a second, through QEMU's throttle driver, so
  // that a test can act while a backup reads.
  int64_t rate = 0;
  // Images whose path holds this text: every data read fails with EIO
  // (blkdebug) while the server itself runs.
  std::string failing;
  // Raw images whose path holds `nbdkit_for` are served by nbdkit instead,
  // with its error filter: every read fails with EIO while the file
  // `nbdkit_error_file` exists (a path on this machine the host sees too,
  // such as one in its dev folder), so that a test can make a disk fail in
  // the middle. With `rate`, nbdkit's rate filter slows it down as well.
  std::string nbdkit_for;
  std::string nbdkit_error_file;
};

// Installs the wrapper; an empty one removes it.
Result<> wrapQemuNBD(const DevHost& host, const QemuNBDWrap& w);

}  // namespace tnvk::testing
