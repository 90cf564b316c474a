// SSH: the system's only way to run anything on a Proxmox host.
//
// SSH owns the system's key pair, opens one connection per remote command
// with the credentials of a login (SSHLogin), trusts a host's key on first use
// and refuses a changed one, and wraps a started command as a Remote that can
// be waited for or killed. On top of that it offers the access probe
// (checkAccess). What runs on the host (the host helper, the dump and restore
// tools) is the business of the layers above: this one only transports.
//
// There is one SSH object in the process, made at start-up and shared by the
// HTTP handlers and the task runner: after loadOrCreateKey it is only read,
// so every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/stream.h"
#include "hostaccess/ssh/connection.h"

namespace tnvk {

// Who to log in as on a host, and the host key already trusted for it. Built
// by the layers above from a host record; SSH itself knows no records.
struct SSHLogin {
  int64_t host_id = 0;   // handed to the host-key recorder on first contact
  std::string name;      // the host's name, for messages
  std::string address;   // name or IP address
  int port = 22;         // 0 counts as 22
  std::string user;      // "" logs in as root
  bool use_key = false;  // the app's key; otherwise the password
  std::string password;
  std::string host_key;  // "ssh-ed25519 AAAA..." trusted so far; "" before first contact
};

// A running command as other parts hold it: they wait for it, and the task
// runner kills it when a run is stopped.
class Proc {
 public:
  virtual ~Proc() = default;
  // Waits for the command to end: nothing for exit status 0, else the exit
  // or transport error. Any number of threads may wait; all get the same.
  virtual Result<> wait() = 0;
  // Kills the command (signal KILL) and closes its connection.
  virtual Result<> kill() = 0;
};

// Receives a command's output as it arrives.
using OutputWriter = std::function<Result<>(std::string_view data)>;

// How start() connects the command's standard streams.
struct StartOptions {
  // Read to its end and sent as standard input, then end of input; null: no
  // input. Not owned: it must stay readable until the Remote is destroyed,
  // and it must end (or fail) once the command has ended.
  ByteStream* input = nullptr;
  // Receive standard output and standard error; null: discarded. When
  // `same_writer` is set, stdout_writer receives both streams under one
  // lock, so that writes of the two never interleave inside one write.
  OutputWriter stdout_writer;
  OutputWriter stderr_writer;
  bool same_writer = false;
  // Instead of input and writers, the caller writes standard input through
  // Remote::stdinPipe() and reads Remote::stdoutPipe()/stderrPipe() itself.
  // It must read both output streams, or the command stalls.
  bool pipes = false;
  // Leave the connection open when the command ends (startOn only), so that
  // the caller can run another command over it.
  bool keep_connection = false;
};

// One started remote command with its own SSH connection. Destroying a
// Remote whose command still runs kills it.
class Remote : public Proc {
 public:
  ~Remote() override;
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // The first caller waits for the command to end and keeps its outcome,
  // waits until the output writers have received everything, closes the
  // objects registered with closeOnEnd, the channel and the connection.
  // Every caller then gets that outcome. After kill() it still returns.
  Result<> wait() override;
  // Sends KILL to the command, closes the channel and the connection.
  Result<> kill() override;

  // With StartOptions::pipes. Closing the stdin pipe sends end of input;
  // closing an output pipe leaves the channel alone.
  std::unique_ptr<ByteStream> stdinPipe();
  std::unique_ptr<ByteStream> stdoutPipe();
  std::unique_ptr<ByteStream> stderrPipe();

  // The connection that runs the command, for further channels (the host
  // helper's streams to Unix sockets on the host).
  SSHConnection& connection() { return *conn_; }
  // The connection, shared: a command started with keep_connection leaves it
  // open when it ends, for the next command.
  std::shared_ptr<SSHConnection> sharedConnection() { return conn_; }

  // Runs `closer` once the command's output has ended and was written (at
  // once when that has already happened), or at the end of wait().
  void closeOnEnd(std::function<void()> closer);

 private:
  friend class SSH;
  Remote(std::shared_ptr<SSHConnection> conn, std::unique_ptr<SSHChannel> chan, bool owns_conn)
      : conn_(std::move(conn)), chan_(std::move(chan)), owns_conn_(owns_conn) {}
  // Ends what the command runs over: the whole connection when the command
  // owns it, else only its channel.
  void endTransport();
  void begin(const StartOptions& opts);
  void runClosers();

  std::shared_ptr<SSHConnection> conn_;
  std::unique_ptr<SSHChannel> chan_;
  const bool owns_conn_;        // the command's end closes the connection
  std::jthread input_thread_;   // copies StartOptions::input
  std::jthread output_thread_;  // copies standard output to its writer
  std::jthread error_thread_;   // copies standard error to its writer
  Result<> input_result_;       // written by input_thread_, read after its end
  std::mutex write_mu_;         // the lock of a writer that serves both streams
  std::atomic<int> pumps_left_{2};

  std::mutex mu_;  // guards closers_, closers_done_, waiting_, done_, outcome_
  std::condition_variable cv_;
  std::vector<std::function<void()>> closers_;
  bool closers_done_ = false;
  bool waiting_ = false;
  bool done_ = false;
  Result<> outcome_;
};

// What the access probe found.
struct AccessResult {
  bool ok = false;
  std::string detail;
};

// The access probe and, when it succeeded, its connection, ready for the
// run's next command (one handshake per run instead of two).
struct Probe {
  AccessResult access;
  std::shared_ptr<SSHConnection> conn;
};

// The command line of the access probe.
inline constexpr std::string_view kAccessProbe =
    "command -v perl >/dev/null && command -v qemu-nbd >/dev/null && (pveversion 2>/dev/null || "
    "echo 'QEMU host without Proxmox tools')";
// The access probe of a run on the host, which has no use for the
// Proxmox version: pveversion loads much of Proxmox's API and takes a while,
// and what a run needs to know is only whether perl and qemu-nbd are there.
inline constexpr std::string_view kRunAccessProbe =
    "command -v perl >/dev/null && command -v qemu-nbd >/dev/null";

class SSH {
 public:
  // Stores a host's key line on first contact (the host record's
  // "ssh_host_key"); an error fails that connection. May be called from
  // several connections at once.
  using HostKeyRecorder = std::function<Result<>(int64_t host_id, const std::string& key_line)>;

  static constexpr std::chrono::milliseconds kProbeLimit{25000};

  SSH(std::chrono::milliseconds dial_timeout, HostKeyRecorder record_host_key);
  ~SSH();
  SSH(const SSH&) = delete;
  SSH& operator=(const SSH&) = delete;

  // Loads the key pair "id_ed25519" in dir, or makes a new Ed25519 pair
  // there when it cannot be read; writes the public key beside it as
  // "id_ed25519.pub". Call once, before the object is shared.
  Result<> loadOrCreateKey(const std::string& dir);
  // "ssh-ed25519 AAAA... tarnvik"; empty when there is no key.
  const std::string& publicKey() const { return public_key_; }

  // Opens an authenticated connection to the host, pinning its key on
  // first contact and refusing a changed one.
  Result<std::unique_ptr<SSHConnection>> dial(const SSHLogin& login) const;

  // Dials and starts the command line in a session of its own.
  Result<std::unique_ptr<Remote>> start(const SSHLogin& login, const std::string& command,
                                        const StartOptions& opts = {}) const;
  // Starts the command line on a connection made before (by probe). The
  // command's end closes the connection unless opts.keep_connection.
  Result<std::unique_ptr<Remote>> startOn(std::shared_ptr<SSHConnection> conn,
                                          const std::string& command,
                                          const StartOptions& opts = {}) const;

  // Whether the app can run what it needs on the host (perl, qemu-nbd), and
  // the Proxmox version line or the reason it cannot. Waits at most 25 s.
  AccessResult checkAccess(const SSHLogin& login) const {
    return checkAccessWithin(login, kProbeLimit);
  }
  // The same with another time limit (for tests).
  AccessResult checkAccessWithin(const SSHLogin& login, std::chrono::milliseconds limit) const;
  // checkAccess that keeps its connection for the run's next command.
  Probe probe(const SSHLogin& login) const { return probeWithin(login, kProbeLimit); }
  Probe probeWithin(const SSHLogin& login, std::chrono::milliseconds limit) const;
  // The access probe on a connection made before (dial), which other
  // commands may use at the same time; the connection stays open unless the
  // probe timed out. `command` is the probe's command line (kAccessProbe or
  // kRunAccessProbe).
  AccessResult probeOn(const std::shared_ptr<SSHConnection>& conn,
                       std::chrono::milliseconds limit = kProbeLimit,
                       std::string_view command = kAccessProbe) const;

 private:
  std::chrono::milliseconds dial_timeout_;
  HostKeyRecorder record_host_key_;
  std::string private_key_;  // the key file's text; each connection imports its own copy
  std::string public_key_;
};

// A text in single quotes for a POSIX shell ("it's" becomes 'it'\''s').
std::string shellQuote(std::string_view s);

// The SHA-256 fingerprint of an authorized_keys line ("ssh-ed25519 AAAA...")
// in OpenSSH's form, "SHA256:" and unpadded Base64; empty for a bad line.
std::string keyFingerprint(std::string_view key_line);

}  // namespace tnvk
