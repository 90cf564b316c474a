// tarnvik: start-up, the wait for a stop signal, and the orderly shutdown.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backup/guest.h"
#include "common/log.h"
#include "common/sys.h"
#include "hostaccess/ssh.h"
#include "runner/runner.h"
#include "server/auth.h"
#include "server/cgisecret.h"
#include "server/config.h"
#include "server/hostkey.h"
#include "server/http.h"
#include "server/server.h"
#include "state/store.h"
#include "store/chunkstore.h"

namespace {

using namespace tnvk;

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

bool isCGI() {
  const char* gi = std::getenv("GATEWAY_INTERFACE");
  const char* rm = std::getenv("REQUEST_METHOD");
  return gi && *gi && rm && *rm;
}

}  // namespace

int main(int argc, char** argv) {
  if (isCGI()) {
    // The DSM sign-on bridge is not part of this build: refuse the request
    // plainly instead of starting a server inside a CGI call.
    std::fputs(
        "Status: 501 Not Implemented\r\nContent-Type: text/plain\r\n\r\n"
        "The DSM bridge is not available in this build of tarnvik.\n",
        stdout);
    return 1;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  GetEnv getenv = [](const char* name) { return std::getenv(name); };
  ConfigOutcome oc = loadConfig(args, getenv);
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
  const Config& cfg = oc.config;
  installSignalPipe();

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

  // The SSH client pins a host's key on first contact in the host's record.
  SSH ssh(std::chrono::seconds(20), hostKeyRecorder(**store));
  if (auto r = ssh.loadOrCreateKey(cfg.data_dir + "/ssh"); !r) {
    logf("WARNING: no SSH key for key-based host logins: {}", r.error().message());
  }

  Runner::Options ro;
  ro.state = store->get();
  ro.store = chunks->get();
  ro.ssh = &ssh;
  ro.max_parallel = cfg.max_parallel;
  ro.streams = cfg.streams;
  ro.export_dir = exportsDir(cfg.store_path);
  Runner runner(ro);
  runner.setBackupGuest(BackupGuest);
  runner.start();

  std::string cgi_secret;
  if (auto s = loadCGISecret(cgiSecretPath(cfg.data_dir, getenv)); s) {
    cgi_secret = *s;
  } else {
    logf("WARNING: sign-in cannot be switched off (no CGI secret): {}", s.error().message());
  }
  Auth auth(**store, cgi_secret);

  size_t accounts = (*store)->accounts().size();
  if (accounts > 0) {
    logf("{} local account(s)", accounts);
  } else if (auto code = (*store)->setupCode(); !code || code->has_value()) {
    logf("to create the administrator account again, enter the code in {}",
         (*store)->setupCodePath());
  } else {
    logLine("no administrator account yet: the first visit to the web UI will create one");
  }

  Server::Parts parts;
  parts.store = store->get();
  parts.auth = &auth;
  parts.runner = &runner;
  parts.ssh = &ssh;
  parts.chunks = chunks->get();
  auto server = Server::create(cfg, parts);
  if (!server) fatal(server.error().message());
  HttpServer::Options http_options;
  http_options.before_body = [&s = **server](const httplib::Request& req, httplib::Response& res) {
    return s.beforeBody(req, res);
  };
  HttpServer http(
      [&s = **server](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); },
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
  logLine("shutting down; stopping any in-flight backup");
  runner.stop();
  http.stop();
  serving.join();
  if (!http.drained() || !runner.waitIdle(std::chrono::milliseconds(0))) {
    // Requests and runs still going end with the process; leaving without
    // destructors keeps them from seeing freed objects.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
