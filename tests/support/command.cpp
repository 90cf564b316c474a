/*
 * Runs programs with posix_spawnp. Each program gets the current environment merged with extra
 * NAME=VALUE entries, and its signal dispositions and mask are reset to defaults. runCommand
 * connects three close-on-exec pipes as the child's stdin, stdout and stderr. A single poll loop
 * then feeds the input and drains both outputs until the outputs are closed or the deadline
 * passes, and the child is reaped at the end. Process starts a background program whose output
 * goes to a file and keeps its pid until running, kill or wait reaps it and stores the decoded
 * status. A pid_ of -1 marks a Process as reaped, moved from or never started.
 */
#include "support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "common/sys.h"

extern char** environ;

namespace tnvk::testing {
namespace {

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child ended by SIGKILL (9) reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  // Any status that is neither an exit nor a signal, such as a stopped child, gives -1.
  return -1;
}

// Owns a posix_spawn_file_actions_t.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

Result<pid_t> spawnWith(const std::vector<std::string>& argv, FileActions& fa,
                        const std::vector<std::string>& env) {
  if (argv.empty()) return err("no command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs = mergedEnvironment(env);
  std::vector<char*> envp;
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The child starts with default signal handling whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // A full default set also undoes the SIGPIPE ignore that runCommand installs in this process, so
  // children see normal SIGPIPE behaviour.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], fa.get(), &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, so rc itself is reported.
  if (rc != 0) return unexpected(sysError("start " + argv[0], rc));
  return pid;
}

Result<std::pair<Fd, Fd>> makePipe() {
  int fds[2];
  // O_CLOEXEC keeps the unused pipe ends out of the child. The file actions' dup2 onto 0, 1 and 2
  // makes copies without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return unexpected(sysError("pipe", errno));
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

}  // namespace

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    // A repeated name keeps its first position but takes the later value. For example, an
    // inherited "PATH=/bin" with an extra "PATH=/x" yields a single "PATH=/x" where PATH first
    // stood.
    if (!vars.contains(name)) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& e : extra) put(e);
  std::vector<std::string> out;
  for (const auto& name : order) out.push_back(vars[name]);
  return out;
}

Result<CommandResult> runCommand(const std::vector<std::string>& argv, const CommandOptions& opts) {
  // A child that exits before reading all its input must not end the test
  // with SIGPIPE; the write then fails with EPIPE instead.
  static const bool sigpipe_ignored = [] {
    // Runs once per process, the first time a command is run.
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  auto [in_r, in_w] = TNVK_TRY(makePipe());
  auto [out_r, out_w] = TNVK_TRY(makePipe());
  auto [err_r, err_w] = TNVK_TRY(makePipe());
  FileActions fa;
  posix_spawn_file_actions_adddup2(fa.get(), in_r.get(), 0);
  posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1);
  posix_spawn_file_actions_adddup2(fa.get(), err_w.get(), 2);
  // Added after the stdio duplications, so descriptor 3 is set up once 0 to 2 are in place.
  if (opts.pass_fd >= 0) posix_spawn_file_actions_adddup2(fa.get(), opts.pass_fd, 3);
  pid_t pid = TNVK_TRY(spawnWith(argv, fa, opts.env));
  // The parent drops the child's ends. Otherwise the read ends would never reach end of file, and
  // the loop would run until the timeout.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (opts.input.empty()) {
    // With no input, stdin is closed at once so the child reads end of file immediately.
    in_w.reset();
  } else {
    // Non-blocking writes cannot stall on a full pipe while output waits to be drained, which
    // would deadlock with a child blocked on writing its output.
    fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  }

  CommandResult res;
  size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool timed_out = false;
  // The loop ends only when both outputs have closed. Input still unwritten at that point is
  // dropped when in_w is reset after the loop.
  while (out_r.valid() || err_r.valid()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_w.valid()) {
      idx_in = n;
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (out_r.valid()) {
      idx_out = n;
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.valid()) {
      idx_err = n;
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    // Waits at most 1 s per pass, so the deadline is rechecked at least once a second.
    int rc = poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return unexpected(sysError("poll", errno));
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = write(in_w.get(), opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // EPIPE here means the child closed its stdin; the rest of the input is abandoned.
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();  // the child closed its input
      if (written == opts.input.size()) in_w.reset();
    }
    auto drain = [](Fd& fd, std::string& into) {
      char buf[65536];
      ssize_t r = read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    if (idx_out >= 0 && fds[idx_out].revents) drain(out_r, res.out);
    if (idx_err >= 0 && fds[idx_err].revents) drain(err_r, res.err);
  }
  in_w.reset();
  if (timed_out) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return err(fmt::format("{} ran longer than {} ms", argv[0], opts.timeout.count()),
               ErrorKind::kTimeout);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(sysError("waitpid", errno));
  }
  res.status = decodeStatus(status);
  return res;
}

Result<Process> Process::spawn(const std::vector<std::string>& argv, const std::string& output_file,
                               const std::vector<std::string>& env) {
  FileActions fa;
  // The child gets /dev/null as stdin; stdout is opened in append mode, created with mode 0644 if
  // missing, and stderr duplicates it.
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(fa.get(), 1, 2);
  pid_t pid = TNVK_TRY(spawnWith(argv, fa, env));
  return Process(pid);
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Assigning over a live Process kills and reaps its current program first, so no child is
    // leaked.
    kill();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

bool Process::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // With WNOHANG, 0 means the program still runs, and its own pid means it ended and has now been
  // reaped. An error returns false below but leaves pid_ set.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = decodeStatus(status);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void Process::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // After SIGKILL, the wait is repeated only when a signal interrupts it.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decodeStatus(status);
  pid_ = -1;
}

int Process::wait() {
  if (pid_ >= 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = decodeStatus(status);
    pid_ = -1;
  }
  // Once the program has been reaped, this returns the stored status. A default-constructed
  // Process returns -1.
  return status_;
}

}  // namespace tnvk::testing
