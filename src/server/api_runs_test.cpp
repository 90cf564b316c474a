// The runs routes through HTTP: the list with its limit, clearing, and logs.
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "common/sys.h"
#include "server/auth.h"
#include "server/http.h"
#include "server/server.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

using testing::TempDir;

// A server in this process on an ephemeral loopback port with a signed-in
// administrator.
class RunsAPI : public ::testing::Test {
 protected:
  // The seeded state file must exist before Store::open reads it. The fixed clock gives every
  // started run started_at 1741600000, which the exact-body test relies on.
  void SetUp() override {
    if (seed_runs_ > 0) seedRuns();
    Store::Options so;
    so.now = [] { return int64_t(1741600000); };
    store_ = std::move(Store::open(dir_.path(), so).value());
    auth_ = std::make_unique<Auth>(*store_, std::string(64, 'a'));
    Server::Parts parts;
    parts.store = store_.get();
    parts.auth = auth_.get();
    parts.runs = &runs_;
    server_ = std::move(Server::create(Config{}, parts).value());
    http_ = std::make_unique<HTTPServer>(
        [this](const httplib::Request& req, httplib::Response& res) { server_->handle(req, res); });
    // Port 0 lets the system pick a free loopback port; serve blocks, so it runs on its own thread
    // until TearDown calls stop.
    ASSERT_TRUE(http_->bind("127.0.0.1:0"));
    thread_ = std::jthread([this] { ASSERT_TRUE(http_->serve()); });
    // The first account set-up signs the administrator in; only the "name=value" part before the
    // first ';' of its cookie is sent back on later calls.
    auto r = client().Post("/api/auth/setup", R"({"username":"admin","password":"correct horse"})",
                           "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    std::string sc = r->get_header_value("Set-Cookie");
    cookie_ = {{"Cookie", sc.substr(0, sc.find(';'))}};
  }
  // stop has to come first, or join would wait on a serve that never returns.
  void TearDown() override {
    http_->stop();
    thread_.join();
  }

  // The account set-up hashes the password, which takes long on a loaded
  // machine in a sanitizer build: more than the client's default 5 seconds.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", http_->port());
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Result get(const std::string& path) { return client().Get(path.c_str(), cookie_); }
  httplib::Result del(const std::string& path) { return client().Delete(path.c_str(), cookie_); }
  // value() throws when the body is not JSON, which fails the test.
  static JSON body(const httplib::Result& r) { return parseJSON(r->body).value(); }

  // The run is left running; the id returned is r.id as startRun left it.
  int64_t addRun(const std::string& kind = "backup") {
    tnvk::Run r;
    r.kind = parseRunKind(kind);
    r.job_name = "nightly";
    store_->startRun(r);
    return r.id;
  }

  // Finished backup runs 1 to seed_runs_ in the state file before the store
  // opens (written directly: a save per run would take long).
  void seedRuns() {
    // Ids go from seed_runs_ down to 1, each finished 60 seconds after it started, with last_id's
    // run counter set to the highest id written.
    JSON runs = JSON::array();
    for (int id = seed_runs_; id >= 1; --id) {
      tnvk::Run r;
      r.id = id;
      r.kind = RunKind::kBackup;
      r.job_name = "nightly";
      r.status = RunStatus::kOk;
      r.started_at = 1741500000 + id;
      r.finished_at = r.started_at + 60;
      r.percent = 100;
      runs.push_back(toJSON(r));
    }
    JSON state = JSON::object();
    state["runs"] = runs;
    state["last_id"] = {{"host", 0}, {"job", 0}, {"run", seed_runs_}, {"standby", 0}};
    // A failed ASSERT here only leaves seedRuns; SetUp then goes on and opens the store.
    ASSERT_TRUE(writeFileAtomic(dir_ / "state.json", jsonIndent(state, 2), 0640));
  }

  // Set by a subclass constructor, which runs before SetUp.
  int seed_runs_ = 0;
  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Auth> auth_;
  RunRegistry runs_{1};
  std::unique_ptr<Server> server_;
  std::unique_ptr<HTTPServer> http_;
  std::jthread thread_;
  httplib::Headers cookie_;
};

class RunsAPI130 : public RunsAPI {
 protected:
  // 130 runs exceed the default limit of 100, so the default and "all" give different counts.
  RunsAPI130() { seed_runs_ = 130; }
};

// Traced through runsLimit: "abc", "", "7.5" and a number too large to parse give 100; "0" and
// "-3" give 0, meaning all 130; "4294967297" is capped at INT_MAX, again all 130; "131" asks for
// more than exist.
TEST_F(RunsAPI130, ListWithLimit) {
  struct Case {
    const char* query;
    size_t want;
  } cases[] = {
      {"", 100},
      {"?limit=abc", 100},
      {"?limit=", 100},
      {"?limit=7.5", 100},
      {"?limit=99999999999999999999", 100},  // not an integer that fits
      {"?limit=5", 5},
      {"?limit=1", 1},
      {"?limit=+7", 7},
      {"?limit=129", 129},
      {"?limit=0", 130},
      {"?limit=-3", 130},
      {"?limit=131", 130},
      {"?limit=4294967297", 130},  // beyond 32 bits: more than there are
  };
  for (const auto& c : cases) {
    auto r = get(std::string("/api/runs") + c.query);
    ASSERT_TRUE(r) << c.query;
    ASSERT_EQ(r->status, 200) << c.query;
    JSON runs = body(r);
    ASSERT_EQ(runs.size(), c.want) << c.query;
    // Newest first.
    EXPECT_EQ(runs.front()["id"], 130) << c.query;
    // Example: limit 5 gives ids 130 down to 126.
    EXPECT_EQ(runs.back()["id"], 130 - static_cast<int>(c.want) + 1) << c.query;
  }
}

// The body is compared byte for byte: a running run has no finished_at, bytes or snapshot_id and
// shows percent -1, and both runs share the fixed clock's time.
TEST_F(RunsAPI, ListAnswersRunsAsStored) {
  auto empty = get("/api/runs");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "[]\n");
  EXPECT_EQ(empty->get_header_value("Content-Type"), "application/json");

  tnvk::Run r;
  r.job_id = 3;
  r.job_name = "nightly";
  r.host_id = 1;
  r.vmid = 101;
  r.guest_name = "web";
  r.guest_type = "qemu";
  r.kind = RunKind::kBackup;
  store_->startRun(r);
  store_->appendRunLog(r.id, "start\n");
  store_->finishRun(r.id, RunStatus::kOk, "20250310-094640", 8192);
  tnvk::Run check;
  check.job_name = "check backups for damage";
  check.kind = RunKind::kCheck;
  store_->startRun(check);

  auto got = get("/api/runs");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body,
            R"([{"id":2,"job_name":"check backups for damage","host_id":0,"vmid":0,)"
            R"("guest_name":"","guest_type":"","kind":"check","status":"running",)"
            R"("started_at":1741600000,"percent":-1,"has_log":false},)"
            R"({"id":1,"job_id":3,"job_name":"nightly","host_id":1,"vmid":101,)"
            R"("guest_name":"web","guest_type":"qemu","kind":"backup","status":"ok",)"
            R"("started_at":1741600000,"finished_at":1741600000,"bytes":8192,"percent":100,)"
            R"("snapshot_id":"20250310-094640","has_log":true}])"
            "\n");
}

// Of one finished, one running and one stopped run, only the running one stays; the removed run's
// log goes with it, and a second clear removes nothing.
TEST_F(RunsAPI, DeleteKeepsRunningRuns) {
  int64_t a = addRun();
  store_->appendRunLog(a, "a\n");
  store_->finishRun(a, RunStatus::kOk, "", 1);
  int64_t running = addRun();
  int64_t b = addRun("restore");
  store_->finishRun(b, RunStatus::kStopped, "", 0);

  auto r = del("/api/runs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"removed\":2}\n");
  JSON left = body(get("/api/runs"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], running);
  EXPECT_EQ(get("/api/runs/" + std::to_string(a) + "/log")->status, 404);

  r = del("/api/runs");
  EXPECT_EQ(r->body, "{\"removed\":0}\n");
}

// Tabs, newlines and quotes must come out escaped, and a run that never logged answers 404, as do
// unknown, non-numeric and negative ids.
TEST_F(RunsAPI, Log) {
  int64_t with_log = addRun();
  store_->appendRunLog(with_log, "line one\n");
  store_->appendRunLog(with_log, "tab\there \"quoted\"\n");
  int64_t bad_bytes = addRun();
  store_->appendRunLog(bad_bytes, "disk \xff\xfe name\n");
  int64_t without = addRun();
  store_->finishRun(without, RunStatus::kFailed, "", 0);

  auto r = get("/api/runs/" + std::to_string(with_log) + "/log");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"log\":\"line one\\ntab\\there \\\"quoted\\\"\\n\"}\n");

  // Output of host commands need not be UTF-8; the answer still is.
  r = get("/api/runs/" + std::to_string(bad_bytes) + "/log");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Each invalid byte becomes its own U+FFFD replacement character, three bytes in UTF-8.
  EXPECT_EQ(body(r)["log"], "disk \xef\xbf\xbd\xef\xbf\xbd name\n");

  for (std::string id :
       {std::to_string(without), std::string("999"), std::string("abc"), std::string("-1")}) {
    r = get("/api/runs/" + id + "/log");
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->status, 404) << id;
    EXPECT_EQ(r->body, "{\"detail\":\"no log for this run\"}\n") << id;
  }
}

// Without the cookie, GET, DELETE and the log route answer 401; the single run still being there
// shows the refused DELETE changed nothing.
TEST_F(RunsAPI, NeedsASignedInUser) {
  addRun();
  for (const char* method : {"GET", "DELETE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/runs";
    auto r = client().send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 401) << method;
  }
  auto r = client().Get("/api/runs/1/log");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(store_->runs(0).size(), 1u);
}

}  // namespace
}  // namespace tnvk
