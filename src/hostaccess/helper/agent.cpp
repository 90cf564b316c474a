/*
 * Runs the host helper program over SSH and talks to it in JSON lines. launch sends the
 * base64-encoded program as a perl command line and starts a LineDrain that relays the helper's
 * standard error into the log. It then checks a "ping" before handing out the agent. Every typed
 * operation builds an argument object and goes through call, which holds mu_ while it writes the
 * request and reads, through readAnswer and nextLine, the answer with the same id; the
 * agent::decode* functions turn that answer's result into structs. withTask adds a TaskMirror
 * whose own thread feeds log lines to task-log, and close sends exit, waits for or kills the
 * remote command, and waits for the drain to end.
 */
#include "hostaccess/helper/agent.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/embedded.h"
#include "common/sync.h"
#include "common/text.h"
#include "hostaccess/helper/agent_internal.h"

// The build's table of embedded files; builtInHelper looks up the helper program in it.
extern const tnvk::EmbeddedFile kHelperFiles[];
extern const std::size_t kHelperFiles_count;

namespace tnvk {

namespace {

constexpr size_t kOutBuffer = 1 << 20;          // reads of the helper's standard output
// nextLine checks this before each read, so the buffer holds at most this plus one kOutBuffer
// read.
constexpr size_t kMaxAnswer = size_t{1} << 30;  // a line longer than this is a broken helper
// LineDrain reads its stream 64 KiB at a time and cuts any line that reaches kDrainMaxLine (1 MiB)
// into pieces of that size.
constexpr size_t kDrainFirstRead = 64 << 10;
constexpr size_t kDrainMaxLine = 1 << 20;
// close waits this long for the helper's command to end before it kills it.
constexpr auto kCloseLimit = std::chrono::seconds(5);
// dial tries 20 times with 250 ms between tries: at most 19 pauses, about 4.75 s in all.
constexpr int kDialAttempts = 20;
constexpr auto kDialPause = std::chrono::milliseconds(250);

// The start of every helper command line: the host's perl decodes the
// program from its first argument and runs it from memory.
constexpr std::string_view kHelperCommand =
    "perl -MMIME::Base64 -e 'eval decode_base64($ARGV[0]); die $@ if $@' ";

// The last three lines of a command's output, for its error message.
std::string lastLines(std::string_view out) {
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  // The text after the third line feed from the end.
  size_t start = 0;
  size_t pos = out.size();
  // Walks back over up to three line feeds, and only the third sets start. For "a\nb\nc\nd" the
  // feeds at 5, 3 and 1 are found, start becomes 2 and the result is "b\nc\nd"; with fewer than
  // three feeds start stays 0 and the whole text is kept.
  for (int feeds = 0; feeds < 3 && pos > 0; ++feeds) {
    size_t nl = out.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) break;
    if (feeds == 2) start = nl + 1;
    pos = nl;
  }
  return std::string(trimSpace(out.substr(start)));
}

}  // namespace

namespace agent {

namespace {

// done() gives the outcome of the gets above; decodeVMInfo adds the "vm-info answer" context to a
// failure.
Result<> decodeDisk(const JSON& j, VMDisk& d) {
  JSONIn in(j);
  in.get("key", d.key);
  in.get("volid", d.volid);
  in.get("path", d.path);
  in.get("format", d.format);
  in.get("size", d.size);
  in.get("top", d.top);
  in.get("node", d.node);
  return in.done();
}

}  // namespace

// Turns one standard output line into an Answer, or nullopt when the line is not a JSON object or
// id, ok or error has the wrong type; readAnswer logs such lines. Null members are skipped as if
// absent, unknown keys are ignored, and result is kept as any JSON value.
std::optional<Answer> decodeAnswer(std::string_view line) {
  auto j = parseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  Answer a;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const JSON& v = it.value();
    if (v.is_null()) continue;
    if (it.key() == "id") {
      if (!v.is_number_integer()) return std::nullopt;
      a.id = v.get<int64_t>();
    } else if (it.key() == "ok") {
      if (!v.is_boolean()) return std::nullopt;
      a.ok = v.get<bool>();
    } else if (it.key() == "error") {
      if (!v.is_string()) return std::nullopt;
      a.error = v.get<std::string>();
    } else if (it.key() == "result") {
      a.result = v;
    }
  }
  return a;
}

// A missing or null disks member gives no disks, while any other non-list fails. A disk that does
// not decode fails the whole answer. config arrives as one character per byte and is turned back
// into bytes.
Result<VMInfo> decodeVMInfo(const JSON& res) {
  VMInfo info;
  std::string config;
  JSONIn in(res);
  in.get("running", info.running);
  in.get("config", config);
  in.get("agent", info.agent);
  JSON disks;
  in.get("disks", disks);
  TNVK_TRY_CTX(in.done(), "vm-info answer");
  info.config = jsonTextToBytes(config);
  if (disks.is_array()) {
    for (const JSON& d : disks) {
      VMDisk disk;
      TNVK_TRY_CTX(decodeDisk(d, disk), "vm-info answer");
      info.disks.push_back(std::move(disk));
    }
  } else if (!disks.is_null()) {
    return err("vm-info answer: \"disks\" is not a list");
  }
  return info;
}

// out is turned back from one character per byte into the command's raw output bytes.
Result<ShellOutcome> decodeShell(const JSON& res) {
  ShellOutcome o;
  std::string text;
  JSONIn in(res);
  in.get("status", o.status);
  in.get("out", text);
  TNVK_TRY_CTX(in.done(), "shell answer");
  o.output = jsonTextToBytes(text);
  return o;
}

// A result without digests gives an empty map rather than an error. Keys are chunk indexes as
// text; a key that parseInt rejects or a non-string value is skipped, so only chunks with a usable
// digest appear.
Result<std::map<int64_t, std::string>> decodeDigests(const JSON& res) {
  std::map<int64_t, std::string> out;
  if (!res.is_object() || !res.contains("digests")) return out;
  const JSON& d = res["digests"];
  if (!d.is_object()) return err("digest answer: \"digests\" is not an object");
  for (auto it = d.begin(); it != d.end(); ++it) {
    auto idx = parseInt(it.key());
    if (!idx || !it.value().is_string()) continue;
    out[*idx] = it.value().get<std::string>();
  }
  return out;
}

Result<std::string> decodeTaskStart(const JSON& res) {
  std::string upid;
  JSONIn in(res);
  in.get("upid", upid);
  TNVK_TRY_CTX(in.done(), "task-start answer");
  return upid;
}

}  // namespace agent

// Each byte becomes one code point of the same value. Bytes below 0x80 stay as they are; others
// take two UTF-8 bytes. For 0xE9: 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
std::string bytesToJSONText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string jsonTextToBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // U+0080..U+00FF are C2 or C3 followed by one continuation byte.
    if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // Reverses bytesToJSONText: C3 A9 gives ((0xC3&3)<<6)|(0xA9&0x3F) = 0xC0|0x29 = 0xE9. A C2
      // or C3 with no continuation byte after it is copied unchanged.
      out.push_back(static_cast<char>(((b & 0x03) << 6) | (text[i + 1] & 0x3F)));
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

// ---- LineDrain ----

LineDrain::LineDrain(ByteStream& stream, LineFn on_line) {
  // The thread starts here, so run may call on_line before the constructor returns; the stream is
  // captured by reference.
  thread_ = std::jthread([this, &stream, fn = std::move(on_line)] { run(stream, fn); });
}

LineDrain::~LineDrain() {
  // Joins the reader, so destruction blocks until the stream ends.
  if (thread_.joinable()) thread_.join();
}

void LineDrain::run(ByteStream& stream, const LineFn& on_line) {
  // pending holds bytes not yet ended by a line feed; text gathers every emitted line for wait().
  std::string pending;
  std::string text;
  auto emit = [&](std::string_view line) {
    // A trailing carriage return is dropped, so CRLF lines come out like LF lines in both the
    // callback and the kept text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text.append(line);
    text.push_back('\n');
    if (on_line) on_line(line);
  };
  std::string buf(kDrainFirstRead, '\0');
  for (;;) {
    auto n = stream.read(buf.data(), buf.size());
    // A read error ends the drain just as end of stream does; the error itself is dropped.
    if (!n || *n == 0) break;
    pending.append(buf.data(), *n);
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      emit(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    // Compacts once per read, after all complete lines were emitted, rather than once per line.
    pending.erase(0, start);
    // With no line feed in sight pending would grow without bound. A 2.5 MiB run yields two 1 MiB
    // pieces and leaves 0.5 MiB waiting.
    while (pending.size() >= kDrainMaxLine) {
      emit(std::string_view(pending).substr(0, kDrainMaxLine));
      pending.erase(0, kDrainMaxLine);
    }
  }
  // An unterminated last line is still handed over.
  if (!pending.empty()) emit(pending);
  // text_ and ended_ are published under mu_ only after every on_line call, so wait() returns only
  // once all lines were handed over.
  std::lock_guard lk(mu_);
  text_ = std::move(text);
  ended_ = true;
  cv_.notify_all();
}

std::string LineDrain::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended_; });
  // Returns a copy, so wait() may be called more than once.
  return text_;
}

std::unique_ptr<LineDrain> drainTo(ByteStream& stream, LineDrain::LineFn on_line) {
  return std::make_unique<LineDrain>(stream, std::move(on_line));
}

// ---- HostAgent ----

namespace {

// Fails when the build carries no tnvk-helper.pl; start and startOn check this before any SSH
// work.
Result<std::string_view> builtInHelper() {
  auto program = findEmbedded(kHelperFiles, kHelperFiles_count, "tnvk-helper.pl");
  if (!program) return err("could not start the host helper: it is missing from this build");
  return *program;
}

}  // namespace

Result<std::unique_ptr<HostAgent>> HostAgent::start(const SSH& ssh, LogFn log,
                                                    const SSHLogin& login) {
  std::string_view program = TNVK_TRY(builtInHelper());
  return launch(ssh, std::move(log), &login, nullptr, program);
}

Result<std::unique_ptr<HostAgent>> HostAgent::startOn(const SSH& ssh, LogFn log,
                                                      std::shared_ptr<SSHConnection> conn) {
  std::string_view program = TNVK_TRY(builtInHelper());
  return launch(ssh, std::move(log), nullptr, std::move(conn), program);
}

Result<std::unique_ptr<HostAgent>> HostAgent::startProgram(const SSH& ssh, LogFn log,
                                                           const SSHLogin& login,
                                                           std::string_view program) {
  return launch(ssh, std::move(log), &login, nullptr, program);
}

// All three start functions end here. Only one of login and conn is used: conn when it is
// non-null, otherwise login.
Result<std::unique_ptr<HostAgent>> HostAgent::launch(const SSH& ssh, LogFn log,
                                                     const SSHLogin* login,
                                                     std::shared_ptr<SSHConnection> conn,
                                                     std::string_view program) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<HostAgent> a(new HostAgent());
  a->log_ = std::move(log);
  StartOptions opts;
  opts.pipes = true;
  // The program travels base64-encoded as the command's single argument; base64 text has no
  // characters the remote shell splits on or expands.
  const std::string command = std::string(kHelperCommand) + base64Encode(program);
  auto remote =
      conn ? ssh.startOn(std::move(conn), command, opts) : ssh.start(*login, command, opts);
  if (!remote) return unexpected(remote.error().wrap("could not start the host helper"));
  a->remote_ = std::move(*remote);
  a->stdin_ = a->remote_->stdinPipe();
  a->stdout_ = a->remote_->stdoutPipe();
  a->stderr_ = a->remote_->stderrPipe();
  // Standard error is drained from before the first request, so the helper's startup messages
  // reach the log with a "host:" prefix.
  a->drain_ = drainTo(*a->stderr_,
                      [log = a->log_](std::string_view line) { logTo(log, "host: {}\n", line); });

  JSON ping;
  // The ping is the first request and yields backend and hash. On failure the agent is closed
  // before returning, so the remote command does not outlive it.
  if (auto r = a->call("ping", nullptr, &ping); !r) {
    a->close();
    return unexpected(r.error().wrap("the host helper did not answer"));
  }
  JSONIn in(ping);
  in.get("backend", a->backend_);
  in.get("hash", a->hash_impl_);
  if (auto r = in.done(); !r) {
    a->close();
    return unexpected(r.error().wrap("the host helper did not answer"));
  }
  if (a->backend_ != "pve") {
    logTo(a->log_, "host helper running without Proxmox modules ({} backend)\n", a->backend_);
  }
  if (a->hash_impl_ == "perl") {
    logTo(a->log_,
          "host: OpenSSL hashing not available (Net::SSLeay missing); using the slower Perl "
          "SHA-256\n");
  }
  return a;
}

HostAgent::~HostAgent() {
  close();
}

// Hands out lines from out_buf_ starting at out_pos_. The buffer is compacted only when it holds
// no full line, so a read that brings many answers costs one erase. For "a\nb" at position 0 it
// returns "a" and leaves position 2; the next call erases "a\n" and reads after "b".
Result<std::string> HostAgent::nextLine() {
  for (;;) {
    size_t nl = out_buf_.find('\n', out_pos_);
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(out_pos_, nl - out_pos_);
      out_pos_ = nl + 1;
      // When the line took the buffer's last byte, resetting is cheaper than a later erase.
      if (out_pos_ == out_buf_.size()) {
        out_buf_.clear();
        out_pos_ = 0;
      }
      return line;
    }
    if (out_pos_ > 0) {
      out_buf_.erase(0, out_pos_);
      out_pos_ = 0;
    }
    if (out_buf_.size() > kMaxAnswer) return err("an output line of the helper is too long");
    size_t old = out_buf_.size();
    // The buffer grows by one read's worth and is shrunk back to what arrived, also on a failed
    // read, so unread filler never stays in it.
    out_buf_.resize(old + kOutBuffer);
    auto n = stdout_->read(out_buf_.data() + old, kOutBuffer);
    out_buf_.resize(old + (n ? *n : 0));
    if (!n) return unexpected(n.error());
    // Zero bytes means the helper closed its standard output; the kClosed kind lets callers tell
    // this apart from a read error.
    if (*n == 0) return err("its output ended", ErrorKind::kClosed);
  }
}

// Reads lines until the answer with this id. Lines that are not answers are logged as host output,
// and answers with another id are dropped. A failed answer fails with its error text unchanged,
// and result is left untouched when the answer has none.
Result<> HostAgent::readAnswer(std::string_view op, int64_t id, JSON* result) {
  for (;;) {
    auto line = nextLine();
    if (!line)
      return unexpected(line.error().wrap(fmt::format("host helper ended while running {}", op)));
    auto a = agent::decodeAnswer(*line);
    if (!a) {
      std::string_view t = trimSpace(*line);
      if (!t.empty()) logTo(log_, "host: {}\n", t);
      continue;
    }
    if (a->id != id) continue;
    if (!a->ok) return err(a->error);
    if (result != nullptr && a->result) *result = std::move(*a->result);
    return {};
  }
}

// mu_ is held from writing the request to reading its answer, which keeps one request outstanding.
// close also takes it and so waits for a request in progress.
Result<> HostAgent::call(std::string_view op, const JSON& args, JSON* result) {
  std::lock_guard lk(mu_);
  if (closed_) return err("host helper is closed");
  // Ids start at 1 and increase per agent; 0 is left for the exit request that close writes.
  const int64_t id = ++next_id_;
  // Members in sorted key order, as the helper's own encoder writes them.
  std::vector<std::pair<std::string, const JSON*>> members;
  // Argument members named id or op are dropped, so the request's own id and op always win. Null
  // or non-object args add nothing.
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (it.key() != "id" && it.key() != "op") members.emplace_back(it.key(), &it.value());
    }
  }
  members.emplace_back("id", nullptr);
  members.emplace_back("op", nullptr);
  // Sorting places id and op among the arguments. For op thaw, id 3 and args {vmid: 5}, the
  // request is {"id":3,"op":"thaw","vmid":5}.
  std::sort(members.begin(), members.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  JSON req = JSON::object();
  for (const auto& [k, v] : members) {
    // A null pointer marks the placeholders added above; members taken from args always carry a
    // pointer.
    if (k == "id" && v == nullptr) {
      req["id"] = id;
    } else if (k == "op" && v == nullptr) {
      req["op"] = op;
    } else {
      req[k] = *v;
    }
  }
  // A failed write returns at once without reading any answer.
  if (auto w = stdin_->write(jsonCompact(req) + "\n"); !w) {
    return unexpected(w.error().wrap("host helper"));
  }
  return readAnswer(op, id, result);
}

// Null arguments are sent as an empty object. Errors are prefixed with the command name, and ret
// is set only when the answer's result holds a result member.
Result<> HostAgent::qmp(int64_t vmid, std::string_view command, const JSON& arguments, JSON* ret) {
  JSON args = JSON::object();
  args["vmid"] = vmid;
  args["execute"] = command;
  args["arguments"] = arguments.is_null() ? JSON::object() : arguments;
  JSON res;
  if (auto r = call("qmp", args, &res); !r) return unexpected(r.error().wrap(command));
  if (ret != nullptr && res.is_object() && res.contains("result")) *ret = res["result"];
  return {};
}

// out is set before the status check, so it holds the output on failure too. An empty cmd gives an
// empty program name in the message.
Result<> HostAgent::shell(const std::vector<std::string>& cmd, std::string* out) {
  JSON args = JSON::object();
  args["cmd"] = cmd;
  JSON res;
  TNVK_TRY(call("shell", args, &res));
  agent::ShellOutcome o = TNVK_TRY(agent::decodeShell(res));
  if (out != nullptr) *out = o.output;
  if (o.status != 0) {
    return errf("{} exited with {}: {}", cmd.empty() ? "" : cmd[0], o.status, lastLines(o.output));
  }
  return {};
}

Result<FreezeResult> HostAgent::freeze(int64_t vmid) {
  JSON res;
  TNVK_TRY(call("freeze", JSON{{"vmid", vmid}}, &res));
  FreezeResult f;
  JSONIn in(res);
  in.get("done", f.done);
  in.get("note", f.note);
  TNVK_TRY_CTX(in.done(), "freeze answer");
  return f;
}

Result<> HostAgent::thaw(int64_t vmid) {
  return call("thaw", JSON{{"vmid", vmid}});
}

Result<int64_t> HostAgent::nbdServe(const NBDServeRequest& req) {
  JSON args{{"path", req.path},
            {"format", req.format},
            {"sock", req.sock},
            {"readonly", req.readonly},
            {"thin", req.thin}};
  // shared is sent only when positive, leaving the helper its own default otherwise.
  if (req.shared > 0) args["shared"] = req.shared;
  JSON res;
  TNVK_TRY(call("nbd-serve", args, &res));
  int64_t pid = 0;
  JSONIn in(res);
  in.get("pid", pid);
  TNVK_TRY_CTX(in.done(), "nbd-serve answer");
  return pid;
}

Result<> HostAgent::killProcess(int64_t pid) {
  return call("kill", JSON{{"pid", pid}});
}

Result<AllocatedVolume> HostAgent::allocDisk(int64_t vmid, std::string_view storage, int64_t size,
                                             std::string_view key) {
  JSON res;
  TNVK_TRY(call("alloc-disk",
                JSON{{"vmid", vmid}, {"storage", storage}, {"size", size}, {"key", key}}, &res));
  AllocatedVolume v;
  JSONIn in(res);
  in.get("volid", v.volid);
  in.get("path", v.path);
  in.get("format", v.format);
  in.get("type", v.type);
  TNVK_TRY_CTX(in.done(), "alloc-disk answer");
  return v;
}

Result<> HostAgent::freeDisk(std::string_view volid) {
  return call("free-disk", JSON{{"volid", volid}});
}

Result<> HostAgent::deactivate(std::string_view volid) {
  return call("deactivate", JSON{{"volid", volid}});
}

Result<> HostAgent::resizeDisk(int64_t vmid, std::string_view key, std::string_view path,
                               std::string_view format, int64_t size) {
  return call(
      "resize-disk",
      JSON{{"vmid", vmid}, {"key", key}, {"path", path}, {"format", format}, {"size", size}});
}

Result<std::string> HostAgent::runDir() {
  JSON res;
  TNVK_TRY(call("run-dir", nullptr, &res));
  std::string path;
  JSONIn in(res);
  in.get("path", path);
  TNVK_TRY_CTX(in.done(), "run-dir answer");
  // Anything not starting with "/" fails the call.
  if (!path.starts_with('/')) return errf("run-dir answer: not an absolute path: {}", quote(path));
  return path;
}

Result<bool> HostAgent::vmExists(int64_t vmid) {
  JSON res;
  TNVK_TRY(call("vm-exists", JSON{{"vmid", vmid}}, &res));
  bool exists = false;
  JSONIn in(res);
  in.get("exists", exists);
  TNVK_TRY_CTX(in.done(), "vm-exists answer");
  return exists;
}

Result<> HostAgent::writeConfig(int64_t vmid, std::string_view text) {
  return call("write-config", JSON{{"vmid", vmid}, {"text", bytesToJSONText(text)}});
}

namespace {

// done wins over why. Each known why maps to its ConfigSwap value, and an unknown why is an error.
Result<HostAgent::ConfigSwap> decodeConfigSwap(const JSON& res) {
  using ConfigSwap = HostAgent::ConfigSwap;
  bool done = false;
  std::string why;
  JSONIn in(res);
  in.get("done", done);
  in.get("why", why);
  TNVK_TRY_CTX(in.done(), "write-config answer");
  if (done) return ConfigSwap::kDone;
  if (why == "running") return ConfigSwap::kRunning;
  if (why == "changed") return ConfigSwap::kChanged;
  if (why == "exists") return ConfigSwap::kExists;
  return errf("write-config answer: nothing written, for an unknown reason {}", quote(why));
}

}  // namespace

// Both text and expect are sent as one character per byte; the answer goes through
// decodeConfigSwap.
Result<HostAgent::ConfigSwap> HostAgent::swapConfig(int64_t vmid, std::string_view text,
                                                    std::string_view expect) {
  JSON res;
  TNVK_TRY(call(
      "write-config",
      JSON{{"vmid", vmid}, {"text", bytesToJSONText(text)}, {"expect", bytesToJSONText(expect)}},
      &res));
  return decodeConfigSwap(res);
}

Result<HostAgent::ConfigSwap> HostAgent::createConfig(int64_t vmid, std::string_view text) {
  JSON res;
  TNVK_TRY(call("write-config",
                JSON{{"vmid", vmid}, {"text", bytesToJSONText(text)}, {"absent", true}}, &res));
  return decodeConfigSwap(res);
}

Result<VMInfo> HostAgent::vmInfo(int64_t vmid) {
  JSON args = JSON::object();
  args["vmid"] = vmid;
  JSON res;
  TNVK_TRY(call("vm-info", args, &res));
  return agent::decodeVMInfo(res);
}

// hold is sent only when true. The answer goes through decodeDigests, so a missing digests member
// gives an empty map.
Result<std::map<int64_t, std::string>> HostAgent::digest(std::string_view sock,
                                                         std::string_view export_name, int64_t size,
                                                         const std::vector<int64_t>& chunks,
                                                         int workers, bool hold) {
  JSON args = JSON::object();
  args["sock"] = sock;
  args["export"] = export_name;
  args["size"] = size;
  args["chunks"] = chunks;
  args["workers"] = workers;
  if (hold) args["hold"] = true;
  JSON res;
  TNVK_TRY(call("digest", args, &res));
  return agent::decodeDigests(res);
}

// Runs without mu_, beside requests, and opens a new channel on the remote command's connection on
// each try.
Result<std::unique_ptr<ByteStream>> HostAgent::dial(const std::string& path) {
  Error last;
  for (int attempt = 1; attempt <= kDialAttempts; ++attempt) {
    auto ch = remote_->connection().openUnix(path);
    if (ch) return std::unique_ptr<ByteStream>(std::move(*ch));
    // The last error is the one returned, wrapped with the path.
    last = ch.error();
    // A closed connection does not come back.
    if (last.is(ErrorKind::kClosed)) break;
    // No pause follows the final try.
    if (attempt < kDialAttempts) std::this_thread::sleep_for(kDialPause);
  }
  return unexpected(last.wrap(fmt::format("cannot reach {} on the host", path)));
}

Result<std::string> HostAgent::taskStart(int64_t vmid, std::string_view type) {
  JSON args = JSON::object();
  args["vmid"] = vmid;
  args["type"] = type;
  JSON res;
  TNVK_TRY(call("task-start", args, &res));
  return agent::decodeTaskStart(res);
}

void HostAgent::taskLog(std::string_view text) {
  JSON args = JSON::object();
  args["text"] = bytesToJSONText(text);
  // Errors are dropped, so a failed task-log never reaches the caller.
  ignoreError(call("task-log", args));
}

// ok carries the outcome; error is added only on failure, as one character per byte.
void HostAgent::taskEnd(const Result<>& outcome) {
  JSON args = JSON::object();
  args["ok"] = outcome.has_value();
  if (!outcome) args["error"] = bytesToJSONText(outcome.error().message());
  ignoreError(call("task-end", args));
}

namespace {

// The run's log lines on their way into the Proxmox task. A line is only
// queued by the caller, who may hold a lock of its own (the pipeline's
// progress lock): one thread of its own sends the lines to the helper, so no
// caller ever waits for a request in progress (a digest batch may take
// minutes). end() sends what is queued, then ends the task.
class TaskMirror {
 public:
  // The thread starts in the member initializer list and runs run() at once.
  explicit TaskMirror(HostAgent& agent)
      : agent_(agent), thread_([this](std::stop_token) { run(); }) {}
  // Without end(), destruction still sends the queued lines but never sends task-end.
  ~TaskMirror() { finish(); }
  TaskMirror(const TaskMirror&) = delete;
  TaskMirror& operator=(const TaskMirror&) = delete;

  void push(std::string_view line) {
    std::lock_guard lock(mu_);
    // Lines pushed after the queue has ended are dropped.
    if (ended_) return;
    lines_.emplace_back(line);
    cv_.notify_one();
  }

  void end(const Result<>& outcome) {
    // finish returns true only for the first caller, so task-end is sent at most once and only
    // after every queued line was sent.
    if (finish()) agent_.taskEnd(outcome);
  }

 private:
  // Ends the queue and waits until every line was sent; true the first time.
  bool finish() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      ended_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }

  // Takes the whole queue at once and sends it with mu_ released, so push never waits for the
  // helper. When ended_ is set while lines remain, the loop sends them first and returns only on
  // an empty queue.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return ended_ || !lines_.empty(); });
      if (lines_.empty()) return;
      std::deque<std::string> batch;
      batch.swap(lines_);
      lock.unlock();
      for (const std::string& l : batch) agent_.taskLog(l);
      lock.lock();
    }
  }

  HostAgent& agent_;
  std::mutex mu_;  // guards lines_, ended_
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::jthread thread_;  // last: started when the rest is ready
};

}  // namespace

// A failed taskStart does not fail the run: log goes on unchanged with an end function that does
// nothing. Otherwise both returned functions share the TaskMirror, which lives until the last of
// them is gone.
TaskHooks HostAgent::withTask(int64_t vmid, std::string_view type, LogFn log) {
  auto upid = taskStart(vmid, type);
  if (!upid) {
    logTo(log, "could not register a task in Proxmox (continuing without): {}\n",
          upid.error().message());
    return {std::move(log), [](const Result<>&) {}};
  }
  logTo(log, "Proxmox task {}\n", *upid);
  auto task = std::make_shared<TaskMirror>(*this);
  LogFn mirror = [task, log](std::string_view text) {
    if (log) log(text);
    // Lines that came from the helper are not sent back to it.
    if (text.starts_with("host:")) return;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    task->push(text);
  };
  return {std::move(mirror), [task](const Result<>& outcome) { task->end(outcome); }};
}

// stop_ has its own mutex, so stopped() can be checked while a request holds mu_.
void HostAgent::setStop(std::stop_token stop) {
  std::lock_guard lk(stop_mu_);
  stop_ = std::move(stop);
}

Result<> HostAgent::stopped() const {
  std::lock_guard lk(stop_mu_);
  if (stop_.stop_requested()) return unexpected(stoppedError());
  return {};
}

// Does nothing when already closed or when no remote command was started. closed_ is set under
// mu_, so close waits for a request in progress and later calls fail at once.
void HostAgent::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_ || !remote_) return;
    closed_ = true;
  }
  // The exit request uses id 0 and its answer is never read; closing standard input then gives the
  // helper end of input.
  ignoreError(stdin_->write("{\"id\":0,\"op\":\"exit\"}\n"));
  stdin_->close();
  // The shared slot also lives in the waiter's lambda, which stores the remote command's outcome
  // in it.
  auto slot = std::make_shared<OutcomeSlot<Result<>>>();
  {
    Remote* remote = remote_.get();
    std::jthread waiter([remote, slot] { slot->set(remote->wait()); });
    // After 5 s the command is killed. Leaving the block joins the waiter, so close goes on only
    // once wait() on the remote command has returned.
    if (!slot->waitFor(kCloseLimit)) ignoreError(remote_->kill());
  }
  // Every line of the helper's standard error is in the log before close returns.
  drain_->wait();
}

}  // namespace tnvk
