/*
 * Starts `pct restore` over SSH with the archive fed from `source` into its standard input. Its
 * standard output and standard error are both written into one end of a local socket pair, and the
 * other end is returned as a single output stream. The writing end is closed when the remote
 * command ends, so the caller's reader sees the stream end.
 */
#include "restore/pct.h"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/sys.h"

namespace tnvk {

Result<RemoteOutput> startContainerRestore(const SSH& ssh, const SSHLogin& login,
                                           ByteStream& source, int64_t vmid,
                                           std::string_view storage, bool force) {
  // The vmid is an integer and the storage name is shell-quoted, so only these reach the remote
  // shell.
  std::string cmd = fmt::format("pct restore {} - --storage {}", vmid, shellQuote(storage));
  if (force) cmd += " --force 1";
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return unexpected(sysError("socketpair", errno));
  }
  auto reader = std::make_unique<FdStream>(Fd(sv[0]));
  auto writer = std::make_shared<FdStream>(Fd(sv[1]));
  StartOptions opts;
  opts.input = &source;
  opts.stdout_writer = [writer](std::string_view d) { return writer->write(d); };
  opts.same_writer = true;
  auto remote = TNVK_TRY(ssh.start(login, cmd, opts));
  // The reader sees the end of the stream once the command has ended.
  remote->closeOnEnd([writer] { writer->close(); });
  return RemoteOutput{std::move(remote), std::move(reader)};
}

}  // namespace tnvk
