// HostAgent: the server's side of the host helper.
//
// For each VM backup, VM restore and restore-task run the server starts the
// host helper (helper/tnvk-helper.pl, built into the executable) on the host
// over SSH: the host's perl decodes it from the command line and runs it
// from memory. The two talk in JSON lines: one request on the helper's
// standard input, one answer on its standard output; its standard error is
// relayed into the run's log. A HostAgent also mirrors the run's log into a
// Proxmox task, and opens streams to Unix sockets on the host (NBD servers)
// as further channels of the helper's SSH connection.
//
// Wire protocol: a request is {"id": n, "op": name, ...arguments} with its
// members in sorted key order, numbered 1, 2, 3... per helper (the final
// "exit" has id 0); an answer is {"id": n, "ok": true, "result": {...}} or
// {"id": n, "ok": false, "error": text}. Any other line on standard output
// is not an answer and is logged. File and command output texts ("config",
// "text", "out") travel as one JSON character per byte (see bytesToJSONText).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/runlog.h"
#include "common/stream.h"
#include "hostaccess/ssh/ssh.h"

namespace tnvk {

// One disk of a VM as the helper sees it.
struct VMDisk {
  std::string key;     // configuration key: scsi0, efidisk0, ...
  std::string volid;   // Proxmox volume id
  std::string path;    // file or device of the image
  std::string format;  // "raw", "qcow2", ...
  int64_t size = 0;    // virtual size in bytes
  std::string top;     // running VM only: QEMU node name of the drive's top node
  std::string node;    // running VM only: the format node (carries dirty bitmaps)
};

// A volume the helper allocated ("alloc-disk").
struct AllocatedVolume {
  std::string volid;
  std::string path;
  std::string format;
  std::string type;  // the storage's type ("dir", "lvm", ...); "" when unknown
};

// What "freeze" answered: whether the guest's file systems are frozen, and
// the agent's answer or the reason they are not.
struct FreezeResult {
  bool done = false;
  std::string note;
};

// How "nbd-serve" exports an image.
struct NBDServeRequest {
  std::string path;    // image file or device
  std::string format;  // "raw", "qcow2", ...
  std::string sock;    // Unix socket to create
  bool readonly = true;
  bool thin = true;  // writable exports only: zero writes unmap
  int shared = 0;    // clients served at once; 0: the helper's default (16)
};

// The helper's view of a VM ("vm-info").
struct VMInfo {
  bool running = false;
  std::string config;  // the whole configuration file, bytes as stored
  bool agent = false;  // the QEMU guest agent is enabled
  std::vector<VMDisk> disks;
};

// A run's log function that also feeds the Proxmox task, and the function
// that ends the task with the run's outcome.
struct TaskHooks {
  LogFn log;
  std::function<void(const Result<>& outcome)> end;
};

// Texts that carry file bytes travel as one character per byte: byte b
// becomes U+00bb, written in UTF-8. jsonTextToBytes turns such a text back
// (a character beyond U+00FF, which that rule never makes, stays UTF-8).
std::string bytesToJSONText(std::string_view bytes);
std::string jsonTextToBytes(std::string_view text);

// Reads a stream line by line in a thread of its own, hands every line
// (without its line end) to a function and keeps the whole text. Lines
// longer than 1 MiB are handed over in 1 MiB pieces, so the writer never
// stalls on a full stream.
class LineDrain {
 public:
  using LineFn = std::function<void(std::string_view line)>;
  // The stream must stay alive until wait() returned or the drain is gone.
  LineDrain(ByteStream& stream, LineFn on_line);
  ~LineDrain();  // waits for the end of the stream
  LineDrain(const LineDrain&) = delete;
  LineDrain& operator=(const LineDrain&) = delete;
  // Waits for the end of the stream; every line then has been handed over.
  // Returns the whole text, each line followed by a line feed.
  std::string wait();

 private:
  void run(ByteStream& stream, const LineFn& on_line);

  std::mutex mu_;  // guards text_, ended_
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::jthread thread_;
};

// drainTo: a LineDrain over the stream.
std::unique_ptr<LineDrain> drainTo(ByteStream& stream, LineDrain::LineFn on_line);

// The running host helper of one run.
//
// Thread-safety: every operation may be called from several threads of a
// run; requests are serialised so that exactly one is outstanding and each
// caller reads its own answer. dial() runs beside requests.
class HostAgent {
 public:
  // Starts the helper built into the executable on the host and waits for
  // its "ping". `log` (may be empty) is the run's log.
  static Result<std::unique_ptr<HostAgent>> start(const SSH& ssh, LogFn log, const SSHLogin& login);
  // The same on a connection made before (the run's access probe), which
  // then belongs to the helper and ends with it.
  static Result<std::unique_ptr<HostAgent>> startOn(const SSH& ssh, LogFn log,
                                                    std::shared_ptr<SSHConnection> conn);
  // The same with another helper program (for tests).
  static Result<std::unique_ptr<HostAgent>> startProgram(const SSH& ssh, LogFn log,
                                                         const SSHLogin& login,
                                                         std::string_view program);
  ~HostAgent();  // close()
  HostAgent(const HostAgent&) = delete;
  HostAgent& operator=(const HostAgent&) = delete;

  // The helper's hash implementation as "ping" reported it: "openssl" or "perl".
  const std::string& hashImpl() const { return hash_impl_; }
  // "pve" or "dev".
  const std::string& backend() const { return backend_; }
  // The helper's command, for the task runner to kill when the run is
  // stopped; calls then fail at once.
  Proc& proc() { return *remote_; }

  // One request: `args` (an object, or null for none) are its members
  // besides "id" and "op". On success the answer's "result" goes to
  // `result` when given; a failed answer fails with exactly its "error" text.
  // The engines use the typed operations below; this is for those and for
  // tests of the protocol.
  Result<> call(std::string_view op, const JSON& args = nullptr, JSON* result = nullptr);

  // A QMP command on a running VM; its return value goes to `ret` when
  // given. Failures read "COMMAND: cause".
  Result<> qmp(int64_t vmid, std::string_view command, const JSON& arguments = nullptr,
               JSON* ret = nullptr);
  // Runs a program with its arguments on the host (no shell). `out` (when
  // given) receives the output (standard output and error together), also
  // when the program failed. A non-zero exit fails with
  // "PROGRAM exited with N: last three lines of output".
  Result<> shell(const std::vector<std::string>& cmd, std::string* out = nullptr);
  Result<VMInfo> vmInfo(int64_t vmid);
  // "freeze" / "thaw" of the guest's file systems through its agent. Never
  // fails on the host's side: a guest that cannot freeze says why in `note`.
  Result<FreezeResult> freeze(int64_t vmid);
  Result<> thaw(int64_t vmid);
  // Starts qemu-nbd on the host ("nbd-serve"); its process id.
  Result<int64_t> nbdServe(const NBDServeRequest& req);
  // Stops a process the helper started ("kill").
  Result<> killProcess(int64_t pid);
  // Volumes of a restore: "alloc-disk" (size in bytes), "free-disk",
  // "deactivate", "resize-disk".
  Result<AllocatedVolume> allocDisk(int64_t vmid, std::string_view storage, int64_t size,
                                    std::string_view key);
  Result<> freeDisk(std::string_view volid);
  Result<> deactivate(std::string_view volid);
  Result<> resizeDisk(int64_t vmid, std::string_view key, std::string_view path,
                      std::string_view format, int64_t size);
  // The run's private folder on the host ("run-dir"): made on first use with
  // a random "tarnvik-" name and only the helper's user let in, removed by
  // the helper on every way out. NBD sockets and fleecing images go there.
  Result<std::string> runDir();
  // Whether a VM or container with that id exists on the host.
  Result<bool> vmExists(int64_t vmid);
  // Replaces the VM's configuration file with `text` (bytes as they are).
  Result<> writeConfig(int64_t vmid, std::string_view text);
  // The same, but only while the VM is stopped and its file still holds
  // `expect`, both seen on the host under the VM's configuration lock (the
  // one Proxmox's tools hold to start or change it). Otherwise nothing is
  // written and the answer says why.
  enum class ConfigSwap { kDone, kRunning, kChanged, kExists };
  Result<ConfigSwap> swapConfig(int64_t vmid, std::string_view text, std::string_view expect);
  // Writes a new guest's configuration only while no guest (VM or
  // container) has the id, seen under the same lock; kExists otherwise.
  Result<ConfigSwap> createConfig(int64_t vmid, std::string_view text);
  // The SHA-256 of the 4 MiB chunks at those indexes of an NBD export on the
  // host, computed there; empty text for an all-zero chunk. With `hold` the
  // helper's connections to the export stay open, without a disconnect
  // request, until "nbd-server-stop" goes through it (a running VM's own
  // NBD server, see HeldConnections of the backup).
  Result<std::map<int64_t, std::string>> digest(std::string_view sock, std::string_view export_name,
                                                int64_t size, const std::vector<int64_t>& chunks,
                                                int workers, bool hold = false);
  // A byte stream to a Unix socket on the host, over the helper's SSH
  // connection; tried 20 times 250 ms apart (the socket may not exist yet).
  // The stream fails once the agent is closed.
  Result<std::unique_ptr<ByteStream>> dial(const std::string& path);

  // The run as a Proxmox task of that type ("vzdump", "qmrestore"): its id.
  Result<std::string> taskStart(int64_t vmid, std::string_view type);
  void taskLog(std::string_view text);
  void taskEnd(const Result<>& outcome);
  // Starts the task and returns a log function that also writes to it
  // (except lines that came from the helper, "host: ...") and the function
  // that ends it. The log function never waits for the helper: lines go to
  // the task from a queue drained by a thread of their own, and the end
  // function sends every queued line before it ends the task. When the task cannot be started the
  // run goes on with `log` unchanged and an end function that does nothing. The returned functions
  // must not be used after the agent is gone.
  TaskHooks withTask(int64_t vmid, std::string_view type, LogFn log);

  // The owning run's stop signal; stopped() then fails with "stopped by
  // user" once a stop was requested.
  void setStop(std::stop_token stop);
  Result<> stopped() const;

  // Ends the helper: sends "exit" and end of input, waits up to 5 s for it
  // to end, then kills it. Idempotent; waits for a request in progress.
  void close();

 private:
  HostAgent() = default;
  // Starts the program over `conn`, or over a new connection to `login`
  // when conn is null.
  static Result<std::unique_ptr<HostAgent>> launch(const SSH& ssh, LogFn log, const SSHLogin* login,
                                                   std::shared_ptr<SSHConnection> conn,
                                                   std::string_view program);
  Result<> readAnswer(std::string_view op, int64_t id, JSON* result);
  Result<std::string> nextLine();

  LogFn log_;
  std::unique_ptr<Remote> remote_;
  std::unique_ptr<ByteStream> stdin_;
  std::unique_ptr<ByteStream> stdout_;
  std::unique_ptr<ByteStream> stderr_;
  std::unique_ptr<LineDrain> drain_;  // standard error into the log
  std::string hash_impl_;
  std::string backend_;

  mutable std::mutex stop_mu_;  // guards stop_
  std::stop_token stop_;

  std::mutex mu_;  // held for a whole request and its answer; guards the fields below
  int64_t next_id_ = 0;
  bool closed_ = false;
  std::string out_buf_;  // standard output read but not yet taken as lines
  size_t out_pos_ = 0;
};

}  // namespace tnvk
