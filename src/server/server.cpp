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
  }
  registerSettingsRoutes(router_, {.state = *p.store});
  if (p.runs) registerRunRoutes(router_, {.state = *p.store, .runs = *p.runs});
}

void Server::handle(const httplib::Request& req, httplib::Response& res) {
  const bool api = req.path.starts_with("/api/");
  auto start = std::chrono::steady_clock::now();
  dispatch(req, res);
  if (api) {
    auto took =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    logf("{} {} ({})", req.method, req.path, durationText(took));
  }
}

void Server::dispatch(const httplib::Request& req, httplib::Response& res) {
  if (req.path.starts_with("/api/") && !req.path.starts_with("/api/auth/")) {
    if (!parts_.auth->guard(req, res)) return;
  }
  Call call{req, res, {}};
  if (const RouteFn* fn = router_.match(req.method, req.path, call.params)) {
    (*fn)(call);
    return;
  }
  serveConsole(req, res);
}

std::string Server::page(const httplib::Request& req) const {
  JSON boot = JSON::object();
  boot["setup_required"] = parts_.store->accounts().empty();
  boot["version"] = kVersion;
  std::string base = req.get_header_value("X-Forwarded-Prefix");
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
