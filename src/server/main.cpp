// tarnvik: start-up, the wait for a stop signal, and the orderly shutdown.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/guest.h"
#include "common/log.h"
#include "common/sys.h"
#include "hostaccess/ssh/ssh.h"
#include "restore/over.h"
#include "restore/vm.h"
#include "run/context.h"
#include "run/registry.h"
#include "runner/runner.h"
#include "server/auth.h"
#include "server/cgi.h"
#include "server/cgisecret.h"
#include "server/config.h"
#include "server/dsm.h"
#include "server/hostkey.h"
#include "server/http.h"
#include "server/server.h"
#include "standby/standby.h"
#include "state/store.h"
#include "store/chunkstore.h"

namespace {

using namespace tnvk;

// How restore tasks write a standby VM: over the VM it finds (only the
// blocks that differ), or as a new VM.
Result<std::map<std::string, std::string>> writeStandbyVM(const VMWrite& w) {
  RestoreOptions opts;
  opts.host = w.host;
  opts.storage = w.storage;
  opts.unique = false;
  opts.force = true;
  opts.thin = true;
  opts.standby = true;
  opts.synced = w.synced;
  if (w.existing != nullptr) {
    return restoreOver(w.agent, w.chunks, w.backup, w.vmid, *w.existing, w.log, w.progress, opts,
                       w.stop, w.streams);
  }
  return restoreQemuOpts(w.agent, w.chunks, w.backup, w.vmid, w.log, w.progress, opts, w.stop,
                         w.streams);
}

// How long runs get to unwind after a stop signal (the HTTP drain, up to
// 10 s, runs within it) before their host processes are killed.
constexpr auto kShutdownGrace = std::chrono::seconds(20);

// The stop signal reaches the main thread through a pipe of its own: the
// handler only writes one byte. Later signals are swallowed (nobody reads).
int g_signal_pipe[2] = {-1, -1};

void onSignal(int) {
  char b = 1;
  ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  (void)n;
}

void installSignalPipe() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fatal("cannot create the signal pipe");
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Peers that go away must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
}

void waitForSignal() {
  int fl = ::fcntl(g_signal_pipe[0], F_GETFL);
  ::fcntl(g_signal_pipe[0], F_SETFL, fl & ~O_NONBLOCK);
  char b;
  while (::read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

// Prints what the command line asked for (version, help, a usage error) and
// gives the exit status; nothing when the server is to run.
std::optional<int> answerCommandLine(const ConfigOutcome& oc) {
  switch (oc.action) {
    case ConfigOutcome::Action::kVersion:
      std::fputs(oc.output.c_str(), stdout);
      return 0;
    case ConfigOutcome::Action::kHelp:
      std::fputs(oc.output.c_str(), stderr);
      return 0;
    case ConfigOutcome::Action::kUsageError:
      std::fputs(oc.output.c_str(), stderr);
      return 2;
    case ConfigOutcome::Action::kRun:
      break;
  }
  return std::nullopt;
}

// The state store (with runs cut off by the last process marked failed) and
// the chunk store; the process ends when either cannot be opened.
std::pair<std::unique_ptr<Store>, std::unique_ptr<ChunkStore>> openStores(const Config& cfg) {
  if (auto r = makeDirs(cfg.data_dir, 0750); !r) {
    fatalf("cannot create the data directory {}: {}", cfg.data_dir, r.error().message());
  }
  auto store = Store::open(cfg.data_dir);
  if (!store) fatalf("cannot open the state file: {}", store.error().message());
  (*store)->markRunningAsInterrupted();
  auto chunks = ChunkStore::open(cfg.store_path);
  if (!chunks) {
    fatalf("cannot open the backup store at {}: {}", cfg.store_path, chunks.error().message());
  }
  return {std::move(*store), std::move(*chunks)};
}

// The bridge's shared secret, or "" (sign-in then cannot be switched off).
std::string cgiSecretOrWarn(const Config& cfg, const GetEnv& getenv) {
  auto s = loadCGISecret(cgiSecretPath(cfg.data_dir, getenv));
  if (s) return *s;
  logf("WARNING: sign-in cannot be switched off (no CGI secret): {}", s.error().message());
  return "";
}

// Serves on the listen address until the stop signal, then shuts down: no
// new runs, remote processes killed, open requests drained.
int serveUntilSignal(const Config& cfg, Server& server, RunRegistry& runs) {
  HTTPServer::Options http_options;
  http_options.before_body = [&server](const httplib::Request& req, httplib::Response& res) {
    return server.beforeBody(req, res);
  };
  HTTPServer http(
      [&server](const httplib::Request& req, httplib::Response& res) { server.handle(req, res); },
      http_options);
  std::jthread serving([&] {
    logf("tarnvik {} listening on {}", kVersion, cfg.listen);
    logf("backups stored in {}", cfg.store_path);
    if (auto r = http.bind(cfg.listen); !r) {
      fatalf("cannot listen on {}: {}", cfg.listen, r.error().message());
    }
    if (auto r = http.serve(); !r) {
      fatalf("cannot listen on {}: {}", cfg.listen, r.error().message());
    }
  });

  waitForSignal();
  // Runs are asked to stop first and given time to unwind through their own
  // clean-up on the hosts (fleecing jobs, NBD servers, change maps, a
  // stop-mode guest started again); only what is still going after that is
  // killed.
  const auto grace_end = std::chrono::steady_clock::now() + kShutdownGrace;
  logLine("shutting down; asking in-flight runs to stop");
  runs.requestStop();
  http.stop();
  serving.join();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      grace_end - std::chrono::steady_clock::now());
  if (!runs.waitIdle(std::max(left, std::chrono::milliseconds(0)))) {
    logf("runs still going after {} s; ending their host processes",
         std::chrono::duration_cast<std::chrono::seconds>(kShutdownGrace).count());
    runs.stop();
    runs.waitIdle(std::chrono::seconds(5));
  }
  const bool drained = http.drained();
  if (!drained || !runs.waitIdle(std::chrono::milliseconds(0))) {
    if (!drained) logLine("requests still open after the drain limit end with the process");
    // Requests and runs still going end with the process; leaving without
    // destructors keeps them from seeing freed objects.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  GetEnv getenv = [](const char* name) { return std::getenv(name); };
  if (isCGI(getenv)) {
    ::signal(SIGPIPE, SIG_IGN);
    return runCGI(getenv);
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  ConfigOutcome oc = loadConfig(args, getenv);
  if (auto status = answerCommandLine(oc)) return *status;
  const Config& cfg = oc.config;
  installSignalPipe();

  auto [store, chunks] = openStores(cfg);
  // The SSH client pins a host's key on first contact in the host's record.
  SSH ssh(std::chrono::seconds(20), hostKeyRecorder(*store));
  if (auto r = ssh.loadOrCreateKey(cfg.data_dir + "/ssh"); !r) {
    logf("WARNING: no SSH key for key-based host logins: {}", r.error().message());
  }

  RunRegistry runs(cfg.max_parallel);
  RunServices services{.state = *store,
                       .chunks = *chunks,
                       .ssh = ssh,
                       .runs = runs,
                       .streams = boundedStreams(cfg.streams),
                       .export_dir = exportsDir(cfg.store_path)};
  Runner runner(Runner::Options{.state = store.get(), .runs = &runs, .now = {}});
  runner.setBackupGuest([&services](const BackupOrder& g) { return BackupGuest(services, g); });
  runner.setSyncStandby([&services](const Target& g, const Standby& s) {
    return SyncStandby(services, writeStandbyVM, g, s);
  });
  runner.start();

  Auth::Options auth_options;
  auth_options.dsm_auth_program = dsmAuthProgram(getenv("TNVK_DSM_AUTH_CGI"));
  Auth auth(*store, cgiSecretOrWarn(cfg, getenv), std::move(auth_options));
  if (size_t accounts = store->accounts().size(); accounts > 0) {
    logf("{} local account(s)", accounts);
  } else if (auto code = store->setupCode(); !code || code->has_value()) {
    logf("to create the administrator account again, enter the code in {}", store->setupCodePath());
  } else {
    logLine("no administrator account yet: the first visit to the web UI will create one");
  }

  auto server = Server::create(cfg, Server::Parts{.store = store.get(),
                                                  .auth = &auth,
                                                  .chunks = chunks.get(),
                                                  .runner = &runner,
                                                  .runs = &runs,
                                                  .services = &services,
                                                  .ssh = &ssh});
  if (!server) fatal(server.error().message());
  return serveUntilSignal(cfg, **server, runs);
}
