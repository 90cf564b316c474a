// Container backup: the host's own dump tool writes the container as one
// uncompressed archive to standard output over SSH; the NAS cuts the stream
// into content-defined chunks, stores them and records the archive as the
// manifest's stream. No host helper is involved: vzdump does the consistency
// work itself according to the task's mode. Nothing is incremental: every
// backup reads the whole archive, and the unchanged parts of it deduplicate
// against chunks already in the store.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/runlog.h"
#include "hostaccess/ssh/ssh.h"
#include "run/context.h"
#include "store/manifest.h"

namespace tnvk {

class ChunkPins;

// Backs up container `guest.vmid` of `guest.host` with vzdump in
// `guest.mode` and returns its manifest (type "lxc", "stream" filled,
// "bytes_read" and "size" the archive's length, "bytes_stored" the bytes of
// new chunk files); the caller saves it. Uses the context's SSH client, and
// registers the remote dump with its tracker so that a shutdown kills it.
//
// `pins` are the caller's pins for this backup: every chunk goes through
// them, so the caller must keep them until the manifest is saved (or the
// backup is given up). When the run's stop signal is raised the remote dump
// is killed and the result is "stopped by user", whatever else failed
// meanwhile.
//
// vzdump's standard error reaches the run's log line by line as
// "host: LINE\n" from a thread of its own while the archive is read, so the
// log function must accept calls from two threads. Progress gets (bytes
// read, -1) at most every 5 seconds and once at the end of the archive.
//
// Failures, in this order of precedence: "stopped by user"; "storing the
// archive: %w" (a chunk could not be stored; the dump is killed); "vzdump
// failed: %w" (the remote command failed); "the host sent no data";
// "could not start vzdump: %w" when the command cannot be started at all.
// The dump runs over `conn` (the access probe's connection) when given,
// else over a connection of its own.
Result<Manifest> backupContainer(const RunContext& ctx, ChunkPins& pins, const BackupOrder& guest,
                                 std::shared_ptr<SSHConnection> conn = nullptr);

// A running container dump: the command and its two output streams, which
// the caller must both read.
struct ContainerDump {
  std::unique_ptr<Remote> proc;
  std::unique_ptr<ByteStream> out;
  std::unique_ptr<ByteStream> err;
};

// Starts vzdump of a container to standard output, uncompressed, at the
// lowest CPU priority, in the given mode: over `conn` when given, else over
// a new connection to `login`.
Result<ContainerDump> startContainerDump(const SSH& ssh, const SSHLogin& login,
                                         std::shared_ptr<SSHConnection> conn, int64_t vmid,
                                         BackupMode mode);

}  // namespace tnvk
