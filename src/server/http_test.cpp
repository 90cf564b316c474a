#include "server/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  auto t0 = std::chrono::steady_clock::now();
  http.stop();
  serving.join();
  quick.join();
  EXPECT_TRUE(http.drained());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);

  // A connection that outlives the drain keeps using its server object, as
  // in the product, where the process then ends; so this one is never freed.
  static HTTPServer* leftover = new HTTPServer(
      [&](const httplib::Request& req, httplib::Response& res) {
        entered++;
        std::this_thread::sleep_for(req.path == "/slow" ? 3000ms : 300ms);
        res.set_content("done", "text/plain");
      },
      500ms);
  HTTPServer& slow_http = *leftover;
  ASSERT_TRUE(slow_http.bind("127.0.0.1:0"));
  std::jthread serving2([&] { EXPECT_TRUE(slow_http.serve()); });
  httplib::Client c2("127.0.0.1", slow_http.port());
  entered = 0;
  std::jthread slow([&] { c2.Get("/slow"); });
  while (entered < 1) std::this_thread::sleep_for(1ms);
  t0 = std::chrono::steady_clock::now();
  slow_http.stop();
  serving2.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(slow_http.drained());
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2500ms);
}

TEST(HTTPServer, StopBeforeServeDoesNotHang) {
  HTTPServer http([](const httplib::Request&, httplib::Response&) {});
  ASSERT_TRUE(http.bind("127.0.0.1:0"));
  http.stop();
  EXPECT_TRUE(http.serve());
}

}  // namespace
}  // namespace tnvk
