/*
 * Starts a server binary with fork and execve, optionally handing it a listening socket as
 * descriptor 3 in the systemd socket-activation form, and ends it with SIGTERM and then SIGKILL.
 * Everything that allocates happens before the fork: the PATH lookup, the argv and envp arrays,
 * and the LISTEN_PID slot. The child therefore only writes into memory that already exists. stop
 * marks the object as done by setting pid_ to -1, which makes later calls, including the
 * destructor's, do nothing.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/sys.h"

extern char** environ;

namespace tnvk::testing {
namespace {

// The program's path on PATH, looked up before the fork.
std::string findProgram(const std::string& name) {
  // Falls back to "/usr/bin:/bin" when PATH is unset.
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    // For the last entry `colon` is npos, so substr takes the rest of the string. An empty entry
    // gives "/name".
    std::string p = path.substr(start, colon - start) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
    // If no entry is executable, the bare name is used; execve then fails and the child exits with
    // 127.
    if (colon == std::string::npos) return name;
    start = colon + 1;
  }
}

}  // namespace

Result<std::unique_ptr<ServerChild>> ServerChild::start(const std::vector<std::string>& argv,
                                                        int fd3, bool activation) {
  if (argv.empty()) return err("no program to start");
  std::string prog = findProgram(argv[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Inherited LISTEN_* variables are dropped so that only the two set below can describe a
    // socket handover.
    if (strncmp(*e, "LISTEN_", 7) != 0) env.emplace_back(*e);
  }
  if (activation) {
    env.emplace_back("LISTEN_FDS=1");
    // The ten zeros reserve room for the child's pid. The child overwrites them in its own copy of
    // memory and ends the string early with '\0'.
    env.emplace_back("LISTEN_PID=0000000000");  // filled in by the child
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Points just past "LISTEN_PID=" in the last entry, which is the LISTEN_PID one because it was
  // pushed last.
  char* pid_slot = activation ? env.back().data() + strlen("LISTEN_PID=") : nullptr;

  pid_t pid = fork();
  if (pid < 0) return unexpected(sysError("fork", errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (pid_slot) {
      char digits[16];
      int n = 0;
      // Digits come out least significant first: pid 4213 gives "3124", which the next loop writes
      // reversed as "4213".
      for (pid_t p = getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
      for (int i = 0; i < n; ++i) pid_slot[i] = digits[n - 1 - i];
      pid_slot[n] = '\0';
    }
    if (fd3 == 3) {
      // Clears close-on-exec so that an existing descriptor 3 survives execve. A dup2 copy in the
      // other branch never has that flag.
      fcntl(3, F_SETFD, 0);
    } else if (fd3 >= 0) {
      dup2(fd3, 3);
    }
    // Closes every descriptor from 4 upward (from 3 without a handover), so the server inherits
    // only stdio and the handed socket.
    syscall(SYS_close_range, fd3 >= 0 ? 4 : 3, ~0U, 0);
    execve(prog.c_str(), args.data(), envp.data());
    _exit(127);
  }
  // Returns as soon as the fork succeeds; an exec failure shows only later, as exit status 127.
  return std::unique_ptr<ServerChild>(new ServerChild(pid));
}

void ServerChild::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A pidfd becomes readable when the process exits, which lets poll wait for that exit with a
  // timeout.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    // A return of 0 means 10 s passed without an exit. If pidfd_open failed, no SIGKILL is sent
    // and waitpid simply blocks.
    if (poll(&p, 1, 10000) == 0) kill(pid_, SIGKILL);
    ::close(pidfd);
  }
  int status;
  // Reaps the child so that no zombie is left behind.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tnvk::testing
