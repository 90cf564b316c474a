#include "server/server.h"

#include <chrono>

#include "common/embedded.h"
#include "common/log.h"
#include "common/text.h"
#include "runner/runner.h"
#include "server/api.h"

extern const tnvk::EmbeddedFile kWebFiles[];
extern const std::size_t kWebFiles_count;

namespace tnvk {

namespace {

std::string contentType(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : toLower(name.substr(dot));
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// Paths behind the access guard.
bool guardedPath(const std::string& path) {
  return path.starts_with("/api/") && !path.starts_with("/api/auth/");
}

void replaceFirst(std::string& s, std::string_view what, std::string_view with) {
  auto pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::create(Config config, Parts parts) {
  std::unique_ptr<Server> s(new Server(std::move(config), parts));
  if (kWebFiles_count == 0) return err("embedded UI missing: no console files");
  auto index = findEmbedded(kWebFiles, kWebFiles_count, "index.html");
  if (!index) return err("embedded UI missing index.html: file does not exist");
  s->index_html_ = std::string(*index);
  s->registerRoutes();
  return s;
}

void registerAuthRoutes(Router& router, const AuthRoutesDeps& deps) {
  deps.auth.registerRoutes(router);
}

// The route table of api.h, in its order.
void Server::registerRoutes() {
  Parts& p = parts_;
  registerAuthRoutes(router_, {.auth = *p.auth});
  if (p.ssh) {
    std::function<void()> resync;
    if (p.runner) resync = [r = p.runner] { r->resync(); };
    registerHostRoutes(router_,
                       {.config = config_, .state = *p.store, .ssh = *p.ssh, .resync = resync});
  }
  if (p.runner && p.runs) {
    registerJobRoutes(router_, {.state = *p.store, .runner = *p.runner, .runs = *p.runs});
  }
  if (p.chunks) {
    registerBackupRoutes(router_, {.chunks = *p.chunks});
    registerUsageRoutes(router_, {.chunks = *p.chunks});
  }
  if (p.services) {
    registerStoreRoutes(router_, {.config = config_, .services = *p.services});
    registerRestoreRoutes(router_, {.services = *p.services});
    registerExportRoutes(router_, {.services = *p.services});
  }
  registerSettingsRoutes(router_, {.state = *p.store});
  if (p.runs) registerRunRoutes(router_, {.state = *p.store, .runs = *p.runs});
}

void Server::handle(const httplib::Request& req, httplib::Response& res) {
  auto start = std::chrono::steady_clock::now();
  dispatch(req, res);
  logRequest(req, start);
}

void Server::logRequest(const httplib::Request& req, std::chrono::steady_clock::time_point start) {
  if (!req.path.starts_with("/api/")) return;
  auto took =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logf("{} {} ({})", req.method, req.path, durationText(took));
}

bool Server::beforeBody(const httplib::Request& req, httplib::Response& res) {
  auto start = std::chrono::steady_clock::now();
  if (admitBody(req, res)) return true;
  logRequest(req, start);
  return false;
}

namespace {

bool changesState(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The media type of a Content-Type value, without parameters, lower case.
std::string mediaType(std::string_view value) {
  return toLower(trimSpace(value.substr(0, value.find(';'))));
}

// "host[:port]" of an origin such as "http://nas:5080"; "" when it has none.
std::string_view originAuthority(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  return origin.substr(scheme + 3);
}

}  // namespace

bool Server::sameOrigin(const httplib::Request& req, httplib::Response& res) {
  if (!req.path.starts_with("/api/") || !changesState(req.method)) return true;
  // Browsers say where a request comes from, and pages cannot change it. A
  // page of another site, or of another app on the same NAS (the same site,
  // another port), must not use the console's session to change anything.
  if (req.has_header("Sec-Fetch-Site")) {
    std::string site = toLower(req.get_header_value("Sec-Fetch-Site"));
    if (site != "same-origin" && site != "none") {
      fail(res, 403, "requests from other sites are not accepted");
      return false;
    }
  } else if (req.has_header("Origin") && !parts_.auth->viaDSM(req)) {
    // Browsers without Sec-Fetch-Site: the origin must name this server. (The
    // bridge sends its own Host, and proves itself with its secret.)
    std::string origin = req.get_header_value("Origin");
    if (!equalFold(originAuthority(origin), req.get_header_value("Host"))) {
      fail(res, 403, "requests from other sites are not accepted");
      return false;
    }
  }
  // A form can post text, but not JSON: every body the API takes is JSON.
  bool has_body = req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
  if ((has_body || req.has_header("Content-Type")) &&
      mediaType(req.get_header_value("Content-Type")) != "application/json") {
    fail(res, 415, "send the request body as JSON, with Content-Type: application/json");
    return false;
  }
  return true;
}

bool Server::admitBody(const httplib::Request& req, httplib::Response& res) {
  if (!sameOrigin(req, res)) return false;
  if (req.has_header("Transfer-Encoding")) {
    fail(res, 411, "send the request body with a Content-Length header");
    return false;
  }
  int64_t length = 0;
  if (req.has_header("Content-Length")) {
    auto n = parseInt(req.get_header_value("Content-Length"));
    if (!n || *n < 0) {
      fail(res, 400, "bad Content-Length");
      return false;
    }
    length = *n;
  }
  if (length > static_cast<int64_t>(kMaxRequestBody)) {
    fail(res, 413, "the request body is too large");
    return false;
  }
  if (length > static_cast<int64_t>(kMaxAnonymousBody) && parts_.auth->currentUser(req).empty()) {
    if (guardedPath(req.path)) return parts_.auth->guard(req, res);
    fail(res, 413, "the request body is too large");
    return false;
  }
  return true;
}

void Server::dispatch(const httplib::Request& req, httplib::Response& res) {
  if (!sameOrigin(req, res)) return;
  if (guardedPath(req.path) && !parts_.auth->guard(req, res)) return;
  Call call{req, res, {}};
  if (const RouteFn* fn = router_.match(req.method, req.path, call.params)) {
    (*fn)(call);
    return;
  }
  serveConsole(req, res);
}

std::string Server::forwardedPrefix(const httplib::Request& req) const {
  // The prefix becomes the page's base address, from which the browser loads
  // the console's script: only the bridge, which proves itself with the
  // shared secret, may set it, and only as a path on this site. "//host",
  // "/\host" (browsers read a backslash as "/") and control characters, which
  // browsers drop from addresses, could each point it at another site.
  if (parts_.auth == nullptr || !parts_.auth->viaDSM(req)) return {};
  std::string p = req.get_header_value("X-Forwarded-Prefix");
  if (p.empty() || p[0] != '/') return {};
  if (p.size() > 1 && (p[1] == '/' || p[1] == '\\')) return {};
  for (char ch : p) {
    if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return {};
  }
  return p;
}

std::string Server::page(const httplib::Request& req) const {
  JSON boot = JSON::object();
  boot["setup_required"] = parts_.store->accounts().empty();
  boot["version"] = kVersion;
  // After a damaged state file was set aside, the set-up form asks for the
  // code the server wrote on the NAS.
  if (parts_.store->accounts().empty()) {
    auto code = parts_.store->setupCode();
    if (!code || code->has_value()) boot["setup_code"] = true;
  }
  std::string base = forwardedPrefix(req);
  if (!base.empty() && base.back() == '/') base.pop_back();
  base += "/";
  std::string html = index_html_;
  // The prefix comes from the front web server; as an attribute value it must
  // not be able to end the attribute or the element.
  std::string href;
  for (char ch : base) {
    switch (ch) {
      case '"':
        href += "&#34;";
        break;
      case '<':
        href += "&lt;";
        break;
      case '>':
        href += "&gt;";
        break;
      case '&':
        href += "&amp;";
        break;
      default:
        href += ch;
    }
  }
  replaceFirst(html, "<!--TNVK_BASE-->", "<base href=\"" + href + "\">");
  // "<" inside the boot data is escaped so that no text in it can close the
  // script element.
  std::string data = jsonCompact(boot);
  replaceAll(data, "<", "\\u003c");
  replaceFirst(html, "<!--TNVK_BOOT-->", "<script>window.TNVK_BOOT=" + data + ";</script>");
  replaceAll(html, "__TNVK_VERSION__", kVersion);
  return html;
}

void Server::serveConsole(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  if (req.path == "/" || req.path == "/index.html") {
    res.status = 200;
    res.set_content(page(req), "text/html; charset=utf-8");
    return;
  }
  std::string_view name = req.path;
  if (name.starts_with("/")) name.remove_prefix(1);
  auto file = name.find('/') == std::string_view::npos
                  ? findEmbedded(kWebFiles, kWebFiles_count, name)
                  : std::nullopt;
  if (!file || name == "index.html") {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  // The status stays unset, so that the library answers a range request
  // with 206 and the part asked for.
  res.set_content(std::string(*file), contentType(name));
}

}  // namespace tnvk
