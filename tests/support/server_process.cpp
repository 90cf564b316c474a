/*
 * Starts child programs with posix_spawn, with standard input from /dev/null and standard output
 * and error written to files, and waits for them by polling waitpid. runProcess runs one program
 * to its end under a time limit. ServerProcess starts the server on a port from freePort and polls
 * it over HTTP until it answers. It caches the exit status once the child is reaped, so running(),
 * stop() and the destructor can all be called after the process ended.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tnvk::testing {

namespace {

// An exit code is returned as is and a death by signal as 128 plus the signal (SIGKILL, 9, gives
// 137); anything else gives -1.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Values in extra replace those of the same name in this process's environment; entries without
// '=' are dropped, and the result comes out sorted by name.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out_path, const std::string& err_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // An empty signal mask in the child keeps signals blocked in the spawning test thread from
  // staying blocked in the server, where stop() must reach it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs = mergedEnv(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes argv[0] as a path and does no PATH search; args and envp point into argv and
  // envs, which must live until this call returns.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // WNOHANG keeps the wait from blocking; the child is checked every 10 ms until the deadline,
    // and nullopt leaves it running and unreaped.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return decodeStatus(st);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string tarnvikBinary() {
  return std::string(TNVK_BINARY_DIR) + "/tarnvik";
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         std::chrono::seconds limit) {
  TempDir tmp;
  pid_t pid = spawn(argv, env, tmp / "out", tmp / "err");
  ProcessResult r;
  auto st = waitFor(pid, limit);
  if (!st) {
    ::kill(pid, SIGKILL);
    st = waitFor(pid, std::chrono::seconds(10));
  }
  r.status = st.value_or(-1);
  r.out = slurp(tmp / "out");
  r.err = slurp(tmp / "err");
  return r;
}

// Binding port 0 lets the kernel choose a port, and closing the socket frees it again for the
// server.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ServerProcess::ServerProcess(Options opts) {
  data_dir_ = opts.data_dir.empty() ? tmp_ / "data" : opts.data_dir;
  store_dir_ = opts.store_dir.empty() ? tmp_ / "store" : opts.store_dir;
  log_path_ = tmp_ / "server.log";
  // The port is free when chosen but may be taken by another test before the
  // server binds it; a server that could not bind is started again on another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    status_.reset();
    port_ = freePort();
    std::vector<std::string> argv = {
        tarnvikBinary(), "-listen", "127.0.0.1:" + std::to_string(port_), "-data", data_dir_,
        "-store",        store_dir_};
    argv.insert(argv.end(), opts.extra_args.begin(), opts.extra_args.end());
    // The wrapper goes in front, so the wrapper command receives the server's whole command line
    // as its arguments.
    argv.insert(argv.begin(), opts.wrapper.begin(), opts.wrapper.end());
    pid_ = spawn(argv, opts.env, tmp_ / "server.out", log_path_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) break;
      httplib::Client c("127.0.0.1", port_);
      c.set_connection_timeout(std::chrono::milliseconds(200));
      // Any HTTP answer, whatever its status, shows that the server accepts connections.
      if (auto r = c.Get("/api/auth/status")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Any other end is for the test to look at (the status and the log).
    if (running() || log().find("bind: Address already in use") == std::string::npos) return;
  }
}

ServerProcess::~ServerProcess() {
  if (running()) stop(SIGKILL);
}

// waitpid reports an exit only once, so the status is kept, and later calls answer false from the
// cache.
bool ServerProcess::running() {
  if (status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = decodeStatus(st);
    return false;
  }
  return true;
}

int ServerProcess::stop(int sig, std::chrono::seconds limit) {
  if (!running()) return *status_;
  ::kill(pid_, sig);
  auto st = waitFor(pid_, limit);
  if (!st) {
    ::kill(pid_, SIGKILL);
    st = waitFor(pid_, std::chrono::seconds(10));
  }
  status_ = st.value_or(-1);
  return *status_;
}

std::string ServerProcess::log() const {
  return slurp(log_path_);
}

httplib::Client ServerProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(60));
  return c;
}

httplib::Headers ServerProcess::setupAdmin(const std::string& user, const std::string& password) {
  std::string body = "{\"username\":\"" + user + "\",\"password\":\"" + password + "\"}";
  auto r = client().Post("/api/auth/setup", body, "application/json");
  if (!r || r->status != 200) throw std::runtime_error("setup of the administrator account failed");
  std::string sc = r->get_header_value("Set-Cookie");
  // Keeps only the cookie's name and value: "sid=abc; Path=/" gives "sid=abc".
  return {{"Cookie", sc.substr(0, sc.find(';'))}};
}

}  // namespace tnvk::testing
