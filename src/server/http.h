// The HTTP frame: the route table, the JSON conventions every API handler
// follows, and the listener with one thread per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"

namespace tnvk {

// One request on its way through a route.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  // Path segments named in braces in the route's pattern.
  std::vector<std::pair<std::string, std::string>> params;

  // The named path segment as text ("" when the route has no such segment).
  std::string param(std::string_view name) const;
  // The named path segment as a decimal integer; text that is no integer gives 0.
  int64_t pathInt(std::string_view name) const;
};

using RouteFn = std::function<void(Call&)>;

// Routes matched by method and path; "/api/hosts/{id}" matches one segment
// for {id}. A GET route also answers HEAD.
class Router {
 public:
  void add(std::string method, std::string pattern, RouteFn fn);
  // The route for the request, with its path parameters filled in, or null.
  const RouteFn* match(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>>& params) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteFn fn;
  };
  std::vector<Route> routes_;
};

// Sends value as compact JSON and a line feed with "application/json" and
// "Cache-Control: no-store"; a null value sends no body.
void writeJSON(httplib::Response& res, int status, const JSON& value);
// Sends {"detail": message}.
void fail(httplib::Response& res, int status, std::string_view message);
// {"ok": true}, the answer of a change that has nothing else to say.
JSON okJSON();
// The status an error of that kind is answered with where the route has no
// more specific rule: 404 not found, 409 conflict, stopped or ambiguous, 504 time limit,
// 500 otherwise.
int httpStatus(ErrorKind kind);

// The largest request body that readJSON looks at.
inline constexpr size_t kMaxJSONBody = 1 << 20;
// The largest body the listener accepts at all (larger ones get 413).
inline constexpr size_t kMaxRequestBody = 8 << 20;
// The largest body read for a client that is not signed in: the sign-in
// routes' bodies are small, and nobody else gets a large one read.
inline constexpr size_t kMaxAnonymousBody = 64 << 10;

// Decodes the first JSON value within the first kMaxJSONBody bytes of the
// body into `out` with its fromJSON; what follows the value is not read. On
// failure answers 400 "bad request body" and returns false.
template <class T>
bool readJSON(Call& c, T& out);
bool readJSONValue(Call& c, JSON& out);

template <class T>
bool readJSON(Call& c, T& out) {
  JSON j;
  if (!readJSONValue(c, j)) return false;
  T value{};
  if (!fromJSON(j, value)) {
    fail(c.res, 400, "bad request body");
    return false;
  }
  out = std::move(value);
  return true;
}

// host and port of a listen address ("127.0.0.1:5080", "[::1]:80", ":5080").
Result<std::pair<std::string, int>> splitHostPort(const std::string& addr);

class HTTPListener;

// The HTTP listener, one thread per connection. Its limits, each deliberate:
// - connections: at most max_connections at once; a connection beyond them,
//   or one for which no thread can be started, is answered 503 on the
//   accepting thread and closed, and the process carries on;
// - request line and headers: the whole block must arrive within
//   header_limit of the connection's start (of the first byte, for later
//   requests on a kept connection) and within max_header_bytes, however
//   slowly the client trickles it;
// - between requests: a kept connection waits idle_limit for the next one,
//   and serves any number of requests (no low per-connection cap);
// - body: read only after before_body has seen the headers (so the access
//   guard can refuse before a large body is read); each read of it may wait
//   header_limit for data; responses may take as long as the client reads.
// A POST, PUT, PATCH or DELETE with neither Content-Length nor
// Transfer-Encoding has an empty body, as HTTP/1.1 says.
class HTTPServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Sees a request once its headers are in, before its body is read; returns
  // false when it has answered the request itself. The body is then never
  // read and the connection is closed after the answer.
  using HeaderCheck = std::function<bool(const httplib::Request&, httplib::Response&)>;

  struct Options {
    std::chrono::milliseconds drain_limit{std::chrono::seconds(10)};
    std::chrono::milliseconds header_limit{std::chrono::seconds(15)};
    std::chrono::milliseconds idle_limit{std::chrono::seconds(60)};
    int max_connections = 128;
    size_t max_header_bytes = 64 << 10;
    HeaderCheck before_body;
  };

  HTTPServer(Handler handler, Options opts);
  explicit HTTPServer(Handler handler,
                      std::chrono::milliseconds drain_limit = std::chrono::seconds(10));
  ~HTTPServer();

  // Binds the address; an empty host binds every address of both IPv4 and
  // IPv6. The error names the cause ("bind: Address already in use").
  Result<> bind(const std::string& listen);
  // The port actually bound (useful with port 0).
  int port() const { return port_; }
  // Accepts connections until stop(); fails when accepting fails otherwise.
  Result<> serve();
  // Stops accepting, closes idle connections and lets serve() return after
  // requests in progress ended, at most the drain limit.
  void stop();
  bool drained() const;

  static constexpr std::chrono::seconds kHeaderLimit{15};
  // Requests served on one kept connection before it is closed.
  static constexpr size_t kMaxRequestsPerConnection = 10000;

 private:
  std::unique_ptr<HTTPListener> svr_;
  std::mutex mu_;  // guards started_ and stopping_
  bool started_ = false;
  bool stopping_ = false;
  std::atomic<bool> finished_{false};
  std::atomic<bool> drained_{true};
  int port_ = 0;
};

}  // namespace tnvk
