// One SSH connection that many threads use at once.
//
// libssh sessions (and their channels) must never be used by two threads at
// the same time, and a blocking read on one channel would stall every other
// channel of the connection. So each SSHConnection has one I/O thread that
// alone touches the libssh session: it opens channels, starts commands,
// moves received bytes into per-channel buffers and sends what callers queued.
// Callers only meet those buffers, under a per-channel mutex with condition
// variables, so a reader that waits on one channel never holds up another,
// and a slow reader holds up only its own channel (its buffer fills, libssh
// stops granting the peer window for it).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/stream.h"

struct ssh_session_struct;

namespace tnvk {

namespace sshio {
class Conn;
struct Chan;
}  // namespace sshio

// One channel of an SSHConnection: a command's session (read() is its
// standard output, readStderr() its standard error, write() its standard
// input) or a stream to a Unix socket on the host.
//
// Thread-safety: every operation may be called from any thread; one thread
// may read standard output while another reads standard error and a third
// writes. close() makes blocked calls return.
class SSHChannel : public ByteStream {
 public:
  SSHChannel(std::shared_ptr<sshio::Conn> conn, std::shared_ptr<sshio::Chan> chan);
  ~SSHChannel() override;  // closes the channel
  SSHChannel(const SSHChannel&) = delete;
  SSHChannel& operator=(const SSHChannel&) = delete;

  // Standard output (or the socket's bytes): 0 at the end of the stream. An
  // error when the channel or the connection failed before the end.
  Result<size_t> read(char* buf, size_t n) override;
  Result<size_t> readStderr(char* buf, size_t n);
  // Queues all of data for sending; waits only while much is already queued.
  Result<> write(std::string_view data) override;
  // Sends end of file after the queued data: the remote side reads its
  // input to the end.
  Result<> closeWrite();
  // Asks the remote side to deliver a signal ("KILL", "TERM") to the command.
  Result<> signal(std::string_view name);
  // Waits until the remote side closed the channel and returns the
  // command's outcome: nothing for exit status 0, else an error such as
  // "Process exited with status 1", or the connection's failure.
  Result<> waitExit();
  // Closes the channel in both directions; buffered input is dropped.
  void close() override;

  // Views of one stream of the channel whose close() does nothing, so a
  // caller may "close" an output stream without closing the channel.
  std::unique_ptr<ByteStream> stdoutReader();
  std::unique_ptr<ByteStream> stderrReader();
  // A view for writing standard input whose close() sends end of input.
  std::unique_ptr<ByteStream> stdinWriter();

 private:
  std::shared_ptr<sshio::Conn> conn_;
  std::shared_ptr<sshio::Chan> chan_;
};

// An authenticated SSH connection and its I/O thread.
class SSHConnection {
 public:
  // Takes over an authenticated libssh session in blocking mode (it is
  // switched to non-blocking and from now on used by the I/O thread alone).
  static Result<std::unique_ptr<SSHConnection>> adopt(ssh_session_struct* session);
  ~SSHConnection();  // closes the connection and waits for its I/O thread
  SSHConnection(const SSHConnection&) = delete;
  SSHConnection& operator=(const SSHConnection&) = delete;

  // Opens a session channel and starts the command line in it.
  Result<std::unique_ptr<SSHChannel>> exec(std::string_view command);
  // Opens a channel to a Unix socket on the host (OpenSSH's
  // direct-streamlocal forwarding). One attempt; fails when nothing listens.
  Result<std::unique_ptr<SSHChannel>> openUnix(std::string_view path);
  // Ends the connection: every channel fails and blocked calls return.
  // Idempotent; does not wait.
  void close();

 private:
  explicit SSHConnection(std::shared_ptr<sshio::Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<sshio::Conn> conn_;
};

}  // namespace tnvk
