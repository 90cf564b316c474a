// Tests of the host helper program (tnvk-helper.pl). The helper is started as
// the server starts it on a host, perl decoding its Base64 text from the
// command line, and is driven with JSON lines on its standard input:
//  - dev backend: inside a stand-in Proxmox host (tests/devhost), as the
//    host's SSH user with a session's environment, against real QEMU,
//    qemu-img and qemu-nbd;
//  - pve backend: against small stand-ins of Proxmox's Perl modules
//    (testdata/pve), in a private mount namespace whose /etc has a /etc/pve.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "common/sys.h"
#include "common/text.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace tnvk::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr uint64_t kChunk = 4 << 20;
const std::string kSourceDir = TNVK_SOURCE_DIR;
const std::string kHelperDir = kSourceDir + "/src/hostaccess/helper";

#define ASSERT_OK(expr)                                          \
  ({                                                             \
    auto assert_ok_r_ = (expr);                                  \
    ASSERT_TRUE(assert_ok_r_) << assert_ok_r_.error().message(); \
    ::tnvk::detail::unwrap(std::move(assert_ok_r_));             \
  })

// The command line that runs the helper, as the server sends it.
std::vector<std::string> helperCommand() {
  static const std::string b64 = base64Encode(slurp(kHelperDir + "/tnvk-helper.pl"));
  return {"perl", "-MMIME::Base64", "-e", "eval decode_base64($ARGV[0]); die $@ if $@", b64};
}

// The text of a file as the helper sends it: one character per byte, so
// bytes 128 to 255 arrive as U+0080 to U+00FF (UTF-8 in a std::string).
std::string asWireText(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A running helper: requests go to its standard input, answers are read line
// by line from its standard output, standard error goes to a file. The
// destructor closes the input and reaps the process (killing it after 10 s).
class HelperProc {
 public:
  static Result<std::unique_ptr<HelperProc>> start(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& env,
                                                   const std::string& err_file) {
    signal(SIGPIPE, SIG_IGN);  // a helper that died must fail a write, not end the test
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return unexpected(sysError("pipe", errno));
    Fd in_r(in[0]), in_w(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) return unexpected(sysError("pipe", errno));
    Fd out_r(out[0]), out_w(out[1]);
    auto err_fd = TNVK_TRY(openFile(err_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto envs = mergedEnvironment(env);
    std::vector<char*> envp;
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return unexpected(sysError("start " + argv[0], rc));
    auto p = std::unique_ptr<HelperProc>(new HelperProc(pid, std::move(in_w), std::move(out_r)));
    p->err_file_ = err_file;
    return p;
  }

  ~HelperProc() {
    closeInput();
    if (wait(10s) == -1) {
      ::kill(pid_, SIGKILL);
      wait(10s);
    }
  }

  pid_t pid() const { return pid_; }

  // The kernel's name of the pipe the helper answers on ("pipe:[N]").
  std::string answerPipe() const {
    return fs::read_symlink("/proc/self/fd/" + std::to_string(out_.get())).string();
  }

  Result<> sendLine(std::string_view line) {
    if (!in_.valid()) return err("input closed");
    return writeAll(in_.get(), std::string(line) + "\n");
  }

  // The next line of standard output; an error at its end or after the time limit.
  Result<std::string> readLine(std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return err("no answer line in time", ErrorKind::kTimeout);
      pollfd p{out_.get(), POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) return unexpected(sysError("poll", errno));
      if (rc <= 0) continue;
      char chunk[65536];
      ssize_t n = read(out_.get(), chunk, sizeof chunk);
      if (n == 0) return err("end of output");
      if (n < 0 && errno != EINTR) return unexpected(sysError("read", errno));
      if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends one request with the next id and returns the answer; a transport
  // failure comes back as {"transport": message}.
  JSON ask(const std::string& op, JSON args = JSON::object()) {
    args["id"] = ++next_id_;
    args["op"] = op;
    return exchange(jsonCompact(args));
  }

  // Sends a raw line and returns the next answer line, decoded.
  JSON exchange(const std::string& line) {
    if (auto r = sendLine(line); !r) return JSON{{"transport", r.error().message()}};
    auto l = readLine();
    if (!l) return JSON{{"transport", l.error().message()}};
    auto j = parseJSON(*l);
    if (!j) return JSON{{"transport", "undecodable answer: " + *l}};
    return *j;
  }

  void closeInput() { in_.reset(); }

  // Waits for the process to end; its exit status (128 + signal), or -1 after the time limit.
  int wait(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string stderrText() const { return slurp(err_file_); }

 private:
  HelperProc(pid_t pid, Fd in, Fd out) : pid_(pid), in_(std::move(in)), out_(std::move(out)) {}
  pid_t pid_;
  Fd in_, out_;
  std::string buf_;
  std::string err_file_;
  int next_id_ = 0;
  int status_ = -1;
};

// The "result" of an answer that must have succeeded.
::testing::AssertionResult isOk(const JSON& a) {
  if (a.value("ok", false) && a.contains("result")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answer: " << jsonCompact(a);
}

// The error text of an answer that must have failed ("" and a test failure otherwise).
std::string errorOf(const JSON& a) {
  if (!a.contains("ok") || a["ok"] != false || !a["error"].is_string()) {
    ADD_FAILURE() << "expected a failed answer, got " << jsonCompact(a);
    return "";
  }
  return a["error"].get<std::string>();
}

// Perl's own warnings name the evaluated program as "(eval 1)"; the helper
// must not produce any.
void expectNoPerlWarnings(const HelperProc& h) {
  EXPECT_THAT(h.stderrText(), Not(HasSubstr("(eval "))) << h.stderrText();
}

// The expected "digest" answer for chunks of an image read here.
std::string localDigest(const std::string& image, uint64_t index) {
  std::string chunk = image.substr(index * kChunk, kChunk);
  if (chunk.find_first_not_of('\0') == std::string::npos) return "";
  return sha256Hex(chunk);
}

// Waits until an asynchronous task worker has written its final line; the
// limit only ends a test whose worker never finishes, so it is generous for a
// loaded machine.
std::string waitForTaskEnd(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = slurp(path);
    if (text.find("TASK OK\n") != std::string::npos ||
        text.find("TASK ERROR: ") != std::string::npos) {
      if (text.ends_with("\n")) return text;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the task log " << path << " did not end";
  return slurp(path);
}

// The server starts the helper with one command line that the host's shell
// runs, so the whole text travels in one argument (at most 128 KiB on Linux).
TEST(HelperCommandLine, StartsThroughTheRemoteShell) {
  TempDir dir;
  const std::string line = "perl -MMIME::Base64 -e 'eval decode_base64($ARGV[0]); die $@ if $@' " +
                           base64Encode(slurp(kHelperDir + "/tnvk-helper.pl"));
  auto r =
      runCommand({"sh", "-c", line},
                 CommandOptions{.input = "{\"id\":1,\"op\":\"ping\"}\n{\"id\":0,\"op\":\"exit\"}\n",
                                .env = {"TNVK_DEV_DIR=" + dir.path()}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 0) << r->err;
  auto lines = splitString(r->out, '\n');
  ASSERT_GE(lines.size(), 2u) << r->out;
  auto ping = ASSERT_OK(parseJSON(lines[0]));
  EXPECT_EQ(ping["result"]["backend"], "dev");
  EXPECT_EQ(lines[1], R"({"id":0,"ok":true,"result":{"bye":true}})");
  EXPECT_EQ(r->err, "");
}

// ------------------------------------------------------------- dev backend --

class DevHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto host = DevHost::start();
    if (!host) {
      start_error_ = new std::string(host.error().message());
      return;
    }
    host_ = host->release();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(host_, nullptr) << "the stand-in host did not start: "
                              << (start_error_ ? *start_error_ : "");
    dev_ = host_->devDir();
  }

  // A helper inside the host; env entries are put before perl by env(1).
  std::unique_ptr<HelperProc> helper(const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {devhostTool(), "exec", host_->dir(), "--", "env"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (auto& a : helperCommand()) argv.push_back(a);
    auto h = HelperProc::start(argv, {}, tmp_ / ("helper-" + std::to_string(++helpers_) + ".err"));
    EXPECT_TRUE(h) << h.error().message();
    return h ? std::move(*h) : nullptr;
  }

  // Runs a command inside the host as its user, through a helper kept for
  // the test (much faster than entering the host for every command).
  CommandResult sh(const std::vector<std::string>& argv) {
    if (!checker_) checker_ = helper();
    if (!checker_) return {};
    auto a = checker_->ask("shell", {{"cmd", argv}});
    EXPECT_TRUE(isOk(a));
    return {a["result"].value("status", -1), a["result"].value("out", ""), ""};
  }

  bool aliveInHost(int pid) {
    return sh({"test", "-e", "/proc/" + std::to_string(pid)}).status == 0;
  }

  // The helper's process id inside the host (the parent of a shell it runs).
  int innerPid(HelperProc& h) {
    auto a = h.ask("shell", {{"cmd", {"sh", "-c", "echo $PPID"}}});
    EXPECT_TRUE(isOk(a));
    return static_cast<int>(parseInt(trimSpace(a["result"].value("out", ""))).value_or(-1));
  }

  // Makes an image inside the host, owned by the host's user.
  void makeImage(const std::string& name, const std::string& format, const std::string& size) {
    auto r = sh({"qemu-img", "create", "-q", "-f", format, dev_ + "/" + name, size});
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // Writes a file of the host's folder, owned by the host's user.
  void putFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(path, text, 0644, Durable::kNo));
    auto uid = parseInt(host_->var("DEVHOST_UID")), gid = parseInt(host_->var("DEVHOST_GID"));
    ASSERT_TRUE(uid && gid);
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)), 0);
  }

  static DevHost* host_;
  static std::string* start_error_;
  std::string dev_;
  TempDir tmp_;
  int helpers_ = 0;
  std::unique_ptr<HelperProc> checker_;
};

DevHost* DevHelperTest::host_ = nullptr;
std::string* DevHelperTest::start_error_ = nullptr;

TEST_F(DevHelperTest, PingReportsBackendHostNameAndHash) {
  struct Case {
    std::vector<std::string> env;
    std::string hash;
  };
  for (const auto& c : std::vector<Case>{{{}, "openssl"}, {{"TNVK_HASH=perl"}, "perl"}}) {
    SCOPED_TRACE(c.hash);
    auto h = helper(c.env);
    ASSERT_TRUE(h);
    auto a = h->ask("ping");
    ASSERT_TRUE(isOk(a));
    EXPECT_EQ(a["id"], 1);
    EXPECT_EQ(a["result"],
              (JSON{{"backend", "dev"}, {"hash", c.hash}, {"hostname", host_->node()}}));
    expectNoPerlWarnings(*h);
  }
}

TEST_F(DevHelperTest, RequestLinesThatAreNotRequests) {
  auto h = helper();
  ASSERT_TRUE(h);
  struct Case {
    std::string line;
    JSON id;  // null: the answer carries no id
    std::string error;
  };
  const std::vector<Case> cases = {
      {"this is not json", nullptr, "bad request: "},
      {"{\"id\":5,\"op\":", nullptr, "bad request: "},
      {"[1,2]", nullptr, "bad request: not a JSON object"},
      {"{\"id\":7}", 7, "missing op"},
      {"{\"id\":8,\"op\":\"\"}", 8, "missing op"},
      {"{\"id\":9,\"op\":\"frobnicate\"}", 9, "unknown op frobnicate"},
      {"{\"vmid\":999999,\"op\":\"vm-info\",\"id\":10}", 10, "no such VM 999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto a = h->exchange(c.line);
    EXPECT_EQ(a.value("ok", true), false) << jsonCompact(a);
    if (c.id.is_null()) {
      EXPECT_FALSE(a.contains("id")) << jsonCompact(a);
      EXPECT_THAT(a.value("error", ""), StartsWith(c.error));
      EXPECT_GT(a.value("error", "").size(), std::string("bad request: ").size());
    } else {
      EXPECT_EQ(a["id"], c.id);
      EXPECT_EQ(a.value("error", ""), c.error);
    }
  }
  // Blank lines are skipped: the next answer is the ping's.
  auto a = h->exchange("   \n\n{\"op\":\"ping\",\"id\":11}");
  EXPECT_EQ(a["id"], 11);
  EXPECT_TRUE(isOk(a));
  // "exit" answers bye and ends the helper while its input is still open.
  EXPECT_EQ(h->exchange("{\"id\":0,\"op\":\"exit\"}"),
            (JSON{{"id", 0}, {"ok", true}, {"result", {{"bye", true}}}}));
  EXPECT_EQ(h->wait(10s), 0);
  expectNoPerlWarnings(*h);
}

TEST_F(DevHelperTest, ShellRunsWithoutShellAndKeepsRequestsToItself) {
  auto h = helper();
  ASSERT_TRUE(h);
  auto a = h->ask("shell", {{"cmd", {"sh", "-c", "echo out; echo err >&2; exit 3"}}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"], (JSON{{"out", "out\nerr\n"}, {"status", 3}}));
  // An argument with shell syntax stays one argument.
  a = h->ask("shell", {{"cmd", {"echo", "$(id) ; 'x'"}}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"]["out"], "$(id) ; 'x'\n");
  // A command that reads its input must not swallow the next requests.
  a = h->ask("shell", {{"cmd", {"cat"}}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"], (JSON{{"out", ""}, {"status", 0}}));
  a = h->ask("shell", {{"cmd", {"/nonexistent/program"}}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"]["status"], 127);
  EXPECT_EQ(errorOf(h->ask("shell", {{"cmd", JSON::array()}})), "missing cmd");
  // Priority: nice 19 and the lowest best-effort I/O level, inherited.
  a = h->ask("shell", {{"cmd", {"sh", "-c", "cut -d' ' -f19 /proc/self/stat; ionice -p $$"}}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"]["out"], "19\nbest-effort: prio 7\n");
  expectNoPerlWarnings(*h);
}

TEST_F(DevHelperTest, VmInfoOfStoppedVmFiltersDisksAndReadsOnlyTheMainSection) {
  makeImage("vm-120-disk-0.qcow2", "qcow2", "2M");
  makeImage("vm-120-disk-1.qcow2", "qcow2", "528K");
  makeImage("vm-120-disk-2.raw", "raw", "4M");
  makeImage("vm-120-disk-5.raw", "raw", "1M");
  const std::string conf =
      "agent: enabled=1,fstrim_cloned_disks=1\n"
      "boot: order=scsi0\n"
      "description: caf\xc3\xa9 \xff\n"
      "efidisk0: local:vm-120-disk-1.qcow2,efitype=4m,pre-enrolled-keys=1,size=528K\n"
      "ide0: local:120/vm-120-cdrom.iso,media=cdrom\n"
      "ide2: local:iso/x.iso,media=cdrom\n"
      "sata0: cdrom,media=cdrom\n"
      "scsi0: file=local:120/vm-120-disk-0.qcow2,size=2M\n"
      "scsi1: none\n"
      "scsi2: local:vm-120-disk-3.qcow2,backup=0\n"
      "scsi4: local:vm-120-disk-4.qcow2,backup=\n"
      "scsi5: local:vm-120-disk-5.raw,backup=1,format=raw\n"
      "tpmstate0: local:vm-120-disk-2.raw,size=4M,version=v2.0\n"
      "unused0: local:vm-120-disk-6.qcow2\n"
      "virtio1: local-lvm:vm-120-disk-7,backup=0\n"
      "\n"
      "[snap1]\n"
      "scsi6: local:vm-120-disk-6.qcow2\n"
      "virtio2: local:vm-120-disk-8.qcow2\n";
  putFile(dev_ + "/120.conf", conf);
  auto h = helper();
  ASSERT_TRUE(h);
  auto a = h->ask("vm-info", {{"vmid", 120}});
  ASSERT_TRUE(isOk(a));
  auto disk = [&](std::string key, std::string volid, std::string file, std::string format,
                  int64_t size) {
    return JSON{{"backup", 1},  {"format", format}, {"key", key}, {"path", dev_ + "/" + file},
                {"size", size}, {"volid", volid}};
  };
  JSON want = {
      {"agent", true},
      {"config", asWireText(conf)},
      {"disks",
       {disk("efidisk0", "local:vm-120-disk-1.qcow2", "vm-120-disk-1.qcow2", "qcow2", 528 << 10),
        disk("scsi0", "local:120/vm-120-disk-0.qcow2", "vm-120-disk-0.qcow2", "qcow2", 2 << 20),
        disk("scsi5", "local:vm-120-disk-5.raw", "vm-120-disk-5.raw", "raw", 1 << 20),
        disk("tpmstate0", "local:vm-120-disk-2.raw", "vm-120-disk-2.raw", "raw", 4 << 20)}},
      {"running", false},
  };
  EXPECT_EQ(a["result"], want);

  // A disk whose image is missing fails the whole answer with qemu-img's reason.
  putFile(dev_ + "/121.conf", "scsi0: local:vm-121-disk-0.qcow2,size=1M\n");
  a = h->ask("vm-info", {{"vmid", 121}});
  EXPECT_THAT(errorOf(a), StartsWith("qemu-img info " + dev_ + "/vm-121-disk-0.qcow2: "));
  expectNoPerlWarnings(*h);
}

TEST_F(DevHelperTest, GuestAgentFlagAndConfigWrites) {
  auto h = helper();
  ASSERT_TRUE(h);
  struct Case {
    std::string text;
    bool agent;
  };
  const std::vector<Case> cases = {
      {"agent: 1\nname: a\n", true}, {"name: a\nagent:enabled=1,type=virtio\n", true},
      {"agent: 0\n", false},         {"agent: enabled=0,fstrim_cloned_disks=1\n", false},
      {"name: no-agent\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(isOk(h->ask("write-config", {{"vmid", 131}, {"text", c.text}})));
    EXPECT_EQ(slurp(dev_ + "/131.conf"), c.text);
    auto a = h->ask("vm-info", {{"vmid", 131}});
    ASSERT_TRUE(isOk(a));
    EXPECT_EQ(a["result"]["agent"], c.agent);
    EXPECT_EQ(a["result"]["config"], c.text);
  }
  // Bytes beyond ASCII travel one character per byte, both ways.
  const std::string bytes = "description: caf\xc3\xa9\xff\x80\nname: x\n";
  ASSERT_TRUE(isOk(h->exchange(jsonCompact(
      JSON{{"id", 50}, {"op", "write-config"}, {"vmid", 131}, {"text", asWireText(bytes)}}))));
  EXPECT_EQ(slurp(dev_ + "/131.conf"), bytes);
  auto a = h->ask("vm-info", {{"vmid", 131}});
  EXPECT_EQ(a["result"]["config"], asWireText(bytes));
  // The file is replaced by rename: no temporary file stays behind.
  for (const auto& e : fs::directory_iterator(dev_)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp"))) << e.path();
  }
  // A configuration path that cannot be replaced.
  ASSERT_EQ(sh({"mkdir", "-p", dev_ + "/132.conf/x"}).status, 0);
  EXPECT_THAT(errorOf(h->ask("write-config", {{"vmid", 132}, {"text", "name: y\n"}})),
              StartsWith("cannot write " + dev_ + "/132.conf: "));
  expectNoPerlWarnings(*h);
}

TEST_F(DevHelperTest, VmExistsSeesVmsAndContainers) {
  auto h = helper();
  ASSERT_TRUE(h);
  for (auto [vmid, exists] :
       std::vector<std::pair<int, bool>>{{100, true}, {200, true}, {998, false}}) {
    auto a = h->ask("vm-exists", {{"vmid", vmid}});
    ASSERT_TRUE(isOk(a));
    EXPECT_EQ(a["result"], (JSON{{"exists", exists}})) << vmid;
  }
}

TEST_F(DevHelperTest, RunningVmDisksQmpAndFormatNodes) {
  ASSERT_OK(host_->createVM(110, {"scsi0=8M:0+1M=0x44", "virtio1=4M", "efidisk0=528K"}));
  ASSERT_OK(host_->startVM(110));
  // A drive behind a throttle filter, as Proxmox VE 9 attaches drives: the
  // top node "drive-KEY" is the filter, the qcow2 node below it has its own name.
  makeImage("vm-110-disk-9.qcow2", "qcow2", "6M");
  const std::string image = dev_ + "/vm-110-disk-9.qcow2";
  ASSERT_OK(host_->qmp(110, "blockdev-add",
                       {{"driver", "qcow2"},
                        {"node-name", "fmt-scsi3"},
                        {"file", {{"driver", "file"}, {"filename", image}}}}));
  ASSERT_OK(
      host_->qmp(110, "object-add",
                 {{"qom-type", "throttle-group"}, {"id", "tg-scsi3"}, {"limits", JSON::object()}}));
  ASSERT_OK(host_->qmp(110, "blockdev-add",
                       {{"driver", "throttle"},
                        {"node-name", "drive-scsi3"},
                        {"throttle-group", "tg-scsi3"},
                        {"file", "fmt-scsi3"}}));
  ASSERT_OK(host_->qmp(
      110, "device_add",
      {{"driver", "scsi-hd"}, {"drive", "drive-scsi3"}, {"id", "scsi3"}, {"bus", "scsihw0.0"}}));
  ASSERT_EQ(sh({"sh", "-c", "echo 'scsi3: local:vm-110-disk-9.qcow2,size=6M' >> \"$0\"",
                dev_ + "/110.conf"})
                .status,
            0);

  // What QEMU itself calls the nodes of the -drive disks.
  auto blocks = ASSERT_OK(host_->qmp(110, "query-block"));
  std::map<std::string, JSON> inserted;
  for (const auto& b : blocks) {
    if (b.contains("inserted")) inserted[b.value("device", "")] = b["inserted"];
  }
  ASSERT_TRUE(inserted.contains("drive-scsi0"));

  auto h = helper();
  ASSERT_TRUE(h);
  auto a = h->ask("vm-info", {{"vmid", 110}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"]["running"], true);
  EXPECT_EQ(a["result"]["agent"], false);
  std::map<std::string, JSON> disks;
  for (const auto& d : a["result"]["disks"]) disks[d.value("key", "")] = d;
  ASSERT_EQ(disks.size(), 4u) << jsonCompact(a);
  for (auto [key, size] : std::vector<std::pair<std::string, int64_t>>{
           {"scsi0", 8 << 20}, {"virtio1", 4 << 20}, {"efidisk0", 528 << 10}}) {
    SCOPED_TRACE(key);
    const JSON& m = inserted["drive-" + key];
    JSON want = {{"backup", 1},
                 {"format", "qcow2"},
                 {"key", key},
                 {"node", m["node-name"]},
                 {"path", m["file"]},
                 {"size", size},
                 {"top", m["node-name"]},
                 {"volid", disks[key]["volid"]}};
    EXPECT_EQ(disks[key], want);
    EXPECT_EQ(m["file"], dev_ + "/" + disks[key]["volid"].get<std::string>().substr(6));
  }
  EXPECT_EQ(disks["scsi3"], (JSON{{"backup", 1},
                                  {"format", "qcow2"},
                                  {"key", "scsi3"},
                                  {"node", "fmt-scsi3"},
                                  {"path", image},
                                  {"size", 6 << 20},
                                  {"top", "drive-scsi3"},
                                  {"volid", "local:vm-110-disk-9.qcow2"}}));

  // format-node on its own.
  const std::string auto_node = inserted["drive-scsi0"]["node-name"];
  for (auto [top, want] :
       std::vector<std::pair<std::string, std::string>>{{"drive-scsi3", "fmt-scsi3"},
                                                        {auto_node, auto_node},
                                                        {"no-such-node", "no-such-node"}}) {
    a = h->ask("format-node", {{"vmid", 110}, {"node", top}});
    ASSERT_TRUE(isOk(a));
    EXPECT_EQ(a["result"], (JSON{{"node", want}})) << top;
  }

  // qmp passes commands and arguments through and answers the return value.
  a = h->ask("qmp", {{"vmid", 110}, {"execute", "query-status"}, {"arguments", JSON::object()}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"]["result"]["status"], "running");
  a = h->ask("qmp", {{"vmid", 110},
                     {"execute", "block-dirty-bitmap-add"},
                     {"arguments",
                      {{"node", "fmt-scsi3"}, {"name", "tnvk-test"}, {"granularity", kChunk}}}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"], (JSON{{"result", JSON::object()}}));
  auto nodes = ASSERT_OK(host_->qmp(110, "query-named-block-nodes", {{"flat", true}}));
  bool found = false;
  for (const auto& n : nodes) {
    if (n.value("node-name", "") != "fmt-scsi3") continue;
    for (const auto& b : n.value("dirty-bitmaps", JSON::array())) {
      found = found ||
              (b.value("name", "") == "tnvk-test" && b.value("granularity", uint64_t{0}) == kChunk);
    }
  }
  EXPECT_TRUE(found) << "the bitmap was not added with its arguments";
  EXPECT_EQ(errorOf(h->ask("qmp", {{"vmid", 110}, {"execute", "no-such-command"}})),
            "The command no-such-command has not been found");
  EXPECT_THAT(errorOf(h->ask("qmp", {{"vmid", 100}, {"execute", "query-status"}})),
              StartsWith("cannot connect to QMP socket: "));
  // A socket that speaks another protocol.
  EXPECT_EQ(errorOf(h->ask("digest", {{"sock", dev_ + "/110.qmp"},
                                      {"export", ""},
                                      {"size", 8 << 20},
                                      {"chunks", {0}},
                                      {"workers", 1}})),
            "not an NBD server");
  // No guest agent on the stand-in host: freeze and thaw never fail.
  for (std::string op : {"freeze", "thaw"}) {
    a = h->ask(op, {{"vmid", 110}});
    ASSERT_TRUE(isOk(a));
    EXPECT_EQ(a["result"], (JSON{{"done", false}, {"note", "no guest agent"}}));
  }
  expectNoPerlWarnings(*h);
  ASSERT_OK(host_->stopVM(110));
}

// A QEMU guest agent channel as QEMU offers it on the stand-in host: a
// socket that serves one client at a time. Every sync is answered after a
// stale answer of some earlier client; commands get the answers given.
class FakeAgent {
 public:
  FakeAgent(const std::string& path, std::map<std::string, std::string> answers)
      : path_(path), answers_(std::move(answers)) {
    listen_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
    ::chmod(path_.c_str(), 0777);  // the helper runs as the host's user
    EXPECT_EQ(::listen(listen_.get(), 4), 0);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeAgent() {
    thread_.request_stop();
    thread_ = {};
    fs::remove(path_);
  }
  // Every line received, the leading 0xFF of a sync shown as "<ff>".
  std::vector<std::string> received() {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      Fd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string buf;
      char tmp[4096];
      while (!stop.stop_requested()) {
        pollfd q{c.get(), POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::read(c.get(), tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        for (size_t end; (end = buf.find('\n')) != std::string::npos;) {
          std::string line = buf.substr(0, end);
          buf.erase(0, end + 1);
          bool marked = line.starts_with('\xff');
          if (marked) line.erase(0, 1);
          {
            std::lock_guard lk(mu_);
            received_.push_back((marked ? "<ff>" : "") + line);
          }
          JSON m = parseJSON(line).value_or(JSON());
          std::string cmd = m.value("execute", "");
          std::string answer;
          if (cmd == "guest-sync-delimited") {
            answer = "{\"return\": 424242}\n\xff" +
                     jsonCompact(JSON{{"return", m["arguments"]["id"]}}) + "\n";
          } else {
            answer = answers_.at(cmd) + "\n";
          }
          ignoreError(writeAll(c.get(), answer));
        }
      }
    }
  }

  std::string path_;
  std::map<std::string, std::string> answers_;
  Fd listen_;
  std::mutex mu_;  // guards received_
  std::vector<std::string> received_;
  std::jthread thread_;  // last: it ends before the members it uses
};

// With an agent channel, freeze and thaw go to the agent after a sync whose
// stale answers are skipped; its error is the note. Without one the VM has
// no agent.
// What a backup of a running VM makes in QEMU is taken away by the helper
// itself when the NAS's channel ends without an "exit" (the server died or
// was stopped, the connection dropped) or a signal comes; after an "exit"
// (the NAS cleaned up itself) what it kept, the new change map, stays.
TEST_F(DevHelperTest, QMPObjectsOfALostRunAreUndone) {
  constexpr int kVM = 112;
  ASSERT_OK(host_->createVM(kVM, {"scsi0=8M:0+1M=0x44"}));
  ASSERT_OK(host_->startVM(kVM));
  enum class End { kInputClosed, kTerm, kExitAfterCleanUp };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"input closed", End::kInputClosed},
               {"SIGTERM", End::kTerm},
               {"exit after the NAS's own clean-up", End::kExitAfterCleanUp}};
  // tnvk- bitmaps of the disk: name -> recording.
  auto bitmaps = [&](const std::string& node) {
    std::map<std::string, bool> out;
    auto nodes = host_->qmp(kVM, "query-named-block-nodes", JSON{{"flat", true}});
    EXPECT_TRUE(nodes);
    if (!nodes) return out;
    for (const JSON& n : *nodes) {
      if (n.value("node-name", "") != node || !n.contains("dirty-bitmaps")) continue;
      for (const JSON& b : n["dirty-bitmaps"]) {
        const std::string name = b.value("name", "");
        if (name.starts_with("tnvk-")) out[name] = b.value("recording", false);
      }
    }
    return out;
  };
  auto tnvkNodes = [&] {
    std::vector<std::string> out;
    auto nodes = host_->qmp(kVM, "query-named-block-nodes", JSON{{"flat", true}});
    EXPECT_TRUE(nodes);
    if (!nodes) return out;
    for (const JSON& n : *nodes) {
      if (n.value("node-name", "").starts_with("tnvk-")) out.push_back(n.value("node-name", ""));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = helper();
    ASSERT_TRUE(h);
    auto a = h->ask("vm-info", {{"vmid", kVM}});
    ASSERT_TRUE(isOk(a));
    const std::string node = a["result"]["disks"][0].value("node", "");
    ASSERT_FALSE(node.empty());
    // The previous backup's change map.
    ASSERT_OK(host_->qmp(kVM, "block-dirty-bitmap-add",
                         {{"node", node}, {"name", "tnvk-old"}, {"granularity", 4 << 20}}));
    const std::string dir = h->ask("run-dir")["result"].value("path", "");
    ASSERT_FALSE(dir.empty());
    const std::string image = dir + "/fleece-112-scsi0.qcow2";
    a = h->ask("shell", {{"cmd", {"qemu-img", "create", "-q", "-f", "qcow2", image, "8M"}}});
    ASSERT_EQ(a["result"].value("status", -1), 0) << a;
    auto qmp = [&](const std::string& cmd, JSON args) {
      auto r = h->ask("qmp", {{"vmid", kVM}, {"execute", cmd}, {"arguments", args}});
      EXPECT_TRUE(isOk(r)) << cmd;
    };
    qmp("blockdev-add", {{"driver", "qcow2"},
                         {"node-name", "tnvk-fleece-scsi0"},
                         {"file", {{"driver", "file"}, {"filename", image}}},
                         {"backing", node}});
    qmp("transaction",
        {{"actions",
          {{{"type", "block-dirty-bitmap-add"},
            {"data", {{"node", node}, {"name", "tnvk-new"}, {"granularity", 4 << 20}}}},
           {{"type", "block-dirty-bitmap-disable"},
            {"data", {{"node", node}, {"name", "tnvk-old"}}}},
           {{"type", "blockdev-backup"},
            {"data",
             {{"device", node},
              {"target", "tnvk-fleece-scsi0"},
              {"sync", "none"},
              {"job-id", "tnvk-fleece-scsi0"}}}}}}});
    qmp("nbd-server-start", {{"addr", {{"type", "unix"}, {"data", {{"path", dir + "/112.nbd"}}}}}});
    qmp("block-export-add", {{"type", "nbd"},
                             {"id", "tnvk-scsi0"},
                             {"node-name", "tnvk-fleece-scsi0"},
                             {"name", "scsi0"}});
    EXPECT_EQ(host_->qmp(kVM, "query-block-exports").value_or(JSON()).size(), 1u);
    EXPECT_EQ(bitmaps(node),
              (std::map<std::string, bool>{{"tnvk-new", true}, {"tnvk-old", false}}));

    std::map<std::string, bool> kept;
    switch (c.end) {
      case End::kInputClosed:
        h->closeInput();
        kept = {{"tnvk-old", true}};  // recording again, the new one merged in
        break;
      case End::kTerm:
        ASSERT_EQ(sh({"kill", "-TERM", std::to_string(innerPid(*h))}).status, 0);
        kept = {{"tnvk-old", true}};
        break;
      case End::kExitAfterCleanUp:
        // A successful backup's own clean-up: the new map replaces the old.
        qmp("block-export-del", {{"id", "tnvk-scsi0"}, {"mode", "hard"}});
        qmp("nbd-server-stop", JSON::object());
        for (int i = 0; i < 300 && !host_->qmp(kVM, "query-block-exports")->empty(); ++i) {
          std::this_thread::sleep_for(100ms);
        }
        qmp("block-job-cancel", {{"device", "tnvk-fleece-scsi0"}, {"force", true}});
        for (int i = 0; i < 600 && !host_->qmp(kVM, "query-block-jobs")->empty(); ++i) {
          std::this_thread::sleep_for(100ms);
        }
        qmp("blockdev-del", {{"node-name", "tnvk-fleece-scsi0"}});
        qmp("block-dirty-bitmap-remove", {{"node", node}, {"name", "tnvk-old"}});
        EXPECT_EQ(h->ask("exit")["result"], (JSON{{"bye", true}}));
        kept = {{"tnvk-new", true}};
        break;
    }
    h->closeInput();
    EXPECT_NE(h->wait(120s), -1);
    EXPECT_EQ(host_->qmp(kVM, "query-block-exports").value_or(JSON()), JSON::array());
    EXPECT_EQ(host_->qmp(kVM, "query-block-jobs").value_or(JSON()), JSON::array());
    EXPECT_EQ(tnvkNodes(), std::vector<std::string>{});
    EXPECT_EQ(bitmaps(node), kept);
    EXPECT_NE(sh({"test", "-e", dir}).status, 0) << dir << " left behind";
    for (const auto& [name, recording] : bitmaps(node)) {
      ASSERT_OK(host_->qmp(kVM, "block-dirty-bitmap-remove", {{"node", node}, {"name", name}}));
    }
  }
}

TEST_F(DevHelperTest, FreezeAndThawGoToTheGuestAgentChannel) {
  FakeAgent agent(dev_ + "/177.qga",
                  {{"guest-fsfreeze-freeze", R"({"return": 2})"},
                   {"guest-fsfreeze-thaw",
                    R"({"error": {"class": "GenericError", "desc": "fsfreeze is not frozen"}})"}});
  auto h = helper();
  ASSERT_TRUE(h);
  auto a = h->ask("freeze", {{"vmid", 177}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"], (JSON{{"done", true}, {"note", "2"}}));
  a = h->ask("thaw", {{"vmid", 177}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"], (JSON{{"done", false},
                               {"note",
                                "VM 177 qga command 'guest-fsfreeze-thaw' failed - fsfreeze is not "
                                "frozen"}}));
  a = h->ask("freeze", {{"vmid", 178}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"], (JSON{{"done", false}, {"note", "no guest agent"}}));
  auto got = agent.received();
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  for (size_t i : {0u, 2u}) {
    EXPECT_THAT(got[i], StartsWith(R"(<ff>{"arguments":{"id":)")) << got[i];
    EXPECT_THAT(got[i], HasSubstr(R"("execute":"guest-sync-delimited")")) << got[i];
  }
  EXPECT_NE(got[0], got[2]) << "each sync has its own id";
  EXPECT_EQ(got[1], R"({"execute":"guest-fsfreeze-freeze"})");
  EXPECT_EQ(got[3], R"({"execute":"guest-fsfreeze-thaw"})");
  expectNoPerlWarnings(*h);
}

TEST_F(DevHelperTest, NbdServeArgumentsAndKill) {
  makeImage("vm-141-disk-0.qcow2", "qcow2", "4M");
  const std::string image = dev_ + "/vm-141-disk-0.qcow2";
  auto h = helper();
  ASSERT_TRUE(h);
  const std::string common = "--discard=unmap --shared=16 --persistent";
  struct Case {
    std::string name;
    std::string path, format;
    bool readonly;
    JSON thin;         // null: absent
    std::string args;  // after --socket and --format and the common options
  };
  const std::vector<Case> cases = {
      {"read-only image", image, "qcow2", true, nullptr, "--read-only " + image},
      {"read-only image, thin", image, "qcow2", true, true, "--read-only " + image},
      {"read-only device", "/dev/null", "raw", true, nullptr, "--read-only /dev/null"},
      {"writable image", image, "qcow2", false, nullptr, "--detect-zeroes=unmap " + image},
      {"writable image, thin", image, "qcow2", false, true, "--detect-zeroes=unmap " + image},
      {"writable image, not thin", image, "qcow2", false, false, image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sock = "/tmp/tarnvik-141-scsi0.nbd";
    // A stale socket file from an earlier run is replaced.
    ASSERT_EQ(sh({"touch", sock}).status, 0);
    JSON req = {{"path", c.path}, {"format", c.format}, {"sock", sock}, {"readonly", c.readonly}};
    if (!c.thin.is_null()) req["thin"] = c.thin;
    auto a = h->ask("nbd-serve", req);
    ASSERT_TRUE(isOk(a));
    int pid = a["result"].value("pid", 0);
    ASSERT_GT(pid, 0);
    auto cmdline = sh({"cat", "/proc/" + std::to_string(pid) + "/cmdline"}).out;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline, "qemu-nbd --socket=" + sock + " --format=" + c.format + " " + common + " " +
                           c.args + " ");
    EXPECT_EQ(sh({"test", "-S", sock}).status, 0) << "no socket";
    // Request buffers come from the heap, not from a new mapping each time.
    // (glibc cuts the variable at its colons in place while it reads it.)
    auto environ = sh({"cat", "/proc/" + std::to_string(pid) + "/environ"}).out;
    EXPECT_NE(environ.find("GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864"),
              std::string::npos)
        << environ;
    EXPECT_NE(environ.find("glibc.malloc.trim_threshold=268435456"), std::string::npos) << environ;
    // Writes reach the image only through a writable export.
    auto probe =
        sh({"qemu-io", "-f", "raw", "-c", "write -P 0x01 0 512", "nbd+unix:///?socket=" + sock});
    EXPECT_EQ(probe.status == 0 && probe.out.find("error") == std::string::npos, !c.readonly)
        << probe.out << probe.err;
    a = h->ask("kill", {{"pid", pid}});
    EXPECT_EQ(a["result"], (JSON{{"done", true}}));
    EXPECT_FALSE(aliveInHost(pid));
  }
  // A writable export of a device uses --cache=none, which /dev/null refuses.
  auto a = h->ask("nbd-serve", {{"path", "/dev/null"},
                                {"format", "raw"},
                                {"sock", "/tmp/tarnvik-141-dev.nbd"},
                                {"readonly", false}});
  EXPECT_EQ(errorOf(a), "qemu-nbd exited early");
  EXPECT_THAT(h->stderrText(), HasSubstr("O_DIRECT"));
  a = h->ask("nbd-serve", {{"path", dev_ + "/missing.qcow2"},
                           {"format", "qcow2"},
                           {"sock", "/tmp/tarnvik-141-x.nbd"},
                           {"readonly", true}});
  EXPECT_EQ(errorOf(a), "qemu-nbd exited early");
  expectNoPerlWarnings(*h);
}

TEST_F(DevHelperTest, KillStopsOnlyServersOfThisHelper) {
  const std::string sock = "/tmp/tarnvik-100-scsi1.nbd";
  auto owner = helper();
  auto other = helper();
  ASSERT_TRUE(owner && other);
  auto a = owner->ask("nbd-serve", {{"path", dev_ + "/vm-100-disk-1.qcow2"},
                                    {"format", "qcow2"},
                                    {"sock", sock},
                                    {"readonly", true}});
  ASSERT_TRUE(isOk(a));
  int pid = a["result"]["pid"].get<int>();
  a = other->ask("kill", {{"pid", pid}});
  EXPECT_EQ(a["result"], (JSON{{"done", true}}));
  EXPECT_TRUE(aliveInHost(pid)) << "a helper stopped a server it did not start";
  // Ending the owner's input stops its servers.
  owner->closeInput();
  EXPECT_EQ(owner->wait(20s), 0);
  EXPECT_FALSE(aliveInHost(pid));
  EXPECT_NE(sh({"test", "-e", sock}).status, 0) << "socket left behind";
}

// NBD sockets and fleecing images go into a folder of the run alone: an
// unguessable name that mkdir made with only the owner let in, gone again
// however the helper ends (its servers stopped first).
TEST_F(DevHelperTest, RunDirIsPrivateAndGoesOnEveryWayOut) {
  enum class End { kExit, kInputClosed, kTerm, kHup };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"exit request", End::kExit},
               {"input closed", End::kInputClosed},
               {"SIGTERM", End::kTerm},
               {"SIGHUP", End::kHup}};
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = helper();
    ASSERT_TRUE(h);
    auto a = h->ask("run-dir");
    ASSERT_TRUE(isOk(a));
    const std::string dir = a["result"].value("path", "");
    EXPECT_THAT(dir, ::testing::MatchesRegex("/var/tmp/tarnvik-[0-9a-f]{24}"));
    EXPECT_TRUE(seen.insert(dir).second) << "a second run got the same folder " << dir;
    // Asked again, the same folder.
    EXPECT_EQ(h->ask("run-dir")["result"].value("path", ""), dir);
    auto st = sh({"stat", "-c", "%a %F", dir});
    EXPECT_EQ(st.out, "700 directory\n");
    // What a backup puts there: a server's socket and an image.
    const std::string sock = dir + "/100-scsi1.nbd";
    a = h->ask("nbd-serve", {{"path", dev_ + "/vm-100-disk-1.qcow2"},
                             {"format", "qcow2"},
                             {"sock", sock},
                             {"readonly", true}});
    ASSERT_TRUE(isOk(a));
    const int server = a["result"].value("pid", 0);
    a = h->ask(
        "shell",
        {{"cmd",
          {"qemu-img", "create", "-q", "-f", "qcow2", dir + "/fleece-100-scsi1.qcow2", "4M"}}});
    ASSERT_TRUE(isOk(a));
    ASSERT_EQ(a["result"].value("status", -1), 0) << a;

    const int inner = innerPid(*h);
    switch (c.end) {
      case End::kExit:
        EXPECT_EQ(h->ask("exit")["result"], (JSON{{"bye", true}}));
        break;
      case End::kInputClosed:
        h->closeInput();
        break;
      case End::kTerm:
        ASSERT_EQ(sh({"kill", "-TERM", std::to_string(inner)}).status, 0);
        break;
      case End::kHup:
        ASSERT_EQ(sh({"kill", "-HUP", std::to_string(inner)}).status, 0);
        break;
    }
    h->closeInput();
    EXPECT_NE(h->wait(30s), -1);
    EXPECT_FALSE(aliveInHost(server));
    EXPECT_NE(sh({"test", "-e", dir}).status, 0) << dir << " left behind";
  }
  // A helper killed outright cannot remove its folder; the next one that
  // makes its own removes it, and leaves that of a live helper alone.
  auto live = helper();
  auto dead = helper();
  ASSERT_TRUE(live && dead);
  const std::string live_dir = live->ask("run-dir")["result"].value("path", "");
  const std::string dead_dir = dead->ask("run-dir")["result"].value("path", "");
  ASSERT_EQ(sh({"kill", "-KILL", std::to_string(innerPid(*dead))}).status, 0);
  EXPECT_NE(dead->wait(30s), -1);
  EXPECT_EQ(sh({"test", "-d", dead_dir}).status, 0) << "SIGKILL gave it no chance";
  auto next = helper();
  ASSERT_TRUE(next);
  const std::string next_dir = next->ask("run-dir")["result"].value("path", "");
  EXPECT_NE(sh({"test", "-e", dead_dir}).status, 0) << dead_dir << " of a dead helper stayed";
  EXPECT_EQ(sh({"test", "-d", live_dir}).status, 0) << live_dir << " of a live helper went";
  EXPECT_EQ(sh({"test", "-d", next_dir}).status, 0);
}

TEST_F(DevHelperTest, DigestMatchesLocalHashesWithBothImplementations) {
  // VM 100: scsi0 64 MiB with data, a written zero range and holes; scsi1
  // 10752 KiB, so its last chunk is 2.5 MiB long.
  struct Disk {
    std::string file;
    uint64_t size;
    std::string image;  // read here
  };
  std::vector<Disk> disks = {{"vm-100-disk-0.qcow2", 64 << 20, ""},
                             {"vm-100-disk-1.qcow2", 10752 << 10, ""}};
  for (auto& d : disks) {
    d.image = ASSERT_OK(readImage(dev_ + "/" + d.file));
    ASSERT_EQ(d.image.size(), d.size);
  }
  struct Impl {
    std::vector<std::string> env;
    std::string name;
    std::vector<int> workers;
  };
  for (const auto& impl :
       std::vector<Impl>{{{}, "openssl", {3, 10}}, {{"TNVK_HASH=perl"}, "perl", {4}}}) {
    SCOPED_TRACE(impl.name);
    auto h = helper(impl.env);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->ask("ping")["result"]["hash"], impl.name);
    for (const auto& d : disks) {
      SCOPED_TRACE(d.file);
      const std::string sock = "/tmp/tarnvik-100-" + d.file + ".nbd";
      auto a = h->ask(
          "nbd-serve",
          {{"path", dev_ + "/" + d.file}, {"format", "qcow2"}, {"sock", sock}, {"readonly", true}});
      ASSERT_TRUE(isOk(a));
      int pid = a["result"]["pid"].get<int>();
      uint64_t n = (d.size + kChunk - 1) / kChunk;
      JSON chunks = JSON::array();
      for (uint64_t i = n; i-- > 0;) chunks.push_back(i);  // any order
      std::map<std::string, std::string> want;
      for (uint64_t i = 0; i < n; ++i) want[std::to_string(i)] = localDigest(d.image, i);
      for (int workers : impl.workers) {
        a = h->ask("digest", {{"sock", sock},
                              {"export", ""},
                              {"size", d.size},
                              {"chunks", chunks},
                              {"workers", workers}});
        ASSERT_TRUE(isOk(a));
        EXPECT_EQ((a["result"]["digests"].get<std::map<std::string, std::string>>()), want)
            << workers << " workers";
      }
      ASSERT_TRUE(isOk(h->ask("kill", {{"pid", pid}})));
    }
    expectNoPerlWarnings(*h);
    // Workers leave politely: qemu-nbd reports no aborted clients.
    EXPECT_EQ(h->stderrText(), "");
  }
}

TEST_F(DevHelperTest, DigestEdgeCasesAndFailures) {
  const std::string path = dev_ + "/vm-100-disk-1.qcow2";
  const std::string sock = "/tmp/tarnvik-100-digest.nbd";
  const uint64_t size = 10752 << 10;
  auto image = ASSERT_OK(readImage(path));
  auto h = helper();
  ASSERT_TRUE(h);
  auto a = h->ask("nbd-serve",
                  {{"path", path}, {"format", "qcow2"}, {"sock", sock}, {"readonly", true}});
  ASSERT_TRUE(isOk(a));
  int pid = a["result"]["pid"].get<int>();
  auto digest = [&](JSON args) {
    JSON req = {{"sock", sock}, {"export", ""}, {"size", size}, {"chunks", {0}}};
    for (auto& [k, v] : args.items()) req[k] = v;
    return h->ask("digest", req);
  };
  a = digest({{"chunks", JSON::array()}, {"workers", 4}});
  EXPECT_EQ(a["result"], (JSON{{"digests", JSON::object()}}));
  // Chunk 1 (4-8 MiB) reads as zero; the last chunk is hashed over its 2.5 MiB.
  a = digest({{"chunks", {2, 1}}});  // no worker count: the default
  EXPECT_EQ(a["result"]["digests"], (JSON{{"1", ""}, {"2", sha256Hex(image.substr(8 << 20))}}));
  EXPECT_EQ(a["result"]["digests"]["2"].get<std::string>(), localDigest(image, 2));
  // A shorter disk size than the image: chunk 0 then covers the given bytes only.
  a = digest({{"size", 1 << 20}, {"workers", 0}});
  EXPECT_EQ(a["result"]["digests"]["0"], sha256Hex(image.substr(0, 1 << 20)));

  struct Failure {
    std::string name;
    JSON args;
    std::string error;  // prefix
  };
  const std::vector<Failure> failures = {
      {"no socket",
       {{"sock", "/tmp/tarnvik-none.nbd"}},
       "cannot connect to NBD socket /tmp/tarnvik-none.nbd: No such file or directory"},
      {"unknown export", {{"export", "scsi9"}}, "NBD export refused: "},
      {"beyond the end",
       {{"chunks", {0, 3}}, {"workers", 2}},
       "chunk 3 is beyond the end of the disk"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_THAT(errorOf(digest(f.args)), StartsWith(f.error));
  }
  // The server keeps serving between digest batches.
  a = digest({{"chunks", {0}}});
  EXPECT_EQ(a["result"]["digests"]["0"], localDigest(image, 0));
  ASSERT_TRUE(isOk(h->ask("kill", {{"pid", pid}})));
  expectNoPerlWarnings(*h);
}

// A read-only server of a raw image is answered from the image file itself.
// The answers must be those that qemu-nbd gives for the same image: holes and
// written zeros read as zero, and a file whose length is not a whole number of
// 512-byte sectors is shown padded with zeros to the next sector.
TEST_F(DevHelperTest, DigestOfARawImageEqualsWhatQemuShows) {
  const std::string path = dev_ + "/vm-101-disk-0.raw";
  const uint64_t length = 3 * kChunk + (2 << 20) + 1000;  // on disk
  const uint64_t size = (length + 511) / 512 * 512;       // as qemu shows it
  std::string image(size, '\0');
  {
    auto data = ASSERT_OK(randomBytes(length));
    // chunk 0: a hole, then data from its middle; chunk 1: a hole; chunk 2:
    // zeros written out; chunk 3: data up to the odd end of the file.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{kChunk / 2, kChunk / 2},
                                                         {3 * kChunk, length - 3 * kChunk}};
    putFile(path, "");
    Fd fd = ASSERT_OK(openFile(path, O_WRONLY));
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(length)), 0);
    const std::string zeros(kChunk, '\0');
    ASSERT_EQ(pwrite(fd.get(), zeros.data(), kChunk, 2 * kChunk), static_cast<ssize_t>(kChunk));
    for (auto [at, n] : ranges) {
      image.replace(at, n, data, at, n);
      ASSERT_EQ(pwrite(fd.get(), data.data() + at, n, static_cast<off_t>(at)),
                static_cast<ssize_t>(n));
    }
  }
  std::map<std::string, std::string> want;
  for (uint64_t i = 0; i < 4; ++i) want[std::to_string(i)] = localDigest(image, i);
  ASSERT_EQ(want["1"], "");
  ASSERT_EQ(want["2"], "");
  ASSERT_NE(want["0"], "");

  auto h = helper();
  ASSERT_TRUE(h);
  auto serve = [&](const std::string& sock, bool readonly) {
    auto a = h->ask("nbd-serve",
                    {{"path", path}, {"format", "raw"}, {"sock", sock}, {"readonly", readonly}});
    EXPECT_TRUE(isOk(a)) << a.dump();
    return a["result"].value("pid", 0);
  };
  auto digest = [&](const std::string& sock, JSON args) {
    JSON req = {{"sock", sock}, {"export", ""}, {"size", size}, {"chunks", {3, 2, 1, 0}}};
    for (auto& [k, v] : args.items()) req[k] = v;
    return h->ask("digest", req);
  };
  // A writable server is always read over NBD: qemu-nbd's own view.
  const std::string rw = "/tmp/tarnvik-101-rw.nbd", ro = "/tmp/tarnvik-101-ro.nbd";
  const int rw_pid = serve(rw, false), ro_pid = serve(ro, true);
  ASSERT_TRUE(rw_pid > 0 && ro_pid > 0);
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    for (const auto& sock : {rw, ro}) {
      auto a = digest(sock, {{"workers", workers}});
      ASSERT_TRUE(isOk(a)) << a.dump();
      EXPECT_EQ((a["result"]["digests"].get<std::map<std::string, std::string>>()), want) << sock;
    }
  }
  // The read-only server is not asked at all: stopped, it gives no greeting,
  // and a digest over NBD would give up after the one second it may wait.
  for (int pid : {rw_pid, ro_pid}) ASSERT_EQ(sh({"kill", "-STOP", std::to_string(pid)}).status, 0);
  auto a = digest(ro, {{"slot_wait", 1}, {"workers", 2}});
  EXPECT_TRUE(isOk(a)) << a.dump();
  EXPECT_EQ((a["result"]["digests"].get<std::map<std::string, std::string>>()), want);
  EXPECT_THAT(errorOf(digest(rw, {{"slot_wait", 1}, {"chunks", {1}}})),
              StartsWith("no free connection"))
      << "the NBD path, for contrast";
  // Past the end of the image fails as over NBD, not with made-up zeros.
  EXPECT_THAT(errorOf(digest(ro, {{"size", size + kChunk}, {"chunks", {4}}})),
              HasSubstr("beyond its end"));
  for (int pid : {rw_pid, ro_pid}) ASSERT_EQ(sh({"kill", "-CONT", std::to_string(pid)}).status, 0);
  for (int pid : {rw_pid, ro_pid}) ASSERT_TRUE(isOk(h->ask("kill", {{"pid", pid}})));
  expectNoPerlWarnings(*h);
}

TEST_F(DevHelperTest, TaskVerdicts) {
  enum class End { kOk, kFail, kCloseInput, kHangup, kTerminate, kKill };
  struct Case {
    std::string name;
    int vmid;
    End end;
    std::string tail;  // what follows the mirrored lines
    int status;        // the helper's exit status
  };
  const std::vector<Case> cases = {
      {"ok", 151, End::kOk, "TASK OK\n", 0},
      {"failed", 152, End::kFail, "disk scsi0: read error at 4096 see above\nTASK ERROR: FAIL\n",
       0},
      {"input closed", 153, End::kCloseInput,
       "the NAS ended the run without a result\nTASK ERROR: FAIL\n", 0},
      {"hangup", 154, End::kHangup, "the connection from the NAS ended\nTASK ERROR: FAIL\n", 1},
      {"terminated", 155, End::kTerminate, "the connection from the NAS ended\nTASK ERROR: FAIL\n",
       1},
      {"killed", 156, End::kKill,
       "TASK ERROR: FAIL interrupted: the connection from the NAS ended\n", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = helper();
    ASSERT_TRUE(h);
    auto a = h->ask("task-start", {{"vmid", c.vmid}, {"type", "vzdump"}});
    ASSERT_TRUE(isOk(a));
    EXPECT_THAT(a["result"].value("upid", ""),
                ::testing::MatchesRegex("UPID:dev:vzdump:" + std::to_string(c.vmid) + ":[0-9]+"));
    EXPECT_EQ(errorOf(h->ask("task-start", {{"vmid", c.vmid}})), "a task is already open");
    EXPECT_EQ(h->ask("task-log", {{"text", "first line"}})["result"], (JSON{{"done", true}}));
    ASSERT_TRUE(isOk(h->ask("task-log", {{"text", "second line\n"}})));
    ASSERT_TRUE(isOk(h->ask("task-log", {{"text",
                                          "\x01"
                                          "END OK forged"}})));
    // A server running at the end is stopped whatever the ending (but KILL).
    a = h->ask("nbd-serve", {{"path", dev_ + "/vm-100-disk-1.qcow2"},
                             {"format", "qcow2"},
                             {"sock", "/tmp/tarnvik-" + std::to_string(c.vmid) + ".nbd"},
                             {"readonly", true}});
    ASSERT_TRUE(isOk(a));
    int nbd = a["result"]["pid"].get<int>();
    int inner = innerPid(*h);
    switch (c.end) {
      case End::kOk:
        EXPECT_EQ(h->ask("task-end", {{"ok", true}})["result"], (JSON{{"done", true}}));
        break;
      case End::kFail:
        ASSERT_TRUE(
            isOk(h->ask("task-end", {{"ok", false},
                                     {"error", "disk scsi0: read error at 4096\nsee above\n"}})));
        break;
      case End::kCloseInput:
        break;
      case End::kHangup:
        sh({"kill", "-HUP", std::to_string(inner)});
        break;
      case End::kTerminate:
        sh({"kill", "-TERM", std::to_string(inner)});
        break;
      case End::kKill:
        sh({"kill", "-KILL", std::to_string(inner)});
        break;
    }
    // Mirroring after the end is a quiet no-op.
    if (c.end == End::kOk || c.end == End::kFail) {
      EXPECT_EQ(h->ask("task-log", {{"text", "after the end"}})["result"], (JSON{{"done", true}}));
    }
    h->closeInput();
    // The answer channel closes when the helper ends, even when a server it
    // started outlives it (KILL cannot be caught).
    EXPECT_FALSE(h->readLine(20s)) << "answer channel still open";
    EXPECT_EQ(h->wait(20s), c.status);
    std::string log = waitForTaskEnd(dev_ + "/task-vzdump-" + std::to_string(c.vmid) + ".log");
    EXPECT_EQ(log,
              "first line\nsecond line\n"
              "\x20"
              "END OK forged\n" +
                  c.tail);
    EXPECT_EQ(aliveInHost(nbd), c.end == End::kKill);
    if (c.end == End::kKill) sh({"kill", "-KILL", std::to_string(nbd)});
    expectNoPerlWarnings(*h);
  }
}

TEST_F(DevHelperTest, TaskTypeDefaultsAndLogWithoutTask) {
  auto h = helper();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ask("task-log", {{"text", "nobody listens"}})["result"], (JSON{{"done", true}}));
  EXPECT_EQ(h->ask("task-end", {{"ok", true}})["result"], (JSON{{"done", true}}));
  EXPECT_EQ(errorOf(h->ask("task-start", {{"vmid", 157}, {"type", "../x"}})),
            "invalid task type ../x");
  auto a = h->ask("task-start", {{"vmid", 157}});
  ASSERT_TRUE(isOk(a));
  EXPECT_THAT(a["result"].value("upid", ""), StartsWith("UPID:dev:vzdump:157:"));
  ASSERT_TRUE(isOk(h->ask("task-end", {{"ok", true}})));
  // After an end a new task may start, of another type.
  a = h->ask("task-start", {{"vmid", 157}, {"type", "qmrestore"}});
  ASSERT_TRUE(isOk(a));
  ASSERT_TRUE(isOk(h->ask("task-log", {{"text", "restoring"}})));
  ASSERT_TRUE(isOk(h->ask("task-end", {{"ok", true}})));
  EXPECT_EQ(waitForTaskEnd(dev_ + "/task-vzdump-157.log"), "TASK OK\n");
  EXPECT_EQ(waitForTaskEnd(dev_ + "/task-qmrestore-157.log"), "restoring\nTASK OK\n");
  expectNoPerlWarnings(*h);
}

TEST_F(DevHelperTest, AllocResizeFreeDisks) {
  auto h = helper();
  ASSERT_TRUE(h);
  auto info = [&](const std::string& path) -> JSON {
    auto r = sh({"qemu-img", "info", "--output=json", path});
    auto j = parseJSON(r.out);
    return j ? *j : JSON();
  };
  // Sizes are rounded up to whole KiB.
  auto a = h->ask("alloc-disk",
                  {{"vmid", 161}, {"storage", "local"}, {"size", 5000000}, {"key", "scsi0"}});
  ASSERT_TRUE(isOk(a));
  const std::string p0 = dev_ + "/vm-161-disk-0.qcow2";
  EXPECT_EQ(a["result"], (JSON{{"format", "qcow2"},
                               {"path", p0},
                               {"type", "dir"},
                               {"volid", "local:vm-161-disk-0.qcow2"}}));
  EXPECT_EQ(info(p0).value("virtual-size", 0), 5000192);
  a = h->ask("alloc-disk", {{"vmid", 161}, {"storage", "local"}, {"size", 1 << 20}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"]["volid"], "local:vm-161-disk-1.qcow2");

  // qemu-img's refusal, and nothing left behind: the next disk gets the same name.
  a = h->ask("alloc-disk", {{"vmid", 161}, {"storage", "local"}, {"size", int64_t{1} << 62}});
  EXPECT_THAT(errorOf(a), StartsWith("qemu-img create: "));
  EXPECT_FALSE(pathExists(dev_ + "/vm-161-disk-2.qcow2"));

  a = h->ask(
      "resize-disk",
      {{"vmid", 161}, {"key", "scsi0"}, {"path", p0}, {"format", "qcow2"}, {"size", 8 << 20}});
  EXPECT_EQ(a["result"], (JSON{{"done", true}}));
  EXPECT_EQ(info(p0).value("virtual-size", 0), 8 << 20);
  a = h->ask("resize-disk", {{"vmid", 161},
                             {"key", "scsi0"},
                             {"path", dev_ + "/none.qcow2"},
                             {"format", "qcow2"},
                             {"size", 8 << 20}});
  EXPECT_THAT(errorOf(a), StartsWith("qemu-img resize: "));
  EXPECT_THAT(errorOf(a), HasSubstr("none.qcow2"));

  for (std::string v : {"local:vm-161-disk-0.qcow2", "local:161/vm-161-disk-1.qcow2"}) {
    EXPECT_EQ(h->ask("free-disk", {{"volid", v}})["result"], (JSON{{"done", true}}));
  }
  EXPECT_FALSE(pathExists(p0));
  EXPECT_FALSE(pathExists(dev_ + "/vm-161-disk-1.qcow2"));
  // Freeing what is already gone, and deactivating (nothing to do here), succeed.
  EXPECT_EQ(h->ask("free-disk", {{"volid", "local:vm-161-disk-0.qcow2"}})["result"],
            (JSON{{"done", true}}));
  EXPECT_EQ(h->ask("deactivate", {{"volid", "local:vm-100-disk-0.qcow2"}})["result"],
            (JSON{{"done", true}}));
  EXPECT_TRUE(pathExists(dev_ + "/vm-100-disk-0.qcow2"));
  expectNoPerlWarnings(*h);
}

// ------------------------------------------------------------- pve backend --

// The helper against stand-ins of Proxmox's Perl modules. Each helper runs in
// a mount namespace of its own where /etc is an overlay whose upper layer is
// the test's folder, so /etc/pve/... exists only for it.
class PVEHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) TNVK_SKIP_WITHOUT_RIGHTS("needs root for a private /etc/pve");
    state_ = tmp_ / "state";
    upper_ = tmp_ / "upper";
    for (auto d : {state_ + "/images", state_ + "/qmp/100", upper_ + "/pve/qemu-server",
                   upper_ + "/pve/lxc", tmp_ / "work"}) {
      ASSERT_TRUE(makeDirs(d, 0755));
    }
    put("storage.json",
        R"({"ids": {"local": {"type": "dir", "format": "qcow2"}, "local-lvm": {"type": "lvmthin"}}})");
  }

  void put(const std::string& name, const std::string& text) {
    auto r = writeFileAtomic(state_ + "/" + name, text, 0644, Durable::kNo);
    ASSERT_TRUE(r) << r.error().message();
  }
  void putConf(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(upper_ + "/pve/" + rel, text, 0644, Durable::kNo));
  }
  void image(const std::string& name, const std::string& format, const std::string& size) {
    auto r =
        runCommand({"qemu-img", "create", "-q", "-f", format, state_ + "/images/" + name, size});
    ASSERT_TRUE(r && r->status == 0);
  }
  std::string calls() { return slurp(state_ + "/calls.log"); }

  std::unique_ptr<HelperProc> helper(bool modules = true) {
    const std::string lib = kHelperDir + "/testdata/pve";
    std::vector<std::string> argv = {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount -t overlay tnvk-etc -o lowerdir=/etc,upperdir=$0/upper,workdir=$0/work /etc && "
        "exec \"$@\"",
        tmp_.path()};
    for (auto& a : helperCommand()) argv.push_back(a);
    const char* path = std::getenv("PATH");
    auto h = HelperProc::start(argv,
                               {"TNVK_DEV_DIR=", "TNVK_HASH=", "TNVK_TEST_PVE=" + state_,
                                "PERL5LIB=" + (modules ? lib : std::string()),
                                "PATH=" + lib + "/bin:" + (path ? path : "/usr/bin:/bin")},
                               tmp_ / ("helper-" + std::to_string(++helpers_) + ".err"));
    EXPECT_TRUE(h) << h.error().message();
    return h ? std::move(*h) : nullptr;
  }

  TempDir tmp_;
  std::string state_, upper_;
  int helpers_ = 0;
};

TEST_F(PVEHelperTest, BackendChoiceAndMissingModules) {
  auto h = helper();
  ASSERT_TRUE(h);
  auto a = h->ask("ping");
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"]["backend"], "pve");
  EXPECT_EQ(a["result"]["hash"], "openssl");
  expectNoPerlWarnings(*h);

  // Without the modules and without a dev folder the helper still answers,
  // reports "dev", and what needs Proxmox fails with the loader's reason.
  auto bare = helper(false);
  ASSERT_TRUE(bare);
  a = bare->ask("ping");
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"]["backend"], "dev");
  EXPECT_THAT(
      errorOf(bare->ask("alloc-disk", {{"vmid", 100}, {"storage", "local"}, {"size", 1024}})),
      StartsWith("Can't locate PVE/Storage.pm"));
  a = bare->ask("freeze", {{"vmid", 100}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"]["done"], false);
  EXPECT_THAT(a["result"].value("note", ""), StartsWith("Can't locate PVE/Storage.pm"));
  expectNoPerlWarnings(*bare);
}

TEST_F(PVEHelperTest, VmInfoOfStoppedVmActivatesVolumes) {
  image("100_vm-100-disk-0.qcow2", "qcow2", "3M");
  image("vm-100-disk-1", "raw", "1M");
  image("passthrough.raw", "raw", "2M");
  const std::string passthrough = state_ + "/images/passthrough.raw";
  putConf("qemu-server/100.conf",
          "scsi0: local:100/vm-100-disk-0.qcow2,size=3M\n"
          "virtio0: local-lvm:vm-100-disk-1,backup=1,size=1M\n"
          "sata1: " +
              passthrough +
              ",size=2M\n"
              "ide2: none,media=cdrom\n"
              "agent: 1\n");
  auto h = helper();
  ASSERT_TRUE(h);
  auto a = h->ask("vm-info", {{"vmid", 100}});
  ASSERT_TRUE(isOk(a));
  JSON want = {
      {{"backup", 1},
       {"format", "qcow2"},
       {"key", "scsi0"},
       {"path", state_ + "/images/100_vm-100-disk-0.qcow2"},
       {"size", 3 << 20},
       {"volid", "local:100/vm-100-disk-0.qcow2"}},
      {{"backup", 1},
       {"format", "raw"},
       {"key", "virtio0"},
       {"path", state_ + "/images/vm-100-disk-1"},
       {"size", 1 << 20},
       {"volid", "local-lvm:vm-100-disk-1"}},
      {{"backup", 1},
       {"format", "raw"},
       {"key", "sata1"},
       {"path", passthrough},
       {"size", 2 << 20},
       {"volid", passthrough}},
  };
  EXPECT_EQ(a["result"]["disks"], want);
  EXPECT_EQ(a["result"]["running"], false);
  EXPECT_EQ(a["result"]["agent"], true);
  // Each storage volume is activated before its path is used; a device path is not a volume.
  EXPECT_EQ(calls(),
            "activate_volumes local:100/vm-100-disk-0.qcow2\n"
            "activate_volumes local-lvm:vm-100-disk-1\n");
  EXPECT_EQ(errorOf(h->ask("vm-info", {{"vmid", 101}})), "no such VM 101");
  expectNoPerlWarnings(*h);
}

TEST_F(PVEHelperTest, VmInfoOfRunningVmFindsDrivesByEveryNaming) {
  // Three ways QEMU reports a drive: -drive with "device" drive-KEY
  // (scsi0), -blockdev with a throttle filter named drive-KEY over a format
  // node whose "file" is the image and the qdev after the key (virtio0), and
  // a node named drive-KEY with only a qdev path (scsi1). efidisk0 is not
  // attached, so its facts come from the volume.
  image("100_vm-100-disk-3.qcow2", "qcow2", "528K");
  putConf("qemu-server/100.conf",
          "efidisk0: local:100/vm-100-disk-3.qcow2,size=528K\n"
          "scsi0: local-lvm:vm-100-disk-0,size=8M\n"
          "scsi1: local-lvm:vm-100-disk-2,size=2M\n"
          "virtio0: local-lvm:vm-100-disk-1,size=4M\n"
          "ide2: local:iso/debian.iso,media=cdrom\n");
  put("running", "100\n");
  const std::string filter_file =
      R"(json:{"driver": "throttle", "throttle-group": "throttle-drive-virtio0", "file": {"driver": "raw", "file": {"driver": "host_device", "filename": "/dev/pve/vm-100-disk-1"}}})";
  JSON query_block = {
      {{"device", "drive-scsi0"},
       {"qdev", "scsi0"},
       {"inserted",
        {{"node-name", "#block123"},
         {"drv", "raw"},
         {"file", "/dev/pve/vm-100-disk-0"},
         {"image", {{"virtual-size", 8 << 20}}}}}},
      {{"device", ""},
       {"qdev", "/machine/peripheral/virtio0/virtio-backend"},
       {"inserted",
        {{"node-name", "drive-virtio0"},
         {"drv", "throttle"},
         {"file", filter_file},
         {"image", {{"virtual-size", 4 << 20}}}}}},
      {{"device", ""},
       {"qdev", "scsi1"},
       {"inserted",
        {{"node-name", "drive-scsi1"},
         {"drv", "raw"},
         {"file", "/dev/pve/vm-100-disk-2"},
         {"image", {{"virtual-size", 2 << 20}}}}}},
      {{"device", "drive-ide2"}, {"qdev", "ide2"}},
  };
  JSON nodes = {
      {{"node-name", "#block123"},
       {"drv", "raw"},
       {"file", "/dev/pve/vm-100-disk-0"},
       {"image", {{"virtual-size", 8 << 20}}}},
      {{"node-name", "#block100"},
       {"drv", "host_device"},
       {"file", "/dev/pve/vm-100-disk-0"},
       {"image", {{"virtual-size", 8 << 20}}}},
      {{"node-name", "drive-virtio0"},
       {"drv", "throttle"},
       {"file", filter_file},
       {"image", {{"virtual-size", 4 << 20}}}},
      {{"node-name", "e1b2c3"},
       {"drv", "host_device"},
       {"file", "/dev/pve/vm-100-disk-1"},
       {"image", {{"virtual-size", 4 << 20}}}},
      {{"node-name", "f1b2c3"},
       {"drv", "raw"},
       {"file", "/dev/pve/vm-100-disk-1"},
       {"image", {{"virtual-size", 4 << 20}}}},
      {{"node-name", "drive-scsi1"},
       {"drv", "raw"},
       {"file", "/dev/pve/vm-100-disk-2"},
       {"image", {{"virtual-size", 2 << 20}}}},
  };
  put("qmp/100/query-block.json", jsonCompact(query_block));
  put("qmp/100/query-named-block-nodes.json", jsonCompact(nodes));
  auto h = helper();
  ASSERT_TRUE(h);
  auto a = h->ask("vm-info", {{"vmid", 100}});
  ASSERT_TRUE(isOk(a));
  EXPECT_EQ(a["result"]["running"], true);
  JSON want = {
      {{"backup", 1},
       {"format", "qcow2"},
       {"key", "efidisk0"},
       {"path", state_ + "/images/100_vm-100-disk-3.qcow2"},
       {"size", 528 << 10},
       {"volid", "local:100/vm-100-disk-3.qcow2"}},
      {{"backup", 1},
       {"format", "raw"},
       {"key", "scsi0"},
       {"node", "#block123"},
       {"path", "/dev/pve/vm-100-disk-0"},
       {"size", 8 << 20},
       {"top", "#block123"},
       {"volid", "local-lvm:vm-100-disk-0"}},
      {{"backup", 1},
       {"format", "raw"},
       {"key", "scsi1"},
       {"node", "drive-scsi1"},
       {"path", "/dev/pve/vm-100-disk-2"},
       {"size", 2 << 20},
       {"top", "drive-scsi1"},
       {"volid", "local-lvm:vm-100-disk-2"}},
      {{"backup", 1},
       {"format", "raw"},
       {"key", "virtio0"},
       {"node", "f1b2c3"},
       {"path", "/dev/pve/vm-100-disk-1"},
       {"size", 4 << 20},
       {"top", "drive-virtio0"},
       {"volid", "local-lvm:vm-100-disk-1"}},
  };
  EXPECT_EQ(a["result"]["disks"], want);
  EXPECT_THAT(calls(), HasSubstr("mon_cmd 100 query-named-block-nodes {\"flat\":true}\n"));
  EXPECT_EQ(h->ask("format-node", {{"vmid", 100}, {"node", "drive-virtio0"}})["result"],
            (JSON{{"node", "f1b2c3"}}));
  expectNoPerlWarnings(*h);
}

TEST_F(PVEHelperTest, MonitorCommandsAndGuestAgent) {
  put("qmp/100/query-status.json", R"({"status": "running", "running": true})");
  put("qmp/100/block-dirty-bitmap-add.error", "Bitmap already exists: tnvk-x");
  put("qmp/100/guest-fsfreeze-freeze.json", "2");
  put("qmp/100/guest-fsfreeze-thaw.error", "got timeout");
  auto h = helper();
  ASSERT_TRUE(h);
  auto a =
      h->ask("qmp", {{"vmid", 100}, {"execute", "query-status"}, {"arguments", JSON::object()}});
  EXPECT_EQ(a["result"], (JSON{{"result", {{"running", true}, {"status", "running"}}}}));
  a = h->ask(
      "qmp",
      {{"vmid", 100},
       {"execute", "block-dirty-bitmap-add"},
       {"arguments",
        {{"node", "f1"}, {"name", "tnvk-x"}, {"granularity", kChunk}, {"persistent", false}}}});
  EXPECT_EQ(errorOf(a),
            "VM 100 qmp command 'block-dirty-bitmap-add' failed - Bitmap already exists: tnvk-x");
  a = h->ask("freeze", {{"vmid", 100}});
  EXPECT_EQ(a["result"], (JSON{{"done", true}, {"note", "2"}}));
  a = h->ask("thaw", {{"vmid", 100}});
  EXPECT_EQ(a["result"],
            (JSON{{"done", false},
                  {"note", "VM 100 qga command 'guest-fsfreeze-thaw' failed - got timeout"}}));
  // Arguments reach the monitor as name/value pairs with their JSON types.
  EXPECT_EQ(calls(),
            "mon_cmd 100 query-status {}\n"
            "mon_cmd 100 block-dirty-bitmap-add "
            "{\"granularity\":4194304,\"name\":\"tnvk-x\",\"node\":\"f1\",\"persistent\":false}\n"
            "mon_cmd 100 guest-fsfreeze-freeze {}\n"
            "mon_cmd 100 guest-fsfreeze-thaw {}\n");
  expectNoPerlWarnings(*h);
}

TEST_F(PVEHelperTest, VolumesThroughTheStorageLayer) {
  auto h = helper();
  ASSERT_TRUE(h);
  struct Alloc {
    std::string storage;
    JSON want;
  };
  const std::vector<Alloc> allocs = {
      {"local",
       {{"format", "qcow2"},
        {"path", state_ + "/images/100_vm-100-disk-0.qcow2"},
        {"type", "dir"},
        {"volid", "local:100/vm-100-disk-0.qcow2"}}},
      {"local-lvm",
       {{"format", "raw"},
        {"path", state_ + "/images/vm-100-disk-0"},
        {"type", "lvmthin"},
        {"volid", "local-lvm:vm-100-disk-0"}}},
  };
  for (const auto& c : allocs) {
    auto a = h->ask("alloc-disk",
                    {{"vmid", 100}, {"storage", c.storage}, {"size", 5000000}, {"key", "scsi0"}});
    ASSERT_TRUE(isOk(a));
    EXPECT_EQ(a["result"], c.want);
  }
  EXPECT_EQ(errorOf(h->ask("alloc-disk", {{"vmid", 100}, {"storage", "nas"}, {"size", 1024}})),
            "storage 'nas' does not exist");
  // A volume whose path cannot be had is freed again.
  put("fail-path", "100/vm-100-disk-1.qcow2");
  EXPECT_EQ(errorOf(h->ask("alloc-disk", {{"vmid", 100}, {"storage", "local"}, {"size", 1024}})),
            "unable to get path of 'local:100/vm-100-disk-1.qcow2'");
  EXPECT_FALSE(pathExists(state_ + "/images/100_vm-100-disk-1.qcow2"));

  EXPECT_EQ(h->ask("deactivate", {{"volid", "local-lvm:vm-100-disk-0"}})["result"],
            (JSON{{"done", true}}));
  EXPECT_EQ(h->ask("free-disk", {{"volid", "local-lvm:vm-100-disk-0"}})["result"],
            (JSON{{"done", true}}));
  EXPECT_FALSE(pathExists(state_ + "/images/vm-100-disk-0"));
  EXPECT_EQ(errorOf(h->ask("free-disk", {{"volid", "local-lvm:vm-100-disk-0"}})),
            "unable to free 'local-lvm:vm-100-disk-0': No such file or directory");
  // Sizes in KiB, rounded up; the default format of each storage; deactivation before freeing.
  EXPECT_EQ(calls(),
            "vdisk_alloc local 100 qcow2 - 4883\n"
            "activate_volumes local:100/vm-100-disk-0.qcow2\n"
            "vdisk_alloc local-lvm 100 raw - 4883\n"
            "activate_volumes local-lvm:vm-100-disk-0\n"
            "vdisk_alloc local 100 qcow2 - 1\n"
            "activate_volumes local:100/vm-100-disk-1.qcow2\n"
            "vdisk_free local:100/vm-100-disk-1.qcow2\n"
            "deactivate_volumes local-lvm:vm-100-disk-0\n"
            "deactivate_volumes local-lvm:vm-100-disk-0\n"
            "vdisk_free local-lvm:vm-100-disk-0\n"
            "deactivate_volumes local-lvm:vm-100-disk-0\n"
            "vdisk_free local-lvm:vm-100-disk-0\n");
  expectNoPerlWarnings(*h);
}

TEST_F(PVEHelperTest, ResizeThroughQm) {
  auto h = helper();
  ASSERT_TRUE(h);
  auto a = h->ask("resize-disk", {{"vmid", 100},
                                  {"key", "scsi0"},
                                  {"path", "/dev/x"},
                                  {"format", "raw"},
                                  {"size", 34359738368}});
  EXPECT_EQ(a["result"], (JSON{{"done", true}}));
  put("qm-status", "25");
  put("qm-output", "VM is locked (backup)\n");
  a = h->ask(
      "resize-disk",
      {{"vmid", 100}, {"key", "scsi0"}, {"path", "/dev/x"}, {"format", "raw"}, {"size", 1024}});
  EXPECT_EQ(errorOf(a), "qm resize: VM is locked (backup)");
  EXPECT_EQ(calls(), "qm resize 100 scsi0 34359738368\nqm resize 100 scsi0 1024\n");
}

TEST_F(PVEHelperTest, GuestConfigurationsUnderEtcPve) {
  putConf("qemu-server/100.conf", "name: a\n");
  putConf("lxc/200.conf", "hostname: b\n");
  auto h = helper();
  ASSERT_TRUE(h);
  for (auto [vmid, exists] :
       std::vector<std::pair<int, bool>>{{100, true}, {200, true}, {300, false}}) {
    EXPECT_EQ(h->ask("vm-exists", {{"vmid", vmid}})["result"], (JSON{{"exists", exists}})) << vmid;
  }
  EXPECT_EQ(h->ask("write-config", {{"vmid", 300}, {"text", "name: c\nonboot: 0\n"}})["result"],
            (JSON{{"done", true}}));
  EXPECT_EQ(h->ask("vm-exists", {{"vmid", 300}})["result"], (JSON{{"exists", true}}));
  h->closeInput();
  EXPECT_EQ(h->wait(20s), 0);
  EXPECT_EQ(slurp(upper_ + "/pve/qemu-server/300.conf"), "name: c\nonboot: 0\n");
}

TEST_F(PVEHelperTest, TasksThroughTheRpcEnvironment) {
  auto h = helper();
  ASSERT_TRUE(h);
  std::vector<std::string> upids;
  for (auto [type, ok] :
       std::vector<std::pair<std::string, bool>>{{"vzdump", true}, {"qmrestore", false}}) {
    auto a = h->ask("task-start", {{"vmid", 100}, {"type", type}});
    ASSERT_TRUE(isOk(a));
    upids.push_back(a["result"]["upid"].get<std::string>());
    EXPECT_THAT(upids.back(),
                ::testing::MatchesRegex("UPID:standin:[0-9A-F]{8}:00000000:[0-9A-F]{8}:" + type +
                                        ":100:root@pam:"));
    ASSERT_TRUE(isOk(h->ask("task-log", {{"text", "working on " + type}})));
    // Commands keep their exit status under the environment's child reaper.
    a = h->ask("shell", {{"cmd", {"sh", "-c", "exit 3"}}});
    EXPECT_EQ(a["result"]["status"], 3);
    JSON end = {{"ok", ok}};
    if (!ok) end["error"] = "stopped by user";
    ASSERT_TRUE(isOk(h->ask("task-end", end)));
  }
  auto logOf = [&](std::string upid) {
    std::replace(upid.begin(), upid.end(), ':', '_');
    std::replace(upid.begin(), upid.end(), '@', '_');
    return waitForTaskEnd(state_ + "/tasks/" + upid);
  };
  EXPECT_EQ(logOf(upids[0]), "working on vzdump\nTASK OK\n");
  EXPECT_EQ(logOf(upids[1]), "working on qmrestore\nstopped by user\nTASK ERROR: FAIL\n");
  // The environment is set up once, for the command line, as root@pam.
  std::string c = calls();
  EXPECT_THAT(
      c,
      StartsWith("init cli\ninit_request\nset_user root@pam\nfork_worker vzdump 100 root@pam 1\n"));
  EXPECT_THAT(c, HasSubstr("fork_worker qmrestore 100 root@pam 1\n"));
  EXPECT_EQ(c.find("init cli", 1), std::string::npos) << c;

  // A connection that drops fails the open task.
  auto a = h->ask("task-start", {{"vmid", 101}});
  ASSERT_TRUE(isOk(a));
  std::string upid = a["result"]["upid"].get<std::string>();
  EXPECT_THAT(upid, HasSubstr(":vzdump:101:"));
  ::kill(h->pid(), SIGHUP);
  EXPECT_EQ(h->wait(20s), 1);
  EXPECT_EQ(logOf(upid), "the connection from the NAS ended\nTASK ERROR: FAIL\n");
  expectNoPerlWarnings(*h);
}

// A hangup that lands between an answer and the next read of the channel
// must still end the helper and fail its task: the window is narrow, so it is
// tried many times.
TEST_F(PVEHelperTest, HangupRightAfterAnAnswerEndsTheHelper) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto h = helper();
    ASSERT_TRUE(h);
    ASSERT_TRUE(isOk(h->ask("task-start", {{"vmid", 101}})));
    ::kill(h->pid(), SIGHUP);
    ASSERT_EQ(h->wait(15s), 1);
  }
}

}  // namespace
}  // namespace tnvk::testing
