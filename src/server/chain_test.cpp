// The request chain as a client meets it over HTTP: what reaches the routes,
// what is refused before them, and the page's base address.
#include <gtest/gtest.h>

#include "server/auth.h"
#include "server/http.h"
#include "server/server.h"
#include "support/raw_http.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(Store::open(dir_.path()).value());
    Auth::Options o;
    o.failure_pause = 0ms;
    auth_ = std::make_unique<Auth>(*store_, kSecret, o);
    Server::Parts parts;
    parts.store = store_.get();
    parts.auth = auth_.get();
    server_ = std::move(Server::create(Config{}, parts).value());
    HTTPServer::Options ho;
    ho.before_body = [this](const httplib::Request& req, httplib::Response& res) {
      return server_->beforeBody(req, res);
    };
    http_ = std::make_unique<HTTPServer>(
        [this](const httplib::Request& req, httplib::Response& res) { server_->handle(req, res); },
        ho);
    ASSERT_TRUE(http_->bind("127.0.0.1:0"));
    thread_ = std::jthread([this] { ASSERT_TRUE(http_->serve()); });
  }
  void TearDown() override {
    http_->stop();
    thread_.join();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", http_->port());
    c.set_read_timeout(60s);
    return c;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HTTPServer> http_;
  std::jthread thread_;
};

// The page's base address follows "X-Forwarded-Prefix" only when the bridge
// sent it (its secret proves that) and only when it is a path on this site.
TEST_F(Chain, ForwardedPrefixOnlyFromTheBridgeAndOnlyAsALocalPath) {
  struct Case {
    const char* secret;  // "X-TNVK-CGI"; nullptr: none
    std::string prefix;
    const char* base;
  } cases[] = {
      {kSecret, "/webman/3rdparty/tarnvik/index.cgi", "/webman/3rdparty/tarnvik/index.cgi/"},
      {kSecret, "/webman/3rdparty/tarnvik/index.cgi/", "/webman/3rdparty/tarnvik/index.cgi/"},
      {nullptr, "/webman/3rdparty/tarnvik/index.cgi", "/"},
      {"wrong", "/webman/3rdparty/tarnvik/index.cgi", "/"},
      {kSecret, "//evil.example/x", "/"},
      {kSecret, "/\\evil.example/x", "/"},
      {kSecret, "/a\\b", "/"},
      {kSecret, "https://evil.example/", "/"},
      {kSecret, "evil", "/"},
      {kSecret, "/\t/evil.example", "/"},
      {kSecret, "/", "/"},
  };
  auto c = client();
  for (const auto& k : cases) {
    httplib::Headers h{{"X-Forwarded-Prefix", k.prefix}};
    if (k.secret) h.emplace("X-TNVK-CGI", k.secret);
    auto r = c.Get("/", h);
    ASSERT_TRUE(r) << k.prefix;
    EXPECT_NE(r->body.find(std::string("<base href=\"") + k.base + "\">"), std::string::npos)
        << k.prefix << (k.secret ? " with a secret" : "");
  }
}

// The body of a client without a principal is not read beyond a small size:
// the client below announces a large body and sends only its headers, and
// the answer comes without it. A signed-in client's body is read.
TEST_F(Chain, LargeBodiesAreReadOnlyForSignedInClients) {
  auto raw = [&](const std::string& head) {
    auto c = testing::RawClient::connect("127.0.0.1", http_->port()).value();
    EXPECT_TRUE(c.send(head));
    auto r = c.read(30s);
    EXPECT_TRUE(r) << head << ": " << r.error().message();
    if (r && r->status != 100) {
      // A refusal ends the connection: the announced body never comes.
      EXPECT_EQ(r->header("Connection"), "close") << head;
      EXPECT_TRUE(c.waitClosed(30s)) << head;
    }
    return r ? *r : testing::RawResponse{};
  };
  auto post = [](const std::string& path, size_t length, std::string extra = "") {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n{}\r\n",
        path, length, extra);
  };
  struct Case {
    std::string head;
    int status;
    const char* detail;
  };
  const Case before_setup[] = {
      {post("/api/jobs", 8000000), 401, "create the administrator account first"},
  };
  for (const auto& c : before_setup) {
    auto r = raw(c.head);
    EXPECT_EQ(r.status, c.status) << c.head;
    EXPECT_EQ(r.body, fmt::format("{{\"detail\":\"{}\"}}\n", c.detail)) << c.head;
  }

  auto setup = client().Post(
      "/api/auth/setup", R"({"username":"admin","password":"correct horse"})", "application/json");
  ASSERT_EQ(setup->status, 200);
  std::string sc = setup->get_header_value("Set-Cookie");
  std::string cookie = "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";

  const Case after_setup[] = {
      {post("/api/jobs", 8000000), 401, "sign in required"},
      {post("/api/runs/1/stop", 100000), 401, "sign in required"},
      {post("/api/auth/login", 100000), 413, "the request body is too large"},
      {post("/api/auth/login", 9000000, cookie), 413, "the request body is too large"},
      {post("/api/auth/login", 10, "Transfer-Encoding: chunked\r\n"), 411,
       "send the request body with a Content-Length header"},
      {"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
       "Content-Length: -5\r\n\r\n",
       400, "bad Content-Length"},
      // A client that waits for "100 Continue" hears the refusal instead.
      {post("/api/jobs", 8000000, "Expect: 100-continue\r\n"), 401, "sign in required"},
  };
  for (const auto& c : after_setup) {
    auto r = raw(c.head);
    EXPECT_EQ(r.status, c.status) << c.head;
    EXPECT_EQ(r.body, fmt::format("{{\"detail\":\"{}\"}}\n", c.detail)) << c.head;
  }

  // Signed in, a body above the anonymous limit is read and reaches the route.
  std::string body = R"({"required":true})" + std::string(100000, ' ');
  auto c = testing::RawClient::connect("127.0.0.1", http_->port()).value();
  ASSERT_TRUE(c.send(post("/api/auth/login-required", body.size(), cookie) + body));
  auto r = c.read(30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");

  // A client that sends its large body at once still reads the refusal.
  auto whole = client().Post("/api/jobs", std::string(4 << 20, ' '), "application/json");
  ASSERT_TRUE(whole) << httplib::to_string(whole.error());
  EXPECT_EQ(whole->status, 401);
}

// A request that changes state must come from the console's own origin and
// carry JSON (or nothing). What a page of another site can send is refused:
// a form's text or URL-encoded body, a request its browser marks as from
// another site, or one whose Origin names another server.
TEST_F(Chain, StateChangesOnlyFromTheOwnOriginAndAsJson) {
  auto setup = client().Post(
      "/api/auth/setup", R"({"username":"admin","password":"correct horse"})", "application/json");
  ASSERT_EQ(setup->status, 200);
  std::string sc = setup->get_header_value("Set-Cookie");
  const std::string cookie = "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
  const std::string self = fmt::format("127.0.0.1:{}", http_->port());
  const std::string json = R"({"required":true})";
  auto request = [&](std::string method, std::string path, std::string headers, std::string body) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}{}Content-Length: {}\r\n\r\n{}", method,
                       path, self, cookie, headers, body.size(), body);
  };
  const std::string ct = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"json", request("POST", "/api/auth/login-required", ct, json), 200},
      {"json with charset",
       request("POST", "/api/auth/login-required",
               "Content-Type: Application/JSON; charset=utf-8\r\n", json),
       200},
      {"own origin",
       request("POST", "/api/auth/login-required", ct + "Origin: http://" + self + "\r\n", json),
       200},
      {"the browser says same origin",
       request("POST", "/api/auth/login-required",
               ct + "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + self + "\r\n", json),
       200},
      {"the bridge, which sends its own Host",
       request("POST", "/api/auth/login-required",
               ct + "Origin: https://nas:5001\r\nX-TNVK-CGI: " + kSecret + "\r\n", json),
       200},
      {"same site, other port",
       request("POST", "/api/auth/login-required", ct + "Sec-Fetch-Site: same-site\r\n", json),
       403},
      {"cross site",
       request("POST", "/api/auth/login-required", ct + "Sec-Fetch-Site: cross-site\r\n", json),
       403},
      {"other origin, older browser",
       request("POST", "/api/auth/login-required", ct + "Origin: http://127.0.0.1:1\r\n", json),
       403},
      {"opaque origin", request("POST", "/api/auth/login-required", ct + "Origin: null\r\n", json),
       403},
      {"form as text",
       request("POST", "/api/auth/login-required", "Content-Type: text/plain\r\n", json), 415},
      {"form url-encoded",
       request("POST", "/api/auth/login-required",
               "Content-Type: application/x-www-form-urlencoded\r\n", "required=true"),
       415},
      {"body without a type", request("POST", "/api/auth/login-required", "", json), 415},
      {"form without fields",
       request("POST", "/api/auth/logout", "Content-Type: application/x-www-form-urlencoded\r\n",
               ""),
       415},
      {"reading is not refused",
       request("GET", "/api/auth/status", "Sec-Fetch-Site: cross-site\r\n", ""), 200},
      // As "curl -X POST" sends it: no type, no body. Last: it signs out.
      {"no body", request("POST", "/api/auth/logout", "", ""), 200},
  };
  for (const auto& c : cases) {
    auto raw = testing::RawClient::connect("127.0.0.1", http_->port()).value();
    ASSERT_TRUE(raw.send(c.request));
    auto r = raw.read(30s);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (c.status == 403) {
      EXPECT_EQ(r->body, "{\"detail\":\"requests from other sites are not accepted\"}\n");
    } else if (c.status == 415) {
      EXPECT_EQ(r->body,
                "{\"detail\":\"send the request body as JSON, with Content-Type: "
                "application/json\"}\n");
    }
  }
}

}  // namespace
}  // namespace tnvk
