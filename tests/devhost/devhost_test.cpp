// Self-tests of the stand-in Proxmox host: what the product relies on when it
// talks to a host (SSH logins and sessions, QEMU with QMP, qemu-nbd, the
// stand-in tools, the HTTPS API) and that hosts start, run side by side and
// stop without leaving anything behind.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/sys.h"
#include "common/text.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/tempdir.h"

namespace tnvk::testing {
namespace {

namespace fs = std::filesystem;

#define ASSERT_OK(expr)                                          \
  ({                                                             \
    auto assert_ok_r_ = (expr);                                  \
    ASSERT_TRUE(assert_ok_r_) << assert_ok_r_.error().message(); \
    ::tnvk::detail::unwrap(std::move(assert_ok_r_));             \
  })

std::unique_ptr<DevHost> startHost(DevHostOptions opts = {}) {
  auto host = DevHost::start(opts);
  EXPECT_TRUE(host) << host.error().message();
  return host ? std::move(*host) : nullptr;
}

// The system's OpenSSH client against a host, checking the host key that
// DIR/env names (so a host presenting another key fails the test).
class Ssh {
 public:
  explicit Ssh(const DevHost& host) : host_(host) {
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
    if (key_file.empty()) {
      args.insert(args.end(), {"-o", "PubkeyAuthentication=no"});
    } else {
      args.insert(args.end(), {"-o", "IdentitiesOnly=yes", "-i", key_file});
    }
    args.push_back(host_.user() + "@" + host_.address());
    args.push_back(command);
    CommandOptions opts;
    opts.input = input;
    opts.env = {"SSH_ASKPASS=" + askpass_, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none",
                "TNVK_TEST_PASSWORD=" + password};
    return runCommand(args, opts);
  }

  Result<CommandResult> run(const std::string& command) {
    return run(command, "password", host_.password());
  }

  std::string scratch() const { return tmp_.path(); }

 private:
  const DevHost& host_;
  TempDir tmp_;
  std::string known_hosts_;
  std::string askpass_;
};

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
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto link = fs::read_symlink(e.path() / "ns" / "pid", ec);
    if (!ec && link.string() == pidns) out.push_back(std::stoi(name));
  }
  return out;
}

std::string pidNamespaceOf(const DevHost& host) {
  auto text = readFile(host.dir() + "/run/host.json");
  if (!text) return "";
  auto j = parseJson(*text);
  return j ? j->value("pidns", "") : "";
}

// ------------------------------------------------------------ lifecycle --

TEST(DevHostLifecycle, StopEndsEveryProcessAndFreesTheAddress) {
  auto host = startHost();
  ASSERT_TRUE(host);
  std::string pidns = pidNamespaceOf(*host);
  ASSERT_FALSE(pidns.empty());
  ASSERT_OK(host->createVm(101, {"scsi0=4M"}));
  ASSERT_OK(host->startVm(100));
  // A qemu-nbd server and a stray session process, as a helper run leaves them.
  auto r = ASSERT_OK(
      host->exec({"sh", "-c",
                  "qemu-nbd --fork --persistent --read-only --socket=/tmp/t.nbd -f qcow2 "
                  "\"$TNVK_DEV_DIR/vm-101-disk-0.qcow2\" && "
                  "{ setsid sleep 600 >/dev/null 2>&1 < /dev/null & } && p=$! && "
                  // Return once the background process is sleep itself, not its shell.
                  "while [ \"$(cat /proc/$p/comm 2>/dev/null)\" != sleep ]; do :; done"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // sshd, the API server, QEMU, qemu-nbd and sleep run inside the host.
  std::set<std::string> names;
  for (int pid : processesIn(pidns)) {
    auto comm = readFile(fmt::format("/proc/{}/comm", pid));
    if (comm) names.insert(std::string(trimSpace(*comm)));
  }
  for (const char* want : {"sshd", "qemu-system-x86", "qemu-nbd", "sleep"}) {
    EXPECT_TRUE(names.contains(want)) << want << " is not running in the host";
  }
  ASSERT_TRUE(tcpOpen(host->address(), 22));
  ASSERT_TRUE(tcpOpen(host->address(), 8006));

  ASSERT_OK(host->stop());
  EXPECT_EQ(processesIn(pidns), std::vector<int>{});
  EXPECT_FALSE(tcpOpen(host->address(), 22));
  EXPECT_FALSE(tcpOpen(host->address(), 8006));
  EXPECT_FALSE(pathExists(host->devDir() + "/100.qmp"));
  auto status = ASSERT_OK(host->tool({"status"}));
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(trimSpace(status.out), "stopped");
  // A second stop is harmless.
  ASSERT_OK(host->stop());
}

TEST(DevHostLifecycle, RestartKeepsAddressKeysAndGuests) {
  auto host = startHost();
  ASSERT_TRUE(host);
  std::string address = host->address(), key = host->sshHostKey(), fp = host->apiFingerprint();
  ASSERT_OK(host->createVm(101, {"scsi0=8M:0+1M=0x42"}, "second"));
  // Starting a running host again is refused.
  auto again = ASSERT_OK(runCommand({devhostTool(), "start", host->dir()}));
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;

  ASSERT_OK(host->stop());
  ASSERT_OK(host->restart());
  EXPECT_EQ(host->address(), address);
  EXPECT_EQ(host->sshHostKey(), key);
  EXPECT_EQ(host->apiFingerprint(), fp);
  auto list = ASSERT_OK(host->exec({"qm", "list"}));
  EXPECT_NE(list.out.find("demo-vm"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("second"), std::string::npos) << list.out;
  Ssh ssh(*host);
  auto r = ASSERT_OK(ssh.run("true"));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DevHostLifecycle, TwoHostsRunSideBySideWithTheirOwnTmp) {
  auto a = startHost({.guests = false});
  auto b = startHost({.guests = false, .node = "pve2"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->address(), b->address());
  EXPECT_NE(a->sshHostKey(), b->sshHostKey());
  ASSERT_OK(a->createVm(100, {"scsi0=4M:0+4M=0xaa"}));
  ASSERT_OK(b->createVm(100, {"scsi0=4M:0+4M=0xbb"}));
  // The same fixed socket path on both hosts is two different sockets.
  for (auto* h : {a.get(), b.get()}) {
    auto r =
        ASSERT_OK(h->exec({"sh", "-c",
                           "qemu-nbd --fork --persistent --read-only --socket=/tmp/tarnvik-100.nbd "
                           "-f qcow2 \"$TNVK_DEV_DIR/vm-100-disk-0.qcow2\" && hostname"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trimSpace(r.out), h->node());
  }
  for (auto [h, byte] : {std::pair{a.get(), "0xaa"}, std::pair{b.get(), "0xbb"}}) {
    std::string sock = h->hostPath("/tmp/tarnvik-100.nbd");
    auto r = ASSERT_OK(runCommand({"nbdcopy", "nbd+unix:///?socket=" + sock, "-"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, patternBytes(byte, 0, 4 << 20)) << h->node();
  }
  ASSERT_OK(a->stop());
  Ssh ssh(*b);
  auto r = ASSERT_OK(ssh.run("hostname"));
  EXPECT_EQ(trimSpace(r.out), "pve2") << r.err;
}

// ------------------------------------------------------------ SSH --

TEST(DevHostSsh, LoginsByPasswordKeyboardInteractiveAndKey) {
  auto host = startHost({.guests = false});
  ASSERT_TRUE(host);
  Ssh ssh(*host);
  std::string key = ssh.scratch() + "/id_ed25519";
  auto kg = ASSERT_OK(runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}));
  ASSERT_EQ(kg.status, 0);

  struct Case {
    const char* name;
    std::string method;
    std::string password;
    bool with_key;
    bool key_authorized;
    bool ok;
  };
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
    if (c.key_authorized) {
      auto pub = ASSERT_OK(readFile(key + ".pub"));
      ASSERT_OK(host->authorizeKey(pub));
    }
    auto r = ASSERT_OK(ssh.run("echo \"$TNVK_DEV_DIR\"; command -v qm", c.method, c.password,
                               c.with_key ? key : ""));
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

TEST(DevHostSsh, SessionsPassExitStatusStreamsAndInput) {
  auto host = startHost({.guests = false});
  ASSERT_TRUE(host);
  Ssh ssh(*host);
  struct Case {
    const char* command;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 7", "", 7, "", ""},
      {"echo out; echo err >&2", "", 0, "out\n", "err\n"},
      {"wc -c", std::string(300000, 'x'), 0, "300000\n", ""},
      {"id -un; hostname; command -v perl qemu-nbd pveversion vzdump pct pvesh >/dev/null && "
       "pveversion",
       "", 0, host->user() + "\ndevhost\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = ASSERT_OK(ssh.run(c.command, "password", host->password(), "", c.input));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  // The access probe of the product: a Proxmox version line.
  auto probe = ASSERT_OK(ssh.run(
      "command -v perl >/dev/null && command -v qemu-nbd >/dev/null && (pveversion 2>/dev/null || "
      "echo 'QEMU host without Proxmox tools')"));
  EXPECT_EQ(probe.status, 0);
  EXPECT_TRUE(probe.out.starts_with("pve-manager/8.")) << probe.out;
}

TEST(DevHostSsh, ForwardedUnixSocketReachesQemuNbdInsideTheHost) {
  auto host = startHost();
  ASSERT_TRUE(host);
  Ssh ssh(*host);
  // A qemu-nbd server on the host's own /tmp, as the helper starts it.
  auto r = ASSERT_OK(ssh.run(
      "qemu-nbd --fork --persistent --shared=4 --read-only --socket=/tmp/tarnvik-100-scsi1.nbd "
      "--format=qcow2 \"$TNVK_DEV_DIR/vm-100-disk-1.qcow2\""));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string local = ssh.scratch() + "/fwd.sock";
  std::string known = ssh.scratch() + "/known_hosts";
  std::string key = ssh.scratch() + "/id";
  ASSERT_EQ(
      ASSERT_OK(runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key})).status, 0);
  ASSERT_OK(host->authorizeKey(ASSERT_OK(readFile(key + ".pub"))));
  auto fwd = ASSERT_OK(Process::spawn(
      {"ssh", "-N", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + known, "-o",
       "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
       "IdentitiesOnly=yes", "-i", key, "-L", local + ":/tmp/tarnvik-100-scsi1.nbd",
       host->user() + "@" + host->address()}));
  // Wait for the forward's local socket (or for ssh to give up).
  for (int i = 0; i < 1000 && !pathExists(local) && fwd.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(pathExists(local)) << "ssh did not open the forward";
  auto copy = ASSERT_OK(runCommand({"nbdcopy", "nbd+unix:///?socket=" + local, "-"}));
  ASSERT_EQ(copy.status, 0) << copy.err;
  // VM 100's second disk: 10752 KiB, 1 MiB of 0x33, random data at 8 MiB.
  std::string want = patternBytes("0x33", 0, 1 << 20) + std::string(7 << 20, '\0') +
                     patternBytes("random:101", 8 << 20, 2560 << 10);
  ASSERT_EQ(copy.out.size(), 10752u << 10);
  EXPECT_TRUE(copy.out == want);
}

// ------------------------------------------------------------ QEMU --

TEST(DevHostQemu, RunningVmHasProxmoxDrivesAndTakesGuestWrites) {
  auto host = startHost();
  ASSERT_TRUE(host);
  ASSERT_OK(host->startVm(100));
  auto blocks = ASSERT_OK(host->qmp(100, "query-block"));
  std::map<std::string, Json> by_device;
  for (const auto& b : blocks) by_device[b.value("device", "")] = b;
  ASSERT_TRUE(by_device.contains("drive-scsi0")) << blocks.dump();
  ASSERT_TRUE(by_device.contains("drive-scsi1")) << blocks.dump();
  const Json& scsi0 = by_device["drive-scsi0"];
  EXPECT_EQ(scsi0.value("qdev", ""), "scsi0");
  EXPECT_EQ(scsi0["inserted"].value("file", ""), host->devDir() + "/vm-100-disk-0.qcow2");
  std::string node = scsi0["inserted"].value("node-name", "");
  ASSERT_TRUE(node.starts_with("#block")) << node;
  EXPECT_EQ(scsi0["inserted"]["image"].value("virtual-size", 0), 64 << 20);

  // A dirty bitmap on the format node sees writes made through QEMU.
  ASSERT_OK(host->qmp(100, "block-dirty-bitmap-add",
                      {{"node", node}, {"name", "t"}, {"granularity", 4 << 20}}));
  ASSERT_OK(host->guestWrite(100, "scsi0", 8 << 20, 1 << 20, "0x5a"));
  ASSERT_OK(host->guestWrite(100, "drive-scsi0", (20 << 20) + 4096, 65536, "random:9"));
  auto nodes = ASSERT_OK(host->qmp(100, "query-named-block-nodes", {{"flat", true}}));
  int64_t dirty = -1;
  for (const auto& n : nodes) {
    if (n.value("node-name", "") != node) continue;
    EXPECT_EQ(n.value("drv", ""), "qcow2");
    for (const auto& bm : n.value("dirty-bitmaps", Json::array())) {
      if (bm.value("name", "") == "t") dirty = bm.value("count", -1);
    }
  }
  EXPECT_EQ(dirty, 8 << 20) << "two 4 MiB chunks written";
  // A write beyond the disk is refused before it reaches QEMU.
  EXPECT_FALSE(host->guestWrite(100, "scsi0", 64 << 20, 4096, "0x01"));

  ASSERT_OK(host->stopVm(100));
  EXPECT_FALSE(pathExists(host->devDir() + "/100.qmp"));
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
  for (const auto& r : ranges) {
    EXPECT_TRUE(image.substr(r.off, r.len) == patternBytes(r.pattern, r.off, r.len))
        << r.pattern << " at " << r.off;
  }
}

TEST(DevHostQemu, ImagesKeepUnallocatedAndZeroRanges) {
  auto host = startHost();
  ASSERT_TRUE(host);
  auto r = ASSERT_OK(runCommand(
      {"qemu-img", "map", "--output=json", "-U", host->devDir() + "/vm-100-disk-0.qcow2"}));
  auto map = ASSERT_OK(parseJson(r.out));
  // (start, data, zero, present) of each extent that the demo VM's layout makes.
  std::vector<std::tuple<int64_t, bool, bool, bool>> got;
  for (const auto& e : map) {
    got.emplace_back(e.value("start", 0), e.value("data", false), e.value("zero", false),
                     e.value("present", false));
  }
  std::vector<std::tuple<int64_t, bool, bool, bool>> want = {
      {0, true, false, true},        {8 << 20, false, true, false},
      {16 << 20, true, false, true}, {20 << 20, false, true, false},
      {24 << 20, false, true, true}, {28 << 20, false, true, false},
      {40 << 20, true, false, true}, {41 << 20, false, true, false},
  };
  EXPECT_EQ(got, want) << r.out;
  auto info = ASSERT_OK(runCommand(
      {"qemu-img", "info", "--output=json", "-U", host->devDir() + "/vm-100-disk-1.qcow2"}));
  auto j = ASSERT_OK(parseJson(info.out));
  EXPECT_EQ(j.value("virtual-size", 0), 11010048) << "10752 KiB, not a multiple of 4 MiB";
}

}  // namespace
}  // namespace tnvk::testing
