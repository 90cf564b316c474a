// The OVA file of one VM backup: a tar archive holding the OVF descriptor
// first and then one stream-optimised VMDK per disk, read chunk by chunk from
// the chunk store.
//
// Memory stays bounded whatever the disk size: two chunk buffers (one being
// read while the other is compressed), the compressed grains of one chunk, a
// write buffer, and the grain tables (2 KiB per 32 MiB of disk with data).
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "export/ovf.h"
#include "store/chunkstore.h"

namespace tnvk {

// (bytes of disk data handled so far over all disks, zero chunks included;
// the sum of the exported disks' sizes)
using ExportProgressFn = std::function<void(int64_t done, int64_t total)>;

// Writes the OVA of backup `m` to `path` (created or truncated, mode 0666
// before the umask) and flushes it to stable storage. Chunks are read with the
// store's checked reads; all-zero chunks are never read and stay unallocated.
// The stop signal is looked at before every 4 MiB chunk ("stopped by user");
// progress is reported after each chunk. Fails with "this backup has no VM
// disks to export", the OVF's limits, "<disk key>: <error>" for a chunk that
// cannot be read, or the file's write error (its errno kept, ENOSPC for a full
// volume). A failure leaves the partly written file to the caller.
Result<> writeOVA(const ChunkStore& store, const Manifest& m, ExportTarget target,
                  DiskController controller, const std::string& path, std::stop_token stop,
                  const ExportProgressFn& progress);

}  // namespace tnvk
