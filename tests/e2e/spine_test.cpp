// Start-up, shutdown, the console page and the request log of the real
// server process.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "support/server_process.h"

namespace tnvk {
namespace {

using testing::ProcessResult;
using testing::runProcess;
using testing::ServerProcess;
using testing::tarnvikBinary;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(Startup, VersionUsageAndBadLinesCreateNothing) {
  TempDir tmp;
  std::string data = tmp / "data";
  // With -version the binary prints its name and version on stdout and exits 0.
  auto v = runProcess({tarnvikBinary(), "-data", data, "-version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tarnvik 1.0.0-2609251055\n");
  // An unknown flag ends with status 2. Its stderr holds the parse error followed by the usage
  // text, checked here through one of its lines.
  auto bad = runProcess({tarnvikBinary(), "-data", data, "-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(bad.err.find("where backups are stored"), std::string::npos);
  // -h needs no -data. It exits 0 and writes the usage text to stderr, not stdout.
  auto help = runProcess({tarnvikBinary(), "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("directory for state, logs and SSH keys"), std::string::npos);
  // Checked once after all three runs: none of them may have made the data directory.
  EXPECT_FALSE(fs::exists(data));
  // Started as a CGI program, the binary is the bridge to a server and never
  // becomes one: with no server to forward to, the answer is 502.
  auto cgi = runProcess({tarnvikBinary(), "-data", data},
                        {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"}});
  // The process itself exits 0; the failure is carried only by the Status line of the CGI reply it
  // wrote.
  EXPECT_EQ(cgi.status, 0);
  EXPECT_TRUE(cgi.out.starts_with("Status: 502")) << cgi.out;
  // The CGI start must not create the data directory either.
  EXPECT_FALSE(fs::exists(data));
}

// Each of three broken data or store paths makes start-up fail with status 1 and a message naming
// the path and the system error.
TEST(Startup, FatalErrorsEndWithStatusOne) {
  TempDir tmp;
  // A regular file named "file", so no directory can ever be created at any path beneath it.
  std::ofstream(tmp / "file") << "x";
  // Port 1 is given as the listen address, but the error expected is the data directory's.
  auto r = runProcess({tarnvikBinary(), "-listen", "127.0.0.1:1", "-data", tmp / "file/data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create the data directory " + (tmp / "file/data") + ": "),
            std::string::npos)
      << r.err;
  // std::regex ^ without multiline matches only at the start of the string. So stderr must begin
  // with a YYYY/MM/DD HH:MM:SS stamp directly followed by the message.
  std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} cannot create)");
  EXPECT_TRUE(std::regex_search(r.err, stamp)) << r.err;

  // The data directory d2 exists, but state.json inside it is a directory, so opening it as the
  // state file fails.
  fs::create_directories(tmp / "d2/state.json");  // unreadable as a file
  r = runProcess({tarnvikBinary(), "-listen", "127.0.0.1:1", "-data", tmp / "d2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open the state file: "), std::string::npos) << r.err;

  // d3 can be created, so start-up gets past the data directory and fails at the store path under
  // the regular file. The message must carry the mkdir error text.
  r = runProcess({tarnvikBinary(), "-listen", "127.0.0.1:1", "-data", tmp / "d3", "-store",
                  tmp / "file/store"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open the backup store at " + (tmp / "file/store") + ": mkdir "),
            std::string::npos)
      << r.err;
}

// The server is started on a loopback port that another socket already listens on, and must give
// up with status 1.
TEST(Startup, TakenPortEndsWithStatusOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address makes the kernel pick a free port, which getsockname then reads
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  TempDir tmp;
  // The socket is closed only after the run, so the port stays taken for the whole of the server's
  // start.
  auto r =
      runProcess({tarnvikBinary(), "-listen", listen, "-data", tmp / "data", "-store", tmp / "s"});
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  // The expected text nests the address twice and ends with the operating system's bind error.
  EXPECT_NE(r.err.find("cannot listen on " + listen + ": listen tcp " + listen +
                       ": bind: Address already in use"),
            std::string::npos)
      << r.err;
}

// The server's start-up and shutdown lines, the request log and the files a first start leaves in
// the data directory.
TEST(Startup, LogsAndOrderlyShutdown) {
  ServerProcess s;
  ASSERT_TRUE(s.running()) << s.log();
  // An idle keep-alive connection must not hold up the shutdown.
  auto c = s.client();
  c.set_keep_alive(true);
  ASSERT_TRUE(c.Get("/api/auth/status"));
  // SIGTERM is sent while the keep-alive connection is still open and idle, and the exit must
  // still be 0.
  EXPECT_EQ(s.stop(SIGTERM), 0);
  std::string log = s.log();
  // That warning would mean the idle connection was counted as an unfinished request during the
  // drain.
  EXPECT_EQ(log.find("requests still open after the drain limit"), std::string::npos) << log;
  // Each line must appear somewhere in the log; their order is not checked. The request line is
  // matched only up to the "(" that opens its duration.
  for (std::string line :
       {std::string("no administrator account yet: the first visit to the web UI will create one"),
        "tarnvik 1.0.0-2609251055 listening on 127.0.0.1:" + std::to_string(s.port()),
        "backups stored in " + s.storeDir(), std::string("GET /api/auth/status ("),
        std::string("shutting down; asking in-flight runs to stop")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // A first start creates the logs directory and the CGI secret file in the data directory.
  EXPECT_TRUE(fs::is_directory(s.dataDir() + "/logs"));
  EXPECT_TRUE(fs::exists(s.dataDir() + "/cgi.secret"));

  // The next start counts the account and keeps the secret.
  std::string secret = testing::slurp(s.dataDir() + "/cgi.secret");
  // The same data directory is reused, so s2 and s3 see the state and secret left by s.
  ServerProcess::Options o;
  o.data_dir = s.dataDir();
  {
    // s2 lives in its own block, so it is destroyed before s3 opens the same data directory.
    ServerProcess s2(o);
    s2.setupAdmin();
    // SIGINT is an orderly stop too and ends with status 0.
    EXPECT_EQ(s2.stop(SIGINT), 0);
  }
  ServerProcess s3(o);
  // s3's start-up log counts the one account that s2 created.
  EXPECT_NE(s3.log().find("1 local account(s)"), std::string::npos) << s3.log();
  // Two restarts later the secret file still holds the bytes read after the first start.
  EXPECT_EQ(testing::slurp(s.dataDir() + "/cgi.secret"), secret);
}

// A run left "running" in the state file is closed at start-up, and a state file that cannot be
// parsed is set aside instead of stopping the server.
TEST(Startup, RepairsRunsAndSurvivesDamagedState) {
  TempDir tmp;
  fs::create_directories(tmp / "data");
  // Run 7 is still marked running, as if the process had ended mid-run; run 6 finished normally.
  std::ofstream(tmp / "data/state.json")
      << R"({"runs": [{"id": 7, "job_name": "nightly", "kind": "backup", "status": "running",
                        "started_at": 1700000000, "percent": 40},
                       {"id": 6, "kind": "backup", "status": "ok", "started_at": 1690000000,
                        "finished_at": 1690000100, "percent": 100}],
              "last_id": {"run": 7}})";
  ServerProcess::Options o;
  o.data_dir = tmp / "data";
  {
    // The server is started and stopped in a block, so the state file is read back only after it
    // was written on shutdown.
    ServerProcess s(o);
    ASSERT_TRUE(s.running());
  }
  auto state = parseJSON(testing::slurp(tmp / "data/state.json")).value();
  // The run left running becomes failed with a finish time after its start. The finished run keeps
  // its own finish time unchanged.
  EXPECT_EQ(state["runs"][0]["status"], "failed");
  EXPECT_GT(state["runs"][0]["finished_at"].get<int64_t>(), 1700000000);
  EXPECT_EQ(state["runs"][1]["finished_at"], 1690000100);

  // A lone "{" is not valid JSON, so the next start cannot parse the state.
  std::ofstream(tmp / "data/state.json", std::ios::trunc) << "{";
  ServerProcess s(o);
  ASSERT_TRUE(s.running()) << s.log();
  bool set_aside = false;
  // Only the name prefix is checked; the suffix the server appends is not.
  for (const auto& e : fs::directory_iterator(tmp / "data")) {
    set_aside |= e.path().filename().string().starts_with("state.json.corrupt.");
  }
  EXPECT_TRUE(set_aside);
  // Starting from empty state means no account exists, so set-up is required again.
  auto st = parseJSON(s.client().Get("/api/auth/status")->body).value();
  EXPECT_EQ(st["setup_required"], true);
  // Set-up after the damage needs the code the server names in its log.
  EXPECT_EQ(st["setup_code"], true);
  // The setup code lives in a file named setup-code in the data directory, and the log names that
  // path.
  EXPECT_NE(s.log().find("to create the administrator account again, enter the code in " +
                         (tmp / "data/setup-code")),
            std::string::npos)
      << s.log();
}

// The console page, its static files, the forwarded prefix and which requests reach the request
// log.
TEST(Console, PageFilesAndRequestLog) {
  ServerProcess s;
  auto c = s.client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  // Without a forwarded prefix the base href is the root.
  EXPECT_NE(page->body.find("<base href=\"/\">"), std::string::npos);
  // The boot object inlined in the page carries the set-up state and the version, with no spaces
  // in the JSON.
  EXPECT_NE(
      page->body.find(
          R"(<script>window.TNVK_BOOT={"setup_required":true,"version":"1.0.0-2609251055"};</script>)"),
      std::string::npos);
  // No template placeholder may be left in the served page.
  EXPECT_EQ(page->body.find("__TNVK_VERSION__"), std::string::npos);
  EXPECT_EQ(page->body.find("<!--TNVK_"), std::string::npos);

  // The prefix counts on requests of the bridge, which carry its secret.
  std::string secret(trimSpace(testing::slurp(s.dataDir() + "/cgi.secret")));
  // With or without a trailing slash, the prefix yields a base href that ends in exactly one
  // slash.
  for (const char* prefix :
       {"/webman/3rdparty/tarnvik/index.cgi", "/webman/3rdparty/tarnvik/index.cgi/"}) {
    auto p = c.Get("/index.html", {{"X-Forwarded-Prefix", prefix}, {"X-TNVK-CGI", secret}});
    EXPECT_NE(p->body.find("<base href=\"/webman/3rdparty/tarnvik/index.cgi/\">"),
              std::string::npos);
  }
  // A prefix that carries markup must not show up as live markup in the page. Only the raw script
  // tag is checked, not how it was neutralised.
  auto evil = c.Get(
      "/", {{"X-Forwarded-Prefix", "/x\"><script>alert(1)</script>"}, {"X-TNVK-CGI", secret}});
  EXPECT_EQ(evil->body.find("<script>alert(1)"), std::string::npos);

  // Static files are served no-store like the page, with a JavaScript content type.
  auto js = c.Get("/app.js");
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // HTTP byte ranges are inclusive: bytes=0-9 is 10 bytes, answered with 206 and the first 10
  // bytes of the full body.
  auto part = c.Get("/app.js", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, js->body.substr(0, 10));
  auto icon = c.Get("/icon.png");
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
  // Bytes 1 to 3 of any PNG file are the letters PNG.
  EXPECT_EQ(icon->body.substr(1, 3), "PNG");
  // HEAD gets the page's status with an empty body.
  auto head = c.Head("/");
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  // Unknown files get 404 with a plain text body.
  auto missing = c.Get("/nope.js");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  // A path of 8001 characters is still answered with a plain 404.
  EXPECT_EQ(c.Get("/" + std::string(8000, 'a'))->status, 404);

  // Once an account exists, the boot object reports that no set-up is needed.
  auto cookie = s.setupAdmin();
  page = c.Get("/");
  EXPECT_NE(page->body.find(R"("setup_required":false)"), std::string::npos);
  // A method no route has for an API path reaches the console handler.
  auto put = c.Put("/api/hosts", cookie, "{}", "application/json");
  EXPECT_EQ(put->status, 404);
  EXPECT_EQ(put->body, "404 page not found\n");
  // The server is stopped first, so the log is complete before it is searched.
  s.stop();
  std::string log = s.log();
  // The log line is the method and path followed by a duration in parentheses, in ms, µs or s with
  // optional decimals, or just 0s.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(PUT /api/hosts \(\d+(\.\d+)?(ms|µs|s)\)|PUT /api/hosts \(0s\))")))
      << log;
  // The app.js requests made above must not appear in the request log at all.
  EXPECT_EQ(log.find("/app.js"), std::string::npos);
}

// Sign-in, sign-out and session cookies across a restart of the server.
TEST(Console, SignInFlowEndToEnd) {
  ServerProcess s;
  auto c = s.client();
  auto cookie = s.setupAdmin("admin", "correct horse");
  auto st = parseJSON(c.Get("/api/auth/status", cookie)->body).value();
  EXPECT_EQ(st["user"], "admin");
  // Logging out ends that session: the same cookie then gets 401.
  EXPECT_EQ(c.Post("/api/auth/logout", cookie, "", "application/json")->status, 200);
  EXPECT_EQ(c.Get("/api/hosts", cookie)->status, 401);
  // A fresh login needs no cookie and returns the user name as JSON.
  auto in = c.Post("/api/auth/login", R"({"username":"admin","password":"correct horse"})",
                   "application/json");
  ASSERT_EQ(in->status, 200);
  EXPECT_EQ(in->body, "{\"user\":\"admin\"}\n");
  // The account survives a restart, the sessions do not.
  std::string sc = in->get_header_value("Set-Cookie");
  // Only the name=value part before the first ';' of Set-Cookie is sent back as the Cookie header.
  httplib::Headers fresh = {{"Cookie", sc.substr(0, sc.find(';'))}};
  // With a valid session, an unknown API path gets 404 rather than 401. This shows the cookie was
  // accepted.
  EXPECT_EQ(c.Get("/api/x", fresh)->status, 404);
  ServerProcess::Options o;
  o.data_dir = s.dataDir();
  s.stop();
  ServerProcess s2(o);
  auto c2 = s2.client();
  // After the restart the same cookie gets 401, because sessions are not kept across starts.
  EXPECT_EQ(c2.Get("/api/x", fresh)->status, 401);
  // The account, unlike the session, still signs in after the restart.
  EXPECT_EQ(c2.Post("/api/auth/login", R"({"username":"admin","password":"correct horse"})",
                    "application/json")
                ->status,
            200);
}

}  // namespace
}  // namespace tnvk
