// The request chain as a client meets it over HTTP: what reaches the routes,
// what is refused before them, and the page's base address.
#include <gtest/gtest.h>

#include "server/auth.h"
#include "server/http.h"
#include "server/server.h"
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
    http_ = std::make_unique<HttpServer>(
        [this](const httplib::Request& req, httplib::Response& res) { server_->handle(req, res); });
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
  std::unique_ptr<HttpServer> http_;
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

}  // namespace
}  // namespace tnvk
