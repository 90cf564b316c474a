// Self-tests of the stand-in Proxmox host: what the product relies on when it
// talks to a host (SSH logins and sessions, QEMU with QMP, qemu-nbd, the
// stand-in tools, the HTTPS API) and that hosts start, run side by side and
// stop without leaving anything behind.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "common/sys.h"
#include "common/text.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/tempdir.h"
#include "support/tree.h"

namespace tnvk::testing {
namespace {

namespace fs = std::filesystem;

// Wraps a Result-returning expression in a GNU statement expression so the unwrapped value can be
// assigned. ASSERT_TRUE returns from the enclosing function on an error value and prints its
// message, so the unwrap only runs on success. The macro therefore fits only functions returning
// void, such as test bodies.
#define ASSERT_OK(expr)                                          \
  ({                                                             \
    auto assert_ok_r_ = (expr);                                  \
    ASSERT_TRUE(assert_ok_r_) << assert_ok_r_.error().message(); \
    ::tnvk::detail::unwrap(std::move(assert_ok_r_));             \
  })

// Records a non-fatal failure instead of asserting, because a gtest ASSERT cannot return a value.
// On a failed start it returns nullptr, and each caller follows with ASSERT_TRUE on the pointer.
std::unique_ptr<DevHost> startHost(DevHostOptions opts = {}) {
  auto host = DevHost::start(opts);
  EXPECT_TRUE(host) << host.error().message();
  return host ? std::move(*host) : nullptr;
}

// The system's OpenSSH client against a host, checking the host key that
// DIR/env names (so a host presenting another key fails the test).
class OpenSSHClient {
 public:
  // Pins the host's key in a private known_hosts file inside a fresh temporary folder. It also
  // writes an askpass script that prints TNVK_TEST_PASSWORD, so each run passes its password
  // through the environment and never through a terminal. The host is held by reference, so the
  // client must not outlive the DevHost it was built from.
  explicit OpenSSHClient(const DevHost& host) : host_(host) {
    known_hosts_ = tmp_.path() + "/known_hosts";
    EXPECT_TRUE(writeFileAtomic(known_hosts_, host.address() + " " + host.sshHostKey() + "\n", 0600,
                                Durable::kNo));
    askpass_ = tmp_.path() + "/askpass";
    EXPECT_TRUE(writeFileAtomic(askpass_, "#!/bin/sh\nprintf '%s\\n' \"$TNVK_TEST_PASSWORD\"\n",
                                0700, Durable::kNo));
  }

  // method: "password", "keyboard-interactive" or "publickey" (with key_file).
  Result<CommandResult> run(const std::string& command, const std::string& method,
                            const std::string& password, const std::string& key_file = "",
                            const std::string& input = "") {
    // "-F /dev/null" and the empty global known-hosts file keep the user's own ssh configuration
    // and known hosts out of the test. One password prompt means a wrong password fails after a
    // single try instead of asking again.
    std::vector<std::string> args = {"ssh",
                                     "-p",
                                     std::to_string(host_.sshPort()),
                                     "-o",
                                     "UserKnownHostsFile=" + known_hosts_,
                                     "-o",
                                     "GlobalKnownHostsFile=/dev/null",
                                     "-o",
                                     "StrictHostKeyChecking=yes",
                                     "-o",
                                     "PreferredAuthentications=" + method,
                                     "-o",
                                     "NumberOfPasswordPrompts=1",
                                     "-o",
                                     "ConnectTimeout=20",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-F",
                                     "/dev/null"};
    // Without a key file, public-key login is switched off, so keys from an agent or the user's
    // defaults cannot log in in place of the method under test. With a key file, IdentitiesOnly
    // limits ssh to that one key.
    if (key_file.empty()) {
      args.insert(args.end(), {"-o", "PubkeyAuthentication=no"});
    } else {
      args.insert(args.end(), {"-o", "IdentitiesOnly=yes", "-i", key_file});
    }
    args.push_back(host_.user() + "@" + host_.address());
    args.push_back(command);
    // Whatever input is given becomes the remote command's stdin.
    CommandOptions opts;
    opts.input = input;
    // SSH_ASKPASS_REQUIRE=force makes ssh ask the askpass script even when a terminal is present,
    // and DISPLAY is given a value alongside it. The script then answers every password or
    // keyboard-interactive prompt with the given password.
    opts.env = {"SSH_ASKPASS=" + askpass_, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none",
                "TNVK_TEST_PASSWORD=" + password};
    // The result carries ssh's own exit status, output and error text. A refused login is an
    // ordinary result with status 255, not an error value.
    return runCommand(args, opts);
  }

  // A password login with the host's own password, the common case in these tests.
  Result<CommandResult> run(const std::string& command) {
    return run(command, "password", host_.password());
  }

  // The temporary folder that also holds known_hosts and askpass. Tests put keys and forward
  // sockets there, and it is removed together with the client.
  std::string scratch() const { return tmp_.path(); }

 private:
  // A reference only: the DevHost must stay alive for as long as this client runs commands.
  const DevHost& host_;
  TempDir tmp_;
  std::string known_hosts_;
  std::string askpass_;
};

// Reports whether something accepts TCP connections on the IPv4 address and port; Fd closes the
// socket when the function returns. Used before a stop to see sshd and the API listening, and
// after it to see both ports freed.
bool tcpOpen(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Fd owned(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Every process whose PID namespace is the given one ("pid:[4026...]").
std::vector<int> processesIn(const std::string& pidns) {
  // Scans every process of the system, not only this test's children, because the host's processes
  // are not children of this process.
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    // Only the numeric entries of /proc are processes; others such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // Reading the link fails for processes that ended meanwhile or that this user may not inspect.
    // Those are skipped rather than counted.
    auto link = fs::read_symlink(e.path() / "ns" / "pid", ec);
    if (!ec && link.string() == pidns) out.push_back(std::stoi(name));
  }
  return out;
}

// Every process whose command line names the folder (the host's watcher and
// the unshare process run outside its PID namespace).
std::vector<int> processesNaming(const std::string& dir) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // cmdline holds the arguments separated by NUL bytes, and a substring search still finds the
    // folder inside any one argument. A process whose cmdline cannot be read is skipped.
    auto cmd = readFile(e.path().string() + "/cmdline");
    if (cmd && cmd->find(dir) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Reads the PID namespace that the host records in run/host.json under its folder. It returns an
// empty string when the file is absent or is not JSON, and callers treat that as a failed start.
std::string pidNamespaceOf(const DevHost& host) {
  auto text = readFile(host.dir() + "/run/host.json");
  if (!text) return "";
  auto j = parseJSON(*text);
  return j ? j->value("pidns", "") : "";
}

// ------------------------------------------------------------ lifecycle --

TEST(DevHostLifecycle, StopEndsEveryProcessAndFreesTheAddress) {
  // Starts the default host with its demo guests. VM 101 is added so qemu-nbd has an image to
  // serve, and VM 100 is started so a QEMU process runs too.
  auto host = startHost();
  ASSERT_TRUE(host);
  std::string pidns = pidNamespaceOf(*host);
  ASSERT_FALSE(pidns.empty());
  ASSERT_OK(host->createVM(101, {"scsi0=4M"}));
  ASSERT_OK(host->startVM(100));
  // A qemu-nbd server and a stray session process, as a helper run leaves them.
  auto r = ASSERT_OK(
      host->exec({"sh", "-c",
                  "qemu-nbd --fork --persistent --read-only --socket=/tmp/t.nbd -f qcow2 "
                  "\"$TNVK_DEV_DIR/vm-101-disk-0.qcow2\" && "
                  "{ setsid sleep 600 >/dev/null 2>&1 < /dev/null & } && p=$! && "
                  // Return once the background process is sleep itself, not its shell.
                  "while [ \"$(cat /proc/$p/comm 2>/dev/null)\" != sleep ]; do :; done"}));
  // The shell loop returns only once the backgrounded child has exec'd sleep. The scan below then
  // sees a process named "sleep" and not the forked shell that precedes it.
  ASSERT_EQ(r.status, 0) << r.err;
  // sshd, the API server, QEMU, qemu-nbd and sleep run inside the host.
  std::set<std::string> names;
  // comm holds the process name with a trailing newline, hence the trim. QEMU shows up as
  // "qemu-system-x86" because Linux cuts comm to 15 characters.
  for (int pid : processesIn(pidns)) {
    auto comm = readFile(fmt::format("/proc/{}/comm", pid));
    if (comm) names.insert(std::string(trimSpace(*comm)));
  }
  for (const char* want : {"sshd", "qemu-system-x86", "qemu-nbd", "sleep"}) {
    EXPECT_TRUE(names.contains(want)) << want << " is not running in the host";
  }
  ASSERT_TRUE(tcpOpen(host->address(), 22));
  ASSERT_TRUE(tcpOpen(host->address(), 8006));

  // Before the stop, at least one process outside the namespace names the folder. The empty list
  // checked after the stop therefore shows those processes ended; they did not simply never exist.
  EXPECT_FALSE(processesNaming(host->dir()).empty());
  ASSERT_OK(host->stop());
  // After the stop, all of these must be empty or closed: processes in the namespace, processes
  // naming the folder, and both listening ports.
  EXPECT_EQ(processesIn(pidns), std::vector<int>{});
  EXPECT_EQ(processesNaming(host->dir()), std::vector<int>{});
  EXPECT_FALSE(tcpOpen(host->address(), 22));
  EXPECT_FALSE(tcpOpen(host->address(), 8006));
  // The stop also removes VM 100's QMP socket from the working folder.
  EXPECT_FALSE(pathExists(host->devDir() + "/100.qmp"));
  // The devhost tool still answers for a stopped host; the test expects exit status 3 together
  // with the word "stopped".
  auto status = ASSERT_OK(host->tool({"status"}));
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(trimSpace(status.out), "stopped");
  // A second stop is harmless.
  ASSERT_OK(host->stop());
}

TEST(DevHostLifecycle, HostOfAProcessThatEndsWithoutStoppingItGoesAway) {
  // A child process starts a host and ends without its destructors, as a
  // crashing test does.
  int fds[2];
  // O_CLOEXEC keeps the write end out of every program the host execs, so only the child and this
  // process hold it. Otherwise a long-lived host process could keep the read below from ever
  // seeing end of file.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd report_r(fds[0]), report_w(fds[1]);
  // The child reports either "DIR PIDNS" or "failed" over the pipe.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto host = DevHost::start({.guests = false});
    std::string line = host ? (*host)->dir() + " " + pidNamespaceOf(**host) + "\n" : "failed\n";
    ignoreError(writeAll(report_w.get(), line));
    // _exit skips destructors and atexit handlers, so this process never stops the DevHost, just
    // as in a crash.
    _exit(0);
  }
  // Closing this process's copy of the write end lets read return 0 once the child has exited.
  report_w.reset();
  std::string line;
  char buf[512];
  ssize_t n;
  while ((n = read(report_r.get(), buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
  int status = 0;
  // Reaps the child so it leaves no zombie; its exit status is not checked.
  waitpid(child, &status, 0);
  auto fields = splitString(std::string(trimSpace(line)), ' ');
  ASSERT_EQ(fields.size(), 2u) << line;
  const std::string dir = fields[0], pidns = fields[1];
  // The host stops by itself and its folder goes; wait for that, within reason.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 50 ms, for at most 60 seconds, until the folder is gone and no process is left in
  // the namespace or naming the folder. The checks after the loop report whichever condition was
  // still unmet.
  while ((pathExists(dir) || !processesIn(pidns).empty() || !processesNaming(dir).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(processesIn(pidns), std::vector<int>{});
  EXPECT_EQ(processesNaming(dir), std::vector<int>{});
  EXPECT_FALSE(pathExists(dir));
}

TEST(DevHostLifecycle, RestartKeepsAddressKeysAndGuests) {
  auto host = startHost();
  ASSERT_TRUE(host);
  std::string address = host->address(), key = host->sshHostKey(), fp = host->apiFingerprint();
  // VM 101, named "second", has 1 MiB of 0x42 at the start of its 8 MiB disk. It must survive the
  // restart along with the demo VM.
  ASSERT_OK(host->createVM(101, {"scsi0=8M:0+1M=0x42"}, "second"));
  // Starting a running host again is refused.
  auto again = ASSERT_OK(runCommand({devhostTool(), "start", host->dir()}));
  // A second start of a running host's folder fails with "already running" and does not take over
  // its address.
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;

  // The stop keeps the folder, so restart brings back the same address, SSH host key and API
  // certificate fingerprint.
  ASSERT_OK(host->stop());
  ASSERT_OK(host->restart());
  EXPECT_EQ(host->address(), address);
  EXPECT_EQ(host->sshHostKey(), key);
  EXPECT_EQ(host->apiFingerprint(), fp);
  // qm list inside the restarted host shows both guests. The login below, with the host key pinned
  // before the stop, shows sshd presents the same key.
  auto list = ASSERT_OK(host->exec({"qm", "list"}));
  EXPECT_NE(list.out.find("demo-vm"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("second"), std::string::npos) << list.out;
  OpenSSHClient ssh(*host);
  auto r = ASSERT_OK(ssh.run("true"));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DevHostLifecycle, TwoHostsRunSideBySideWithTheirOwnTmp) {
  // Both hosts start without demo guests; the second gets its own node name, "pve2".
  auto a = startHost({.guests = false});
  auto b = startHost({.guests = false, .node = "pve2"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->address(), b->address());
  EXPECT_NE(a->sshHostKey(), b->sshHostKey());
  // Each host's VM 100 disk is filled entirely with a different byte, 0xaa or 0xbb, so reading the
  // wrong host's socket would show.
  ASSERT_OK(a->createVM(100, {"scsi0=4M:0+4M=0xaa"}));
  ASSERT_OK(b->createVM(100, {"scsi0=4M:0+4M=0xbb"}));
  // The same fixed socket path on both hosts is two different sockets.
  for (auto* h : {a.get(), b.get()}) {
    // Each host runs qemu-nbd on the same socket path in its own /tmp. hostname confirms the
    // command ran inside the host it was sent to.
    auto r =
        ASSERT_OK(h->exec({"sh", "-c",
                           "qemu-nbd --fork --persistent --read-only --socket=/tmp/tarnvik-100.nbd "
                           "-f qcow2 \"$TNVK_DEV_DIR/vm-100-disk-0.qcow2\" && hostname"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trimSpace(r.out), h->node());
  }
  for (auto [h, byte] : {std::pair{a.get(), "0xaa"}, std::pair{b.get(), "0xbb"}}) {
    // hostPath maps a path inside the host to where that file lies outside it, so nbdcopy run by
    // this process can reach each socket.
    std::string sock = h->hostPath("/tmp/tarnvik-100.nbd");
    // nbdcopy writes the whole export to stdout ("-"). All of the 4 MiB disk (4 << 20) must hold
    // that host's own byte.
    auto r = ASSERT_OK(runCommand({"nbdcopy", "nbd+unix:///?socket=" + sock, "-"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, patternBytes(byte, 0, 4 << 20)) << h->node();
  }
  // Stopping one host leaves the other running and reachable over SSH.
  ASSERT_OK(a->stop());
  OpenSSHClient ssh(*b);
  auto r = ASSERT_OK(ssh.run("hostname"));
  EXPECT_EQ(trimSpace(r.out), "pve2") << r.err;
}

// ------------------------------------------------------------ SSH --

TEST(DevHostSSH, LoginsByPasswordKeyboardInteractiveAndKey) {
  // No demo guests are needed for logins.
  auto host = startHost({.guests = false});
  ASSERT_TRUE(host);
  OpenSSHClient ssh(*host);
  // The key pair is made in the client's scratch folder with an empty passphrase, so ssh never
  // prompts for it.
  std::string key = ssh.scratch() + "/id_ed25519";
  auto kg = ASSERT_OK(runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}));
  ASSERT_EQ(kg.status, 0);

  // with_key passes the key file to ssh, key_authorized adds its public half to the host before
  // the run, and ok is the expected outcome.
  struct Case {
    const char* name;
    std::string method;
    std::string password;
    bool with_key;
    bool key_authorized;
    bool ok;
  };
  // Order matters: the key is authorized only when the last case runs, so the "key not authorized"
  // case runs while the host does not yet know it. An authorized key stays authorized.
  const Case cases[] = {
      {"password", "password", host->password(), false, false, true},
      {"keyboard-interactive", "keyboard-interactive", host->password(), false, false, true},
      {"wrong password", "password", host->password() + "x", false, false, false},
      {"wrong password, keyboard-interactive", "keyboard-interactive", "nope", false, false, false},
      {"key not authorized", "publickey", "", true, false, false},
      {"authorized key", "publickey", "", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // authorizeKey takes the public key's text as it is read from the .pub file.
    if (c.key_authorized) {
      auto pub = ASSERT_OK(readFile(key + ".pub"));
      ASSERT_OK(host->authorizeKey(pub));
    }
    // The remote command prints the session's TNVK_DEV_DIR and where qm is found on its PATH.
    auto r = ASSERT_OK(ssh.run("echo \"$TNVK_DEV_DIR\"; command -v qm", c.method, c.password,
                               c.with_key ? key : ""));
    // ssh itself exits with 255 when it cannot log in, and its error stream carries "Permission
    // denied".
    if (!c.ok) {
      EXPECT_EQ(r.status, 255) << r.out;
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    // Every session gets the host's working folder and its tools first on PATH.
    EXPECT_EQ(r.out, host->devDir() + "\n" + host->dir() + "/bin/qm\n");
  }
}

TEST(DevHostSSH, SessionsPassExitStatusStreamsAndInput) {
  auto host = startHost({.guests = false});
  ASSERT_TRUE(host);
  OpenSSHClient ssh(*host);
  struct Case {
    const char* command;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  // The 300000-byte input checks that a large stdin reaches the remote command in full. The last
  // case checks the user name and the host name, and that each listed tool exists, before
  // pveversion prints.
  const Case cases[] = {
      {"exit 7", "", 7, "", ""},
      {"echo out; echo err >&2", "", 0, "out\n", "err\n"},
      {"wc -c", std::string(300000, 'x'), 0, "300000\n", ""},
      {"id -un; hostname; command -v perl qemu-nbd pveversion vzdump pct pvesh >/dev/null && "
       "pveversion",
       "", 0, host->user() + "\ndevhost\n", ""},
  };
  // Each case runs as a fresh password login, so the cases do not share a session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = ASSERT_OK(ssh.run(c.command, "password", host->password(), "", c.input));
    EXPECT_EQ(r.status, c.status);
    // Output is checked only as a prefix, so the pveversion line after the user and host names is
    // not compared. Errors must match exactly, so any stray message on stderr fails the case.
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  // The access probe of the product: a Proxmox version line.
  auto probe = ASSERT_OK(ssh.run(
      "command -v perl >/dev/null && command -v qemu-nbd >/dev/null && (pveversion 2>/dev/null || "
      "echo 'QEMU host without Proxmox tools')"));
  // The probe falls back to a plain message when pveversion is absent. The host must take the
  // pveversion path, so the output starts with a Proxmox VE 8 manager version.
  EXPECT_EQ(probe.status, 0);
  EXPECT_TRUE(probe.out.starts_with("pve-manager/8.")) << probe.out;
}

TEST(DevHostSSH, ForwardedUnixSocketReachesQemuNbdInsideTheHost) {
  auto host = startHost();
  ASSERT_TRUE(host);
  OpenSSHClient ssh(*host);
  // A qemu-nbd server on the host's own /tmp, as the helper starts it.
  auto r = ASSERT_OK(ssh.run(
      "qemu-nbd --fork --persistent --shared=4 --read-only --socket=/tmp/tarnvik-100-scsi1.nbd "
      "--format=qcow2 \"$TNVK_DEV_DIR/vm-100-disk-1.qcow2\""));
  // --shared=4 lets up to four clients connect at once, and --persistent keeps the server running
  // after a client disconnects.
  ASSERT_EQ(r.status, 0) << r.err;
  std::string local = ssh.scratch() + "/fwd.sock";
  // This is the same known_hosts file that OpenSSHClient wrote in its scratch folder, so the
  // forward checks the same pinned host key.
  std::string known = ssh.scratch() + "/known_hosts";
  std::string key = ssh.scratch() + "/id";
  ASSERT_EQ(
      ASSERT_OK(runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key})).status, 0);
  // The forward logs in by key under BatchMode, which forbids password prompts, so the key is
  // authorized first.
  ASSERT_OK(host->authorizeKey(ASSERT_OK(readFile(key + ".pub"))));
  // -N runs no remote command. -L ties a local Unix socket in the scratch folder to the qemu-nbd
  // socket inside the host, and ExitOnForwardFailure makes ssh exit if that binding fails.
  auto fwd = ASSERT_OK(Process::spawn(
      {"ssh", "-N", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + known, "-o",
       "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
       "IdentitiesOnly=yes", "-i", key, "-L", local + ":/tmp/tarnvik-100-scsi1.nbd",
       host->user() + "@" + host->address()}));
  // Wait for the forward's local socket (or for ssh to give up).
  for (int i = 0; i < 1000 && !pathExists(local) && fwd.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait above polls every 10 ms for at most 1000 rounds, about 10 seconds. It ends early when
  // ssh exits, so a failed forward shows up here rather than as a hang.
  ASSERT_TRUE(pathExists(local)) << "ssh did not open the forward";
  // nbdcopy reads the whole export through the forwarded socket, as any local NBD client would.
  auto copy = ASSERT_OK(runCommand({"nbdcopy", "nbd+unix:///?socket=" + local, "-"}));
  ASSERT_EQ(copy.status, 0) << copy.err;
  // VM 100's second disk: 10752 KiB, 1 MiB of 0x33, random data at 8 MiB.
  std::string want = patternBytes("0x33", 0, 1 << 20) + std::string(7 << 20, '\0') +
                     patternBytes("random:101", 8 << 20, 2560 << 10);
  // 10752u << 10 is 11010048 bytes: 1 MiB + 7 MiB + 2560 KiB, the three parts of want. Comparing
  // whole strings with EXPECT_TRUE keeps a mismatch from printing ten megabytes.
  ASSERT_EQ(copy.out.size(), 10752u << 10);
  EXPECT_TRUE(copy.out == want);
}

// ------------------------------------------------------------ QEMU --

TEST(DevHostQemu, RunningVmHasProxmoxDrivesAndTakesGuestWrites) {
  auto host = startHost();
  ASSERT_TRUE(host);
  ASSERT_OK(host->startVM(100));
  // query-block answers with one entry per block device. The entries are indexed by device name,
  // which Proxmox forms as "drive-" plus the disk key.
  auto blocks = ASSERT_OK(host->qmp(100, "query-block"));
  std::map<std::string, JSON> by_device;
  for (const auto& b : blocks) by_device[b.value("device", "")] = b;
  ASSERT_TRUE(by_device.contains("drive-scsi0")) << blocks.dump();
  ASSERT_TRUE(by_device.contains("drive-scsi1")) << blocks.dump();
  const JSON& scsi0 = by_device["drive-scsi0"];
  EXPECT_EQ(scsi0.value("qdev", ""), "scsi0");
  EXPECT_EQ(scsi0["inserted"].value("file", ""), host->devDir() + "/vm-100-disk-0.qcow2");
  std::string node = scsi0["inserted"].value("node-name", "");
  // A node name starting with "#block" is one QEMU generated itself rather than one given on the
  // command line. The bitmap below is added on this node, the format node.
  ASSERT_TRUE(node.starts_with("#block")) << node;
  // The demo VM's first disk is 64 MiB.
  EXPECT_EQ(scsi0["inserted"]["image"].value("virtual-size", 0), 64 << 20);

  // A dirty bitmap on the format node sees writes made through QEMU.
  ASSERT_OK(host->qmp(100, "block-dirty-bitmap-add",
                      {{"node", node}, {"name", "t"}, {"granularity", 4 << 20}}));
  // With a 4 MiB granularity, the 1 MiB written at 8 MiB falls in the chunk from 8 to 12 MiB. The
  // 64 KiB at 20 MiB + 4096 falls in the chunk from 20 to 24 MiB. Two dirty chunks give a count of
  // 8 MiB.
  ASSERT_OK(host->guestWrite(100, "scsi0", 8 << 20, 1 << 20, "0x5a"));
  // guestWrite takes the drive name with or without the "drive-" prefix.
  ASSERT_OK(host->guestWrite(100, "drive-scsi0", (20 << 20) + 4096, 65536, "random:9"));
  // flat lists every node, format nodes included, so the node named above can be found together
  // with its bitmaps.
  auto nodes = ASSERT_OK(host->qmp(100, "query-named-block-nodes", {{"flat", true}}));
  int64_t dirty = -1;
  for (const auto& n : nodes) {
    if (n.value("node-name", "") != node) continue;
    EXPECT_EQ(n.value("drv", ""), "qcow2");
    for (const auto& bm : n.value("dirty-bitmaps", JSON::array())) {
      if (bm.value("name", "") == "t") dirty = bm.value("count", -1);
    }
  }
  EXPECT_EQ(dirty, 8 << 20) << "two 4 MiB chunks written";
  // A write beyond the disk is refused before it reaches QEMU.
  EXPECT_FALSE(host->guestWrite(100, "scsi0", 64 << 20, 4096, "0x01"));

  // After stopVM the QMP socket is gone, and the image can be read whole with no QEMU holding it.
  ASSERT_OK(host->stopVM(100));
  EXPECT_FALSE(pathExists(host->devDir() + "/100.qmp"));
  // readImage returns the disk's guest-visible bytes, all 64 MiB of them.
  auto image = ASSERT_OK(readImage(host->devDir() + "/vm-100-disk-0.qcow2"));
  ASSERT_EQ(image.size(), 64u << 20);
  struct Range {
    uint64_t off, len;
    const char* pattern;
  };
  // The demo VM's content, with the two guest writes on top.
  const Range ranges[] = {
      {0, 8 << 20, "0x11"},        {8 << 20, 1 << 20, "0x5a"},
      {9 << 20, 7 << 20, "zero"},  {16 << 20, 4 << 20, "random:100"},
      {20 << 20, 4096, "zero"},    {(20 << 20) + 4096, 65536, "random:9"},
      {40 << 20, 1 << 20, "0x22"}, {41 << 20, 23 << 20, "zero"},
  };
  // Each range's expected bytes come from patternBytes at that range's offset. The two written
  // ranges replace the demo content at 8 MiB and at 20 MiB + 4096; everything else is the demo
  // layout.
  for (const auto& r : ranges) {
    EXPECT_TRUE(image.substr(r.off, r.len) == patternBytes(r.pattern, r.off, r.len))
        << r.pattern << " at " << r.off;
  }
}

// What a VM's configuration adds to its QEMU: "args:" last, split as a shell
// splits it; the guest agent's channel with "agent: 1" (whether or not a
// guest agent runs); the serial console logged with "serial0"; a network card
// with its MAC address for each netN and the vmgenid device, as Proxmox adds
// them.
TEST(DevHostQemu, ArgsAgentChannelAndConsoleComeFromTheConfiguration) {
  auto host = startHost({.guests = false});
  ASSERT_TRUE(host);
  ASSERT_OK(host->createVM(120, {"scsi0=4M"}));
  ASSERT_OK(host->createVM(121, {"scsi0=4M"}));
  // The args value holds two -device options, the second quoted in shell style. Both device ids
  // must appear, which shows the quotes were removed and the string was split as a shell splits
  // it.
  auto set =
      ASSERT_OK(host->exec({"qm", "set", "120", "--agent", "1", "--serial0", "socket", "--args",
                            "-device virtio-rng-pci,id=rngone -device 'virtio-rng-pci,id=rng"
                            "two'"}));
  ASSERT_EQ(set.status, 0) << set.err;
  // VM 121 gets two cards with fixed MAC addresses, one written as "model=MAC" and one with model=
  // and macaddr=, and "vmgenid 0".
  set =
      ASSERT_OK(host->exec({"qm", "set", "121", "--net0", "e1000=02:00:00:00:01:21,bridge=vmbr0",
                            "--net2", "model=virtio,macaddr=02:00:00:00:02:21", "--vmgenid", "0"}));
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_OK(host->startVM(120));
  ASSERT_OK(host->startVM(121));
  const std::string dev = host->devDir();
  // qom-list on /machine/peripheral lists devices by the ids they were given on the command line.
  auto devices = ASSERT_OK(host->qmp(120, "qom-list", {{"path", "/machine/peripheral"}}));
  std::set<std::string> names;
  for (const auto& d : devices) names.insert(d.value("name", ""));
  EXPECT_TRUE(names.contains("rngone") && names.contains("rngtwo")) << devices.dump();
  // qga0 is the guest agent channel's device, present because "agent: 1" is set.
  EXPECT_TRUE(names.contains("qga0")) << devices.dump();

  // A failed read yields an empty text, which the ASSERTs below then catch.
  const std::string conf120 = readFile(dev + "/120.conf").value_or("");
  // Returns the value of a "key: value" line, or an empty string. The leading "\n" lets a key on
  // the first line match. The match position in the prefixed text is where the key starts in conf,
  // so skipping the key and ": " lands on the value. For the conf "net0: virtio=X", the match is
  // at 0 and the value starts at 6.
  auto valueOf = [](const std::string& conf, const std::string& key) {
    size_t at = ("\n" + conf).find("\n" + key + ": ");
    if (at == std::string::npos) return std::string();
    at += key.size() + 2;
    // If the line is the last one and has no newline, find gives npos and substr takes the rest of
    // the text.
    return conf.substr(at, conf.find('\n', at) - at);
  };
  const std::string net0 = valueOf(conf120, "net0");
  // VM 120 got a net0 when it was created, with a generated MAC written in upper case after
  // "virtio=".
  ASSERT_TRUE(net0.starts_with("virtio=BC:24:11:")) << conf120;
  const std::string vmgenid = valueOf(conf120, "vmgenid");
  // A generated vmgenid is a 36-character UUID string.
  ASSERT_EQ(vmgenid.size(), 36u) << conf120;
  struct Card {
    int vmid;
    std::string id, type, mac;
  };
  // substr(7, 17) skips "virtio=" and takes the MAC's 17 characters. The comparison with what QOM
  // reports uses their lower-case form.
  for (const Card& c : {Card{120, "net0", "virtio-net-pci", toLower(net0.substr(7, 17))},
                        Card{121, "net0", "e1000", "02:00:00:00:01:21"},
                        Card{121, "net2", "virtio-net-pci", "02:00:00:00:02:21"}}) {
    SCOPED_TRACE(fmt::format("VM {} {}", c.vmid, c.id));
    const std::string path = "/machine/peripheral/" + c.id;
    EXPECT_EQ(ASSERT_OK(host->qmp(c.vmid, "qom-get", {{"path", path}, {"property", "mac"}})),
              c.mac);
    EXPECT_EQ(ASSERT_OK(host->qmp(c.vmid, "qom-get", {{"path", path}, {"property", "type"}})),
              c.type);
  }
  // The guid QEMU reports must be the one written in VM 120's configuration.
  EXPECT_EQ(ASSERT_OK(host->qmp(120, "query-vm-generation-id")).value("guid", ""), vmgenid);
  // "vmgenid: 0" turns the device off.
  EXPECT_FALSE(host->qmp(121, "query-vm-generation-id"));
  // The .qga file is a Unix socket, the host end of the agent channel. serial0.log exists because
  // "serial0: socket" is set. VM 121 has neither setting, so it has neither file.
  struct stat st {};
  ASSERT_EQ(::stat((dev + "/120.qga").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(pathExists(dev + "/120.serial0.log"));
  EXPECT_FALSE(pathExists(dev + "/121.qga"));
  EXPECT_FALSE(pathExists(dev + "/121.serial0.log"));
  // No guest OS runs: the channel is there, nobody answers on it.
  auto ping = ASSERT_OK(host->tool({"agent", "120", "guest-ping", "--timeout", "1"}));
  // With no guest, guest-ping gives up after one second; the tool exits with 4 and says the agent
  // did not answer.
  EXPECT_EQ(ping.status, 4) << ping.out << ping.err;
  EXPECT_NE(ping.err.find("the guest agent did not answer"), std::string::npos) << ping.err;

  ASSERT_OK(host->stopVM(120));
  // Stopping VM 120 removes its agent socket.
  EXPECT_FALSE(pathExists(dev + "/120.qga"));
  EXPECT_TRUE(pathExists(dev + "/120.serial0.log")) << "the console log stays for a look";
  // qm set accepts the unclosed quote. Only qm start refuses it, with status 255.
  auto bad = ASSERT_OK(host->exec({"qm", "set", "120", "--args", "-name 'unclosed"}));
  ASSERT_EQ(bad.status, 0) << bad.err;
  auto start = ASSERT_OK(host->exec({"qm", "start", "120"}));
  EXPECT_EQ(start.status, 255);
  EXPECT_NE(start.err.find("unable to parse args: "), std::string::npos) << start.err;
  ASSERT_OK(host->stopVM(121));
  // "02:00:00:00:01" has five octets, so net1's MAC is invalid. As with the bad args, qm set
  // stores it and qm start refuses, quoting the whole option string.
  set = ASSERT_OK(host->exec({"qm", "set", "121", "--net1", "virtio=02:00:00:00:01,bridge=vmbr0"}));
  ASSERT_EQ(set.status, 0) << set.err;
  start = ASSERT_OK(host->exec({"qm", "start", "121"}));
  EXPECT_EQ(start.status, 255);
  EXPECT_NE(start.err.find("unable to parse network options 'virtio=02:00:00:00:01,bridge=vmbr0'"),
            std::string::npos)
      << start.err;
}

// As Proxmox: "virtio-scsi-single" gives each SCSI disk a controller of its
// own, and "iothread=1" puts a disk's controller (or a VirtIO disk) in an I/O
// thread, the wizard's default for new VMs in Proxmox VE 8.
TEST(DevHostQemu, SingleControllersAndIoThreadsAsProxmoxMakesThem) {
  auto host = startHost({.guests = false});
  ASSERT_TRUE(host);
  ASSERT_OK(host->createVM(130, {"scsi0=4M", "scsi1=4M", "virtio0=4M"}));
  // I/O threads go on scsi0 (through its controller) and on the VirtIO disk only; scsi1 gets none.
  ASSERT_OK(host->useIOThreads(130, {"scsi0", "virtio0"}));
  ASSERT_OK(host->startVM(130));
  std::set<std::string> threads;
  for (const auto& t : ASSERT_OK(host->qmp(130, "query-iothreads")))
    threads.insert(t.value("id", ""));
  // Each thread id is "iothread-" plus the id of the device it serves: controller virtioscsi0 for
  // scsi0, and virtio0 for the VirtIO disk.
  EXPECT_EQ(threads, (std::set<std::string>{"iothread-virtioscsi0", "iothread-virtio0"}));
  std::set<std::string> devices;
  for (const auto& d : ASSERT_OK(host->qmp(130, "qom-list", {{"path", "/machine/peripheral"}}))) {
    devices.insert(d.value("name", ""));
  }
  // Each SCSI disk has a controller of its own, virtioscsi0 and virtioscsi1, as virtio-scsi-single
  // gives.
  for (const char* id : {"virtioscsi0", "virtioscsi1", "scsi0", "scsi1", "virtio0"}) {
    EXPECT_TRUE(devices.contains(id)) << id;
  }
  // scsihw0 would be one shared controller, and it must not exist.
  EXPECT_FALSE(devices.contains("scsihw0"));
  std::set<std::string> drives;
  // Entries without "inserted" carry no image and are left out, so only the three disks count as
  // drives.
  for (const auto& b : ASSERT_OK(host->qmp(130, "query-block"))) {
    if (b.contains("inserted")) drives.insert(b.value("device", ""));
  }
  EXPECT_EQ(drives, (std::set<std::string>{"drive-scsi0", "drive-scsi1", "drive-virtio0"}));
  ASSERT_OK(host->stopVM(130));
}

// A disk line without "aio" gets io_uring, as Proxmox gives it on directory
// storage (QEMU's own default would be the thread pool); one with "aio" keeps it.
TEST(DevHostQemu, DisksGetProxmoxsAsyncIOMode) {
  auto host = startHost({.guests = false});
  ASSERT_TRUE(host);
  ASSERT_OK(host->createVM(131, {"scsi0=4M", "scsi1=4M"}));
  // diskValue returns the disk's configuration value. Appending ",aio=threads" keeps the volume
  // and size and adds the mode.
  const std::string scsi1 = ASSERT_OK(host->diskValue(131, "scsi1"));
  ASSERT_OK(host->exec({"qm", "set", "131", "--scsi1", scsi1 + ",aio=threads"}));
  ASSERT_OK(host->startVM(131));
  std::string cmdline;
  // Picks the process whose arguments name the host folder and contain drive-scsi0. With no other
  // VM running, that is VM 131's QEMU.
  for (int pid : processesNaming(host->dir())) {
    auto cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd && cmd->find("drive-scsi0") != std::string::npos) cmdline = *cmd;
  }
  // The command line was read while the VM ran, so the VM can be stopped before the parsing.
  ASSERT_OK(host->stopVM(131));
  std::map<std::string, std::string> aio;
  // /proc cmdline separates arguments with NUL bytes.
  for (const std::string& arg : splitString(cmdline, '\0')) {
    const auto id = arg.find("id=drive-");
    const auto mode = arg.find(",aio=");
    if (id == std::string::npos || mode == std::string::npos) continue;
    // "id=drive-" is 9 characters and ",aio=" is 5. For "...,id=drive-scsi0,aio=io_uring,...", the
    // key is "scsi0" and the value "io_uring". When no comma follows, find gives npos and substr
    // runs to the end of the argument.
    aio[arg.substr(id + 9, arg.find(',', id) - id - 9)] =
        arg.substr(mode + 5, arg.find(',', mode + 5) - mode - 5);
  }
  // scsi0 was given no aio and gets io_uring; scsi1 keeps the threads it was given.
  EXPECT_EQ(aio, (std::map<std::string, std::string>{{"scsi0", "io_uring"}, {"scsi1", "threads"}}))
      << cmdline;
}

TEST(DevHostQemu, ImagesKeepUnallocatedAndZeroRanges) {
  auto host = startHost();
  ASSERT_TRUE(host);
  // -U reads the image without taking QEMU's lock on it. qemu-img map joins neighbouring ranges in
  // the same state into one extent.
  auto r = ASSERT_OK(runCommand(
      {"qemu-img", "map", "--output=json", "-U", host->devDir() + "/vm-100-disk-0.qcow2"}));
  auto map = ASSERT_OK(parseJSON(r.out));
  // (start, data, zero, present) of each extent that the demo VM's layout makes.
  std::vector<std::tuple<int64_t, bool, bool, bool>> got;
  for (const auto& e : map) {
    got.emplace_back(e.value("start", 0), e.value("data", false), e.value("zero", false),
                     e.value("present", false));
  }
  // "data" marks allocated data. "zero" with "present" false is an unallocated range that reads as
  // zeros. The 4 MiB at 24 MiB is zero but present: an allocated zero range that the image must
  // keep.
  std::vector<std::tuple<int64_t, bool, bool, bool>> want = {
      {0, true, false, true},        {8 << 20, false, true, false},
      {16 << 20, true, false, true}, {20 << 20, false, true, false},
      {24 << 20, false, true, true}, {28 << 20, false, true, false},
      {40 << 20, true, false, true}, {41 << 20, false, true, false},
  };
  EXPECT_EQ(got, want) << r.out;
  auto info = ASSERT_OK(runCommand(
      {"qemu-img", "info", "--output=json", "-U", host->devDir() + "/vm-100-disk-1.qcow2"}));
  auto j = ASSERT_OK(parseJSON(info.out));
  // 11010048 bytes is 10752 × 1024, which is 2.625 times 4 MiB.
  EXPECT_EQ(j.value("virtual-size", 0), 11010048) << "10752 KiB, not a multiple of 4 MiB";
}

// ------------------------------------------------------------ tools --

// Runs a stand-in tool inside the host and expects success.
CommandResult ok(const DevHost& host, const std::vector<std::string>& argv,
                 const std::string& input = "") {
  // Uses EXPECT rather than ASSERT because it returns a value. On an exec error it returns an
  // empty CommandResult, whose empty output then fails the caller's checks.
  CommandOptions opts;
  opts.input = input;
  auto r = host.exec(argv, opts);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  // The message names the tool and its first argument, which is enough to tell which step of a
  // test failed.
  EXPECT_EQ(r->status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r->err;
  return *r;
}

// Lists the snapshot tags of a qcow2 image as qemu-img prints them, or an empty list when qemu-img
// cannot be run. -U lets it read an image a running QEMU holds.
std::vector<std::string> qcowSnapshots(const std::string& image) {
  auto r = runCommand({"qemu-img", "snapshot", "-l", "-U", image});
  std::vector<std::string> names;
  if (!r) return names;
  // The table's first two columns are the id and the tag. Header lines start with "Snapshot" or
  // "ID" and are skipped, as are lines with fewer than two words.
  for (const auto& line : splitString(r->out, '\n')) {
    std::istringstream fields(line);
    std::string id, tag;
    fields >> id >> tag;
    if (!tag.empty() && id != "ID" && id != "Snapshot") names.push_back(tag);
  }
  return names;
}

TEST(DevHostTools, SnapshotsRollBackAndDeleteOnStoppedAndRunningVms) {
  auto host = startHost();
  ASSERT_TRUE(host);
  const std::string conf = host->devDir() + "/100.conf";
  const std::string disk0 = host->devDir() + "/vm-100-disk-0.qcow2";
  const std::string disk1 = host->devDir() + "/vm-100-disk-1.qcow2";
  const std::string sp = "tnvk_20261215_101500";

  // The description is stored as a "#" comment line right after the snapshot's section header.
  ok(*host, {"qm", "snapshot", "100", sp, "--description", "tarnvik restore of backup X"});
  auto text = ASSERT_OK(readFile(conf));
  EXPECT_NE(text.find("\nparent: " + sp + "\n"), std::string::npos) << text;
  // section runs from the snapshot's header to the end of the file. It also copies the disk lines
  // as they were when the snapshot was taken.
  auto section = text.substr(text.find("\n[" + sp + "]\n"));
  EXPECT_NE(section.find("#tarnvik restore of backup X\n"), std::string::npos) << text;
  EXPECT_NE(section.find("\nsnaptime: "), std::string::npos) << text;
  EXPECT_NE(section.find("\nscsi0: local:vm-100-disk-0.qcow2,size=64M\n"), std::string::npos);
  // A stopped VM's snapshot is an internal qcow2 snapshot on each of its disks.
  EXPECT_EQ(qcowSnapshots(disk0), std::vector<std::string>{sp});
  EXPECT_EQ(qcowSnapshots(disk1), std::vector<std::string>{sp});

  // Changed after the snapshot, then rolled back: the snapshot's data again.
  ASSERT_OK(host->guestWrite(100, "scsi0", 0, 1 << 20, "0x77"));
  ASSERT_OK(host->guestWrite(100, "scsi1", 0, 1 << 20, "0x78"));
  // Rollback on a stopped VM: the first MiB of each disk reads the demo content again, 0x11 and
  // 0x33.
  ok(*host, {"qm", "rollback", "100", sp});
  auto img = ASSERT_OK(readImage(disk0));
  EXPECT_TRUE(img.substr(0, 1 << 20) == patternBytes("0x11", 0, 1 << 20));
  img = ASSERT_OK(readImage(disk1));
  EXPECT_TRUE(img.substr(0, 1 << 20) == patternBytes("0x33", 0, 1 << 20));

  // A running VM takes its snapshots through QEMU; a rollback stops it first.
  ASSERT_OK(host->startVM(100));
  ok(*host, {"qm", "snapshot", "100", "running1"});
  ASSERT_OK(host->guestWrite(100, "scsi0", 0, 4096, "0x66"));
  EXPECT_EQ(trimSpace(ok(*host, {"qm", "status", "100"}).out), "status: running");
  // Rolling back a running VM leaves it stopped, as the status before and after shows. Its data is
  // back as well: 0x66 is gone from the first 4096 bytes.
  ok(*host, {"qm", "rollback", "100", "running1"});
  EXPECT_EQ(trimSpace(ok(*host, {"qm", "status", "100"}).out), "status: stopped");
  img = ASSERT_OK(readImage(disk0));
  EXPECT_TRUE(img.substr(0, 4096) == patternBytes("0x11", 0, 4096));
  text = ASSERT_OK(readFile(conf));
  EXPECT_NE(text.find("[running1]\n"), std::string::npos);
  EXPECT_NE(text.find("\nparent: " + sp + "\n"), std::string::npos)
      << "the second snapshot's parent is the first";

  // Deleting both, one of them on the running VM: no sections, no parent.
  ASSERT_OK(host->startVM(100));
  ok(*host, {"qm", "delsnapshot", "100", "running1"});
  ASSERT_OK(host->stopVM(100));
  ok(*host, {"qm", "delsnapshot", "100", sp});
  text = ASSERT_OK(readFile(conf));
  // With both gone, no "[" section header and no parent line remain, and neither image keeps a
  // snapshot.
  EXPECT_EQ(text.find('['), std::string::npos) << text;
  EXPECT_EQ(text.find("parent:"), std::string::npos) << text;
  EXPECT_EQ(qcowSnapshots(disk0), std::vector<std::string>{});
  EXPECT_EQ(qcowSnapshots(disk1), std::vector<std::string>{});
}

TEST(DevHostTools, RefusalsCarryProxmoxMessages) {
  auto host = startHost();
  ASSERT_TRUE(host);
  // VM 101's disk is raw, which cannot take snapshots. VM 102 is started so that a second start
  // gets refused.
  ASSERT_OK(host->createVM(101, {"scsi0=4M,raw"}));
  ASSERT_OK(host->createVM(102, {"scsi0=4M"}));
  ASSERT_OK(host->startVM(102));
  struct Case {
    std::vector<std::string> setup;
    std::vector<std::string> command;
    std::string message;
  };
  // The cases run in order and share state. The second case's setup locks VM 100, the lock still
  // holds for the third, and the fourth's setup unlocks it again.
  const Case cases[] = {
      {{}, {"qm", "start", "102"}, "VM 102 already running"},
      {{"qm", "set", "100", "--lock", "backup"}, {"qm", "start", "100"}, "VM is locked (backup)"},
      {{}, {"qm", "snapshot", "100", "s1"}, "VM is locked (backup)"},
      {{"qm", "unlock", "100"},
       {"qm", "snapshot", "101", "s1"},
       "snapshot feature is not available"},
      {{}, {"qm", "delsnapshot", "100", "nope"}, "snapshot 'nope' does not exist"},
      {{}, {"qm", "rollback", "100", "nope"}, "snapshot 'nope' does not exist"},
      {{}, {"qm", "resize", "100", "scsi0", "32M"}, "shrinking disks is not supported"},
      {{},
       {"qm", "config", "999"},
       "Configuration file 'nodes/devhost/qemu-server/999.conf' does not exist"},
      {{},
       {"pct", "restore", "300", "-", "--storage", "nfs-backup"},
       "storage 'nfs-backup' does not support container directories"},
      {{}, {"pct", "restore", "100", "-", "--storage", "local"}, "VM 100 already exists on node"},
      {{},
       {"vzdump", "100", "--stdout", "1", "--mode", "stop", "--compress", "0"},
       "ERROR: Backup of VM 100 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command[1]);
    // Setup commands must succeed; only the command under test is expected to fail.
    if (!c.setup.empty()) ok(*host, c.setup);
    auto r = ASSERT_OK(host->exec(c.command));
    // Every refusal exits with 255 and carries its Proxmox message in the error stream.
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // After the unlock the VM starts, and a resize grows the disk and its line.
  ok(*host, {"qm", "resize", "100", "scsi1", "+1M"});
  auto text = ASSERT_OK(readFile(host->devDir() + "/100.conf"));
  EXPECT_NE(text.find("scsi1: local:vm-100-disk-1.qcow2,size=11776K\n"), std::string::npos) << text;
  // The unlock from the table's setup still holds, so VM 100 starts.
  ok(*host, {"qm", "start", "100"});
}

TEST(DevHostTools, TaskHistoryListsWhatTheToolsDid) {
  auto host = startHost();
  ASSERT_TRUE(host);
  // t0 is this process's clock before any of the test's tasks. The hand-made task starts 100
  // seconds earlier, so "--since t0" leaves it out.
  int64_t t0 = nowUnix();
  auto older = ASSERT_OK(host->tool(
      {"task-add", "--type", "qmigrate", "--id", "100", "--starttime", std::to_string(t0 - 100)}));
  ASSERT_EQ(older.status, 0) << older.err;
  // Each qm command records a task. The failed delsnapshot records one together with its error,
  // and "pct start" records a vzstart.
  ok(*host, {"qm", "start", "100"});
  ok(*host, {"qm", "stop", "100"});
  ok(*host, {"qm", "snapshot", "100", "s1"});
  ok(*host, {"qm", "rollback", "100", "s1"});
  EXPECT_EQ(ASSERT_OK(host->exec({"qm", "delsnapshot", "100", "nope"})).status, 255);
  ok(*host, {"pct", "start", "200"});

  // Returns the types of the tasks pvesh lists for the given filters, in the order listed;
  // "localhost" stands for this node.
  auto list = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"pvesh", "get", "/nodes/localhost/tasks"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"--output-format", "json"});
    auto j = parseJSON(ok(*host, argv).out);
    EXPECT_TRUE(j) << (j ? "" : j.error().message());
    std::vector<std::string> types;
    if (j) {
      for (const auto& t : *j) types.push_back(t.value("type", ""));
    }
    return types;
  };
  // The product's own query: newest first, since the last sync.
  using V = std::vector<std::string>;
  // Newest first. qmigrate is older than t0, and the container's task has another vmid.
  EXPECT_EQ(
      list({"--vmid", "100", "--since", std::to_string(t0), "--source", "all", "--limit", "500"}),
      (V{"qmdelsnapshot", "qmrollback", "qmsnapshot", "qmstop", "qmstart"}));
  // A limit of 2 keeps the two newest.
  EXPECT_EQ(list({"--vmid", "100", "--limit", "2"}), (V{"qmdelsnapshot", "qmrollback"}));
  // With no since, typefilter also finds the task that is older than t0.
  EXPECT_EQ(list({"--vmid", "100", "--typefilter", "qmigrate"}), (V{"qmigrate"}));
  EXPECT_EQ(list({"--vmid", "200"}), (V{"vzstart"}));
  // since set an hour ahead finds nothing. "--source active" lists only running tasks, and none
  // are running.
  EXPECT_EQ(list({"--vmid", "100", "--since", std::to_string(t0 + 3600)}), V{});
  EXPECT_EQ(list({"--source", "active"}), V{});

  // Addressed by node name this time. "--errors 1" keeps only failed tasks, which here is the
  // delsnapshot of a snapshot that did not exist.
  auto full =
      ASSERT_OK(parseJSON(ok(*host, {"pvesh", "get", "/nodes/" + host->node() + "/tasks", "--vmid",
                                     "100", "--errors", "1", "--output-format", "json"})
                              .out));
  ASSERT_EQ(full.size(), 1u);
  const JSON& failed = full[0];
  // A failed task's status is its error message.
  EXPECT_EQ(failed.value("status", ""), "snapshot 'nope' does not exist");
  EXPECT_EQ(failed.value("id", ""), "100");
  EXPECT_EQ(failed.value("node", ""), "devhost");
  EXPECT_EQ(failed.value("user", ""), "root@pam");
  EXPECT_GE(failed.value("starttime", int64_t{0}), t0);
  EXPECT_GE(failed.value("endtime", int64_t{0}), failed.value("starttime", int64_t{0}));
  // The UPID starts with "UPID:" and the node name, and ends with the type, id and user, each
  // followed by a colon.
  std::string upid = failed.value("upid", "");
  EXPECT_TRUE(upid.starts_with("UPID:devhost:")) << upid;
  EXPECT_TRUE(upid.ends_with(":qmdelsnapshot:100:root@pam:")) << upid;

  // A node other than this one or localhost is refused.
  auto bad = ASSERT_OK(host->exec({"pvesh", "get", "/nodes/elsewhere/tasks"}));
  EXPECT_EQ(bad.status, 255);
}

// Relative path -> "kind mode content" of every entry of a folder tree.

TEST(DevHostTools, ContainerDumpRestoresToTheSameTree) {
  auto host = startHost();
  ASSERT_TRUE(host);
  // An uncompressed snapshot-mode dump of the demo container to stdout; its log goes to stderr.
  auto dump =
      ok(*host, {"vzdump", "200", "--stdout", "1", "--mode", "snapshot", "--compress", "0"});
  EXPECT_TRUE(dump.err.starts_with("INFO: starting new backup job: vzdump 200 --stdout 1"))
      << dump.err;
  EXPECT_NE(dump.err.find("INFO: Starting Backup of VM 200 (lxc)\n"), std::string::npos);
  EXPECT_TRUE(dump.err.ends_with("INFO: Backup job finished successfully\n")) << dump.err;
  // The archive is padded to whole 1 MiB records, so its size is a multiple of 1 << 20. The 1 MiB
  // blob makes it longer than a single record.
  ASSERT_GT(dump.out.size(), 1u << 20);
  EXPECT_EQ(dump.out.size() % (1 << 20), 0u) << "vzdump writes 1 MiB tar records";
  // The container's configuration must be the archive's first entry, as ./etc/vzdump/pct.conf.
  auto listing = ASSERT_OK(runCommand({"tar", "tf", "-"}, {.input = dump.out}));
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_TRUE(listing.out.starts_with("./etc/vzdump/pct.conf\n")) << listing.out;
  EXPECT_NE(listing.out.find("\n./opt/data/blob.bin\n"), std::string::npos);
  // The dump leaves the container unlocked.
  EXPECT_EQ(ASSERT_OK(readFile(host->devDir() + "/lxc/200.conf")).find("lock:"), std::string::npos);

  // pct restore reads the archive from stdin ("-") and restores it onto local storage as container
  // 201.
  auto restore = ok(*host, {"pct", "restore", "201", "-", "--storage", "local"}, dump.out);
  auto conf = ASSERT_OK(readFile(host->devDir() + "/lxc/201.conf"));
  EXPECT_NE(conf.find("hostname: demo-ct\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("rootfs: local:subvol-201-disk-0.subvol,size=0T\n"), std::string::npos)
      << conf;
  std::string root200 = host->devDir() + "/subvol-200-disk-0.subvol";
  std::string root201 = host->devDir() + "/subvol-201-disk-0.subvol";
  // treeOf maps each relative path to its kind, mode and content, so equal maps mean the restored
  // tree matches the original entry for entry.
  EXPECT_EQ(treeOf(root201), treeOf(root200));
  auto blob = ASSERT_OK(readFile(root201 + "/opt/data/blob.bin"));
  // The blob is compared whole with EXPECT_TRUE so a mismatch does not print a megabyte.
  EXPECT_TRUE(blob == patternBytes("random:ct200", 0, 1 << 20));

  // An existing container is replaced only with --force.
  auto again = ASSERT_OK(
      host->exec({"pct", "restore", "201", "-", "--storage", "local"}, {.input = dump.out}));
  // Without --force an existing container is refused; with it, the same archive replaces the
  // container.
  EXPECT_EQ(again.status, 255);
  EXPECT_NE(again.err.find("CT 201 already exists"), std::string::npos) << again.err;
  ok(*host, {"pct", "restore", "201", "-", "--storage", "local", "--force", "1"}, dump.out);

  // A cut archive fails and leaves no container behind.
  auto cut = ASSERT_OK(host->exec({"pct", "restore", "202", "-", "--storage", "local"},
                                  {.input = dump.out.substr(0, 200000)}));
  // The first 200000 bytes of the archive cut it short. The restore fails and removes both the
  // configuration and the root folder it had begun.
  EXPECT_EQ(cut.status, 255);
  EXPECT_NE(cut.err.find("unable to restore CT 202"), std::string::npos) << cut.err;
  EXPECT_FALSE(pathExists(host->devDir() + "/lxc/202.conf"));
  EXPECT_FALSE(pathExists(host->devDir() + "/subvol-202-disk-0.subvol"));

  // A locked container is not dumped.
  ok(*host, {"pct", "set", "200", "--lock", "backup"});
  auto locked = ASSERT_OK(
      host->exec({"vzdump", "200", "--stdout", "1", "--mode", "snapshot", "--compress", "0"}));
  EXPECT_EQ(locked.status, 255);
  // A locked container writes nothing to stdout, and the error names the lock.
  EXPECT_EQ(locked.out, "");
  EXPECT_NE(locked.err.find("ERROR: Backup of VM 200 failed - CT is locked (backup)"),
            std::string::npos)
      << locked.err;

  // destroy with purge removes both the configuration and the root folder.
  ok(*host, {"pct", "destroy", "201", "--purge", "1"});
  EXPECT_FALSE(pathExists(host->devDir() + "/lxc/201.conf"));
  EXPECT_FALSE(pathExists(root201));
}

// ------------------------------------------------------------ restores --

// Runs the host helper inside the host as the server runs it (its dev
// backend), sends it one request per line and returns its answers in order.
std::vector<JSON> helperAnswers(const DevHost& host, const std::vector<JSON>& requests) {
  // The helper script is read and base64-encoded once per process; the static keeps the result for
  // later calls.
  static const std::string b64 =
      base64Encode(slurp(std::string(TNVK_SOURCE_DIR) + "/src/hostaccess/helper/tnvk-helper.pl"));
  std::string input;
  for (size_t i = 0; i < requests.size(); ++i) {
    JSON q = requests[i];
    // Each request gets an id, its position counted from 1.
    q["id"] = i + 1;
    input += q.dump() + "\n";
  }
  std::vector<JSON> out;
  // Perl decodes the script from its first argument and evals it. "die $@ if $@" makes a compile
  // or run error end perl with a failure.
  auto r =
      host.exec({"perl", "-MMIME::Base64", "-e", "eval decode_base64($ARGV[0]); die $@ if $@", b64},
                {.input = input});
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return out;
  EXPECT_EQ(r->status, 0) << r->err;
  // Answers are read as one JSON object per non-empty line, in the order written. Their count must
  // equal the number of requests, one answer each.
  for (const auto& line : splitString(r->out, '\n')) {
    if (line.empty()) continue;
    auto j = parseJSON(line);
    EXPECT_TRUE(j) << line;
    if (j) out.push_back(*j);
  }
  EXPECT_EQ(out.size(), requests.size()) << r->out << r->err;
  return out;
}

// Expects an answer with ok set to true and returns its result. With no result it returns a null
// JSON, so value() calls on it fall back to their defaults.
JSON resultOf(const JSON& answer) {
  EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
  return answer.contains("result") ? answer["result"] : JSON();
}

// Returns qemu-img's JSON description of an image, or a null JSON when it cannot be read, so
// callers' value() calls give their defaults.
JSON imageInfo(const std::string& path) {
  auto r = runCommand({"qemu-img", "info", "--output=json", "-U", path});
  if (!r || r->status != 0) return JSON();
  auto j = parseJSON(r->out);
  return j ? *j : JSON();
}

// Adds a directory storage "tank" and an LVM storage "vmdata" next to the host's own storages.
void addStorages(const DevHost& host) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"storage-add", "tank", "--type", "dir"},
           {"storage-add", "vmdata", "--type", "lvm"},
       }) {
    auto r = host.tool(args);
    // A fatal assertion here only leaves addStorages; the calling test carries on.
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 0) << r->err;
  }
}

TEST(DevHostStorages, HelperAllocatesOnTheNamedStorage) {
  auto host = startHost();
  ASSERT_TRUE(host);
  addStorages(*host);
  const std::string dev = host->devDir();
  // 10752 KiB is 11010048 bytes, 2.625 times 4 MiB.
  const int64_t size = 10752 * 1024;  // not a multiple of 4 MiB
  // Six allocations in one helper run: one on each storage type, a second one on vmdata, then two
  // storages that must be refused. Both refused requests name scsi4 and get errors instead of
  // volumes.
  auto a = helperAnswers(*host, {
                                    {{"op", "alloc-disk"},
                                     {"vmid", 110},
                                     {"storage", "local"},
                                     {"size", size},
                                     {"key", "scsi0"}},
                                    {{"op", "alloc-disk"},
                                     {"vmid", 110},
                                     {"storage", "tank"},
                                     {"size", size},
                                     {"key", "scsi1"}},
                                    {{"op", "alloc-disk"},
                                     {"vmid", 110},
                                     {"storage", "vmdata"},
                                     {"size", size},
                                     {"key", "scsi2"}},
                                    {{"op", "alloc-disk"},
                                     {"vmid", 110},
                                     {"storage", "vmdata"},
                                     {"size", 4 << 20},
                                     {"key", "scsi3"}},
                                    {{"op", "alloc-disk"},
                                     {"vmid", 110},
                                     {"storage", "nfs-backup"},
                                     {"size", 1024},
                                     {"key", "scsi4"}},
                                    {{"op", "alloc-disk"},
                                     {"vmid", 110},
                                     {"storage", "nowhere"},
                                     {"size", 1024},
                                     {"key", "scsi4"}},
                                });
  // The first four answers are checked against want in order; answers 4 and 5 carry errors.
  ASSERT_EQ(a.size(), 6u);
  struct Want {
    std::string volid, path, format, type;
    int64_t size;
  } const want[] = {
      {"local:vm-110-disk-0.qcow2", dev + "/vm-110-disk-0.qcow2", "qcow2", "dir", size},
      // A directory storage's default format is raw.
      {"tank:vm-110-disk-0.raw", dev + "/tank/vm-110-disk-0.raw", "raw", "dir", size},
      // Logical volumes come in whole 4 MiB extents.
      {"vmdata:vm-110-disk-0", dev + "/lvm/vmdata/vm-110-disk-0", "raw", "lvm", 12 << 20},
      {"vmdata:vm-110-disk-1", dev + "/lvm/vmdata/vm-110-disk-1", "raw", "lvm", 4 << 20},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& w = want[i];
    SCOPED_TRACE(w.volid);
    // Each storage numbers its own disks from 0, so local, tank and vmdata each give a disk-0. On
    // vmdata, 10752 KiB rounds up to three 4 MiB extents, 12 MiB. The 4 MiB request fits one
    // extent and keeps its size.
    EXPECT_EQ(resultOf(a[i]),
              (JSON{{"format", w.format}, {"path", w.path}, {"type", w.type}, {"volid", w.volid}}));
    // imageInfo reads each volume from outside the host, so the format and size checked are those
    // on disk.
    JSON info = imageInfo(w.path);
    EXPECT_EQ(info.value("format", ""), w.format);
    EXPECT_EQ(info.value("virtual-size", int64_t{0}), w.size);
  }
  EXPECT_EQ(a[4].value("error", ""), "storage 'nfs-backup' does not support VM images");
  EXPECT_EQ(a[5].value("error", ""), "storage 'nowhere' does not exist");

  // A fresh directory volume reads zeros; a fresh logical volume holds old
  // data in every byte, so a restore that skips zero writes there is caught.
  auto raw = ASSERT_OK(readFile(want[1].path));
  // A fresh raw file on directory storage reads as 11010048 zero bytes.
  EXPECT_EQ(raw, std::string(size, '\0'));
  auto lv = ASSERT_OK(readFile(want[2].path));
  ASSERT_EQ(lv.size(), 12u << 20);
  // Not one byte of the 12 MiB volume is zero.
  EXPECT_EQ(lv.find('\0'), std::string::npos);

  // The stand-in's own tools find the volumes where the helper put them.
  ASSERT_OK(writeFileAtomic(dev + "/110.conf",
                            "name: restored\nscsi0: local:vm-110-disk-0.qcow2,size=10752K\n"
                            "scsi1: tank:vm-110-disk-0.raw,size=10752K\n"
                            "scsi2: vmdata:vm-110-disk-0,size=12M\n",
                            0644, Durable::kNo));
  // vm-info reads the handwritten configuration, which has one disk per storage, and resolves each
  // volume ID to its path and format.
  auto info = helperAnswers(*host, {{{"op", "vm-info"}, {"vmid", 110}}});
  ASSERT_EQ(info.size(), 1u);
  std::vector<std::string> formats;
  const JSON vm = resultOf(info[0]);
  for (const auto& d : vm["disks"]) {
    formats.push_back(d.value("key", "") + " " + d.value("format", "") + " " + d.value("path", ""));
  }
  EXPECT_EQ(formats,
            (std::vector<std::string>{"scsi0 qcow2 " + want[0].path, "scsi1 raw " + want[1].path,
                                      "scsi2 raw " + want[2].path}));
  // qm start opens the same volumes, and QEMU then reports what it opened.
  ok(*host, {"qm", "start", "110"});
  auto blocks = ASSERT_OK(host->qmp(110, "query-block"));
  std::map<std::string, std::string> drv;
  // Maps each device to its driver and virtual size as QEMU reports them, for example "raw
  // 12582912".
  for (const auto& b : blocks) {
    drv[b.value("device", "")] = b["inserted"].value("drv", "") + " " +
                                 std::to_string(b["inserted"]["image"].value("virtual-size", 0));
  }
  // 12582912 bytes is 12 MiB, the rounded logical volume; 11010048 is the 10752 KiB raw file on
  // tank.
  EXPECT_EQ(drv["drive-scsi2"], "raw 12582912");
  EXPECT_EQ(drv["drive-scsi1"], "raw 11010048");
  ok(*host, {"qm", "stop", "110", "--timeout", "60"});
  ok(*host, {"qm", "destroy", "110"});
  // Destroying VM 110 removes its three volumes. The fourth, vm-110-disk-1, is on no disk line and
  // is freed below.
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(pathExists(want[i].path)) << want[i].path;

  // free-disk removes a volume of any storage; the API lists every storage
  // with its type, and by content as Proxmox does.
  auto more = helperAnswers(*host, {
                                       {{"op", "alloc-disk"},
                                        {"vmid", 111},
                                        {"storage", "vmdata"},
                                        {"size", 1 << 20},
                                        {"key", "scsi0"}},
                                       {{"op", "free-disk"}, {"volid", "vmdata:vm-111-disk-0"}},
                                       {{"op", "alloc-disk"},
                                        {"vmid", 111},
                                        {"storage", "tank"},
                                        {"size", 1 << 20},
                                        {"key", "scsi0"}},
                                       {{"op", "free-disk"}, {"volid", "tank:vm-111-disk-0.raw"}},
                                       {{"op", "free-disk"}, {"volid", want[3].volid}},
                                   });
  // Each alloc-disk is followed by a free-disk of the volume it made, and the last request frees
  // the unused vmdata volume from above.
  ASSERT_EQ(more.size(), 5u);
  // resultOf is called only for its check that each answer is ok.
  for (const auto& m : more) resultOf(m);
  EXPECT_FALSE(pathExists(dev + "/lvm/vmdata/vm-111-disk-0"));
  EXPECT_FALSE(pathExists(dev + "/tank/vm-111-disk-0.raw"));
  EXPECT_FALSE(pathExists(want[3].path));
  // content=images leaves nfs-backup out, as it takes no VM images, just as the refused allocation
  // showed.
  auto list = ASSERT_OK(parseJSON(ok(*host, {"pvesh", "get", "/nodes/localhost/storage",
                                             "--content", "images", "--output-format", "json"})
                                      .out));
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.value("storage", "") + ":" + s.value("type", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"local:dir", "tank:dir", "vmdata:lvm"}));
}

TEST(DevHostStorages, VmCreateOnAStorageAllocatesAsTheHelperDoes) {
  auto host = startHost();
  ASSERT_TRUE(host);
  addStorages(*host);
  // 6M on vmdata rounds up to two 4 MiB extents, 8M, with its first 1 MiB filled with 0x44. scsi1
  // on tank becomes a raw file.
  ASSERT_OK(host->createVM(105, {"scsi0=6M,storage=vmdata:0+1M=0x44", "scsi1=2M,storage=tank"}));
  auto conf = ASSERT_OK(readFile(host->devDir() + "/105.conf"));
  EXPECT_NE(conf.find("\nscsi0: vmdata:vm-105-disk-0,size=8M\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nscsi1: tank:vm-105-disk-0.raw,size=2M\n"), std::string::npos) << conf;
  auto lv = ASSERT_OK(readFile(host->devDir() + "/lvm/vmdata/vm-105-disk-0"));
  ASSERT_EQ(lv.size(), 8u << 20);
  EXPECT_TRUE(lv.substr(0, 1 << 20) == patternBytes("0x44", 0, 1 << 20));
  // From 1 MiB on, no byte is zero.
  EXPECT_EQ(lv.find('\0', 1 << 20), std::string::npos) << "what was not filled is old data";
}

TEST(DevHostTools, SnapshotsNeedQcow2VolumesOnEveryDisk) {
  auto host = startHost();
  ASSERT_TRUE(host);
  addStorages(*host);
  // VM 101 has raw on directory storage, VM 102 a logical volume, VM 103 qcow2 on local plus a
  // logical volume, and VM 104 qcow2 on tank.
  ASSERT_OK(host->createVM(101, {"scsi0=4M,storage=tank"}));
  ASSERT_OK(host->createVM(102, {"scsi0=4M,storage=vmdata"}));
  ASSERT_OK(host->createVM(103, {"scsi0=4M", "scsi1=4M,storage=vmdata"}));
  ASSERT_OK(host->createVM(104, {"scsi0=4M,storage=tank,qcow2"}));
  struct Case {
    int vmid;
    std::string error;  // empty: the snapshot is taken
    std::string qcow2;  // a qcow2 image of the VM
  } const cases[] = {
      {101, "snapshot feature is not available", ""},
      {102, "snapshot feature is not available", ""},
      // One disk that cannot take snapshots refuses the whole snapshot, and
      // the disk that could have one is left without.
      {103, "snapshot feature is not available", "/vm-103-disk-0.qcow2"},
      // The control: qcow2 on a directory storage other than local.
      {104, "", "/tank/vm-104-disk-0.qcow2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vmid);
    const std::string conf_path = host->devDir() + "/" + std::to_string(c.vmid) + ".conf";
    // The configuration is read before and after, so a refused snapshot must leave it byte for
    // byte unchanged.
    const auto before = ASSERT_OK(readFile(conf_path));
    auto r = ASSERT_OK(host->exec({"qm", "snapshot", std::to_string(c.vmid), "tnvk_20261215_101500",
                                   "--description", "sync point"}));
    const auto after = ASSERT_OK(readFile(conf_path));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(after.find("\n[tnvk_20261215_101500]\n"), std::string::npos) << after;
      EXPECT_EQ(qcowSnapshots(host->devDir() + c.qcow2),
                std::vector<std::string>{"tnvk_20261215_101500"});
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_EQ(after, before);
      // For VM 103 the qcow2 disk must not keep a snapshot either, so nothing of the refused
      // snapshot stays behind.
      if (!c.qcow2.empty()) {
        EXPECT_EQ(qcowSnapshots(host->devDir() + c.qcow2), std::vector<std::string>{});
      }
    }
  }
}

TEST(DevHostTools, SnapshotSectionsAsProxmoxWritesThem) {
  auto host = startHost();
  ASSERT_TRUE(host);
  const std::string conf = host->devDir() + "/100.conf";
  const std::string disk0 = host->devDir() + "/vm-100-disk-0.qcow2";
  // Taken in this order; Proxmox writes the sections sorted by name, each
  // with the parent the VM had when it was taken.
  ok(*host, {"qm", "snapshot", "100", "tnvk_20261215_120000", "--description", "second"});
  // Written between the two snapshots, so the second one holds 0x99 and the first holds the demo's
  // 0x11.
  ASSERT_OK(host->guestWrite(100, "scsi0", 0, 1 << 20, "0x99"));
  ok(*host, {"qm", "snapshot", "100", "tnvk_20261216_120000"});
  auto text = ASSERT_OK(readFile(conf));
  // Each section starts after an empty line, and the first one's description follows its header as
  // "#second".
  const auto first = text.find("\n\n[tnvk_20261215_120000]\n#second\n");
  const auto second = text.find("\n\n[tnvk_20261216_120000]\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  // The main section ends where the first snapshot section starts. first + 1 keeps its last
  // newline, so the parent line can be matched with a newline on each side.
  const std::string main = text.substr(0, first + 1);
  EXPECT_NE(main.find("\nparent: tnvk_20261216_120000\n"), std::string::npos) << text;
  // The newer section's parent is the older snapshot. The older section has no parent line, since
  // it was taken before any snapshot existed.
  const std::string newer = text.substr(second);
  EXPECT_NE(newer.find("\nparent: tnvk_20261215_120000\n"), std::string::npos) << text;
  const std::string older = text.substr(first, second - first);
  EXPECT_EQ(older.find("parent:"), std::string::npos) << text;

  // The written state of a sync point comes back with a rollback, after an
  // unlock of a VM that an interrupted restore left locked.
  ASSERT_OK(host->guestWrite(100, "scsi0", 0, 1 << 20, "0x55"));
  // A restore lock makes rollback refuse, and unlock clears the lock.
  ok(*host, {"qm", "set", "100", "--lock", "restore"});
  auto locked = ASSERT_OK(host->exec({"qm", "rollback", "100", "tnvk_20261216_120000"}));
  EXPECT_EQ(locked.status, 255);
  EXPECT_NE(locked.err.find("VM is locked (restore)"), std::string::npos) << locked.err;
  ok(*host, {"qm", "unlock", "100"});
  // Rolling back to the newer snapshot brings back 0x99 and leaves no lock line.
  ok(*host, {"qm", "rollback", "100", "tnvk_20261216_120000"});
  auto img = ASSERT_OK(readImage(disk0));
  EXPECT_TRUE(img.substr(0, 1 << 20) == patternBytes("0x99", 0, 1 << 20));
  text = ASSERT_OK(readFile(conf));
  EXPECT_EQ(text.find("lock:"), std::string::npos) << text;
  // Rolling back to the older snapshot gives the demo's 0x11, and the main section's parent
  // becomes the older snapshot.
  ok(*host, {"qm", "rollback", "100", "tnvk_20261215_120000"});
  img = ASSERT_OK(readImage(disk0));
  EXPECT_TRUE(img.substr(0, 1 << 20) == patternBytes("0x11", 0, 1 << 20));
  text = ASSERT_OK(readFile(conf));
  EXPECT_NE(text.find("\nparent: tnvk_20261215_120000\n"), std::string::npos) << text;
}

TEST(DevHostTools, RestoreTasksSeeStartsResumesAndTheHelpersOwnTasks) {
  auto host = startHost();
  ASSERT_TRUE(host);
  // The host's clock, as a restore task reads it.
  const int64_t before = nowUnix();
  // The host's clock must lie between this process's readings before and after. The since value
  // taken from it then filters the same tasks.
  auto date = ok(*host, {"date", "+%s"});
  const auto clock = parseInt(trimSpace(date.out));
  ASSERT_TRUE(clock) << date.out;
  EXPECT_GE(*clock, before);
  EXPECT_LE(*clock, nowUnix());

  const std::string since = std::to_string(*clock);
  ok(*host, {"qm", "start", "100"});
  ok(*host, {"qm", "suspend", "100"});
  ok(*host, {"qm", "resume", "100"});
  ok(*host, {"qm", "stop", "100", "--timeout", "60"});
  EXPECT_EQ(trimSpace(ok(*host, {"qm", "status", "100"}).out), "status: stopped");
  // In one run, the helper opens a qmrestore task for VM 100, logs one line and ends the task with
  // success.
  auto a = helperAnswers(*host, {{{"op", "task-start"}, {"vmid", 100}, {"type", "qmrestore"}},
                                 {{"op", "task-log"}, {"text", "writing"}},
                                 {{"op", "task-end"}, {"ok", true}}});
  ASSERT_EQ(a.size(), 3u);
  const std::string upid = resultOf(a[0]).value("upid", "");
  // The UPID of the helper's task; the task list below must give the same one.
  EXPECT_TRUE(upid.starts_with("UPID:dev:qmrestore:100:")) << upid;

  // As in the task history test: the types of the listed tasks for the given filters, in the order
  // listed.
  auto types = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"pvesh", "get", "/nodes/localhost/tasks"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"--output-format", "json"});
    auto j = parseJSON(ok(*host, argv).out);
    std::vector<std::string> out;
    if (j) {
      for (const auto& t : *j) out.push_back(t.value("type", ""));
    }
    return out;
  };
  using V = std::vector<std::string>;
  // The helper's task worker records its task when the verdict arrives,
  // after the helper has gone: wait for it.
  const V want = {"qmrestore", "qmstop", "qmresume", "qmsuspend", "qmstart"};
  V got;
  // Polls every 100 ms for at most 300 rounds, about 30 seconds, until the list matches; the check
  // after the loop reports the last list seen.
  for (int i = 0; i < 300 && got != want; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = types({"--vmid", "100", "--since", since, "--source", "all", "--limit", "500"});
  }
  EXPECT_EQ(got, want);
  // A limit of 2 gives the two newest: qmrestore, then qmstop.
  EXPECT_EQ(types({"--vmid", "100", "--since", since, "--limit", "2"}), (V{"qmrestore", "qmstop"}));
  EXPECT_EQ(types({"--vmid", "101", "--since", since}), V{});
  auto list = ASSERT_OK(parseJSON(ok(*host, {"pvesh", "get", "/nodes/devhost/tasks", "--typefilter",
                                             "qmrestore", "--output-format", "json"})
                                      .out));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value("upid", ""), upid);
  EXPECT_EQ(list[0].value("status", ""), "OK");
  EXPECT_EQ(list[0].value("id", ""), "100");
  EXPECT_EQ(list[0].value("node", ""), "devhost");
  EXPECT_GE(list[0].value("starttime", int64_t{0}), *clock);
  // The task's log file holds the logged line followed by "TASK OK".
  EXPECT_EQ(ASSERT_OK(readFile(host->devDir() + "/task-qmrestore-100.log")), "writing\nTASK OK\n");
}

TEST(DevHostTools, ContainerRestoreHonoursTheStorage) {
  auto host = startHost();
  ASSERT_TRUE(host);
  addStorages(*host);
  auto dump =
      ok(*host, {"vzdump", "200", "--stdout", "1", "--mode", "snapshot", "--compress", "0"});
  // Restored onto tank, the container's root folder lands in tank's folder and the rootfs line
  // names tank.
  ok(*host, {"pct", "restore", "210", "-", "--storage", "tank"}, dump.out);
  auto conf = ASSERT_OK(readFile(host->devDir() + "/lxc/210.conf"));
  EXPECT_NE(conf.find("rootfs: tank:subvol-210-disk-0.subvol,size=0T\n"), std::string::npos)
      << conf;
  const std::string root = host->devDir() + "/tank/subvol-210-disk-0.subvol";
  EXPECT_EQ(treeOf(root), treeOf(host->devDir() + "/subvol-200-disk-0.subvol"));
  // A forced restore over the same container yields the same tree again.
  ok(*host, {"pct", "restore", "210", "-", "--storage", "tank", "--force", "1"}, dump.out);
  EXPECT_EQ(treeOf(root), treeOf(host->devDir() + "/subvol-200-disk-0.subvol"));

  // Storage names reach pct as one argument and are checked before anything starts.
  struct Case {
    std::string storage, error;
  } const cases[] = {
      {"it's", "storage: invalid format - storage ID 'it's' contains illegal characters"},
      {"$(touch x)",
       "storage: invalid format - storage ID '$(touch x)' contains illegal characters"},
      {"vmdata", "storage 'vmdata' does not support container directories"},
      {"gone", "storage 'gone' does not exist"},
  };
  // Each refusal exits with 255 and creates no configuration for container 211.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    auto r = ASSERT_OK(
        host->exec({"pct", "restore", "211", "-", "--storage", c.storage}, {.input = dump.out}));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(pathExists(host->devDir() + "/lxc/211.conf"));
  }
  // The destroy with these options removes the root folder on tank.
  ok(*host, {"pct", "destroy", "210", "--destroy-unreferenced-disks", "1", "--purge", "1"});
  EXPECT_FALSE(pathExists(root));
}

// ------------------------------------------------------------ API --

struct HTTPAnswer {
  // A long, because curl reports the response code through a pointer to long.
  long status = 0;
  std::string reason;  // the status line's text, where Proxmox puts its message
  std::string body;
  std::string set_cookie;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string path;  // below /api2/json
  std::string form;  // request body, form-encoded
  std::vector<std::string> headers;
  std::string cookie;
  std::string ca_file;  // verify the certificate against this CA; empty: no verification
};

// curl's body callback: appends each chunk to the string given as WRITEDATA. Returning any count
// other than size * n would make curl abort the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line, the status line included. For "HTTP/1.1 401 authentication
// failure", the text after the second space, "authentication failure", becomes the reason; with no
// second space it is empty. A Set-Cookie header, matched without regard to case, keeps its value,
// and a later one replaces an earlier one.
size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<HTTPAnswer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    a->reason =
        second == std::string_view::npos ? "" : std::string(trimSpace(line.substr(second + 1)));
  } else if (line.size() > 11 && equalFold(line.substr(0, 11), "set-cookie:")) {
    a->set_cookie = std::string(trimSpace(line.substr(11)));
  }
  return size * n;
}

// Sends one request to the host's API over HTTPS and returns the answer. Only transport failures,
// such as a refused connection or a failed TLS check, become an error value; every HTTP status
// comes back in the answer.
Result<HTTPAnswer> api(const DevHost& host, const HTTPRequest& req) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return err("curl_easy_init");
  HTTPAnswer a;
  std::string url =
      fmt::format("https://{}:{}/api2/json{}", host.address(), host.apiPort(), req.path);
  curl_slist* raw = nullptr;
  for (const auto& h : req.headers) raw = curl_slist_append(raw, h.c_str());
  // The header list is freed when this owner goes out of scope after the transfer; curl needs it
  // until then.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // CUSTOMREQUEST sets the method word. A form body is sent as POST data, while the method is
  // still the one taken from req.method.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // curl keeps a pointer to the form text and not a copy; req outlives the transfer, so the text
  // stays valid.
  if (!req.form.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.form.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!req.cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, req.cookie.c_str());
  // An empty ca_file turns off both the peer check and the host-name check. With a file, the
  // certificate must chain to it and must name the address.
  if (req.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  }
  // NOPROXY "*" keeps proxy settings from the environment from redirecting the requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  // perform runs the whole transfer, and the callbacks fill a's body and headers as it goes.
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return errf("{} {}: {}", req.method, req.path, curl_easy_strerror(rc));
  // The status is read only after a completed transfer; it comes from the last response curl
  // received.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  return a;
}

// Percent-encodes a value for a form body. Letters, digits and "-_.~" stay as they are; every
// other byte becomes %XX in upper-case hex, so "root@pam" becomes "root%40pam".
std::string formEscape(const std::string& v) {
  std::string out;
  for (unsigned char ch : v) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Proxmox answers carry their payload under "data". A body that is not a JSON object with that key
// yields a null JSON.
JSON dataOf(const HTTPAnswer& a) {
  auto j = parseJSON(a.body);
  return j && j->is_object() && j->contains("data") ? (*j)["data"] : JSON();
}

TEST(DevHostAPI, TicketLoginTokenLifecycleAndListings) {
  auto host = startHost();
  ASSERT_TRUE(host);
  // login_form ends before the password, so each attempt appends its own.
  const std::string login_form = "username=" + formEscape(host->apiUser()) + "&password=";

  // Refused logins, then the ticket.
  for (auto form :
       {login_form + "wrong", "username=root%40pam&password=" + formEscape(host->password())}) {
    // A wrong password for the API user and root@pam with the right password are both refused,
    // with 401 and the same reason text.
    auto refused =
        ASSERT_OK(api(*host, {.method = "POST", .path = "/access/ticket", .form = form}));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.reason, "authentication failure");
  }
  auto login = ASSERT_OK(api(*host, {.method = "POST",
                                     .path = "/access/ticket",
                                     .form = login_form + formEscape(host->password())}));
  ASSERT_EQ(login.status, 200) << login.body;
  JSON t = dataOf(login);
  // The login returns the ticket and the CSRF token, and the ticket also comes back in the
  // PVEAuthCookie cookie.
  std::string ticket = t.value("ticket", ""), csrf = t.value("CSRFPreventionToken", "");
  ASSERT_FALSE(ticket.empty() || csrf.empty()) << login.body;
  EXPECT_EQ(t.value("username", ""), host->apiUser());
  EXPECT_TRUE(login.set_cookie.starts_with("PVEAuthCookie=")) << login.set_cookie;
  const std::string cookie = "PVEAuthCookie=" + ticket;
  const std::string token_path = "/access/users/" + formEscape(host->apiUser()) + "/token/tarnvik";

  // Writes with a ticket need the CSRF token; reads do not.
  auto no_csrf = ASSERT_OK(api(*host, {.method = "DELETE", .path = token_path, .cookie = cookie}));
  // A DELETE that carries only the cookie is refused for the missing CSRF token, while a GET of
  // /version with the same cookie succeeds.
  EXPECT_EQ(no_csrf.status, 401);
  EXPECT_EQ(no_csrf.reason, "Permission denied - invalid csrf token");
  EXPECT_EQ(ASSERT_OK(api(*host, {.path = "/version", .cookie = cookie})).status, 200);
  const std::string csrf_header = "CSRFPreventionToken: " + csrf;
  auto missing = ASSERT_OK(api(
      *host, {.method = "DELETE", .path = token_path, .headers = {csrf_header}, .cookie = cookie}));
  // With the CSRF header the DELETE passes authentication, and it fails with 500 only because the
  // token does not exist yet.
  EXPECT_EQ(missing.status, 500) << "no such token yet";

  // The product's sequence: delete (ignored), create with privsep 0.
  std::string secret;
  // In round 0 the delete finds no token and gets 500; in round 1 it removes the token made in
  // round 0 and gets 200. Each creation must give a secret other than the one before, which is
  // empty in round 0.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto del = ASSERT_OK(
        api(*host,
            {.method = "DELETE", .path = token_path, .headers = {csrf_header}, .cookie = cookie}));
    EXPECT_EQ(del.status, round == 0 ? 500 : 200);
    auto made =
        ASSERT_OK(api(*host, {.method = "POST",
                              .path = token_path,
                              .form = "comment=tarnvik%20%28NAS%20backup%20app%29&privsep=0",
                              .headers = {csrf_header},
                              .cookie = cookie}));
    ASSERT_EQ(made.status, 200) << made.body;
    JSON d = dataOf(made);
    EXPECT_EQ(d.value("full-tokenid", ""), host->apiUser() + "!tarnvik");
    EXPECT_EQ(d["info"].value("privsep", -1), 0);
    EXPECT_NE(d.value("value", ""), secret);
    secret = d.value("value", "");
  }
  // A second POST for a token that already exists is refused with "Token already exists.".
  auto twice = ASSERT_OK(api(*host, {.method = "POST",
                                     .path = token_path,
                                     .form = "privsep=0",
                                     .headers = {csrf_header},
                                     .cookie = cookie}));
  EXPECT_EQ(twice.status, 500);
  EXPECT_EQ(twice.reason, "Token already exists.");

  // The token header is the user, "!", the token name, "=", and the secret.
  const std::string auth = "Authorization: PVEAPIToken=" + host->apiUser() + "!tarnvik=" + secret;
  auto get = [&](const std::string& path, const std::string& header) {
    return api(*host, {.path = path, .headers = {header}});
  };
  // Token requests need no CSRF token, also for writes.
  EXPECT_EQ(ASSERT_OK(get("/version", auth)).status, 200);
  EXPECT_EQ(dataOf(ASSERT_OK(get("/version", auth))).value("version", ""), "8.2.4");
  // A wrong secret, a token name that does not exist, and no Authorization header at all each give
  // 401.
  for (std::string bad :
       {"Authorization: PVEAPIToken=" + host->apiUser() + "!tarnvik=" + secret + "x",
        "Authorization: PVEAPIToken=" + host->apiUser() + "!other=" + secret,
        std::string("X-Nothing: 1")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ASSERT_OK(get("/version", bad)).status, 401);
  }

  // Guests with live status.
  ASSERT_OK(host->startVM(100));
  // type=vm lists both demo guests: VM 100 and container 200.
  auto resources = dataOf(ASSERT_OK(get("/cluster/resources?type=vm", auth)));
  ASSERT_EQ(resources.size(), 2u) << resources.dump();
  std::map<int, JSON> by_id;
  for (const auto& g : resources) by_id[g.value("vmid", 0)] = g;
  EXPECT_EQ(by_id[100].value("type", ""), "qemu");
  EXPECT_EQ(by_id[100].value("name", ""), "demo-vm");
  EXPECT_EQ(by_id[100].value("status", ""), "running");
  EXPECT_EQ(by_id[100].value("node", ""), "devhost");
  EXPECT_EQ(by_id[100].value("maxdisk", int64_t{0}), int64_t{64} << 20);
  EXPECT_EQ(by_id[100].value("maxmem", int64_t{0}), int64_t{64} << 20);
  EXPECT_EQ(by_id[100].value("template", -1), 0);
  EXPECT_EQ(by_id[200].value("type", ""), "lxc");
  EXPECT_EQ(by_id[200].value("name", ""), "demo-ct");
  EXPECT_EQ(by_id[200].value("status", ""), "stopped");

  // There is one node, and its ssl_fingerprint is the certificate fingerprint the host reports.
  auto nodes = dataOf(ASSERT_OK(get("/nodes", auth)));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].value("node", ""), "devhost");
  EXPECT_EQ(nodes[0].value("status", ""), "online");
  EXPECT_EQ(nodes[0].value("ssl_fingerprint", ""), host->apiFingerprint());

  struct StorageCase {
    std::string query;
    std::vector<std::string> storages;
  };
  // local takes images, container folders and backups, while nfs-backup takes only backups; with
  // no filter, both are listed.
  const StorageCase storage_cases[] = {
      {"?content=images", {"local"}},
      {"?content=rootdir", {"local"}},
      {"?content=backup", {"local", "nfs-backup"}},
      {"", {"local", "nfs-backup"}},
  };
  for (const auto& c : storage_cases) {
    SCOPED_TRACE(c.query);
    auto list = dataOf(ASSERT_OK(get("/nodes/devhost/storage" + c.query, auth)));
    std::vector<std::string> names;
    for (const auto& st : list) {
      names.push_back(st.value("storage", ""));
      // Every listed storage is active and has space available.
      EXPECT_EQ(st.value("active", 0), 1);
      EXPECT_GT(st.value("avail", int64_t{0}), 0);
    }
    EXPECT_EQ(names, c.storages);
  }
  // An unknown node and an unknown path each give their own distinct status.
  EXPECT_EQ(ASSERT_OK(get("/nodes/elsewhere/storage", auth)).status, 595);
  EXPECT_EQ(ASSERT_OK(get("/nodes/devhost/nothing", auth)).status, 501);

  // The task list over the API is the one pvesh gives.
  auto tasks = dataOf(ASSERT_OK(get("/nodes/devhost/tasks?vmid=100", auth)));
  // The only task for VM 100 is the qmstart from startVM above.
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0].value("type", ""), "qmstart");

  // A token with privilege separation has no permissions of its own.
  auto sep =
      ASSERT_OK(api(*host, {.method = "POST",
                            .path = "/access/users/" + formEscape(host->apiUser()) + "/token/sep",
                            .form = "privsep=1",
                            .headers = {csrf_header},
                            .cookie = cookie}));
  ASSERT_EQ(sep.status, 200) << sep.body;
  const std::string sep_auth =
      "Authorization: PVEAPIToken=" + host->apiUser() + "!sep=" + dataOf(sep).value("value", "");
  // The token with privilege separation authenticates, so /version answers 200, but it sees an
  // empty guest list.
  EXPECT_EQ(dataOf(ASSERT_OK(get("/cluster/resources?type=vm", sep_auth))), JSON::array());
  EXPECT_EQ(ASSERT_OK(get("/version", sep_auth)).status, 200);

  // Tokens survive a restart of the host; tickets do not.
  ASSERT_OK(host->stop());
  // restart reuses the stopped host's folder, where the token's secret is kept, while the ticket
  // from the earlier login is refused afterwards.
  ASSERT_OK(host->restart());
  EXPECT_EQ(ASSERT_OK(get("/version", auth)).status, 200);
  EXPECT_EQ(ASSERT_OK(api(*host, {.path = "/version", .cookie = cookie})).status, 401);
}

TEST(DevHostAPI, CertificateIsSelfSignedForTheHostAddress) {
  auto host = startHost({.guests = false});
  ASSERT_TRUE(host);
  // Unverified, as the product connects by default.
  EXPECT_EQ(ASSERT_OK(api(*host, {.path = "/version"})).status, 401);
  // Verified against the system's CAs: refused.
  HTTPRequest system_ca{.path = "/version", .ca_file = "/etc/ssl/certs/ca-certificates.crt"};
  // Against the system's CAs, curl fails in the TLS handshake and its error text mentions the
  // certificate.
  auto refused = api(*host, system_ca);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();
  // Verified against the host's own certificate, which names its address.
  HTTPRequest own{.path = "/version", .ca_file = host->apiCert()};
  // With the host's own certificate as the only CA, verification, host-name check included,
  // passes; the API then answers 401 for lack of credentials.
  EXPECT_EQ(ASSERT_OK(api(*host, own)).status, 401);
  // openssl prints the certificate's SHA-256 fingerprint, and the fingerprint the host reports
  // must appear in that output.
  auto fp = ASSERT_OK(
      runCommand({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", host->apiCert()}));
  EXPECT_NE(fp.out.find(host->apiFingerprint()), std::string::npos) << fp.out;
}

}  // namespace
}  // namespace tnvk::testing
