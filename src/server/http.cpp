#include "server/http.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sys.h"
#include "common/text.h"

namespace tnvk {

std::string Call::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

int64_t Call::pathInt(std::string_view name) const {
  return parseInt(param(name)).value_or(0);
}

namespace {

std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> out = splitString(path, '/');
  return out;
}

}  // namespace

void Router::add(std::string method, std::string pattern, RouteFn fn) {
  routes_.push_back(Route{std::move(method), pathSegments(pattern), std::move(fn)});
}

const RouteFn* Router::match(const std::string& method, const std::string& path,
                             std::vector<std::pair<std::string, std::string>>& params) const {
  const std::string& m = method == "HEAD" ? std::string("GET") : method;
  std::vector<std::string> segs = pathSegments(path);
  for (const auto& r : routes_) {
    if (r.method != m || r.segments.size() != segs.size()) continue;
    std::vector<std::pair<std::string, std::string>> found;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& p = r.segments[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) ok = false;
        found.emplace_back(p.substr(1, p.size() - 2), segs[i]);
      } else {
        ok = p == segs[i];
      }
    }
    if (ok) {
      params = std::move(found);
      return &r.fn;
    }
  }
  return nullptr;
}

void writeJSON(httplib::Response& res, int status, const JSON& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  if (value.is_null()) {
    res.set_header("Content-Type", "application/json");
    return;
  }
  res.set_content(jsonCompact(value) + "\n", "application/json");
}

JSON okJSON() {
  JSON j = JSON::object();
  j["ok"] = true;
  return j;
}

int httpStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kConflict:
    case ErrorKind::kStopped:
      return 409;
    case ErrorKind::kTimeout:
      return 504;
    case ErrorKind::kOther:
    case ErrorKind::kClosed:
      break;
  }
  return 500;
}

void fail(httplib::Response& res, int status, std::string_view message) {
  JSON j = JSON::object();
  j["detail"] = message;
  writeJSON(res, status, j);
}

bool readJSONValue(Call& c, JSON& out) {
  std::string_view body = c.req.body;
  if (body.size() > kMaxJSONBody) body = body.substr(0, kMaxJSONBody);
  auto j = parseFirstJSON(body);
  if (!j) {
    fail(c.res, 400, "bad request body");
    return false;
  }
  out = std::move(*j);
  return true;
}

// ---- connections ----

void ThreadPerConnection::shutdown() {
  bool done = threads_.waitIdle(drain_limit_);
  *drained_ = done;
  if (!done) threads_.abandon();
}

// ---- listener ----

Result<std::pair<std::string, int>> splitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return errf("address {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return errf("address {}: too many colons in address", addr);
  }
  auto p = parseInt(port);
  if (!p || *p < 0 || *p > 65535) return errf("address {}: invalid port", addr);
  return std::pair{host, static_cast<int>(*p)};
}

HTTPServer::HTTPServer(Handler handler, std::chrono::milliseconds drain_limit) {
  auto h = [handler](const httplib::Request& req, httplib::Response& res) { handler(req, res); };
  for (const char* pattern : {".*"}) {
    svr_.Get(pattern, h);
    svr_.Post(pattern, h);
    svr_.Put(pattern, h);
    svr_.Delete(pattern, h);
    svr_.Patch(pattern, h);
    svr_.Options(pattern, h);
  }
  svr_.new_task_queue = [this, drain_limit] {
    return new ThreadPerConnection(drain_limit, &drained_);
  };
  // Headers must arrive within the limit; a body or a download may take as
  // long as it takes, as long as the peer keeps the data moving.
  svr_.set_read_timeout(kHeaderLimit);
  svr_.set_write_timeout(std::chrono::hours(24));
  svr_.set_payload_max_length(kMaxRequestBody);
}

HTTPServer::~HTTPServer() = default;

Result<> HTTPServer::bind(const std::string& listen) {
  auto [host, port] = TNVK_TRY(splitHostPort(listen));
  // Try the address ourselves first: the library only says yes or no, and
  // the administrator needs the reason.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0) return errf("listen tcp {}: lookup {}: {}", listen, host, gai_strerror(gai));
  int bind_errno = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      bind_errno = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      bind_errno = 0;
      break;
    }
    bind_errno = errno;
  }
  ::freeaddrinfo(res);
  if (bind_errno != 0) {
    return errf("listen tcp {}: bind: {}", listen, std::strerror(bind_errno));
  }
  if (port == 0) {
    port_ = svr_.bind_to_any_port(host.empty() ? "0.0.0.0" : host);
    if (port_ <= 0) return errf("listen tcp {}: bind failed", listen);
  } else {
    if (!svr_.bind_to_port(host.empty() ? "0.0.0.0" : host, port)) {
      return errf("listen tcp {}: bind failed", listen);
    }
    port_ = port;
  }
  return {};
}

Result<> HTTPServer::serve() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    started_ = true;
  }
  bool ok = svr_.listen_after_bind();
  finished_ = true;
  std::lock_guard lock(mu_);
  if (!ok && !stopping_) return err("accept failed");
  return {};
}

void HTTPServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (!started_) return;
  }
  // The listener may not have reached its accept loop yet; the library's
  // stop only takes effect once it has.
  while (!svr_.is_running() && !finished_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  svr_.stop();
}

bool HTTPServer::drained() const {
  return drained_;
}

}  // namespace tnvk
