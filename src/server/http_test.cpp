#include "server/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/raw_http.h"

namespace tnvk {
namespace {

TEST(Router, MatchesMethodAndSegments) {
  Router r;
  std::string hit;
  r.add("GET", "/api/hosts", [&](Call&) { hit = "list"; });
  r.add("DELETE", "/api/hosts/{id}", [&](Call&) { hit = "delete"; });
  r.add("GET", "/api/exports/{name}", [&](Call&) { hit = "export"; });
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // nullptr: no route
    const char* param;
  } cases[] = {
      {"GET", "/api/hosts", "list", ""},
      {"HEAD", "/api/hosts", "list", ""},
      {"PUT", "/api/hosts", nullptr, ""},
      {"DELETE", "/api/hosts/12", "delete", "12"},
      {"DELETE", "/api/hosts/abc", "delete", "abc"},
      {"DELETE", "/api/hosts/", nullptr, ""},
      {"DELETE", "/api/hosts/1/x", nullptr, ""},
      {"GET", "/api/exports/vm-100.ova", "export", "vm-100.ova"},
      {"GET", "/api/hostsx", nullptr, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> params;
    const RouteFn* fn = r.match(c.method, c.path, params);
    if (!c.want) {
      EXPECT_EQ(fn, nullptr) << c.method << " " << c.path;
      continue;
    }
    ASSERT_NE(fn, nullptr) << c.method << " " << c.path;
    hit.clear();
    httplib::Request req;
    httplib::Response res;
    Call call{req, res, params};
    (*fn)(call);
    EXPECT_EQ(hit, c.want);
    if (*c.param) {
      EXPECT_EQ(call.params.front().second, c.param);
    }
  }
}

TEST(Call, PathIntGivesZeroForText) {
  httplib::Request req;
  httplib::Response res;
  Call c{req, res, {{"id", "42"}, {"bad", "4x"}, {"neg", "-3"}}};
  EXPECT_EQ(c.pathInt("id"), 42);
  EXPECT_EQ(c.pathInt("bad"), 0);
  EXPECT_EQ(c.pathInt("neg"), -3);
  EXPECT_EQ(c.pathInt("missing"), 0);
}

struct Body {
  std::string name;
  int64_t n = 0;
};
Result<> fromJSON(const JSON& j, Body& b) {
  JSONIn in(j);
  in.get("name", b.name);
  in.get("n", b.n);
  return in.done();
}

TEST(ReadJSON, FirstValueWithinTheLimit) {
  struct Case {
    std::string body;
    bool ok;
    const char* name;
  } cases[] = {
      {R"({"name":"a","n":1})", true, "a"},
      {R"({"name":"a"} and then some text)", true, "a"},
      {R"({"name":"a","unknown":[1,2]})", true, "a"},
      {"", false, ""},
      {"{", false, ""},
      {R"({"name":1})", false, ""},
      {R"({"n":"1"})", false, ""},
      {"[1]", false, ""},
      {R"({"name":")" + std::string(kMaxJSONBody, 'x') + R"("})", false, ""},
      {R"({"name":"b"})" + std::string(kMaxJSONBody, ' '), true, "b"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.body = c.body;
    httplib::Response res;
    Call call{req, res, {}};
    Body b;
    bool ok = readJSON(call, b);
    EXPECT_EQ(ok, c.ok) << c.body.substr(0, 40);
    if (ok) {
      EXPECT_EQ(b.name, c.name);
    } else {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, "{\"detail\":\"bad request body\"}\n");
      EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
    }
  }
}

TEST(Listen, SplitHostPort) {
  EXPECT_EQ(splitHostPort("127.0.0.1:5080").value(),
            (std::pair<std::string, int>{"127.0.0.1", 5080}));
  EXPECT_EQ(splitHostPort(":80").value(), (std::pair<std::string, int>{"", 80}));
  EXPECT_EQ(splitHostPort("[::1]:8080").value(), (std::pair<std::string, int>{"::1", 8080}));
  EXPECT_FALSE(splitHostPort("localhost"));
  EXPECT_FALSE(splitHostPort("::1:80"));
  EXPECT_FALSE(splitHostPort("h:99999"));
}

TEST(HTTPServer, ShutdownWaitsForRequestsUpToTheDrainLimit) {
  using namespace std::chrono_literals;
  std::atomic<int> entered{0};
  HTTPServer http(
      [&](const httplib::Request& req, httplib::Response& res) {
        entered++;
        std::this_thread::sleep_for(req.path == "/slow" ? 3000ms : 300ms);
        res.set_content("done", "text/plain");
      },
      1000ms);
  ASSERT_TRUE(http.bind("127.0.0.1:0"));
  std::jthread serving([&] { EXPECT_TRUE(http.serve()); });
  httplib::Client c("127.0.0.1", http.port());
  std::jthread quick([&] {
    auto r = c.Get("/quick");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  });
  while (entered < 1) std::this_thread::sleep_for(1ms);
  http.stop();
  serving.join();
  quick.join();
  // The quick request got its answer: the stop waited for it.
  EXPECT_TRUE(http.drained());

  // A connection that outlives the drain keeps using its server object, as
  // in the product, where the process then ends; so this one is never freed.
  // Its request is held until the stop has returned: a stop that waited for
  // it would never return.
  static std::atomic<bool> release{false};
  static std::atomic<int> slow_entered{0};
  static HTTPServer* leftover = new HTTPServer(
      [](const httplib::Request&, httplib::Response& res) {
        slow_entered++;
        auto limit = std::chrono::steady_clock::now() + 120s;
        while (!release && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(5ms);
        }
        res.set_content("done", "text/plain");
      },
      500ms);
  HTTPServer& slow_http = *leftover;
  ASSERT_TRUE(slow_http.bind("127.0.0.1:0"));
  std::jthread serving2([&] { EXPECT_TRUE(slow_http.serve()); });
  httplib::Client c2("127.0.0.1", slow_http.port());
  std::jthread slow([&] { c2.Get("/slow"); });
  while (slow_entered < 1) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  slow_http.stop();
  serving2.join();
  auto took = std::chrono::steady_clock::now() - t0;
  release = true;
  EXPECT_FALSE(slow_http.drained());
  EXPECT_GE(took, 450ms);
}

TEST(HTTPServer, StopBeforeServeDoesNotHang) {
  HTTPServer http([](const httplib::Request&, httplib::Response&) {});
  ASSERT_TRUE(http.bind("127.0.0.1:0"));
  http.stop();
  EXPECT_TRUE(http.serve());
}

// A listener in this process that answers every request with its method,
// the body's size and the client's address.
class Frame : public ::testing::Test {
 protected:
  void start(HTTPServer::Options o, const std::string& listen = "127.0.0.1:0") {
    http_ = std::make_unique<HTTPServer>(
        [this](const httplib::Request& req, httplib::Response& res) {
          handled_++;
          res.set_content(
              req.method + " " + std::to_string(req.body.size()) + " " + req.remote_addr,
              "text/plain");
        },
        o);
    ASSERT_TRUE(http_->bind(listen));
    thread_ = std::jthread([this] { ASSERT_TRUE(http_->serve()); });
  }
  void TearDown() override {
    if (http_) http_->stop();
  }
  testing::RawClient connect(const std::string& host = "127.0.0.1") {
    auto c = testing::RawClient::connect(host, http_->port());
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  std::unique_ptr<HTTPServer> http_;
  std::jthread thread_;
  std::atomic<int> handled_{0};
};

constexpr auto kLong = std::chrono::seconds(30);  // for what must happen, however loaded
constexpr const char* kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

// The header block has one deadline: a client that trickles a header line
// every 200 ms, each read well within any per-read limit, is cut off once
// the block's time is up, and nothing reaches the handler.
TEST_F(Frame, HeaderBlockHasOneDeadline) {
  start({.header_limit = std::chrono::seconds(1)});
  auto c = connect();
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: t\r\n"));
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + kLong;
       !closed && std::chrono::steady_clock::now() < until;) {
    if (!c.send("X-Slow: still coming\r\n")) break;  // the server closed it
    closed = c.waitClosed(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(closed || c.waitClosed(kLong));
  EXPECT_EQ(c.pending().find(" 200 "), std::string::npos) << c.pending();
  EXPECT_EQ(handled_, 0);
}

// A header block beyond the size cap is refused, however fast it comes.
TEST_F(Frame, HeaderBlockHasASizeCap) {
  start({});
  auto c = connect();
  std::string req = "GET /x HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 100; ++i) req += fmt::format("X-Pad-{}: {}\r\n", i, std::string(1000, 'p'));
  ASSERT_TRUE(c.send(req + "\r\n"));
  auto r = c.read(kLong);
  if (r) {
    EXPECT_EQ(r->status, 400);
  }
  EXPECT_EQ(handled_, 0);
}

// A kept connection serves many requests (not five), says how long it stays
// open when idle, and is closed once that time has passed.
TEST_F(Frame, KeptConnectionServesManyRequestsAndClosesWhenIdle) {
  // Long enough that a loaded machine does not pause that long between two
  // requests of the loop below.
  start({.idle_limit = std::chrono::seconds(5)});
  auto c = connect();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.send(kGet));
    auto r = c.read(kLong);
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Keep-Alive"), "timeout=5, max=10000");
    EXPECT_EQ(r->header("Connection"), "");
  }
  EXPECT_TRUE(c.waitClosed(kLong));
}

// POST, PUT and DELETE without Content-Length and Transfer-Encoding (as
// "curl -X POST URL" sends them) carry an empty body; the connection goes on.
TEST_F(Frame, RequestWithoutLengthHasAnEmptyBody) {
  start({});
  auto c = connect();
  for (const char* method : {"POST", "PUT", "DELETE", "POST"}) {
    ASSERT_TRUE(c.send(fmt::format("{} /x HTTP/1.1\r\nHost: t\r\nAccept: */*\r\n\r\n", method)));
    auto r = c.read(kLong);
    ASSERT_TRUE(r) << method << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->body, std::string(method) + " 0 127.0.0.1");
  }
}

// Connections beyond the limit are answered 503 at once and closed; once a
// connection ends, a new one is served again.
TEST_F(Frame, ConnectionsBeyondTheLimitGet503) {
  start({.max_connections = 2});
  // Two clients that connect and say nothing hold both places.
  std::optional<testing::RawClient> a(connect()), b(connect());
  auto extra = connect();
  auto r = extra.read(kLong);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"detail\":\"the NAS is busy; try again in a moment\"}\n");
  EXPECT_TRUE(extra.waitClosed(kLong));
  a.reset();
  // The place is free once the server has seen the close: try until then.
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + kLong;
       status != 200 && std::chrono::steady_clock::now() < until;) {
    auto c = connect();
    if (!c.send(kGet)) continue;
    auto got = c.read(kLong);
    status = got ? got->status : 0;
  }
  EXPECT_EQ(status, 200);
}

// An empty host listens on both families; IPv4 clients are known by their
// plain IPv4 address.
TEST_F(Frame, EmptyHostListensOnIPv4AndIPv6) {
  start({}, ":0");
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto c = testing::RawClient::connect(host, http_->port());
    ASSERT_TRUE(c) << host << ": " << c.error().message();
    ASSERT_TRUE(c->send(kGet));
    auto r = c->read(kLong);
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->body, std::string("GET 0 ") + host);
  }
}

}  // namespace
}  // namespace tnvk
