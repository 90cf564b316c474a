// The HTTP server object: the configuration and the subsystems every API
// handler reaches, and the request handler chain: request log, access guard,
// route table, console files.
#pragma once

#include <chrono>
#include <string>

#include <httplib.h>

#include "common/error.h"
#include "hostaccess/ssh/ssh.h"
#include "run/context.h"
#include "run/registry.h"
#include "server/auth.h"
#include "server/config.h"
#include "server/http.h"
#include "state/store.h"
#include "store/chunkstore.h"

namespace tnvk {

class Runner;

class Server {
 public:
  // The subsystems the handlers use; owned by main, which outlives the
  // server. A resource's routes are registered only when everything they
  // need is there (tests build servers with a few parts).
  struct Parts {
    Store* store = nullptr;
    Auth* auth = nullptr;
    ChunkStore* chunks = nullptr;
    Runner* runner = nullptr;
    RunRegistry* runs = nullptr;
    RunServices* services = nullptr;
    SSH* ssh = nullptr;
  };

  // Fails when the console files are missing from the executable.
  static Result<std::unique_ptr<Server>> create(Config config, Parts parts);

  // The whole chain for one request.
  void handle(const httplib::Request& req, httplib::Response& res);
  // The part of the chain that needs only the headers, run by the listener
  // before it reads a body (HTTPServer::Options::before_body): requests of
  // other sites and bodies other than JSON are refused (see sameOrigin), bodies sent
  // in chunks are refused (411), so are bodies beyond kMaxRequestBody (413)
  // and, for a client without a principal, beyond kMaxAnonymousBody (the
  // guard's 401 on guarded paths, 413 elsewhere). False when it answered.
  bool beforeBody(const httplib::Request& req, httplib::Response& res);

  const Config& config() const { return config_; }
  Store& store() { return *parts_.store; }

 private:
  Server(Config config, Parts parts) : config_(std::move(config)), parts_(parts) {}
  void registerRoutes();
  void dispatch(const httplib::Request& req, httplib::Response& res);
  bool admitBody(const httplib::Request& req, httplib::Response& res);
  // A request that changes state (an API call other than GET and HEAD) must
  // come from the console's own origin (403 otherwise) and carry JSON or no
  // body (415 otherwise). False when it answered.
  bool sameOrigin(const httplib::Request& req, httplib::Response& res);
  void logRequest(const httplib::Request& req, std::chrono::steady_clock::time_point start);
  void serveConsole(const httplib::Request& req, httplib::Response& res);
  std::string page(const httplib::Request& req) const;
  // "X-Forwarded-Prefix" when the bridge sent it and it is a path here, else "".
  std::string forwardedPrefix(const httplib::Request& req) const;

  Config config_;
  Parts parts_;
  Router router_;
  std::string index_html_;  // kept from the executable, made into a page per request
};

}  // namespace tnvk
