// The HTTP frame of the built server under clients that are rude or many:
// the process stays up and answers.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "common/text.h"
#include "support/raw_http.h"
#include "support/server_process.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::RawClient;
using testing::ServerProcess;

constexpr uid_t kNobody = 65534;
constexpr auto kLong = std::chrono::seconds(30);

// Tasks (processes and threads) the user runs on this machine: the count
// RLIMIT_NPROC bounds.
int tasksOf(uid_t uid) {
  int n = 0;
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::string name = p.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream status(p.path() / "status");
    std::string key;
    long real_uid = -1, threads = 0;
    while (status >> key) {
      if (key == "Uid:") status >> real_uid;
      if (key == "Threads:") status >> threads;
      status.ignore(1 << 20, '\n');
    }
    if (real_uid == static_cast<long>(uid)) n += static_cast<int>(threads);
  }
  return n;
}

std::string request(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// The server runs as an ordinary user whose thread limit lies just above
// what the server needs (measured on a first start): connections are taken
// until the system refuses a thread for one. That connection is answered
// 503, the server stays up, and once the other connections end it serves
// again.
TEST(Limits, AConnectionWithoutAThreadGets503AndTheServerCarriesOn) {
  testing::TempDir dirs;
  ASSERT_EQ(::chmod(dirs.path().c_str(), 0755), 0);
  for (const char* d : {"data", "store"}) {
    fs::create_directories(dirs / d);
    ASSERT_EQ(::chown((dirs / d).c_str(), kNobody, kNobody), 0);
  }
  ServerProcess::Options o{
      .data_dir = dirs / "data",
      .store_dir = dirs / "store",
      .wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}};
  int tasks = 0;
  {
    ServerProcess first(o);
    ASSERT_TRUE(first.running()) << first.log();
    tasks = tasksOf(kNobody);
  }
  // prlimit lowers its own limit and then runs the server in its place.
  o.wrapper.insert(o.wrapper.end(),
                   {"/usr/bin/prlimit", fmt::format("--nproc={}:{}", tasks + 2, tasks + 2), "--"});
  ServerProcess s(o);
  ASSERT_TRUE(s.running()) << s.log();

  std::vector<RawClient> kept;  // served connections, each holding its thread
  int busy = 0;
  for (int i = 0; i < 20 && busy == 0; ++i) {
    auto c = RawClient::connect("127.0.0.1", s.port());
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->send(request("GET", "/api/auth/status")));
    auto r = c->read(kLong);
    ASSERT_TRUE(r) << r.error().message() << "\n" << s.log();
    if (r->status == 503) {
      busy++;
      EXPECT_EQ(r->body, "{\"detail\":\"the NAS is busy; try again in a moment\"}\n");
    } else {
      EXPECT_EQ(r->status, 200);
      kept.push_back(std::move(*c));
    }
  }
  EXPECT_EQ(busy, 1);
  EXPECT_FALSE(kept.empty());
  ASSERT_TRUE(s.running()) << s.log();

  kept.clear();
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + kLong;
       status != 200 && std::chrono::steady_clock::now() < until;) {
    auto c = RawClient::connect("127.0.0.1", s.port());
    if (!c || !c->send(request("GET", "/api/auth/status"))) continue;
    auto r = c->read(kLong);
    status = r ? r->status : 0;
  }
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(s.running());
}

// "curl -X POST URL" sends no body and no Content-Length: the run, stop and
// check routes answer it as any other request.
TEST(Limits, BodylessPostsFromCurlReachTheirRoutes) {
  ServerProcess s;
  auto cookie = s.setupAdmin();
  std::string cookie_header = "Cookie: " + cookie.begin()->second;
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/jobs/999/run", 404, R"({"detail":"no such task"})"},
      {"/api/jobs/999/stop", 409, R"({"detail":"this task is not running"})"},
      {"/api/runs/999/stop", 409, R"({"detail":"this run is not running or cannot be stopped"})"},
      {"/api/repo/check", 200, R"({"note":"check started; watch Activity"})"},
  };
  for (const auto& c : cases) {
    auto r = testing::runProcess({"/usr/bin/curl", "-sS", "--max-time", "60", "-X", "POST", "-H",
                                  cookie_header, "-w", "\n%{http_code}",
                                  fmt::format("http://127.0.0.1:{}{}", s.port(), c.path)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.body + "\n\n" + std::to_string(c.status)) << c.path;
  }
}

}  // namespace
}  // namespace tnvk
