#include "support/devhost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>

#include "common/sys.h"
#include "common/text.h"

#ifndef TNVK_SOURCE_DIR
#error "TNVK_SOURCE_DIR must name the source tree"
#endif

namespace tnvk::testing {

std::string devhostTool() {
  return std::string(TNVK_SOURCE_DIR) + "/tests/devhost/devhost";
}

namespace {

// Undoes the single quoting of a DIR/env value ('it'\''s' -> it's).
std::string unquoteShell(std::string_view v) {
  std::string out;
  bool in_quote = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\'') {
      // Quotes toggle quoting, and a backslash outside quotes takes the next character literally.
      // So 'it'\''s' becomes it, then ', then s: it's.
      in_quote = !in_quote;
    } else if (c == '\\' && !in_quote && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::string commandFailure(std::string_view what, const CommandResult& r) {
  // Prefers stderr and falls back to stdout when stderr is empty; surrounding whitespace is
  // trimmed.
  std::string detail(trimSpace(r.err.empty() ? r.out : r.err));
  return fmt::format("{}: exit status {}: {}", what, r.status, detail);
}

}  // namespace

Result<std::unique_ptr<DevHost>> DevHost::start(const DevHostOptions& opts) {
  std::string templ = "/tmp/tnvk-devhost-XXXXXX";
  // mkdtemp replaces the XXXXXX in templ in place, so templ then names the created folder.
  if (mkdtemp(templ.data()) == nullptr) return unexpected(sysError("mkdtemp", errno));
  // From here the destructor removes the folder, also when the start fails.
  std::unique_ptr<DevHost> host(new DevHost(templ));
  std::vector<std::string> args;
  if (!opts.guests) args.push_back("--no-guests");
  if (!opts.address.empty()) args.insert(args.end(), {"--addr", opts.address});
  if (!opts.node.empty()) args.insert(args.end(), {"--node", opts.node});
  TNVK_TRY(host->launch(std::move(args)));
  return host;
}

Result<> DevHost::launch(std::vector<std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return unexpected(sysError("pipe", errno));
  // The read end goes to "devhost start" as descriptor 3 and is closed here when launch returns.
  // The write end stays open in owner_.
  Fd watched(fds[0]);
  Fd owner(fds[1]);
  std::vector<std::string> full = {devhostTool(), "start", dir_, "--owner-fd", "3"};
  full.insert(full.end(), args.begin(), args.end());
  CommandOptions opts;
  opts.pass_fd = watched.get();
  // If the start fails or exits nonzero, running_ stays false and the local write end closes on
  // return.
  TNVK_TRY(expectOk(runCommand(full, opts), "devhost start"));
  owner_ = std::move(owner);
  // Set before loadEnv so that a failed env load still lets the destructor stop the host.
  running_ = true;
  return loadEnv();
}

DevHost::~DevHost() {
  if (running_) {
    auto r = stop();
    // A destructor cannot return an error, so a failed stop is only printed.
    if (!r) fmt::print(stderr, "stopping the stand-in host in {}: {}\n", dir_, r.error().message());
  }
  const char* keep = std::getenv("TNVK_KEEP_DEVHOST");
  // Any nonempty value other than "0" keeps the folder.
  if (keep && *keep && std::string_view(keep) != "0") {
    fmt::print(stderr, "kept the stand-in host's folder {}\n", dir_);
    return;
  }
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing inside the destructor.
  std::filesystem::remove_all(dir_, ec);
}

Result<> DevHost::stop() {
  // Cleared first, so the destructor never repeats a stop that failed.
  running_ = false;
  auto r = expectOk(runCommand({devhostTool(), "stop", dir_}), "devhost stop");
  // Closed after the stop: the host's watcher ends with the host, not before.
  owner_.reset();
  return r;
}

Result<> DevHost::restart() {
  // Passes no options, so the options given to start (such as --no-guests) are not passed again.
  return launch({});
}

Result<> DevHost::loadEnv() {
  auto text = TNVK_TRY_CTX(readFile(dir_ + "/env"), "read the stand-in host's env");
  // Cleared so that a reload after restart keeps no stale entries.
  env_.clear();
  for (const auto& line : splitString(text, '\n')) {
    // Blank lines, lines starting with '#' and lines without '=' are skipped; a repeated name
    // keeps its last value.
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    env_[line.substr(0, eq)] = unquoteShell(std::string_view(line).substr(eq + 1));
  }
  if (address().empty()) return err("the stand-in host's env has no DEVHOST_ADDR");
  return {};
}

std::string DevHost::var(std::string_view name) const {
  // The comparator std::less<> allows lookup by string_view without building a std::string.
  auto it = env_.find(name);
  return it == env_.end() ? std::string() : it->second;
}

bool DevHost::running(const std::string& pattern) const {
  auto r = exec({"pgrep", "-f", pattern});
  // pgrep exits with 0 only when something matched; a command that could not run counts as no
  // match.
  return r && r->status == 0;
}

SSHLogin DevHost::login(int64_t host_id) const {
  SSHLogin l;
  l.host_id = host_id;
  l.name = "pve-test";
  l.address = address();
  l.user = user();
  l.port = sshPort();
  l.password = password();
  return l;
}

int DevHost::sshPort() const {
  // Falls back to 22 when the entry is absent or does not parse; apiPort does the same with 8006.
  return static_cast<int>(parseInt(var("DEVHOST_SSH_PORT")).value_or(22));
}

int DevHost::apiPort() const {
  return static_cast<int>(parseInt(var("DEVHOST_API_PORT")).value_or(8006));
}

std::string DevHost::hostPath(std::string_view path_on_host) const {
  for (std::string_view prefix : {"/var/tmp", "/tmp"}) {
    // The prefix must be a whole path component: "/tmp/x" maps to DIR/fs/tmp/x, while "/tmpx" is
    // returned unchanged.
    if (path_on_host == prefix ||
        (path_on_host.starts_with(prefix) && path_on_host[prefix.size()] == '/')) {
      return dir_ + "/fs" + std::string(path_on_host);
    }
  }
  return std::string(path_on_host);
}

Result<> DevHost::expectOk(const Result<CommandResult>& r, std::string_view what) const {
  // A failure to run gets `what` added as context; a nonzero exit becomes an error that carries
  // the status and output.
  if (!r) return unexpected(r.error().wrap(what));
  if (r->status != 0) return unexpected(Error(commandFailure(what, *r)));
  return {};
}

Result<CommandResult> DevHost::exec(const std::vector<std::string>& argv,
                                    const CommandOptions& opts) const {
  std::vector<std::string> args = {devhostTool(), "exec", dir_, "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  return runCommand(args, opts);
}

Result<CommandResult> DevHost::tool(const std::vector<std::string>& args,
                                    const CommandOptions& opts) const {
  if (args.empty()) return err("devhost: no command");
  // The first element becomes the subcommand and the folder is inserted after it, as the devhost
  // tool expects.
  std::vector<std::string> full = {devhostTool(), args[0], dir_};
  full.insert(full.end(), args.begin() + 1, args.end());
  return runCommand(full, opts);
}

Result<> DevHost::createVM(int vmid, const std::vector<std::string>& disks,
                           const std::string& name) const {
  std::vector<std::string> args = {"vm-create", std::to_string(vmid)};
  if (!name.empty()) args.insert(args.end(), {"--name", name});
  for (const auto& d : disks) args.insert(args.end(), {"--disk", d});
  return expectOk(tool(args), "devhost vm-create");
}

Result<> DevHost::createCt(int vmid, const std::string& name) const {
  std::vector<std::string> args = {"ct-create", std::to_string(vmid)};
  if (!name.empty()) args.insert(args.end(), {"--name", name});
  return expectOk(tool(args), "devhost ct-create");
}

Result<> DevHost::startVM(int vmid) const {
  return expectOk(exec({"qm", "start", std::to_string(vmid)}), "qm start");
}

Result<> DevHost::stopVM(int vmid) const {
  return expectOk(exec({"qm", "stop", std::to_string(vmid)}), "qm stop");
}

Result<std::string> DevHost::diskValue(int vmid, const std::string& key) const {
  auto conf = TNVK_TRY(exec({"qm", "config", std::to_string(vmid)}));
  if (conf.status != 0) return unexpected(Error(commandFailure("qm config", conf)));
  const std::string prefix = key + ": ";
  // The prefix includes ": ", so key "scsi0" cannot match a line for "scsi01"; the first matching
  // line wins.
  for (const std::string& line : splitString(conf.out, '\n')) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return errf("VM {} has no disk {}", vmid, key);
}

Result<> DevHost::useIOThreads(int vmid, const std::vector<std::string>& disks) const {
  std::vector<std::string> set = {"qm", "set", std::to_string(vmid), "--scsihw",
                                  "virtio-scsi-single"};
  for (const std::string& key : disks) {
    set.push_back("--" + key);
    // Each disk's current value is read and extended with ",iothread=1". Any disk without a config
    // line fails before qm set runs.
    set.push_back(TNVK_TRY(diskValue(vmid, key)) + ",iothread=1");
  }
  return expectOk(exec(set), "qm set");
}

Result<JSON> DevHost::qmp(int vmid, const std::string& command, const JSON& arguments) const {
  std::vector<std::string> args = {"qmp", std::to_string(vmid), command};
  // Null arguments are left out, so the command is sent without any.
  if (!arguments.is_null()) args.push_back(jsonCompact(arguments));
  auto r = TNVK_TRY(tool(args));
  if (r.status != 0) return unexpected(Error(commandFailure("qmp " + command, r)));
  // The whole standard output is parsed as JSON.
  return parseJSON(r.out);
}

Result<> DevHost::guestWrite(int vmid, const std::string& drive, uint64_t offset, uint64_t length,
                             const std::string& pattern) const {
  return expectOk(tool({"guest-write", std::to_string(vmid), drive, std::to_string(offset),
                        std::to_string(length), pattern}),
                  "devhost guest-write");
}

Result<> DevHost::authorizeKey(const std::string& public_key_line) const {
  auto fd = TNVK_TRY(openFile(authorizedKeys(), O_WRONLY | O_APPEND | O_CREAT, 0644));
  // Trimmed and then given exactly one newline, so a key line that already ends in a newline does
  // not leave a blank line.
  std::string line(trimSpace(public_key_line));
  return writeAll(fd.get(), line + "\n");
}

std::string patternBytes(std::string_view pattern, uint64_t offset, uint64_t length) {
  if (pattern == "zero") return std::string(length, '\0');
  if (pattern.starts_with("0x")) {
    // The hex digits after "0x" fill every byte. "0x11" gives 0x11 bytes, and the cast keeps only
    // the low 8 bits of larger values.
    auto v = std::strtoul(std::string(pattern.substr(2)).c_str(), nullptr, 16);
    return std::string(length, static_cast<char>(v));
  }
  std::string seed = "0";
  // Any pattern other than "zero", "0x..." or "random:SEED" uses seed "0".
  if (pattern.starts_with("random:")) seed = std::string(pattern.substr(7));
  // Byte o is byte o % 64 KiB of SHAKE-256("SEED:<o / 64 KiB>"), 64 KiB long.
  constexpr uint64_t kBlock = 65536;
  std::string out;
  out.reserve(length + kBlock);
  // Starts at the block that holds the offset and skips into it. For example, offset 70000 gives
  // block 1 and skip 4464, so output starts at byte 4464 of block 1's stream.
  uint64_t block = offset / kBlock;
  size_t skip = offset % kBlock;
  std::string buf(kBlock, '\0');
  while (out.size() < length + skip) {
    std::string input = seed + ":" + std::to_string(block++);
    // A fresh context for each block makes every 64 KiB block an independent SHAKE-256 output of
    // "SEED:N", so any offset can be produced without the blocks before it.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx.get(), input.data(), input.size());
    EVP_DigestFinalXOF(ctx.get(), reinterpret_cast<unsigned char*>(buf.data()), buf.size());
    out += buf;
  }
  // Drops the skipped head and any surplus beyond `length` from the last block.
  return out.substr(skip, length);
}

Result<std::string> readImage(const std::string& path) {
  std::string templ = "/tmp/tnvk-image-XXXXXX";
  int fd = mkstemp(templ.data());
  if (fd < 0) return unexpected(sysError("mkstemp", errno));
  Fd owned(fd);
  // -U makes qemu-img open the image without taking its lock; the raw copy goes to the temporary
  // file.
  auto r = runCommand({"qemu-img", "convert", "-U", "-O", "raw", path, templ});
  // The copy is read only after a successful conversion. The placeholder error is never returned,
  // because the checks below return first.
  auto data = r && r->status == 0 ? readFile(templ) : Result<std::string>(err(""));
  // The temporary file is removed before any return, whatever the outcome.
  ignoreError(removeFile(templ));
  if (!r) return unexpected(r.error().wrap("qemu-img convert"));
  if (r->status != 0) return unexpected(Error(commandFailure("qemu-img convert", *r)));
  return data;
}

}  // namespace tnvk::testing
