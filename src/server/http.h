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
// more specific rule: 404 not found, 409 conflict or stopped, 504 time limit,
// 500 otherwise.
int httpStatus(ErrorKind kind);

// The largest request body that readJSON looks at.
inline constexpr size_t kMaxJSONBody = 1 << 20;
// The largest body the listener accepts at all (larger ones get 413).
inline constexpr size_t kMaxRequestBody = 8 << 20;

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

// Runs tasks (connections) each on a thread of its own, so that a long
// download never blocks the console. shutdown() waits for running connections
// up to the drain limit; threads still running then are left to end with the
// process.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::chrono::milliseconds drain_limit, std::atomic<bool>* drained)
      : drain_limit_(drain_limit), drained_(drained) {}
  void enqueue(std::function<void()> fn) override { threads_.spawn(std::move(fn)); }
  // Called by the listener once it stops accepting.
  void shutdown() override;

 private:
  std::chrono::milliseconds drain_limit_;
  std::atomic<bool>* drained_;
  ThreadSet threads_;
};

// host and port of a listen address ("127.0.0.1:5080", "[::1]:80", ":5080").
Result<std::pair<std::string, int>> splitHostPort(const std::string& addr);

// The HTTP listener: headers must arrive within 15 seconds, no other limits.
class HTTPServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit HTTPServer(Handler handler,
                      std::chrono::milliseconds drain_limit = std::chrono::seconds(10));
  ~HTTPServer();

  // Binds the address; the error names the cause ("bind: Address already in use").
  Result<> bind(const std::string& listen);
  // The port actually bound (useful with port 0).
  int port() const { return port_; }
  // Accepts connections until stop(); fails when accepting fails otherwise.
  Result<> serve();
  // Stops accepting and lets serve() return after at most the drain limit.
  void stop();
  bool drained() const;

  static constexpr std::chrono::seconds kHeaderLimit{15};

 private:
  httplib::Server svr_;
  std::mutex mu_;  // guards started_ and stopping_
  bool started_ = false;
  bool stopping_ = false;
  std::atomic<bool> finished_{false};
  std::atomic<bool> drained_{true};
  int port_ = 0;
};

}  // namespace tnvk
