// The SSH client against real OpenSSH servers: the stand-in host's, and for
// configurations it does not offer (keyboard-interactive only, a PATH
// without qemu-nbd, a hanging command) a second sshd of the test's own on
// the stand-in host's address.
#include "hostaccess/ssh/ssh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/sys.h"
#include "common/text.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/string_stream.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;
using testing::Process;
using testing::runCommand;
using testing::TempDir;

// Host keys the client reported, by host id.
struct KeyBook {
  std::mutex mu;  // guards keys, calls
  std::map<int64_t, std::string> keys;
  int calls = 0;
  Result<> fail;  // what the recorder answers

  SSH::HostKeyRecorder recorder() {
    return [this](int64_t id, const std::string& line) -> Result<> {
      std::lock_guard lk(mu);
      ++calls;
      if (!fail) return unexpected(fail.error());
      keys[id] = line;
      return {};
    };
  }
};

using testing::StringStream;

size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A second sshd on the stand-in host's address, with settings of the test's
// own; sessions run outside the stand-in host's namespaces, which the tests
// that use it do not need.
class ExtraSshd {
 public:
  struct Options {
    int port = 2222;
    bool password = true;      // PasswordAuthentication
    std::string path;          // PATH of sessions; empty: the system's
    std::string host_key_dir;  // reuse the host key in this folder
  };

  static Result<std::unique_ptr<ExtraSshd>> start(const DevHost& host, const Options& o) {
    auto s = std::unique_ptr<ExtraSshd>(new ExtraSshd());
    s->port_ = o.port;
    std::string keydir = o.host_key_dir.empty() ? s->dir_.path() : o.host_key_dir;
    std::string key = keydir + "/host_key";
    if (!pathExists(key)) {
      auto r = TNVK_TRY(runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}));
      if (r.status != 0) return errf("ssh-keygen: {}", r.err);
    }
    std::string config = fmt::format(
        "ListenAddress {}:{}\nHostKey {}\nPidFile none\nAuthorizedKeysFile {}\nStrictModes no\n"
        "PubkeyAuthentication yes\nPasswordAuthentication {}\nKbdInteractiveAuthentication yes\n"
        "UsePAM yes\nAllowUsers {}\nAllowStreamLocalForwarding local\nLogLevel VERBOSE\n",
        host.address(), o.port, key, host.authorizedKeys(), o.password ? "yes" : "no", host.user());
    if (!o.path.empty()) config += "SetEnv PATH=" + o.path + "\n";
    TNVK_TRY(writeFileAtomic(s->dir_ / "sshd_config", config, 0600));
    s->proc_ = TNVK_TRY(Process::spawn(
        {"/usr/sbin/sshd", "-D", "-e", "-f", s->dir_ / "sshd_config"}, s->dir_ / "sshd.log"));
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      if (s->accepts(host.address())) return s;
      if (!s->proc_.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return errf("sshd did not start: {}", testing::slurp(s->dir_ / "sshd.log"));
  }
  int port() const { return port_; }
  std::string keyDir() const { return dir_.path(); }
  std::string log() const { return testing::slurp(dir_ / "sshd.log"); }

 private:
  ExtraSshd() = default;
  bool accepts(const std::string& addr) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }

  TempDir dir_;
  Process proc_;
  int port_ = 0;
};

class SSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = DevHost::start({.guests = false});
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h);
    ssh_ = std::make_unique<SSH>(std::chrono::seconds(20), book_.recorder());
    ASSERT_TRUE(ssh_->loadOrCreateKey(keys_ / "ssh"));
  }

  // The login to the stand-in host.
  SSHLogin record(std::string auth = "") const {
    SSHLogin h;
    h.host_id = 7;
    h.name = "pve-test";
    h.address = host_->address();
    h.user = host_->user();
    h.use_key = auth == "key";
    h.port = host_->sshPort();
    if (!h.use_key) h.password = host_->password();
    return h;
  }

  // Output of a command run to its end.
  Result<std::string> run(const SSHLogin& h, const std::string& cmd) {
    auto out = std::make_shared<std::string>();
    auto mu = std::make_shared<std::mutex>();
    StartOptions o;
    o.stdout_writer = [out, mu](std::string_view d) -> Result<> {
      std::lock_guard lk(*mu);
      out->append(d);
      return {};
    };
    o.same_writer = true;
    auto r = TNVK_TRY(ssh_->start(h, cmd, o));
    TNVK_TRY(r->wait());
    return *out;
  }

  // Whether a process whose command line contains `text` runs on the host.
  TempDir keys_;
  KeyBook book_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<SSH> ssh_;
};

// ---------------------------------------------------------------------------
// The key pair.

TEST(SSHKeyTest, CreatedOnceInOpenSshFormatAndReused) {
  TempDir d;
  std::string dir = d / "data/ssh";
  SSH a(std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(a.loadOrCreateKey(dir));
  EXPECT_TRUE(a.publicKey().starts_with("ssh-ed25519 AAAA")) << a.publicKey();
  EXPECT_TRUE(a.publicKey().ends_with(" tarnvik")) << a.publicKey();

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/id_ed25519").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/id_ed25519.pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::slurp(dir + "/id_ed25519.pub"), a.publicKey() + "\n");

  // OpenSSH reads the private key and finds the comment in it.
  std::string priv = testing::slurp(dir + "/id_ed25519");
  EXPECT_TRUE(priv.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << priv;
  auto y = runCommand({"ssh-keygen", "-y", "-f", dir + "/id_ed25519"});
  ASSERT_TRUE(y);
  ASSERT_EQ(y->status, 0) << y->err;
  EXPECT_EQ(std::string(trimSpace(y->out)), a.publicKey());

  // A second start loads the same key; the public key file is written anew.
  ASSERT_TRUE(removeFile(dir + "/id_ed25519.pub"));
  SSH b(std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(b.loadOrCreateKey(dir));
  EXPECT_EQ(b.publicKey(), a.publicKey());
  EXPECT_EQ(testing::slurp(dir + "/id_ed25519"), priv);
  EXPECT_EQ(testing::slurp(dir + "/id_ed25519.pub"), a.publicKey() + "\n");
}

TEST(SSHKeyTest, UnparsableKeyIsAnErrorAndStays) {
  TempDir d;
  std::string path = d / "id_ed25519";
  ASSERT_TRUE(writeFileAtomic(path, "not a key\n", 0600));
  SSH s(std::chrono::seconds(1), nullptr);
  auto r = s.loadOrCreateKey(d.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(path + ": ")) << r.error().message();
  EXPECT_EQ(s.publicKey(), "");
  EXPECT_EQ(testing::slurp(path), "not a key\n");
}

TEST(SSHKeyTest, UnreadableKeyIsMadeAnew) {
  TempDir d;
  std::string path = d / "id_ed25519";
  ASSERT_EQ(::symlink((d / "nowhere").c_str(), path.c_str()), 0);
  SSH s(std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(s.loadOrCreateKey(d.path()));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(s.publicKey().starts_with("ssh-ed25519 "));
}

TEST(SSHKeyTest, TextsOfKeysAndQuoting) {
  // The fingerprint of a published key line, as ssh-keygen -l prints it.
  TempDir d;
  ASSERT_TRUE(runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d / "k"}));
  auto l = runCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", d / "k.pub"});
  ASSERT_TRUE(l);
  auto fields = splitString(std::string(trimSpace(l->out)), ' ');
  ASSERT_GE(fields.size(), 2u);
  EXPECT_EQ(keyFingerprint(testing::slurp(d / "k.pub")), fields[1]);
  EXPECT_EQ(keyFingerprint("ssh-ed25519 !!!"), "");

  struct Case {
    std::string in, out;
  } cases[] = {
      {"local", "'local'"},
      {"it's", "'it'\\''s'"},
      {"$(touch x)", "'$(touch x)'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.out) << c.in;
}

TEST(SSHDialTest, SilentPeerTimesOut) {
  // A listener that accepts connections and never says a word.
  Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l.get(), 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  SSH s(std::chrono::seconds(1), nullptr);
  SSHLogin h;
  h.name = "silent";
  h.address = "127.0.0.1";
  h.port = ntohs(sa.sin_port);
  h.password = "x";
  auto start = std::chrono::steady_clock::now();
  auto r = s.dial(h);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(
      r.error().message().starts_with(fmt::format("ssh handshake with 127.0.0.1:{}: ", h.port)))
      << r.error().message();
}

// ---------------------------------------------------------------------------
// Logins.

TEST_F(SSHTest, KeyAndPasswordLogins) {
  ASSERT_TRUE(host_->authorizeKey(ssh_->publicKey()));
  for (std::string auth : {"key", ""}) {
    auto out = run(record(auth), "id -un");
    ASSERT_TRUE(out) << auth << ": " << out.error().message();
    EXPECT_EQ(*out, host_->user() + "\n") << auth;
  }
}

TEST_F(SSHTest, KeyboardInteractiveWhenPasswordsAreOff) {
  auto extra = ExtraSshd::start(*host_, {.port = 2222, .password = false});
  ASSERT_TRUE(extra) << extra.error().message();
  SSHLogin h = record();
  h.port = (*extra)->port();
  auto out = run(h, "id -un");
  ASSERT_TRUE(out) << out.error().message() << "\n" << (*extra)->log();
  EXPECT_EQ(*out, host_->user() + "\n");
  EXPECT_NE((*extra)->log().find("keyboard-interactive"), std::string::npos) << (*extra)->log();

  h.password = "wrong";
  auto bad = ssh_->dial(h);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("{} refused the SSH login for user \"{}\" - wrong password, or that user "
                        "is not allowed to log in over SSH",
                        host_->address(), host_->user()));
}

TEST_F(SSHTest, RefusedAndImpossibleLogins) {
  const std::string addr = host_->address();
  const std::string user = host_->user();
  SSH keyless(std::chrono::seconds(20), book_.recorder());

  struct Case {
    std::string name;
    const SSH* ssh;
    SSHLogin host;
    std::string want;
  };
  SSHLogin wrong_password = record();
  wrong_password.password = "not-the-password";
  SSHLogin no_password = record();
  no_password.password = "";
  SSHLogin odd_user = record();
  odd_user.user = "nobody";
  SSHLogin nowhere = record();
  nowhere.address = "::1";
  nowhere.port = 1;
  Case cases[] = {
      {"key not authorized", ssh_.get(), record("key"),
       fmt::format("{} refused the app's SSH key for user \"{}\" - add the public key to that "
                   "user's authorized_keys on the host",
                   addr, user)},
      {"wrong password", ssh_.get(), wrong_password,
       fmt::format("{} refused the SSH login for user \"{}\" - wrong password, or that user is not "
                   "allowed to log in over SSH",
                   addr, user)},
      {"other user", ssh_.get(), odd_user,
       fmt::format("{} refused the SSH login for user \"nobody\" - wrong password, or that user "
                   "is not allowed to log in over SSH",
                   addr)},
      {"no key", &keyless, record("key"), "the app has no SSH key yet"},
      {"no password", ssh_.get(), no_password,
       "no SSH password is stored for pve-test; enter the host's password again"},
      {"IPv6 in brackets", ssh_.get(), nowhere, "connect to [::1]:1: Connection refused"},
  };
  const size_t fds = openFds();
  for (const auto& c : cases) {
    auto r = c.ssh->dial(c.host);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(openFds(), fds) << "a failed dial left a descriptor open";
}

// ---------------------------------------------------------------------------
// Host-key trust.

TEST_F(SSHTest, FirstContactPinsTheKeyAndAChangedKeyIsRefused) {
  SSHLogin h = record();
  ASSERT_TRUE(ssh_->dial(h));
  {
    std::lock_guard lk(book_.mu);
    ASSERT_EQ(book_.keys.count(7), 1u);
    EXPECT_EQ(book_.keys[7], host_->sshHostKey());
  }
  // With the key stored, the same key is trusted without a new record.
  h.host_key = host_->sshHostKey();
  ASSERT_TRUE(ssh_->dial(h));
  EXPECT_EQ(book_.calls, 1);

  // The host gets a new key: the pinned record refuses it and names the new
  // key's fingerprint; nothing is recorded.
  const std::string old_fp = host_->var("DEVHOST_SSH_FINGERPRINT");
  ASSERT_TRUE(host_->stop());
  ASSERT_TRUE(removeFile(host_->dir() + "/ssh/ssh_host_ed25519_key"));
  ASSERT_TRUE(removeFile(host_->dir() + "/ssh/ssh_host_ed25519_key.pub"));
  ASSERT_TRUE(host_->restart());
  const std::string new_fp = host_->var("DEVHOST_SSH_FINGERPRINT");
  ASSERT_NE(new_fp, old_fp);
  auto r = ssh_->dial(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("the host's SSH key has changed for {} ({}). If the host was reinstalled, "
                        "remove it and add it again",
                        host_->address(), new_fp));
  EXPECT_EQ(book_.calls, 1);
}

TEST_F(SSHTest, FailingRecorderFailsTheConnection) {
  book_.fail = err("host 7 no longer exists");
  auto r = ssh_->dial(record());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "host 7 no longer exists");
}

// ---------------------------------------------------------------------------
// Commands.

std::vector<std::string> sortedLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(at, end - at));
    at = end;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(SSHTest, CommandsOutcomesAndStreams) {
  SSHLogin h = record();
  struct Case {
    std::string cmd;
    std::string out;   // both streams
    std::string want;  // error text, empty for success
  } cases[] = {
      {"echo out; echo err >&2", "out\nerr\n", ""},
      {"echo partial; exit 3", "partial\n", "Process exited with status 3"},
      {"kill -TERM $$", "", "Process exited with status 143 from signal TERM"},
  };
  for (const auto& c : cases) {
    auto text = std::make_shared<std::string>();
    StartOptions o;
    o.stdout_writer = [text](std::string_view d) -> Result<> {
      text->append(d);
      return {};
    };
    o.same_writer = true;
    auto r = ssh_->start(h, c.cmd, o);
    ASSERT_TRUE(r) << r.error().message();
    // Many waiters, one outcome.
    std::vector<std::string> got(4);
    {
      std::vector<std::jthread> waiters;
      for (auto& g : got) {
        waiters.emplace_back([&r, &g] {
          auto w = (*r)->wait();
          g = w ? "" : w.error().message();
        });
      }
    }
    for (const auto& g : got) EXPECT_EQ(g, c.want) << c.cmd;
    // The two streams travel apart, so lines of one may overtake the other's:
    // both arrive whole, in either order.
    EXPECT_EQ(sortedLines(*text), sortedLines(c.out)) << c.cmd << ": " << *text;
  }
}

TEST_F(SSHTest, InputIsSentWholeAndOutputArrivesWhole) {
  // More than the channel windows on both sides, so that flow control works
  // in both directions at once.
  std::string data = *randomBytes(6 << 20);
  StringStream in(data);
  auto out = std::make_shared<std::string>();
  StartOptions o;
  o.input = &in;
  o.stdout_writer = [out](std::string_view d) -> Result<> {
    out->append(d);
    return {};
  };
  auto r = ssh_->start(record(), "cat", o);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*r)->wait());
  EXPECT_EQ(out->size(), data.size());
  EXPECT_TRUE(*out == data);
}

TEST_F(SSHTest, OutputStaysReadableAfterWait) {
  // More than the channel's own buffer, so that part of it is still held
  // inside libssh when the command ends.
  StartOptions o;
  o.pipes = true;
  auto r = ssh_->start(record(), "yes 0123456789abcdef | head -c 2621440; echo done >&2", o);
  ASSERT_TRUE(r) << r.error().message();
  (*r)->stdinPipe()->close();
  auto out = (*r)->stdoutPipe();
  auto err = (*r)->stderrPipe();
  ASSERT_TRUE((*r)->wait());
  std::string got, errors;
  std::string buf(1 << 20, '\0');
  for (auto [s, to] : {std::pair{out.get(), &got}, std::pair{err.get(), &errors}}) {
    for (;;) {
      auto n = s->read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      to->append(buf.data(), *n);
    }
  }
  std::string want;
  while (want.size() < 2621440) want += "0123456789abcdef\n";
  want.resize(2621440);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(errors, "done\n");
}

TEST_F(SSHTest, KillEndsARunningCommand) {
  auto r = ssh_->start(record(), "sleep 6001");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(host_->running("sleep 600[1]"));
  std::jthread waiter([&] {
    auto w = (*r)->wait();
    EXPECT_FALSE(w);
  });
  ASSERT_TRUE((*r)->kill());
  waiter.join();
  // A second wait gives the same outcome at once.
  EXPECT_FALSE((*r)->wait());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !host_->running("sleep 600[1]");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the remote command still runs";
}

TEST_F(SSHTest, DroppingARemoteKillsItsCommand) {
  {
    auto r = ssh_->start(record(), "sleep 6002");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(host_->running("sleep 600[2]"));
  }
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !host_->running("sleep 600[2]");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

// ---------------------------------------------------------------------------
// The connection's channels do not hold each other up.

TEST_F(SSHTest, UnreadChannelDoesNotStallTheOthers) {
  auto conn = ssh_->dial(record());
  ASSERT_TRUE(conn) << conn.error().message();
  // 64 MiB that nobody reads for now: far more than all buffers and windows.
  auto big = (*conn)->exec(
      "head -c 67108864 /dev/urandom >/tmp/big && sha256sum /tmp/big >&2 && cat /tmp/big && rm "
      "/tmp/big");
  ASSERT_TRUE(big) << big.error().message();
  for (int i = 0; i < 3; ++i) {
    auto small = (*conn)->exec(fmt::format("echo hello {}", i));
    ASSERT_TRUE(small) << small.error().message();
    char buf[64];
    auto n = (*small)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), fmt::format("hello {}\n", i));
    EXPECT_TRUE((*small)->waitExit());
  }
  // The held-back stream then arrives whole and in order.
  Sha256 sum;
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  for (;;) {
    auto n = (*big)->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    sum.update(std::string_view(buf.data(), *n));
    total += *n;
  }
  std::string err;
  for (;;) {
    auto n = (*big)->readStderr(buf.data(), buf.size());
    ASSERT_TRUE(n);
    if (*n == 0) break;
    err.append(buf.data(), *n);
  }
  EXPECT_EQ(total, 67108864u);
  EXPECT_EQ(err.substr(0, 64), hexEncode(sum.finish()));
  EXPECT_TRUE((*big)->waitExit());
}

// ---------------------------------------------------------------------------
// The access probe.

TEST_F(SSHTest, AccessProbe) {
  // The stand-in host has Proxmox's tools.
  auto ok = ssh_->checkAccess(record());
  EXPECT_TRUE(ok.ok) << ok.detail;
  EXPECT_TRUE(ok.detail.starts_with("pve-manager/")) << ok.detail;

  // Hosts whose PATH offers less: a folder of links to the programs they have.
  TempDir bins;
  ASSERT_EQ(::chmod(bins.path().c_str(), 0755), 0);
  auto offer = [&](const std::string& dir, const std::vector<std::string>& programs) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    for (const auto& p : programs) fs::create_symlink("/usr/bin/" + p, dir + "/" + p);
  };
  const std::vector<std::string> base = {"sleep", "cat"};
  offer(bins / "plain", {"perl", "qemu-nbd"});
  offer(bins / "nonbd", {"perl"});
  offer(bins / "hangs", {"perl", "qemu-nbd", "sleep"});
  ASSERT_TRUE(writeFileAtomic(bins / "hangs/pveversion", "#!/bin/sh\nexec sleep 6003\n", 0755));

  struct Case {
    std::string path;
    bool ok;
    std::string detail;
  } cases[] = {
      {bins / "plain", true, "QEMU host without Proxmox tools"},
      {bins / "nonbd", false,
       "perl or qemu-nbd is not available for this user on the host: Process exited with status "
       "1"},
  };
  int port = 2230;
  for (const auto& c : cases) {
    auto extra = ExtraSshd::start(*host_, {.port = port++, .path = c.path});
    ASSERT_TRUE(extra) << extra.error().message();
    SSHLogin h = record();
    h.port = (*extra)->port();
    auto a = ssh_->checkAccess(h);
    EXPECT_EQ(a.ok, c.ok) << c.path << ": " << a.detail;
    EXPECT_EQ(a.detail, c.detail) << c.path;
  }

  // A probe that hangs gives up after the limit and kills the command.
  auto extra = ExtraSshd::start(*host_, {.port = port++, .path = bins / "hangs"});
  ASSERT_TRUE(extra) << extra.error().message();
  SSHLogin h = record();
  h.port = (*extra)->port();
  auto start = std::chrono::steady_clock::now();
  auto a = ssh_->checkAccessWithin(h, std::chrono::seconds(2));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.detail, "timed out talking to the host over SSH");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(10));
  // That sshd's sessions run on this machine (not inside the stand-in host).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    auto r = runCommand({"pgrep", "-f", "sleep 600[3]"});
    gone = r && r->status != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the hanging probe still runs";
}

TEST_F(SSHTest, ProbeOfAHostThatCannotBeReached) {
  SSHLogin h = record();
  h.port = 1;
  auto a = ssh_->checkAccess(h);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.detail, fmt::format("connect to {}:1: Connection refused", host_->address()));
}

}  // namespace
}  // namespace tnvk
