// The container restore's remote command: `pct restore` reading the archive
// from its standard input.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/stream.h"
#include "hostaccess/ssh/ssh.h"

namespace tnvk {

// A running command whose standard output and standard error arrive as one
// stream (ending once the command has ended).
struct RemoteOutput {
  std::unique_ptr<Remote> proc;
  std::unique_ptr<ByteStream> output;
};

// Starts `pct restore VMID - --storage STORAGE` (with "--force 1" when
// `force`) and feeds it `source` to its end. The storage name reaches pct as
// one argument whatever it holds. `source` is not owned: it must stay
// readable until the Remote is destroyed, and end (or fail) once the
// command has ended.
Result<RemoteOutput> startContainerRestore(const SSH& ssh, const SSHLogin& login,
                                           ByteStream& source, int64_t vmid,
                                           std::string_view storage, bool force);

}  // namespace tnvk
