// A small HTTPS server on a loopback address for tests of HTTPS clients: a
// fresh self-signed certificate, a handler the test writes, and a record of
// every request that arrived.
//
//   auto srv = TLSServer::start("127.0.0.1", 0, [](const httplib::Request& req,
//                                                 httplib::Response& res) { ... });
//   ASSERT_TRUE(srv) << srv.error().message();
//   (*srv)->port(); (*srv)->fingerprint(); (*srv)->requests();
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/error.h"

namespace tnvk::testing {

// What arrived of one request.
struct SeenRequest {
  std::string method;
  std::string target;  // as sent: escaped path and query
  std::string path;    // unescaped, without the query
  std::string query;
  std::string body;
  httplib::Headers headers;
  bool has(const std::string& header) const { return headers.count(header) > 0; }
  std::string header(const std::string& name) const;
};

class TLSServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on address:port (0 picks a free port) with a new self-signed
  // certificate for that address, answering every method and path with the
  // handler.
  static Result<std::unique_ptr<TLSServer>> start(const std::string& address, int port,
                                                  Handler handler);
  ~TLSServer();  // stops the server and joins its thread
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const { return port_; }
  // SHA-256 of the certificate, "AB:CD:..." (as Proxmox shows fingerprints).
  const std::string& fingerprint() const { return fingerprint_; }
  std::vector<SeenRequest> requests() const;
  void clearRequests();

 private:
  TLSServer() = default;

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string fingerprint_;
  Handler handler_;
  mutable std::mutex mu_;  // guards seen_
  std::vector<SeenRequest> seen_;
};

}  // namespace tnvk::testing
