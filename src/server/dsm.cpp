/*
 * Runs helper programs under a time limit and uses them for DSM sign-on: finding a DSM session's
 * user, and checking whether that user is in the administrators group. runLimited spawns a program
 * in a new process group with stdout on a pipe. It reads to end of output and then waits for the
 * exit, all against one deadline; on time-out it kills the whole group. environmentWith builds the
 * environment list that is passed to it. isDSMAdministrator scans id's output for the group.
 * DSMSessionCache keeps answers with expiry times behind one mutex.
 */
#include "server/dsm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sys.h"
#include "common/text.h"

extern char** environ;

namespace tnvk {

namespace {

// A name containing any of these characters is refused by dsmUserName.
bool badNameChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':' || c == '<' || c == '>';
}

// Kills the program's process group and reaps the program.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int st = 0;
  // Retries only on EINTR, so that the killed child is reaped and leaves no zombie.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::optional<ProgramOutput>> runLimited(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                std::chrono::milliseconds limit) {
  if (argv.empty()) return err("no program to run");
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The dup2 copy on fd 1 does not carry the
  // flag, so it survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(sysError("pipe", errno));
  Fd rd(fds[0]), wr(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input comes from /dev/null, so a program that reads input sees end of file instead of
  // blocking.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The group id 0 makes the child lead a new group whose id is its pid, which is what kill(-pid)
  // in killAndReap targets. The empty mask and default dispositions stop blocked or ignored
  // signals from being inherited.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  // posix_spawn takes char* arrays. The strings in argv and env outlive the call.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) return unexpected(sysError("cannot run " + argv[0], rc));
  // The parent's write end must be closed, or read would never see end of file after the child and
  // its descendants exit.
  wr.reset();

  // Reads until the program closes its output, then waits for its end, all
  // within the one limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      killAndReap(pid);
      return std::optional<ProgramOutput>();
    }
    pollfd p{rd.get(), POLLIN, 0};
    // The timeout is the time left before the deadline. A result of 0 falls through to the next
    // iteration's deadline check.
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // the deadline check above decides
    ssize_t got = ::read(rd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of output; other read errors also end the reading.
    if (got <= 0) break;
    // A program that floods its output is cut off like one that hangs.
    if (out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(got));
  }
  int status = -1;
  for (;;) {
    int st = 0;
    // WNOHANG polling every 5 ms lets the same deadline also bound the wait for the exit.
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      // For example, a child ended by signal 15 gives status 143.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // A waitpid error other than EINTR ends the wait with status -1.
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      killAndReap(pid);
      return std::optional<ProgramOutput>();
    }
    ::usleep(5000);
  }
  return std::optional<ProgramOutput>(ProgramOutput{std::move(out), status});
}

// Drops each inherited entry whose name is in overrides, then appends the overrides in key order.
// Entries without '=' are kept as they are.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && overrides.contains(std::string(kv.substr(0, eq)))) continue;
    env.emplace_back(kv);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// For example, "  bob  " gives "bob", while "a b" and "<html>" give "".
std::string dsmUserName(std::string_view output) {
  std::string_view name = trimSpace(output);
  if (name.empty()) return {};
  for (char c : name) {
    if (badNameChar(c)) return {};
  }
  return std::string(name);
}

std::string dsmAuthProgram(const char* env_value) {
  if (env_value && *env_value) return env_value;
  return std::string(kDSMAuthProgram);
}

bool isDSMAdministrator(const std::string& id_program, const std::string& user,
                        std::chrono::milliseconds limit) {
  // An empty user is refused without running anything.
  if (user.empty()) return false;
  // id is looked up on the server's PATH like a shell would.
  std::string program = id_program;
  // posix_spawn does not search PATH, so a bare name is tried in four fixed directories in order.
  // If none holds it, the bare name is spawned as is, which fails and yields false.
  if (program.find('/') == std::string::npos) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      if (pathExists(dir + program)) {
        program = dir + program;
        break;
      }
    }
  }
  auto out = runLimited({program, "-Gn", user}, environmentWith({}), limit);
  // Returns false on a spawn failure, a time-out or a non-zero exit, whatever the output says.
  if (!out || !*out || (*out)->status != 0) return false;
  std::string_view rest = (*out)->out;
  // Splits the output on whitespace and needs an exact word, so "administrators2" does not count.
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\r\n");
    if (rest.substr(0, end) == "administrators") return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

// An entry counts as expired from its expiry instant onward, and is erased when a lookup finds it
// expired.
std::optional<std::string> DSMSessionCache::find(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now >= it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.name;
}

// Stores overwrite existing keys. A sweep runs when the size reaches swept_at_ + 256. For example,
// if 60 entries remain after a sweep, the next sweep runs at 316.
void DSMSessionCache::store(const std::string& key, std::string name, Clock::time_point now) {
  std::lock_guard lock(mu_);
  entries_[key] = Entry{std::move(name), now + kLife};
  if (entries_.size() >= swept_at_ + kSweepEvery) {
    std::erase_if(entries_, [now](const auto& kv) { return now >= kv.second.expires; });
    swept_at_ = entries_.size();
  }
}

// Locks so that reading the size does not race a concurrent store.
size_t DSMSessionCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tnvk
