#include "server/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "server/http.h"
#include "server/server.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A server in this process on an ephemeral loopback port, with a clock the
// test moves.
class AuthAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(Store::open(dir_.path()).value());
    Auth::Options o;
    o.now = [this] { return now_; };
    o.failure_pause = 0ms;
    o.on_attempt = [this](std::string_view event) {
      if (on_attempt_) on_attempt_(event);
    };
    auth_ = std::make_unique<Auth>(*store_, kSecret, o);
    Server::Parts parts;
    parts.store = store_.get();
    parts.auth = auth_.get();
    server_ = std::move(Server::create(Config{}, parts).value());
    http_ = std::make_unique<HTTPServer>(
        [this](const httplib::Request& req, httplib::Response& res) { server_->handle(req, res); });
    ASSERT_TRUE(http_->bind("127.0.0.1:0"));
    thread_ = std::jthread([this] { ASSERT_TRUE(http_->serve()); });
  }
  void TearDown() override {
    http_->stop();
    thread_.join();
  }

  // Every sign-in spends a deliberately slow password hash; on a loaded machine
  // under the sanitizers that takes longer than the client's default wait.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", http_->port());
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       httplib::Headers headers = {}) {
    return client().Post(path.c_str(), headers, body, "application/json");
  }
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    return client().Get(path.c_str(), headers);
  }
  static JSON body(const httplib::Result& r) { return parseJSON(r->body).value(); }
  static std::string detail(const httplib::Result& r) { return body(r)["detail"]; }

  // The session cookie a sign-in answer sets, as a request header.
  static httplib::Headers cookieOf(const httplib::Result& r) {
    std::string sc = r->get_header_value("Set-Cookie");
    return {{"Cookie", sc.substr(0, sc.find(';'))}};
  }
  httplib::Headers setupAdmin() {
    auto r = post("/api/auth/setup", R"({"username":" admin ","password":"correct horse"})");
    EXPECT_EQ(r->status, 200);
    return cookieOf(r);
  }
  httplib::Result login(const std::string& user, const std::string& pw, httplib::Headers h = {}) {
    JSON j = JSON::object();
    j["username"] = user;
    j["password"] = pw;
    return post("/api/auth/login", jsonCompact(j), h);
  }

  TempDir dir_;
  std::function<void(std::string_view)> on_attempt_;  // set before requests run
  Auth::Clock::time_point now_ = Auth::Clock::now();
  std::unique_ptr<Store> store_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HTTPServer> http_;
  std::jthread thread_;
};

TEST(Accounts, Rules) {
  struct Case {
    std::string user, pw;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"admin", "12345678", nullptr},
      {"  admin\t", "12345678", nullptr},
      {std::string(64, 'a'), "12345678", nullptr},
      {std::string(65, 'a'), "12345678", "choose a username without spaces or colons"},
      {"ad:min", "12345678", "choose a username without spaces or colons"},
      {"ad min", "12345678", "choose a username without spaces or colons"},
      {"   ", "12345678", "choose a username without spaces or colons"},
      {"admin", "1234567", "the password needs at least 8 characters"},
      {"admin", " 234567 ", nullptr},
  };
  for (const auto& c : cases) {
    auto a = newAccount(c.user, c.pw, 7);
    if (!c.error) {
      ASSERT_TRUE(a) << c.user;
      EXPECT_EQ(a->username, trimSpace(c.user));
      EXPECT_EQ(a->salt.size(), 32u);
      EXPECT_EQ(a->hash.size(), 64u);
      EXPECT_EQ(a->created_at, 7);
      EXPECT_TRUE(checkPassword(*a, c.pw));
      EXPECT_FALSE(checkPassword(*a, c.pw + "x"));
    } else {
      ASSERT_FALSE(a) << c.user;
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
  Account broken{"x", "not hex", "00", 0};
  EXPECT_FALSE(checkPassword(broken, "whatever"));
}

TEST(Accounts, HashIsPbkdf2Sha256With210000Rounds) {
  // Reference value computed with Python's hashlib.pbkdf2_hmac("sha256", b"password",
  // bytes(16), 210000, 32).
  EXPECT_EQ(hashPassword("password", std::string(16, '\0')),
            "7cc96454a95aa1ebdb2fdb03027a67ebf7bb79f6c20262b8298074b4c4496f7a");
}

TEST_F(AuthAPI, FirstVisitSetupAndGuard) {
  auto st = body(get("/api/auth/status"));
  EXPECT_EQ(st["setup_required"], true);
  EXPECT_EQ(st["setup_code"], false);  // a fresh data folder needs no set-up code
  EXPECT_EQ(st["version"], "1.0.0-2609251055");
  auto r = get("/api/hosts");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(detail(r), "create the administrator account first");
  r = login("admin", "whatever1");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(
      r->body,
      "{\"code\":\"setup_required\",\"detail\":\"No administrator account exists yet - create "
      "one first (reload the page).\"}\n");

  EXPECT_EQ(post("/api/auth/setup", "{")->status, 400);
  r = post("/api/auth/setup", R"({"username":"a:b","password":"12345678"})");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(detail(r), "choose a username without spaces or colons");
  EXPECT_TRUE(store_->accounts().empty());

  auto cookie = setupAdmin();
  EXPECT_EQ(store_->accounts().front().username, "admin");
  r = post("/api/auth/setup", R"({"username":"second","password":"12345678"})");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(detail(r), "an administrator account already exists; sign in instead");

  r = get("/api/hosts");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(detail(r), "sign in required");
  // Signed in, the guard lets the request through; with no route for it, the
  // console handler answers.
  r = get("/api/no-such-route", cookie);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  st = body(get("/api/auth/status", cookie));
  EXPECT_EQ(st["authenticated"], true);
  EXPECT_EQ(st["user"], "admin");
  EXPECT_EQ(st["account"], "admin");
  EXPECT_EQ(st["password_reset"], false);
  EXPECT_EQ(st["via_dsm"], false);
}

TEST_F(AuthAPI, CookieAttributesAndLogout) {
  setupAdmin();
  auto r = login("admin", "correct horse", {{"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["user"], "admin");
  std::string sc = r->get_header_value("Set-Cookie");
  EXPECT_TRUE(sc.starts_with("tnvk_session="));
  EXPECT_EQ(sc.substr(sc.find(';')), "; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(sc.find(';') - std::string("tnvk_session=").size(), 64u);
  auto plain = login("admin", "correct horse");
  EXPECT_EQ(plain->get_header_value("Set-Cookie").find("Secure"), std::string::npos);

  auto cookie = cookieOf(plain);
  EXPECT_EQ(get("/api/x", cookie)->status, 404);
  auto out = post("/api/auth/logout", "", cookie);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, "{\"ok\":true}\n");
  EXPECT_NE(out->get_header_value("Set-Cookie").find("tnvk_session=; Path=/; Max-Age=0"),
            std::string::npos);
  EXPECT_EQ(get("/api/x", cookie)->status, 401);
  // Only the first cookie of the name counts.
  auto good = cookieOf(login("admin", "correct horse"));
  std::string both = "tnvk_session=bogus; " + good.begin()->second;
  EXPECT_EQ(get("/api/x", {{"Cookie", both}})->status, 401);
}

TEST_F(AuthAPI, SessionsSlideAndExpireAfterTwelveIdleHours) {
  auto cookie = setupAdmin();
  now_ += 11h;
  EXPECT_EQ(get("/api/x", cookie)->status, 404);
  now_ += 11h;  // 22 hours after sign-in, 11 after last use
  EXPECT_EQ(get("/api/x", cookie)->status, 404);
  now_ += 12h;
  EXPECT_EQ(get("/api/x", cookie)->status, 401);
  now_ -= 1h;  // the expired session was removed, not just refused
  EXPECT_EQ(get("/api/x", cookie)->status, 401);
}

TEST_F(AuthAPI, ThrottlingPerAddress) {
  setupAdmin();
  for (int i = 1; i <= 4; ++i) {
    auto r = login("admin", "wrong");
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(detail(r), "wrong username or password");
  }
  // The fifth attempt is still checked; an unknown name counts the same.
  EXPECT_EQ(login("nobody", "wrong")->status, 401);
  auto r = login("admin", "correct horse");
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(detail(r), "too many failed attempts; try again in 30s");
  now_ += 29400ms;
  EXPECT_EQ(detail(login("admin", "correct horse")), "too many failed attempts; try again in 1s");
  now_ += 1s;
  EXPECT_EQ(login("admin", "wrong")->status, 401);  // 6th failure: 60 s
  EXPECT_EQ(detail(login("admin", "x")), "too many failed attempts; try again in 1m0s");
  now_ += 60s;
  // Headers a direct client invents do not make it a new address.
  EXPECT_EQ(login("admin", "wrong", {{"X-Forwarded-For", "10.9.9.9"}})->status, 401);
  EXPECT_EQ(
      login("admin", "x", {{"X-Forwarded-For", "10.1.1.1"}, {"X-Real-IP", "10.2.2.2"}})->status,
      429);
  // Through the bridge, the forwarded address counts: another browser is not locked out.
  httplib::Headers bridge = {{"X-TNVK-CGI", kSecret}, {"X-Forwarded-For", "192.0.2.7, 127.0.0.1"}};
  EXPECT_EQ(login("admin", "correct horse", bridge)->status, 200);
  now_ += 600s;
  EXPECT_EQ(login("admin", "correct horse")->status, 200);
  // Success cleared the count: the next failure starts from one again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("admin", "wrong")->status, 401);
  EXPECT_EQ(login("admin", "correct horse")->status, 200);
}

// Parallel sign-ins from one address: every password check is held until
// each attempt has either reached its check or waits for its turn, so all of
// them are in before the first failure is counted. Of 50 wrong guesses only
// 5 are checked before the lock-out; after it, one more per window; right
// passwords in parallel all get in.
TEST_F(AuthAPI, ParallelGuessesAreCheckedAtMostFivePerWindow) {
  setupAdmin();
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0, waits = 0, expected = 0;  // guarded by mu
  on_attempt_ = [&](std::string_view event) {
    std::unique_lock lk(mu);
    (event == "check" ? checks : waits)++;
    cv.notify_all();
    if (event == "check") cv.wait(lk, [&] { return checks + waits >= expected; });
  };
  // Sends n sign-ins at once; returns how many got each status.
  auto burst = [&](int n, const std::string& password) {
    {
      std::lock_guard lk(mu);
      checks = waits = 0;
      expected = n;
    }
    std::vector<int> status(static_cast<size_t>(n));
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < n; ++i) {
        clients.emplace_back([&, i] {
          auto r = login("admin", password);
          status[static_cast<size_t>(i)] = r ? r->status : -1;
        });
      }
    }
    std::map<int, int> counts;
    for (int st : status) counts[st]++;
    return counts;
  };

  EXPECT_EQ(burst(50, "wrong"), (std::map<int, int>{{401, 5}, {429, 45}}));
  EXPECT_EQ(checks, 5);
  now_ += 30s;  // the lock-out of the fifth failure has passed
  EXPECT_EQ(burst(10, "wrong"), (std::map<int, int>{{401, 1}, {429, 9}}));
  now_ += 60s;
  EXPECT_EQ(burst(10, "correct horse"), (std::map<int, int>{{200, 10}}));
}

// After a damaged state file was set aside, the account set-up needs the
// code the server wrote to its data folder; a fresh folder needs none.
TEST(SetupCode, NeededAfterADamagedStateFileWasSetAside) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "state.json", "{", 0640));
  auto store = Store::open(dir.path()).value();
  const std::string code = store->setupCode().value().value();
  Auth::Options o;
  o.failure_pause = 0ms;
  Auth auth(*store, kSecret, o);
  Server::Parts parts;
  parts.store = store.get();
  parts.auth = &auth;
  auto server = Server::create(Config{}, parts).value();
  HTTPServer http(
      [&](const httplib::Request& req, httplib::Response& res) { server->handle(req, res); });
  ASSERT_TRUE(http.bind("127.0.0.1:0"));
  std::jthread serving([&] { ASSERT_TRUE(http.serve()); });
  httplib::Client c("127.0.0.1", http.port());
  c.set_read_timeout(60s);
  auto setup = [&](const std::string& with_code) {
    JSON j = JSON::object();
    j["username"] = "admin";
    j["password"] = "correct horse";
    if (!with_code.empty()) j["code"] = with_code;
    return c.Post("/api/auth/setup", jsonCompact(j), "application/json");
  };

  auto st = parseJSON(c.Get("/api/auth/status")->body).value();
  EXPECT_EQ(st["setup_required"], true);
  EXPECT_EQ(st["setup_code"], true);
  EXPECT_NE(c.Get("/")->body.find(R"("setup_code":true)"), std::string::npos);
  const std::string refused = R"({"detail":"enter the set-up code from the file )" +
                              store->setupCodePath() + R"( on the NAS"})" + "\n";
  for (const std::string& wrong : {std::string(), std::string("aaaa-bbbb-cccc")}) {
    auto r = setup(wrong);
    EXPECT_EQ(r->status, 403) << wrong;
    EXPECT_EQ(r->body, refused);
  }
  EXPECT_TRUE(store->accounts().empty());

  // Typed in capitals and without hyphens, the code is the same.
  std::string typed;
  for (char ch : code) {
    if (ch != '-') typed += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  auto r = setup(typed);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(store->accounts().size(), 1u);
  EXPECT_FALSE(store->setupCode().value().has_value());
  http.stop();
}

TEST(SetupCode, WrongCodesCountTowardsTheLockOut) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "state.json", "[]", 0640));
  auto store = Store::open(dir.path()).value();
  Auth::Options o;
  o.failure_pause = 0ms;
  Auth auth(*store, kSecret, o);
  Server::Parts parts;
  parts.store = store.get();
  parts.auth = &auth;
  auto server = Server::create(Config{}, parts).value();
  HTTPServer http(
      [&](const httplib::Request& req, httplib::Response& res) { server->handle(req, res); });
  ASSERT_TRUE(http.bind("127.0.0.1:0"));
  std::jthread serving([&] { ASSERT_TRUE(http.serve()); });
  httplib::Client c("127.0.0.1", http.port());
  std::string body = R"({"username":"admin","password":"correct horse","code":"wrong"})";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(c.Post("/api/auth/setup", body, "application/json")->status, 403);
  auto r = c.Post("/api/auth/setup", body, "application/json");
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, "{\"detail\":\"too many failed attempts; try again in 30s\"}\n");
  http.stop();
}

TEST_F(AuthAPI, AccountChange) {
  auto cookie = setupAdmin();
  auto other = cookieOf(login("admin", "correct horse"));
  EXPECT_EQ(post("/api/auth/account", "{}")->status, 401);
  auto r = post("/api/auth/account", R"({"current":"nope","password":"new password"})", cookie);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(detail(r), "current password is wrong");
  r = post("/api/auth/account", R"({"current":"correct horse","username":" admin "})", cookie);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(detail(r), "nothing to change");
  r = post("/api/auth/account", R"({"current":"correct horse","password":"short"})", cookie);
  EXPECT_EQ(detail(r), "the password needs at least 8 characters");

  // A password change alone keeps every session.
  r = post("/api/auth/account", R"({"current":"correct horse","password":"battery staple"})",
           cookie);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true,\"user\":\"admin\"}\n");
  EXPECT_EQ(get("/api/x", other)->status, 404);
  EXPECT_EQ(login("admin", "correct horse")->status, 401);

  r = post("/api/auth/account", R"({"current":"battery staple","username":"bad name"})", cookie);
  EXPECT_EQ(detail(r), "choose a username without spaces or colons");
  // A rename ends every session; the renaming browser gets a new one.
  r = post("/api/auth/account", R"({"current":"battery staple","username":"root"})", cookie);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["user"], "root");
  auto renamed = cookieOf(r);
  EXPECT_EQ(get("/api/x", other)->status, 401);
  EXPECT_EQ(get("/api/x", cookie)->status, 401);
  EXPECT_EQ(body(get("/api/auth/status", renamed))["user"], "root");
  EXPECT_EQ(login("root", "battery staple")->status, 200);
}

TEST_F(AuthAPI, SignInSwitchAndBridgeUsers) {
  auto cookie = setupAdmin();
  auto r =
      post("/api/auth/login-required", R"({"required":false,"current":"correct horse"})", cookie);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(detail(r), "sign-in can only be switched off when the app is opened from DSM");
  httplib::Headers bridge = cookie;
  bridge.emplace("X-TNVK-CGI", kSecret);
  r = post("/api/auth/login-required", R"({"required":false,"current":"wrong"})", bridge);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(detail(r), "current password is wrong");
  // A client that does not know the secret is not the bridge.
  httplib::Headers fake = cookie;
  fake.emplace("X-TNVK-CGI", std::string(64, '0'));
  EXPECT_EQ(
      post("/api/auth/login-required", R"({"required":false,"current":"correct horse"})", fake)
          ->status,
      400);
  r = post("/api/auth/login-required", R"({"required":false,"current":"correct horse"})", bridge);
  ASSERT_EQ(r->status, 200);
  EXPECT_TRUE(store_->settings().login_disabled);

  // With sign-in off, the bridge vouches for its users without a session.
  httplib::Headers via = {{"X-TNVK-CGI", kSecret}, {"X-TNVK-DSM-User", " alice "}};
  auto st = body(get("/api/auth/status", via));
  EXPECT_EQ(st["user"], "dsm:alice");
  EXPECT_EQ(st["account"], "admin");
  EXPECT_EQ(st["password_reset"], true);
  EXPECT_EQ(st["via_dsm"], true);
  EXPECT_EQ(
      body(get("/api/auth/status", {{"X-TNVK-CGI", kSecret}, {"X-TNVK-DSM-User", "a<b"}}))["user"],
      "dsm:DSM user");
  EXPECT_EQ(get("/api/x", {{"X-TNVK-CGI", kSecret}})->status, 404);
  EXPECT_EQ(get("/api/x", {{"X-TNVK-DSM-User", "alice"}})->status, 401);
  // A DSM user may set a new password without the current one.
  r = post("/api/auth/account", R"({"password":"from dsm 123"})", via);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(login("admin", "from dsm 123")->status, 200);
  // Switching sign-in on works from anywhere.
  r = post("/api/auth/login-required", R"({"required":true})", cookie);
  ASSERT_EQ(r->status, 200);
  EXPECT_FALSE(store_->settings().login_disabled);
  EXPECT_EQ(get("/api/x", {{"X-TNVK-CGI", kSecret}})->status, 401);
}

}  // namespace
}  // namespace tnvk
