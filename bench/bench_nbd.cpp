// How fast the NBD client reads a qcow2 image through qemu-nbd on a Unix
// socket, compared in the same run with peers reading the same image:
// nbdcopy through the same server (one and four connections with one 4 MiB
// request in flight each, and nbdcopy's defaults with many requests in
// flight), and qemu-img converting the file to nothing. The client reads with
// one request in flight per connection and with three, as the backup's
// readers do. It should not be the bottleneck: it should reach at least 0.8
// of the peer of the same shape.
//
//   bench_nbd [--size MIB] [--dir DIR] [--rounds N]
//
// The image is fully allocated (a disk full of data is the slow case), and the
// page cache is warmed first so that every reader sees the same memory-speed
// source.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/stream.h"
#include "common/sys.h"
#include "hostaccess/nbd/nbd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t MiB = 1024 * 1024;
constexpr size_t kChunk = 4 * MiB;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_nbd: {}\n", what);
  std::exit(1);
}

// Runs a command to its end; false when it could not start or failed.
bool run(const std::vector<std::string>& argv, bool quiet = true) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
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

bool have(const std::string& prog) {
  return run({"sh", "-c", "command -v " + prog + " >/dev/null"});
}

// A qemu-nbd server started with --fork, which returns once the socket
// listens; ended with SIGTERM and waited for when this goes.
class QemuNBD {
 public:
  QemuNBD(const std::string& image, const std::string& sock, const std::string& pidfile) {
    // With glibc's mmap threshold raised, as the host helper starts it:
    // otherwise every 4 MiB request faults in a fresh buffer and the server,
    // not the client, sets the pace.
    if (!run({"env", "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864", "qemu-nbd", "--fork",
              "--pid-file=" + pidfile, "-f", "qcow2", "-r", "-t", "--shared=16",
              "--cache=writeback", "-k", sock, image})) {
      die("cannot start qemu-nbd");
    }
    auto text = tnvk::readFile(pidfile);
    if (!text) die("qemu-nbd wrote no pid file");
    pid_ = std::atoi(text->c_str());
  }
  ~QemuNBD() {
    if (pid_ <= 0) return;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, SIGTERM);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, 10000) == 0) kill(pid_, SIGKILL);
      ::close(pidfd);
    }
  }

 private:
  pid_t pid_ = -1;
};

std::unique_ptr<tnvk::NBDClient> connect(const std::string& sock) {
  auto s = tnvk::connectUnix(sock);
  if (!s) die(s.error().message());
  auto c = tnvk::NBDClient::connect(std::move(*s), "", {std::string(tnvk::kBaseAllocation)});
  if (!c) die(c.error().message());
  return std::move(*c);
}

// Reads the whole export in 4 MiB requests over `streams` connections, each
// taking every streams-th chunk and keeping up to `window` reads in flight,
// as the backup's readers do.
void readAll(const std::string& sock, int streams, size_t window = 1) {
  std::vector<std::jthread> readers;
  std::vector<std::string> errors(streams);
  for (int r = 0; r < streams; ++r) {
    readers.emplace_back([&, r] {
      auto c = connect(sock);
      std::vector<std::vector<char>> bufs(window, std::vector<char>(kChunk));
      std::deque<uint64_t> flying;
      const uint64_t size = c->size();
      uint64_t off = uint64_t(r) * kChunk;
      for (size_t started = 0; off < size || !flying.empty();) {
        while (off < size && flying.size() < window) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
          // The read `window` before this one has finished: its buffer is free.
          auto t = c->startRead(std::span(bufs[started++ % window].data(), n), off);
          if (!t) {
            errors[r] = t.error().message();
            return;
          }
          flying.push_back(*t);
          off += uint64_t(streams) * kChunk;
        }
        if (auto res = c->finishRead(flying.front()); !res) {
          errors[r] = res.error().message();
          return;
        }
        flying.pop_front();
      }
      (void)c->close();
    });
  }
  readers.clear();
  for (const auto& e : errors) {
    if (!e.empty()) die(e);
  }
}

// Contenders are timed in turns, round after round, and each keeps its best
// time: other load on the machine then hits all of them alike.
struct Contender {
  std::string name;
  std::function<void()> run;
  double best = 1e30;
  double cpu = 0;  // this process's CPU seconds over all rounds (peers run as children)
};

double selfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void race(std::vector<Contender>& cs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    for (auto& c : cs) {
      auto start = Clock::now();
      double cpu = selfCpu();
      c.run();
      c.cpu += selfCpu() - cpu;
      c.best = std::min(c.best, std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 1024;
  std::string base = "/tmp";
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") {
      size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (a == "--dir") {
      base = argv[i + 1];
    } else if (a == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      die("unknown option " + a);
    }
  }
  const uint64_t size = size_mib * MiB;

  std::string tmpl = base + "/tnvk-bench-nbd-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("cannot create a folder in " + base);
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};

  const std::string image = dir + "/disk.qcow2";
  const std::string sock = dir + "/nbd.sock";
  if (!run({"qemu-img", "create", "-q", "-f", "qcow2", image, std::to_string(size)}) ||
      !run({"qemu-io", "-f", "qcow2", "-c", fmt::format("write -P 0x5a 0 {}", size), image})) {
    die("cannot create the image");
  }
  run({"cat", image});  // into the page cache
  QemuNBD server(image, sock, dir + "/qemu-nbd.pid");
  const std::string uri = "nbd+unix:///?socket=" + sock;

  fmt::print("NBD read of a {} MiB qcow2 through qemu-nbd on a Unix socket, best of {}\n", size_mib,
             rounds);
  std::vector<Contender> cs = {
      {"NBDClient, 1 connection, 4 MiB requests", [&] { readAll(sock, 1); }},
      {"NBDClient, 4 connections, 4 MiB requests", [&] { readAll(sock, 4); }},
      {"NBDClient, 1 connection, 3 reads in flight", [&] { readAll(sock, 1, 3); }},
      {"NBDClient, 4 connections, 3 reads in flight", [&] { readAll(sock, 4, 3); }},
      {"qemu-img convert of the file to null",
       [&] {
         if (!run({"qemu-img", "convert", "-n", "-f", "qcow2", "--target-image-opts", image,
                   fmt::format("driver=null-co,size={}", size)})) {
           die("qemu-img convert failed");
         }
       }},
  };
  const bool nbdcopy = have("nbdcopy");
  if (nbdcopy) {
    auto copy = [&](std::vector<std::string> opts) {
      return [&, opts] {
        std::vector<std::string> argv = {"nbdcopy"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back(uri);
        argv.push_back("null:");
        if (!run(argv)) die("nbdcopy failed");
      };
    };
    // The same shapes as the client's: 4 MiB requests, one in flight per connection.
    cs.push_back({"nbdcopy, 1 connection, 1 request",
                  copy({"--connections=1", "--requests=1", "--request-size=4194304"})});
    cs.push_back(
        {"nbdcopy, 4 connections, 1 request each",
         copy({"--connections=4", "--threads=4", "--requests=1", "--request-size=4194304"})});
    cs.push_back({"nbdcopy, its defaults", copy({})});
  }
  race(cs, rounds);
  for (const auto& c : cs) {
    fmt::print("  {:<42} {:8.0f} MiB/s\n", c.name, double(size) / MiB / c.best);
  }
  // The client's own cost: CPU seconds per GiB read, whatever the server's pace.
  for (size_t i = 0; i < 4; ++i) {
    fmt::print("  {}: {:.3f} CPU s per GiB\n", cs[i].name,
               cs[i].cpu / rounds / (double(size) / (1024 * MiB)));
  }
  auto ratio = [&](const char* name, size_t ours, size_t peer, const char* note = "") {
    fmt::print("ratio {} {:.2f}{}\n", name, cs[peer].best / cs[ours].best, note);
  };
  if (nbdcopy) {
    ratio("nbd_read_1conn/nbdcopy_1conn", 0, 5, " (target >= 0.8)");
    ratio("nbd_read_4conn/nbdcopy_4conn", 1, 6, " (target >= 0.8)");
    ratio("nbd_read_4conn/nbdcopy_default", 1, 7);
    ratio("nbd_read_1conn_window3/nbdcopy_default", 2, 7);
    ratio("nbd_read_4conn_window3/nbdcopy_default", 3, 7);
  }
  ratio("nbd_read_1conn/qemu_img_convert", 0, 4);
  ratio("nbd_read_4conn/qemu_img_convert", 1, 4);
  ratio("nbd_read_1conn_window3/1conn", 2, 0);
  ratio("nbd_read_4conn_window3/4conn", 3, 1);
  return 0;
}
