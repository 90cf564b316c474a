// HostAgent against the stand-in host: the real host helper (dev backend)
// for the operations, and a small helper program of the test's own for the
// edges of the protocol that the real one never shows (stray lines on
// standard output, answers with other ids, a helper that dies or ignores
// "exit").
#include "hostaccess/helper/agent.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/sys.h"
#include "common/text.h"
#include "hostaccess/nbd/nbd.h"
#include "support/devhost.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;
using testing::waitFor;

constexpr int64_t MiB = 1 << 20;

// A run log that tests read back.
struct RunLog {
  std::mutex mu;  // guards text
  std::string text;
  LogFn fn() {
    return [this](std::string_view t) {
      std::lock_guard lk(mu);
      text.append(t);
    };
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
  size_t count(std::string_view what) {
    std::string t = get();
    size_t n = 0;
    for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) ++n;
    return n;
  }
};

// A helper program with scripted answers. Its standard error tells which
// ops arrived; the argument of "exit-ignored" makes it ignore "exit".
constexpr std::string_view kTinyHelper = R"PERL(
use strict; use warnings; use JSON::PP;
my $j = JSON::PP->new->utf8->canonical;
$| = 1;
my $ignore_exit = ($ENV{TINY_MODE} // '') eq 'ignore-exit';
sub answer { print $j->encode({ id => $_[0], ok => JSON::PP::true, result => $_[1] }), "\n" }
print STDERR "tiny helper up\n";
while (my $line = <STDIN>) {
  chomp $line;
  my $req = $j->decode($line);
  my ($op, $id) = ($req->{op}, $req->{id});
  print STDERR "got $op\n";
  if ($op eq 'ping') {
    print "a warning printed by a module\n";
    print $j->encode({ id => $id + 100, ok => JSON::PP::false, error => 'not yours' }), "\n";
    print "{\"id\":\"1\",\"ok\":true}\n";
    answer($id, { backend => 'dev', hostname => 'tiny', hash => 'perl' });
  } elsif ($op eq 'echo') {
    answer($id, { line => $line });
  } elsif ($op eq 'fail') {
    print $j->encode({ id => $id, ok => JSON::PP::false, error => 'no such VM 123' }), "\n";
  } elsif ($op eq 'digest') {
    answer($id, { digests => { '0' => 'aa', '7' => '', 'x' => 'bb', '1.5' => 'cc' } });
  } elsif ($op eq 'slow') {
    sleep 2;
    answer($id, {});
  } elsif ($op eq 'hang') {
    sleep 600;
  } elsif ($op eq 'die') {
    exit 3;
  } elsif ($op eq 'exit') {
    if ($ignore_exit) { sleep 600; }
    answer($id, { bye => JSON::PP::true });
    last;
  }
}
)PERL";

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = DevHost::start();
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h);
    ssh_ = std::make_unique<SSH>(std::chrono::seconds(20), nullptr);
  }

  SSHLogin record() const { return host_->login(); }

  std::unique_ptr<HostAgent> startReal() {
    auto a = HostAgent::start(*ssh_, log_.fn(), record());
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }

  // Whether a process whose command line matches `pattern` runs on the host.
  RunLog log_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<SSH> ssh_;
};

// ---------------------------------------------------------------------------
// The texts of file bytes.

TEST(AgentText, BytesTravelAsOneCharacterEach) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string text = bytesToJSONText(all);
  EXPECT_EQ(jsonTextToBytes(text), all);
  EXPECT_EQ(bytesToJSONText("caf\xe9"), "caf\xc3\xa9");
  // A character beyond U+00FF cannot come from bytes; it stays UTF-8.
  EXPECT_EQ(jsonTextToBytes("\xe2\x82\xac"), "\xe2\x82\xac");
  // Through JSON and back.
  auto j = parseJSON(jsonCompact(JSON(text)));
  ASSERT_TRUE(j);
  EXPECT_EQ(jsonTextToBytes(j->get<std::string>()), all);
}

TEST(AgentText, DrainHandsOverLinesAndTheWholeText) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdStream reader{Fd(sv[0])};
  FdStream writer{Fd(sv[1])};
  std::vector<std::string> lines;
  auto drain = drainTo(reader, [&](std::string_view l) { lines.emplace_back(l); });
  std::string longline(3 * MiB / 2, 'x');
  ASSERT_TRUE(writer.write("one\r\ntwo\n\n" + longline + "\nlast without end"));
  writer.close();
  std::string text = drain->wait();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], std::string(MiB, 'x'));
  EXPECT_EQ(lines[4], std::string(MiB / 2, 'x'));
  EXPECT_EQ(lines[5], "last without end");
  EXPECT_EQ(text, "one\ntwo\n\n" + std::string(MiB, 'x') + "\n" + std::string(MiB / 2, 'x') +
                      "\nlast without end\n");
}

// ---------------------------------------------------------------------------
// The protocol, with the test's own helper.

TEST_F(AgentTest, ProtocolEdges) {
  auto a = HostAgent::startProgram(*ssh_, log_.fn(), record(), kTinyHelper);
  ASSERT_TRUE(a) << a.error().message();
  HostAgent& agent = **a;
  EXPECT_EQ(agent.hashImpl(), "perl");
  // Stray lines are logged; answers with other ids are skipped silently.
  std::string log = log_.get();
  EXPECT_NE(log.find("host: a warning printed by a module\n"), std::string::npos) << log;
  EXPECT_NE(log.find("host: {\"id\":\"1\",\"ok\":true}\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("not yours"), std::string::npos) << log;
  EXPECT_NE(log.find("host helper running without Proxmox modules (dev backend)\n"),
            std::string::npos);
  EXPECT_NE(log.find("host: OpenSSL hashing not available (Net::SSLeay missing); using the "
                     "slower Perl SHA-256\n"),
            std::string::npos);

  // Requests carry their members in sorted order and count up from 1.
  JSON args = JSON::object();
  args["zeta"] = 1;
  args["alpha"] = "x";
  args["mid"] = JSON::array({3, 2});
  JSON res;
  ASSERT_TRUE(agent.call("echo", args, &res));
  EXPECT_EQ(res["line"], R"({"alpha":"x","id":2,"mid":[3,2],"op":"echo","zeta":1})");

  // A failed answer is exactly its error text.
  auto f = agent.call("fail");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "no such VM 123");

  // Digest keys that are not decimal integers are dropped.
  auto d = agent.digest("/tmp/x.nbd", "", 40 * MiB, {0, 7}, 2);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, (std::map<int64_t, std::string>{{0, "aa"}, {7, ""}}));

  // A helper that dies fails this call and every later one.
  auto dead = agent.call("die");
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().message().starts_with("host helper ended while running die: "))
      << dead.error().message();
  auto later = agent.call("echo");
  ASSERT_FALSE(later);
  // Whether the write or the read notices first depends on timing.
  const std::string& lm = later.error().message();
  EXPECT_TRUE(lm.starts_with("host helper: ") ||
              lm.starts_with("host helper ended while running echo: "))
      << lm;

  agent.close();
  agent.close();
  auto closed = agent.call("echo");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "host helper is closed");
  // Standard error reached the log.
  EXPECT_NE(log_.get().find("host: tiny helper up\n"), std::string::npos);
  EXPECT_NE(log_.get().find("host: got die\n"), std::string::npos);
}

TEST_F(AgentTest, CloseSendsExitOnceAndWaitsForTheEnd) {
  auto a = HostAgent::startProgram(*ssh_, log_.fn(), record(), kTinyHelper);
  ASSERT_TRUE(a) << a.error().message();
  (*a)->close();
  (*a)->close();
  a->reset();
  EXPECT_EQ(log_.count("host: got exit\n"), 1u) << log_.get();
}

TEST_F(AgentTest, HelperThatIgnoresExitIsKilled) {
  // The tiny helper reads its mode from the environment of the host's shell.
  SSHLogin h = record();
  std::string program = "BEGIN { $ENV{TINY_MODE} = 'ignore-exit' }\n" + std::string(kTinyHelper);
  auto a = HostAgent::startProgram(*ssh_, log_.fn(), h, program);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(host_->running("perl -MMIME::Base6[4]"));
  auto start = std::chrono::steady_clock::now();
  (*a)->close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30));  // killed, not left to end on its own
  EXPECT_TRUE(waitFor([&] { return !host_->running("perl -MMIME::Base6[4]"); }))
      << "the helper still runs";
}

TEST_F(AgentTest, KillFromTheRunnerEndsACallInProgress) {
  auto a = HostAgent::startProgram(*ssh_, log_.fn(), record(), kTinyHelper);
  ASSERT_TRUE(a) << a.error().message();
  HostAgent& agent = **a;
  Result<> hung;
  std::jthread caller([&] { hung = agent.call("hang"); });
  // The request is out once the helper logged it.
  waitFor([&] { return log_.count("host: got hang") != 0; });
  ASSERT_EQ(log_.count("host: got hang"), 1u);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.proc().kill());
  caller.join();
  // Ended by the kill, not by a time limit of its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().message().starts_with("host helper ended while running hang: "))
      << hung.error().message();
  EXPECT_TRUE(waitFor([&] { return !host_->running("perl -MMIME::Base6[4]"); }))
      << "the helper still runs";
  agent.close();
}

TEST_F(AgentTest, HelperThatNeverAnswers) {
  auto a =
      HostAgent::startProgram(*ssh_, log_.fn(), record(), "print STDERR \"broken\\n\"; exit 1;");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with(
      "the host helper did not answer: host helper ended while running ping: "))
      << a.error().message();
  EXPECT_NE(log_.get().find("host: broken\n"), std::string::npos) << log_.get();

  SSHLogin bad = record();
  bad.password = "wrong";
  auto b = HostAgent::start(*ssh_, log_.fn(), bad);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("could not start the host helper: ") &&
              b.error().message().ends_with("wrong password, or that user is not allowed to log "
                                            "in over SSH"))
      << b.error().message();
}

// ---------------------------------------------------------------------------
// The real helper.

TEST_F(AgentTest, RealHelperOperations) {
  auto agent = startReal();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->backend(), "dev");
  EXPECT_EQ(agent->hashImpl(), "openssl");
  EXPECT_NE(log_.get().find("host helper running without Proxmox modules (dev backend)\n"),
            std::string::npos);

  auto info = agent->vmInfo(100);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->running);
  EXPECT_FALSE(info->agent);
  ASSERT_EQ(info->disks.size(), 2u);
  EXPECT_EQ(info->disks[0].key, "scsi0");
  EXPECT_EQ(info->disks[0].volid, "local:vm-100-disk-0.qcow2");
  EXPECT_EQ(info->disks[0].format, "qcow2");
  EXPECT_EQ(info->disks[0].size, 64 * MiB);
  EXPECT_EQ(info->disks[0].path, host_->devDir() + "/vm-100-disk-0.qcow2");
  EXPECT_EQ(info->disks[1].size, 10752 * 1024);
  EXPECT_EQ(info->config, testing::slurp(host_->devDir() + "/100.conf"));

  auto missing = agent->vmInfo(123);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such VM 123");
  auto unknown = agent->call("bogus");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown op bogus");

  // Shell: all the output, and the last three lines in the error.
  std::string out;
  auto sh = agent->shell(
      {"sh", "-c", "for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i; done; exit 2"}, &out);
  ASSERT_FALSE(sh);
  EXPECT_EQ(sh.error().message(), "sh exited with 2: line8\nline9\nline10");
  EXPECT_EQ(out, "line1\nline2\nline3\nline4\nline5\nline6\nline7\nline8\nline9\nline10\n");
  struct ShellCase {
    std::vector<std::string> cmd;
    std::string want;
  } shell_cases[] = {
      {{"sh", "-c", "echo one; echo two; exit 1"}, "sh exited with 1: one\ntwo"},
      {{"false"}, "false exited with 1: "},
      {{"/no/such/program"}, "/no/such/program exited with 127: "},
  };
  for (const auto& c : shell_cases) {
    auto r = agent->shell(c.cmd);
    ASSERT_FALSE(r) << c.cmd[0];
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }

  // Bytes that are not UTF-8 survive both ways.
  const std::string bytes = "name: caf\xe9\n# \xff\xfe\x80\n";
  JSON args = JSON::object();
  args["vmid"] = 150;
  args["text"] = bytesToJSONText(bytes);
  ASSERT_TRUE(agent->call("write-config", args));
  EXPECT_EQ(testing::slurp(host_->devDir() + "/150.conf"), bytes);
  auto info150 = agent->vmInfo(150);
  ASSERT_TRUE(info150) << info150.error().message();
  EXPECT_EQ(info150->config, bytes);
  ASSERT_TRUE(agent->shell({"cat", host_->devDir() + "/150.conf"}, &out));
  EXPECT_EQ(out, bytes);

  // QMP failures name the command.
  auto q = agent->qmp(100, "query-status");
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().message().starts_with("query-status: ")) << q.error().message();
}

TEST_F(AgentTest, DigestsMatchTheImage) {
  auto agent = startReal();
  ASSERT_TRUE(agent);
  const std::string image = host_->devDir() + "/vm-100-disk-1.qcow2";
  auto bytes = testing::readImage(image);
  ASSERT_TRUE(bytes) << bytes.error().message();
  ASSERT_EQ(bytes->size(), size_t{10752 * 1024});

  JSON args = JSON::object();
  args["path"] = image;
  args["format"] = "qcow2";
  args["sock"] = "/tmp/tarnvik-100-scsi1.nbd";
  args["readonly"] = true;
  JSON served;
  ASSERT_TRUE(agent->call("nbd-serve", args, &served));
  const int64_t size = static_cast<int64_t>(bytes->size());
  // Chunk 1 (4-8 MiB) is all zero; chunk 2 is the short last one.
  auto d = agent->digest("/tmp/tarnvik-100-scsi1.nbd", "", size, {0, 1, 2}, 10);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ((*d)[0], sha256Hex(std::string_view(*bytes).substr(0, 4 * MiB)));
  EXPECT_EQ((*d)[1], "");
  EXPECT_EQ((*d)[2], sha256Hex(std::string_view(*bytes).substr(8 * MiB)));
  JSON kill = JSON::object();
  kill["pid"] = served["pid"];
  EXPECT_TRUE(agent->call("kill", kill));
}

// qemu-nbd serves as many clients at once as it is asked for; a connection
// beyond that gets no greeting, and both the NAS's readers and the host's
// digest workers then give up with a message instead of waiting for ever.
TEST_F(AgentTest, AFullNBDServerIsAnErrorNotAHang) {
  using namespace std::chrono_literals;
  auto agent = startReal();
  ASSERT_TRUE(agent);
  const std::string sock = "/tmp/tarnvik-100-slots.nbd";
  const std::string image = host_->devDir() + "/vm-100-disk-1.qcow2";
  auto pid = agent->nbdServe({.path = image, .format = "qcow2", .sock = sock, .shared = 2});
  ASSERT_TRUE(pid) << pid.error().message();
  std::string cmdline;
  ASSERT_TRUE(agent->shell({"cat", fmt::format("/proc/{}/cmdline", *pid)}, &cmdline));
  EXPECT_NE(cmdline.find(std::string("--shared=2\0", 11)), std::string::npos) << cmdline;

  auto open = [&](std::chrono::milliseconds limit) -> Result<std::unique_ptr<NBDClient>> {
    auto s = TNVK_TRY(agent->dial(sock));
    return NBDClient::connectWithin(std::move(s), "", {}, limit);
  };
  auto digest = [&](int64_t wait) {
    JSON args{{"sock", sock},  {"export", ""}, {"size", 10752 * 1024},
              {"chunks", {0}}, {"workers", 1}, {"slot_wait", wait}};
    return agent->call("digest", args);
  };
  std::vector<std::unique_ptr<NBDClient>> held;
  for (int i = 0; i < 2; ++i) {
    auto c = open(30s);
    ASSERT_TRUE(c) << c.error().message();
    held.push_back(std::move(*c));
  }
  auto r = open(2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nbd: no free connection on the server within 2 s");
  auto d = digest(2);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "no free connection on NBD socket " + sock + " within 2 s");
  // A freed slot serves again.
  held.pop_back();
  auto c = open(30s);
  ASSERT_TRUE(c) << c.error().message();
  held.pop_back();
  EXPECT_TRUE(digest(30)) << "digest after a slot was freed";
  // More slots than qemu-nbd can sensibly serve are refused.
  auto big = agent->nbdServe({.path = image, .format = "qcow2", .sock = sock, .shared = 65});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "shared must be between 1 and 64");
  EXPECT_TRUE(agent->killProcess(*pid));
}

TEST_F(AgentTest, StreamsToHostSocketsRunBesideRequests) {
  auto agent = startReal();
  ASSERT_TRUE(agent);
  const std::string image = host_->devDir() + "/vm-100-disk-0.qcow2";
  auto bytes = testing::readImage(image);
  ASSERT_TRUE(bytes) << bytes.error().message();
  JSON args = JSON::object();
  args["path"] = image;
  args["format"] = "qcow2";
  args["sock"] = "/tmp/tarnvik-100-scsi0.nbd";
  args["readonly"] = true;
  ASSERT_TRUE(agent->call("nbd-serve", args));

  // Six readers, each over its own channel of the helper's connection, read
  // interleaved 4 MiB chunks while requests go on beside them.
  std::atomic<bool> done{false};
  std::jthread requests([&] {
    while (!done) {
      std::string out;
      EXPECT_TRUE(agent->shell({"echo", "beside"}, &out));
      EXPECT_EQ(out, "beside\n");
    }
  });
  const int64_t chunks = 16;
  std::vector<std::string> got(chunks);
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 6; ++r) {
      readers.emplace_back([&, r] {
        auto s = agent->dial("/tmp/tarnvik-100-scsi0.nbd");
        ASSERT_TRUE(s) << s.error().message();
        auto c = NBDClient::connect(std::move(*s), "", {});
        ASSERT_TRUE(c) << c.error().message();
        for (int64_t i = r; i < chunks; i += 6) {
          got[i].resize(4 * MiB);
          ASSERT_TRUE((*c)->readAt(std::span<char>(got[i].data(), got[i].size()), i * 4 * MiB));
        }
      });
    }
  }
  done = true;
  requests.join();
  for (int64_t i = 0; i < chunks; ++i) {
    EXPECT_TRUE(got[i] == std::string_view(*bytes).substr(i * 4 * MiB, 4 * MiB)) << "chunk " << i;
  }
}

TEST_F(AgentTest, DialRetriesUntilTheSocketAppears) {
  auto agent = startReal();
  ASSERT_TRUE(agent);
  // An echo server that starts listening one second from now.
  std::string server =
      "use IO::Socket::UNIX; sleep 1; my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), "
      "Local => $ARGV[0], Listen => 5) or die $!; while (my $c = $s->accept) { while "
      "(sysread($c, my $b, 65536)) { syswrite($c, $b) } close $c }";
  ASSERT_TRUE(agent->shell(
      {"sh", "-c", "perl -e \"$0\" /tmp/late.sock >/dev/null 2>&1 </dev/null &", server}));
  auto start = std::chrono::steady_clock::now();
  auto s = agent->dial("/tmp/late.sock");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_TRUE((*s)->write("hello\n"));
  char buf[16];
  ASSERT_TRUE(readExact(**s, buf, 6));
  EXPECT_EQ(std::string(buf, 6), "hello\n");

  // A socket that never appears: 20 attempts, 250 ms apart.
  start = std::chrono::steady_clock::now();
  auto none = agent->dial("/tmp/never.sock");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("cannot reach /tmp/never.sock on the host: "))
      << none.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(19 * 250));

  // Streams of a closed agent fail instead of hanging.
  agent->close();
  auto r = (*s)->read(buf, sizeof buf);
  EXPECT_FALSE(r && *r > 0);
}

TEST_F(AgentTest, RunLogIsMirroredIntoTheTask) {
  auto agent = startReal();
  ASSERT_TRUE(agent);
  auto hooks = agent->withTask(100, "vzdump", log_.fn());
  std::string log = log_.get();
  EXPECT_NE(log.find("Proxmox task UPID:dev:vzdump:100:"), std::string::npos) << log;
  logTo(hooks.log, "reading disk {}\n", "scsi0");
  logTo(hooks.log, "host: said by the helper\n");

  // A second task cannot be opened; the run goes on without it.
  RunLog other;
  auto second = agent->withTask(100, "vzdump", other.fn());
  EXPECT_EQ(other.get(),
            "could not register a task in Proxmox (continuing without): a task is already open\n");
  logTo(second.log, "still logged\n");
  second.end(Result<>{});
  EXPECT_NE(other.get().find("still logged\n"), std::string::npos);

  hooks.end(Result<>{});
  EXPECT_NE(log_.get().find("reading disk scsi0\n"), std::string::npos);
  // The task worker writes its log file on its own time.
  const std::string task_log = host_->devDir() + "/task-vzdump-100.log";
  std::string text;
  waitFor([&] {
    text = testing::slurp(task_log);
    return text.find("TASK OK") != std::string::npos;
  });
  EXPECT_NE(text.find("reading disk scsi0"), std::string::npos) << text;
  EXPECT_EQ(text.find("said by the helper"), std::string::npos) << text;
  EXPECT_EQ(text.find("still logged"), std::string::npos) << text;
  EXPECT_NE(text.find("TASK OK"), std::string::npos) << text;
}

// A log line for the task never waits for the helper: the pipeline logs
// under its progress lock while a digest batch may keep the helper busy for
// minutes. Here a request that runs until the test lets it end holds the
// helper while lines are logged; the lines reach the task, in order, once
// the task ends.
TEST_F(AgentTest, TaskLogLinesDoNotWaitForABusyHelper) {
  using namespace std::chrono_literals;
  auto agent = startReal();
  ASSERT_TRUE(agent);
  const std::string fifo = host_->devDir() + "/busy.fifo";
  ASSERT_TRUE(agent->shell({"mkfifo", fifo}));
  auto hooks = agent->withTask(100, "vzdump", log_.fn());
  std::string out;
  auto busy = std::async(std::launch::async, [&] { return agent->shell({"cat", fifo}, &out); });
  // Opening the write end returns once cat has the read end: the request is
  // in progress from here until the write end closes.
  int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 3; ++i) logTo(hooks.log, "line {} while the helper is busy\n", i);
  });
  const bool returned = logged.wait_for(30s) == std::future_status::ready;
  ASSERT_EQ(::write(w, "done\n", 5), 5);
  ::close(w);
  EXPECT_TRUE(returned) << "a log line waited for the helper";
  logged.wait();
  ASSERT_TRUE(busy.get());
  EXPECT_EQ(out, "done\n");
  logTo(hooks.log, "line 4 after\n");
  hooks.end(Result<>{});
  const std::string task_log = host_->devDir() + "/task-vzdump-100.log";
  std::string text;
  for (int i = 0; i < 2400; ++i) {
    text = testing::slurp(task_log);
    if (text.find("TASK OK") != std::string::npos) break;
    std::this_thread::sleep_for(25ms);
  }
  size_t at = 0;
  for (const char* line : {"line 1 while the helper is busy\n", "line 2 while the helper is busy\n",
                           "line 3 while the helper is busy\n", "line 4 after\n"}) {
    const size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " missing or out of order in\n" << text;
    if (found != std::string::npos) at = found;
  }
  EXPECT_NE(text.find("TASK OK"), std::string::npos) << text;
}

TEST_F(AgentTest, FailedRunFailsTheTask) {
  auto agent = startReal();
  ASSERT_TRUE(agent);
  auto hooks = agent->withTask(100, "qmrestore", log_.fn());
  hooks.end(Result<>(unexpected(Error("disk scsi0: read failed"))));
  const std::string task_log = host_->devDir() + "/task-qmrestore-100.log";
  std::string text;
  waitFor([&] {
    text = testing::slurp(task_log);
    return text.find("TASK ") != std::string::npos;
  });
  EXPECT_NE(text.find("disk scsi0: read failed"), std::string::npos) << text;
  EXPECT_NE(text.find("TASK ERROR"), std::string::npos) << text;
}

TEST_F(AgentTest, StopSignal) {
  auto agent = startReal();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->stopped());
  std::stop_source stop;
  agent->setStop(stop.get_token());
  EXPECT_TRUE(agent->stopped());
  stop.request_stop();
  auto s = agent->stopped();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().stopped());
  EXPECT_EQ(s.error().message(), "stopped by user");
}

}  // namespace
}  // namespace tnvk
