#include "server/cgi.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>

#include <httplib.h>

#include "common/sys.h"
#include "common/text.h"
#include "server/cgisecret.h"
#include "server/dsm.h"

extern char** environ;

namespace tnvk {

namespace {

// The package's data directory: where the bridge finds the secret when
// TNVK_CGI_SECRET_FILE does not name it.
constexpr std::string_view kPackageDataDir = "/var/packages/tarnvik/var";
constexpr auto kBridgeDSMLimit = std::chrono::seconds(3);
// The API takes small JSON bodies; a larger announced body is refused before
// the bridge would set memory aside for it.
constexpr int64_t kMaxBody = 16 << 20;

std::string env(const GetEnv& getenv, const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// HTTP_X_FORWARDED_FOR -> X-Forwarded-For.
std::string headerName(std::string_view cgi_name) {
  std::string out;
  bool start = true;
  for (char c : cgi_name) {
    if (c == '_') {
      out += '-';
      start = true;
    } else {
      out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                   : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      start = false;
    }
  }
  return out;
}

// Headers that describe the browser's connection to the web server, not the
// request; the bridge's own connection to the server has its own. "Proxy"
// is never a request header: a browser that sends one must not have it
// taken for a proxy setting anywhere down the line.
bool hopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"Connection", "Keep-Alive",        "Proxy",
                                              "Te",         "Transfer-Encoding", "Upgrade",
                                              "Host",       "Content-Length",    "Trailer"};
  return std::find(std::begin(kHop), std::end(kHop), name) != std::end(kHop);
}

// The browser's request headers as DSM's web server passed them.
httplib::Headers browserHeaders(const GetEnv& getenv) {
  httplib::Headers h;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || !kv.starts_with("HTTP_")) continue;
    std::string name = headerName(kv.substr(5, eq - 5));
    if (hopByHop(name)) continue;
    h.emplace(name, std::string(kv.substr(eq + 1)));
  }
  if (std::string ct = env(getenv, "CONTENT_TYPE"); !ct.empty()) h.emplace("Content-Type", ct);
  return h;
}

// The request body on standard input: CONTENT_LENGTH bytes.
Result<std::string> requestBody(const GetEnv& getenv) {
  std::string len_text = env(getenv, "CONTENT_LENGTH");
  if (len_text.empty()) return std::string();
  auto len = parseInt(len_text);
  if (!len || *len < 0 || *len > kMaxBody) return err("bad CONTENT_LENGTH " + len_text);
  std::string body(static_cast<size_t>(*len), '\0');
  size_t got = TNVK_TRY(readFull(0, body.data(), body.size()));
  body.resize(got);
  return body;
}

// What DSM's authentication program says about the browser's request, run
// with the environment the web server gave the bridge.
std::string bridgeDSMUser(const GetEnv& getenv) {
  std::string program = dsmAuthProgram(getenv("TNVK_DSM_AUTH_CGI"));
  if (!pathExists(program)) return {};
  auto out = runLimited({program}, environmentWith({}), kBridgeDSMLimit);
  if (!out || !*out) return {};
  return dsmUserName((*out)->out);
}

Result<> emit(std::string_view s) {
  return writeAll(1, s);
}

void answerBadGateway(const std::string& why) {
  auto r = emit(
      "Status: 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n\r\nThe tarnvik server cannot be reached: " +
      why + "\n");
  (void)r;
}

}  // namespace

bool isCGI(const GetEnv& getenv) {
  return !env(getenv, "GATEWAY_INTERFACE").empty() && !env(getenv, "REQUEST_METHOD").empty();
}

KeptStatus keepAPIErrors(const std::string& path, int status) {
  if (path.starts_with("/api/") && (status == 403 || status == 404 || status >= 500)) {
    return {422, std::to_string(status)};
  }
  return {status, ""};
}

int runCGI(const GetEnv& getenv) {
  std::string listen = env(getenv, "TNVK_LISTEN");
  if (listen.empty()) listen = "127.0.0.1:5080";
  const std::string script = env(getenv, "SCRIPT_NAME");
  std::string secret;
  if (auto text = readFile(cgiSecretPath(std::string(kPackageDataDir), getenv))) {
    secret = std::string(trimSpace(*text));
  }

  std::string uri = env(getenv, "REQUEST_URI");
  if (uri.empty()) {
    uri = script + env(getenv, "PATH_INFO");
    if (std::string q = env(getenv, "QUERY_STRING"); !q.empty()) uri += "?" + q;
  }
  std::string path = uri.substr(0, uri.find('?'));
  std::string query = uri.size() > path.size() ? uri.substr(path.size()) : "";
  if (!script.empty() && path.starts_with(script)) path.erase(0, script.size());
  if (path.empty()) path = "/";

  auto body = requestBody(getenv);
  if (!body) {
    auto r =
        emit("Status: 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
             body.error().message() + "\n");
    (void)r;
    return 1;
  }

  httplib::Request req;
  req.method = env(getenv, "REQUEST_METHOD");
  req.path = path + query;
  req.headers = browserHeaders(getenv);
  req.body = std::move(*body);
  req.headers.erase("X-TNVK-CGI");
  req.headers.erase("X-TNVK-DSM-User");
  req.headers.erase("X-Forwarded-Prefix");
  req.headers.emplace("Host", listen);
  req.headers.emplace("X-Forwarded-Prefix", script);
  if (!secret.empty()) {
    req.headers.emplace("X-TNVK-CGI", secret);
    if (path == "/api/auth/status") {
      if (std::string user = bridgeDSMUser(getenv); !user.empty()) {
        req.headers.emplace("X-TNVK-DSM-User", user);
      }
    }
  }
  std::string scheme = env(getenv, "REQUEST_SCHEME");
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!env(getenv, "HTTPS").empty() || scheme == "https") {
    req.headers.erase("X-Forwarded-Proto");
    req.headers.emplace("X-Forwarded-Proto", "https");
  }
  if (std::string remote = env(getenv, "REMOTE_ADDR"); !remote.empty()) {
    req.headers.erase("X-Forwarded-For");
    req.headers.emplace("X-Forwarded-For", remote);
  }

  // The answer goes out as it arrives: headers first, then every piece of
  // the body written straight to the web server, so that a download never
  // sits in the bridge's memory.
  bool started = false;
  bool write_failed = false;
  req.response_handler = [&](const httplib::Response& res) {
    KeptStatus kept = keepAPIErrors(path, res.status);
    std::string head = "Status: " + std::to_string(kept.status) + " " +
                       (kept.status == 422 ? std::string("Unprocessable Entity") : res.reason) +
                       "\r\n";
    for (const auto& [k, v] : res.headers) {
      if (hopByHop(headerName(k)) && headerName(k) != "Content-Length") continue;
      if (k.find_first_of("\r\n") != std::string::npos ||
          v.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      head += k + ": " + v + "\r\n";
    }
    if (!kept.tnvk_status.empty()) head += "X-TNVK-Status: " + kept.tnvk_status + "\r\n";
    head += "\r\n";
    started = true;
    if (!emit(head)) write_failed = true;
    return !write_failed;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (!emit(std::string_view(data, n))) write_failed = true;
    return !write_failed;
  };

  std::string host = listen;
  int port = 80;
  if (size_t colon = listen.rfind(':'); colon != std::string::npos) {
    host = listen.substr(0, colon);
    auto p = parseInt(listen.substr(colon + 1));
    if (p) port = static_cast<int>(*p);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  httplib::Client cli(host, port);
  cli.set_decompress(false);
  cli.set_url_encode(false);
  cli.set_connection_timeout(10);
  // Long answers (downloads, slow API calls) must not be cut off.
  cli.set_read_timeout(3600);
  cli.set_write_timeout(60);

  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  if (cli.send(req, res, err)) return 0;
  if (!started) {
    answerBadGateway(httplib::to_string(err));
    return 0;
  }
  // Cut off halfway: the web server sees the answer end early.
  return 1;
}

}  // namespace tnvk
