// How fast bytes come from a host over one SSH connection, compared in the
// same run with OpenSSH's own client reading the same file:
//
//   openssh_cat      ssh HOST cat FILE > /dev/null (aes128-gcm, as we offer first)
//   exec_cat         our client, a command's standard output ("cat FILE")
//   dial_1           one Dial channel of the host helper's connection to a
//                    Unix socket on the host that streams the file
//   dial_6           six Dial channels at once, each streaming a sixth
//   nbd_1, nbd_6     the backup's own shape: qemu-nbd on the host, the NBD
//                    client over 1 or 6 Dial channels, 4 MiB requests taking
//                    every 6th chunk, next to requests on the helper's channel
//
// Targets: dial_1 at least 0.7 of openssh_cat; dial_6 not slower than dial_1.
//
//   bench_ssh [--size MIB, default 1024] [--rounds N, default 3]
//             [--only NAME,NAME...]  (the contenders to run)
//             [--each]  (print every round's time, not only the best)
//
// Each ratio is given for the best times and, as the machine's speed drifts
// over a run, also for the two contenders' times within each round (close
// together in time): the median and the range of those.
//
// The host is the stand-in host of tests/devhost (started here, needs root);
// the file lies in its /tmp and is read once before timing, so every reader
// sees the page cache.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/sys.h"
#include "common/text.h"
#include "hostaccess/helper/agent.h"
#include "hostaccess/nbd/nbd.h"
#include "hostaccess/ssh/ssh.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace tnvk;
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t kChunk = 4 * MiB;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_ssh: {}\n", what);
  std::exit(1);
}

template <class T>
T must(Result<T>&& r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}
void must(Result<>&& r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
}

// Runs a command with standard output to /dev/null; false when it failed.
bool runQuiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads a stream to its end; the byte count.
uint64_t drain(ByteStream& s) {
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  for (;;) {
    auto n = s.read(buf.data(), buf.size());
    if (!n) die("read: " + n.error().message());
    if (*n == 0) return total;
    total += *n;
  }
}

// Streams the byte range named on the first line ("OFFSET LENGTH") of each
// connection. One process serves every connection, as qemu-nbd does: with a
// process per connection, six streams would put six busy processes on the
// host's two cores next to sshd, and the comparison of 1 and 6 channels would
// measure the host's scheduler instead of the client.
constexpr std::string_view kRangeServer = R"PERL(
use IO::Socket::UNIX; use IO::Select; use POSIX ();
my ($sock, $file) = @ARGV;
unlink $sock;
my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $sock, Listen => 16) or die "$!";
$SIG{PIPE} = 'IGNORE';
my $rd = IO::Select->new($s);
my $wr = IO::Select->new();
my (%req, %st);  # per connection: the request line so far; file, left, pending bytes
while (1) {
  my ($r, $w) = IO::Select->select($rd, $wr, undef);
  for my $c (@$r) {
    if ($c == $s) {
      my $n = $s->accept or next;
      $n->blocking(0);
      $req{$n} = '';
      $rd->add($n);
      next;
    }
    my $got = sysread($c, my $b, 4096);
    if (!$got) { $rd->remove($c); delete $req{$c}; close $c; next; }
    $req{$c} .= $b;
    next unless $req{$c} =~ /^(\d+) (\d+)\n/;
    my ($off, $len) = ($1, $2);
    open(my $f, '<', $file) or die "$!";
    sysseek($f, $off, 0);
    $st{$c} = [$f, $len, ''];
    $rd->remove($c);
    $wr->add($c);
  }
  for my $c (@$w) {
    my $t = $st{$c};
    if ($t->[2] eq '' && $t->[1] > 0) {
      my $n = sysread($t->[0], $t->[2], $t->[1] < 262144 ? $t->[1] : 262144) || 0;
      $t->[1] = $n > 0 ? $t->[1] - $n : 0;
    }
    if ($t->[2] ne '') {
      my $n = syswrite($c, $t->[2]);
      if (defined $n) { substr($t->[2], 0, $n, ''); }
      elsif ($! != POSIX::EAGAIN) { $t->[1] = 0; $t->[2] = ''; }
    }
    if ($t->[2] eq '' && $t->[1] == 0) {
      $wr->remove($c); delete $st{$c}; delete $req{$c}; close $c;
    }
  }
}
)PERL";

struct Contender {
  std::string name;
  std::function<uint64_t()> run;  // bytes read
  double best = 1e30;
  double cpu = 1e30;          // the client's CPU seconds in the best-CPU round
  std::vector<double> times;  // per round
};

// CPU seconds (user and system) used so far by this process and by its
// waited-for children: the client side of each contender.
double cpuSeconds() {
  double t = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    t +=
        u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 1024;
  int rounds = 3;
  std::vector<std::string> only;
  bool each = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      size_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = splitString(argv[++i], ',');
    } else if (a == "--each") {
      each = true;
    } else if (a == "--dir" && i + 1 < argc) {
      ++i;  // bench/run's common option; the file lives in the stand-in host's /tmp
    } else {
      die("usage: bench_ssh [--size MIB] [--rounds N] [--only NAME,...] [--each]");
    }
  }
  const uint64_t size = size_mib * MiB;
  if (size == 0 || size % kChunk != 0) die("--size must be a multiple of 4");

  auto host = must(testing::DevHost::start({.guests = false}), "start the stand-in host");
  // The file, on the host's /tmp, readable by the test user.
  const std::string file = "/tmp/tarnvik-bench.bin";
  {
    auto fd = must(openFile(host->hostPath(file), O_WRONLY | O_CREAT | O_TRUNC, 0644), "create");
    std::string block = must(randomBytes(4 * MiB), "random");
    for (uint64_t off = 0; off < size; off += block.size()) {
      block[0] = static_cast<char>(off >> 22);  // no two blocks alike
      must(writeAll(fd.get(), block), "write");
    }
  }
  if (!readFile(host->hostPath(file))) die("cannot read the file back");

  // OpenSSH's client with a key of its own.
  testing::TempDir tmp;
  if (!runQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp / "id"}))
    die("ssh-keygen");
  must(host->authorizeKey(testing::slurp(tmp / "id.pub")), "authorize the key");
  const std::vector<std::string> ssh_cmd = {"ssh",
                                            "-i",
                                            tmp / "id",
                                            "-o",
                                            "BatchMode=yes",
                                            "-o",
                                            "StrictHostKeyChecking=no",
                                            "-o",
                                            "UserKnownHostsFile=/dev/null",
                                            "-o",
                                            "LogLevel=ERROR",
                                            "-c",
                                            "aes128-gcm@openssh.com",
                                            host->user() + "@" + host->address()};

  SSHLogin h = host->login();
  SSH ssh(std::chrono::seconds(20), nullptr);
  auto agent = must(HostAgent::start(ssh, nullptr, h), "start the host helper");

  // The range server and qemu-nbd on the host, at the same priority as
  // OpenSSH's cat (the helper would lower theirs), each owned by a Remote
  // that kills it at the end.
  const std::string range_sock = "/tmp/tarnvik-bench-range.sock";
  const std::string nbd_sock = "/tmp/tarnvik-bench.nbd";
  StartOptions pipes;
  pipes.pipes = true;
  auto range_server =
      must(ssh.start(h, fmt::format("perl -e {} {} {}", shellQuote(kRangeServer), range_sock, file),
                     pipes),
           "start the range server");
  auto nbd_server = must(ssh.start(h,
                                   fmt::format("qemu-nbd --socket={} --format=raw --read-only "
                                               "--shared=16 --persistent {}",
                                               nbd_sock, file),
                                   pipes),
                         "start qemu-nbd");
  for (int i = 0; !pathExists(host->hostPath(range_sock)) || !pathExists(host->hostPath(nbd_sock));
       ++i) {
    if (i == 200) die("the servers on the host did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto dialRange = [&](int streams) {
    std::vector<uint64_t> got(streams);
    {
      std::vector<std::jthread> readers;
      const uint64_t part = size / streams;
      for (int r = 0; r < streams; ++r) {
        readers.emplace_back([&, r] {
          auto s = must(agent->dial(range_sock), "dial");
          uint64_t len = r == streams - 1 ? size - part * r : part;
          must(s->write(fmt::format("{} {}\n", part * r, len)), "request");
          got[r] = drain(*s);
        });
      }
    }
    uint64_t total = 0;
    for (auto g : got) total += g;
    return total;
  };
  auto nbd = [&](int streams, bool local = false) {
    std::atomic<bool> done{false};
    // Requests on the helper's own channel go on meanwhile, as the run's
    // log lines do in a backup.
    std::jthread beside([&] {
      JSON line = JSON::object();
      line["text"] = "reading";
      while (!done) {
        must(agent->call("task-log", line), "task-log");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::vector<uint64_t> got(streams);
    {
      std::vector<std::jthread> readers;
      for (int r = 0; r < streams; ++r) {
        readers.emplace_back([&, r] {
          std::unique_ptr<ByteStream> s;
          if (local) {
            s = must(connectUnix(host->hostPath(nbd_sock)), "connect");
          } else {
            s = must(agent->dial(nbd_sock), "dial");
          }
          auto c = must(NBDClient::connect(std::move(s), "", {}), "nbd connect");
          std::string buf(kChunk, '\0');
          for (uint64_t off = r * kChunk; off < size; off += streams * kChunk) {
            size_t n = static_cast<size_t>(std::min(kChunk, size - off));
            must(c->readAt(std::span<char>(buf.data(), n), off), "nbd read");
            got[r] += n;
          }
        });
      }
    }
    done = true;
    uint64_t total = 0;
    for (auto g : got) total += g;
    return total;
  };

  std::vector<Contender> cs = {
      {"openssh_cat",
       [&] {
         auto argv = ssh_cmd;
         argv.push_back("cat " + file);
         if (!runQuiet(argv)) die("ssh cat failed");
         return size;
       }},
      {"exec_cat",
       [&] {
         StartOptions o;
         o.pipes = true;
         auto r = must(ssh.start(h, "cat " + file, o), "start cat");
         r->stdinPipe()->close();
         auto out = r->stdoutPipe();
         uint64_t n = drain(*out);
         must(r->wait(), "cat");
         return n;
       }},
      {"dial_1", [&] { return dialRange(1); }},
      {"dial_6", [&] { return dialRange(6); }},
      {"nbd_1", [&] { return nbd(1); }},
      {"nbd_6", [&] { return nbd(6); }},
      {"nbd_unix_1", [&] { return nbd(1, true); }},
  };
  if (!only.empty()) {
    for (const auto& name : only) {
      if (std::ranges::none_of(cs, [&](const Contender& c) { return c.name == name; }))
        die("no contender " + name);
    }
    std::erase_if(
        cs, [&](const Contender& c) { return std::ranges::find(only, c.name) == only.end(); });
  }
  for (int round = 0; round < rounds; ++round) {
    // Each round starts one contender later, so that none always runs just
    // after the same other one (the page cache, the CPU's clock, a
    // neighbour's burst of work all favour some positions).
    for (size_t k = 0; k < cs.size(); ++k) {
      auto& c = cs[(k + static_cast<size_t>(round)) % cs.size()];
      auto start = Clock::now();
      double cpu0 = cpuSeconds();
      uint64_t n = c.run();
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      double cpu = cpuSeconds() - cpu0;
      if (n != size) die(fmt::format("{} read {} bytes of {}", c.name, n, size));
      c.best = std::min(c.best, secs);
      c.times.push_back(secs);
      if (each) fmt::print("round {} {:<12} {:7.2f} s\n", round + 1, c.name, secs);
      c.cpu = std::min(c.cpu, cpu);
    }
  }
  fmt::print("read {} MiB from the stand-in host over SSH on loopback, best of {} rounds\n",
             size_mib, rounds);
  for (const auto& c : cs) {
    fmt::print("{:<12} {:7.2f} s {:7.0f} MB/s {:6.2f} client CPU s/GiB\n", c.name, c.best,
               size / c.best / 1e6, c.cpu * 1024 / size_mib);
  }
  auto find = [&](std::string_view name) -> const Contender* {
    for (const auto& c : cs) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  auto ratio = [&](std::string_view ours, std::string_view peer, std::string_view note) {
    const Contender* o = find(ours);
    const Contender* p = find(peer);
    if (o == nullptr || p == nullptr) return;  // left out by --only
    std::vector<double> per_round;
    for (size_t r = 0; r < o->times.size() && r < p->times.size(); ++r) {
      per_round.push_back(p->times[r] / o->times[r]);
    }
    std::ranges::sort(per_round);
    fmt::print("ratio {}/{} {:.2f}{}; per round: median {:.2f}, {:.2f} to {:.2f}\n", ours, peer,
               p->best / o->best, note, per_round[per_round.size() / 2], per_round.front(),
               per_round.back());
  };
  ratio("dial_1", "openssh_cat", " (target >= 0.7)");
  ratio("exec_cat", "openssh_cat", "");
  ratio("dial_6", "dial_1", " (target >= 1.0)");
  ratio("nbd_1", "openssh_cat", "");
  ratio("nbd_6", "nbd_1", " (target >= 1.0)");

  ignoreError(range_server->kill());
  ignoreError(nbd_server->kill());
  agent->close();
  return 0;
}
