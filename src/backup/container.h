// Container backup: the host's own dump tool writes the container as one
// uncompressed archive to standard output over SSH; the NAS cuts the stream
// into content-defined chunks, stores them and records the archive as the
// manifest's stream. No host helper is involved: vzdump does the consistency
// work itself according to the task's mode. Nothing is incremental: every
// backup reads the whole archive, and the unchanged parts of it deduplicate
// against chunks already in the store.
#pragma once

#include <stop_token>

#include "common/error.h"
#include "common/runlog.h"
#include "store/manifest.h"

namespace tnvk {

class ChunkPins;
class Runner;
struct GuestBackup;

// Backs up container `guest.vmid` of `guest.host` with vzdump in
// `guest.mode` and returns its manifest (type "lxc", "stream" filled,
// "bytes_read" and "size" the archive's length, "bytes_stored" the bytes of
// new chunk files); the caller saves it. Uses the runner's SSH client, and
// registers the remote dump with the runner so that a shutdown kills it.
//
// `pins` are the caller's pins for this backup: every chunk goes through
// them, so the caller must keep them until the manifest is saved (or the
// backup is given up). `stop` is the run's stop signal: when it is raised
// the remote dump is killed and the result is "stopped by user", whatever
// else failed meanwhile.
//
// vzdump's standard error reaches `log` line by line as "host: LINE\n" from
// a thread of its own while the archive is read, so `log` must accept calls
// from two threads. `progress` gets (bytes read, -1) at most every 5 seconds
// and once at the end of the archive.
//
// Failures, in this order of precedence: "stopped by user"; "storing the
// archive: %w" (a chunk could not be stored; the dump is killed); "vzdump
// failed: %w" (the remote command failed); "the host sent no data";
// "could not start vzdump: %w" when the command cannot be started at all.
Result<Manifest> backupContainer(Runner& runner, ChunkPins& pins, const GuestBackup& guest,
                                 std::stop_token stop, const LogFn& log,
                                 const ProgressFn& progress);

}  // namespace tnvk
