// Container restore: the stored archive streamed chunk by chunk, in order,
// into Proxmox's container restore command over SSH. Nothing is written on
// the NAS and no host helper is involved; the host does the unpacking.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "restore/vm.h"
#include "run/context.h"
#include "store/manifest.h"

namespace tnvk {

// Restores the container backup `m` as `vmid` on opts.host, on
// opts.storage, replacing an existing guest when opts.force (Proxmox's
// restore command decides; no check here). A stop kills the remote command
// ("stopped by user", with a log line that the container may be half
// restored). Failures: "this backup has no archive", "could not start the
// restore on the host: %w", "restore failed on the host: %w".
Result<> restoreContainer(const RunContext& ctx, const Manifest& m, int64_t vmid,
                          const RestoreOptions& opts);

}  // namespace tnvk
