// The DSM sign-on bridge behind a real web server: the built executable is
// the CGI program of lighttpd at DSM's script path, in front of the built
// server, with a stand-in for DSM's authentication program.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "support/command.h"
#include "support/server_process.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::ServerProcess;

constexpr const char* kPrefix = "/webman/3rdparty/tarnvik/index.cgi";
constexpr const char* kAdminUser = "tnvkdsmadmin";
constexpr const char* kPlainUser = "tnvkdsmplain";

void writeExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// A DSM user in the group "administrators" and one outside it, for the
// server's `id -Gn` check. Made once per machine; kept for later runs.
void ensureDSMUsers() {
  auto run = [](std::vector<std::string> argv) {
    auto r = testing::runCommand(argv);
    return r && r->status == 0;
  };
  ASSERT_TRUE(run({"groupadd", "-f", "administrators"}));
  if (!run({"id", kAdminUser})) {
    ASSERT_TRUE(run(
        {"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-G", "administrators", kAdminUser}));
  }
  if (!run({"id", kPlainUser})) {
    ASSERT_TRUE(run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", kPlainUser}));
  }
}

class DSMBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensureDSMUsers();
    if (::testing::Test::HasFatalFailure()) return;
    tmp_ = new testing::TempDir();
    const std::string t = tmp_->path();
    // DSM's authentication program as far as the bridge and the server use
    // it: the DSM user of a known session cookie on standard output, nothing
    // for an unknown one, and no answer at all for the "hang" session.
    writeExecutable(t + "/authenticate.cgi",
                    "#!/bin/sh\n"
                    "echo \"$HTTP_COOKIE|$REMOTE_ADDR|$SCRIPT_NAME|$HTTPS\" >> " +
                        t +
                        "/calls\n"
                        "case \"$HTTP_COOKIE\" in\n"
                        "  *id=admin-session*) echo ' " +
                        kAdminUser +
                        "' ;;\n"
                        "  *id=plain-session*) echo " +
                        kPlainUser +
                        " ;;\n"
                        "  *id=bad-name*) echo 'a:b' ;;\n"
                        "  *id=hang*) echo $$ > " +
                        t +
                        "/hang.pid; exec sleep 600 ;;\n"
                        "esac\n");
    server_ = new ServerProcess(
        ServerProcess::Options{.env = {{"TNVK_CGI_SECRET_FILE", t + "/secret/cgi.secret"},
                                       {"TNVK_DSM_AUTH_CGI", t + "/authenticate.cgi"}}});
    admin_cookie_ = server_->setupAdmin().find("Cookie")->second;

    // The CGI entry: the built executable, run by a wrapper that notes the
    // bridge's peak memory after it has answered.
    const std::string www = t + "/www";
    fs::create_directories(www + "/webman/3rdparty/tarnvik");
    writeExecutable(
        www + kPrefix,
        "#!/usr/bin/python3\n"
        "import os, resource, signal, subprocess, sys\n"
        "p = subprocess.Popen(['" +
            testing::tarnvikBinary() +
            "'])\n"
            // The web server ends a CGI program once its answer is complete:
            // the wrapper lets go of the answer's pipes and outlives that.
            "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
            "os.close(0)\n"
            "os.close(1)\n"
            "rc = p.wait()\n"
            "with open('" +
            t +
            "/bridge.rss', 'a') as f:\n"
            "    f.write('%d\\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
            "sys.exit(rc)\n");
    port_ = testing::freePort();
    std::ofstream(t + "/lighttpd.conf")
        << "server.document-root = \"" << www << "\"\n"
        << "server.bind = \"127.0.0.1\"\n"
        << "server.port = " << port_ << "\n"
        << "server.modules = (\"mod_cgi\", \"mod_setenv\")\n"
        << "server.errorlog = \"" << t << "/lighttpd.log\"\n"
        << "server.upload-dirs = (\"" << t << "\")\n"
        << "server.stream-response-body = 2\n"
        << "cgi.assign = (\".cgi\" => \"\")\n"
        << "setenv.add-environment = (\"TNVK_LISTEN\" => \"127.0.0.1:" << server_->port()
        << "\", \"TNVK_CGI_SECRET_FILE\" => \"" << t << "/secret/cgi.secret\""
        << ", \"TNVK_DSM_AUTH_CGI\" => \"" << t << "/authenticate.cgi\")\n";
    auto web = testing::Process::spawn({"/usr/sbin/lighttpd", "-D", "-f", t + "/lighttpd.conf"},
                                       t + "/lighttpd.out");
    ASSERT_TRUE(web) << web.error().message();
    web_ = new testing::Process(std::move(*web));
    // Ready when the page answers through the bridge.
    for (int i = 0; i < 300; ++i) {
      auto r = front().Get(kPrefix);
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "lighttpd did not answer: " << testing::slurp(t + "/lighttpd.log");
  }
  static void TearDownTestSuite() {
    delete web_;
    delete server_;
    delete tmp_;
  }

  // The browser's side: lighttpd.
  static httplib::Client front() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    return c;
  }
  static httplib::Result get(const std::string& path, httplib::Headers h = {}) {
    return front().Get(std::string(kPrefix) + path, h);
  }
  static httplib::Result post(const std::string& path, const std::string& body,
                              httplib::Headers h = {}) {
    return front().Post(std::string(kPrefix) + path, h, body, "application/json");
  }
  static httplib::Headers admin() { return {{"Cookie", admin_cookie_}}; }
  static JSON json(const httplib::Result& r) { return JSON::parse(r->body, nullptr, false); }
  static std::string calls() { return testing::slurp(*tmp_ / "calls"); }
  void setSignInRequired(bool required) {
    auto r = post("/api/auth/login-required",
                  std::string(R"({"current":"correct horse","required":)") +
                      (required ? "true" : "false") + "}",
                  admin());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }

  static inline testing::TempDir* tmp_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline testing::Process* web_ = nullptr;
  static inline int port_ = 0;
  static inline std::string admin_cookie_;
};

TEST_F(DSMBridge, PageUnderThePrefixGetsItsBaseAndItsScript) {
  for (const char* path : {"", "/", "/index.html"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_NE(r->body.find(std::string("<base href=\"") + kPrefix + "/\">"), std::string::npos)
        << path << ": " << r->body.substr(0, 300);
  }
  auto js = get("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_NE(js->get_header_value("Content-Type").find("javascript"), std::string::npos);
  EXPECT_GT(js->body.size(), 1000u);
}

TEST_F(DSMBridge, APIErrorsReachTheBrowserAs422WithTheServersStatus) {
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    const char* tnvk_status;  // "" when the header must be absent
    const char* detail;       // JSON detail the body keeps, or nullptr
  } cases[] = {
      {"GET", "/api/hosts/no-such-host", "", 422, "404", nullptr},
      {"POST", "/api/auth/setup", R"({"username":"x","password":"yyyyyyyy"})", 422, "403",
       "an administrator account already exists; sign in instead"},
      {"POST", "/api/auth/login", "{", 400, "", "bad request body"},
      {"GET", "/api/exports/missing.ova", "", 422, "404", "no such export"},
      // A console file that is not there is no API error.
      {"GET", "/no-such-file.js", "", 404, "", nullptr},
  };
  for (const auto& k : cases) {
    auto r = std::string(k.method) == "GET" ? get(k.path, admin()) : post(k.path, k.body, admin());
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path << ": " << r->body;
    EXPECT_EQ(r->get_header_value("X-TNVK-Status"), k.tnvk_status) << k.path;
    if (k.detail) {
      EXPECT_EQ(json(r)["detail"], k.detail) << k.path;
    }
  }
}

TEST_F(DSMBridge, OnlyTheBridgeCanSwitchSignInOffAndVouchesForItsUsers) {
  // Straight to the server with a guessed secret: refused.
  auto direct = server_->client();
  httplib::Headers guessed = admin();
  guessed.emplace("X-TNVK-CGI", std::string(64, 'a'));
  auto r = direct.Post("/api/auth/login-required", guessed,
                       R"({"current":"correct horse","required":false})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json(r)["detail"], "sign-in can only be switched off when the app is opened from DSM");

  setSignInRequired(false);
  struct Case {
    std::string name;
    httplib::Headers headers;
    const char* user;
  } cases[] = {
      {"no DSM cookie", {}, "dsm:DSM user"},
      {"browser claims a user and a secret",
       {{"X-TNVK-DSM-User", "mallory"}, {"X-TNVK-CGI", "guess"}},
       "dsm:DSM user"},
      {"DSM session of a plain user", {{"Cookie", "id=plain-session"}}, "dsm:tnvkdsmplain"},
      {"DSM session with a claimed user",
       {{"Cookie", "id=plain-session"}, {"X-TNVK-DSM-User", "mallory"}},
       "dsm:tnvkdsmplain"},
      {"unusable name from DSM", {{"Cookie", "id=bad-name"}}, "dsm:DSM user"},
  };
  for (const auto& k : cases) {
    auto st = get("/api/auth/status", k.headers);
    ASSERT_TRUE(st) << k.name;
    EXPECT_EQ(json(st)["user"], k.user) << k.name;
    EXPECT_EQ(json(st)["via_dsm"], true) << k.name;
    auto hosts = get("/api/hosts", k.headers);
    ASSERT_TRUE(hosts);
    EXPECT_EQ(hosts->status, 200) << k.name;
  }
  // The server itself does not take a guessed secret for the bridge's.
  httplib::Headers forged{{"X-TNVK-CGI", std::string(64, '0')}, {"X-TNVK-DSM-User", "mallory"}};
  auto st = direct.Get("/api/auth/status", forged);
  ASSERT_TRUE(st);
  EXPECT_EQ(json(st)["user"], "");
  EXPECT_EQ(json(st)["via_dsm"], false);
  EXPECT_EQ(direct.Get("/api/hosts", forged)->status, 401);

  setSignInRequired(true);
  EXPECT_EQ(get("/api/hosts")->status, 401);
}

TEST_F(DSMBridge, DSMAdministratorsAreLetInOthersAreNot) {
  struct Case {
    const char* cookie;
    int status;
    const char* user;
  } cases[] = {
      {"id=admin-session", 200, "dsm:tnvkdsmadmin"},
      {"id=plain-session", 401, ""},
      {"id=unknown", 401, ""},
      {"tnvk_session=nothing", 401, ""},
  };
  for (const auto& k : cases) {
    auto r = get("/api/hosts", {{"Cookie", k.cookie}});
    ASSERT_TRUE(r) << k.cookie;
    EXPECT_EQ(r->status, k.status) << k.cookie << ": " << r->body;
    auto st = get("/api/auth/status", {{"Cookie", k.cookie}});
    ASSERT_TRUE(st);
    EXPECT_EQ(json(st)["user"], k.user) << k.cookie;
    EXPECT_EQ(json(st)["password_reset"], std::string(k.user) != "") << k.cookie;
  }
  // The server passes DSM's program what it needs to judge the session.
  EXPECT_NE(calls().find(std::string("id=admin-session|127.0.0.1|") + kPrefix + "|on"),
            std::string::npos)
      << calls();
  // Within a minute the same browser is not checked again.
  const std::string before = calls();
  ASSERT_EQ(get("/api/hosts", {{"Cookie", "id=admin-session; x=1"}})->status, 200);
  const std::string first = calls();
  ASSERT_NE(first, before);
  ASSERT_EQ(get("/api/hosts", {{"Cookie", "id=admin-session; x=1"}})->status, 200);
  EXPECT_EQ(calls(), first);
}

TEST_F(DSMBridge, AHangingAuthenticationProgramIsKilledAndNothingKept) {
  for (int round = 0; round < 2; ++round) {
    ::unlink((*tmp_ / "hang.pid").c_str());
    const std::string before = calls();
    auto start = std::chrono::steady_clock::now();
    auto r = get("/api/hosts", {{"Cookie", "id=hang"}});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    // Nothing was kept: every round asks the program again.
    EXPECT_NE(calls(), before) << "round " << round;
    auto pid = parseInt(trimSpace(testing::slurp(*tmp_ / "hang.pid")));
    ASSERT_TRUE(pid) << "round " << round;
    EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "the hanging program still runs";
  }
  // On the status route the bridge gives up after its own limit as well.
  auto r = get("/api/auth/status", {{"Cookie", "id=hang"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json(r)["user"], "");
}

TEST_F(DSMBridge, ADownloadStreamsThroughTheBridge) {
  const std::string exports = fs::path(server_->storeDir()).parent_path() / "exports";
  fs::create_directories(exports);
  constexpr size_t kSize = 100u << 20;
  {
    std::ofstream f(exports + "/big.ova", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < kSize / block.size(); ++i) {
      block[0] = static_cast<char>(i);
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ::unlink((*tmp_ / "bridge.rss").c_str());
  size_t got = 0;
  bool marks_ok = true;
  auto r = front().Get(std::string(kPrefix) + "/api/exports/big.ova", admin(),
                       [&](const char* data, size_t n) {
                         for (size_t i = 0; i < n; ++i) {
                           size_t at = got + i;
                           if (at % (1 << 20) == 0 && data[i] != static_cast<char>(at >> 20)) {
                             marks_ok = false;
                           }
                         }
                         got += n;
                         return true;
                       });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(marks_ok);
  // The wrapper notes the figure once the bridge has ended, which may be a
  // moment after the browser had the last byte.
  std::optional<int64_t> rss_kib;
  for (int i = 0; i < 300 && !rss_kib; ++i) {
    rss_kib = parseInt(trimSpace(testing::slurp(*tmp_ / "bridge.rss")));
    if (!rss_kib) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(rss_kib);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, so the figure says
  // nothing about buffering there; the plain build checks it.
  std::cerr << "bridge peak " << *rss_kib << " KiB (not checked under AddressSanitizer)\n";
#else
  EXPECT_LT(*rss_kib, 32 * 1024) << "the bridge held the download in memory";
#endif
}

// Without the web server: the bridge started as a CGI program by hand.
TEST(DSMBridgeAlone, AnAnnouncedHugeBodyIsRefusedBeforeItIsRead) {
  auto r = testing::runProcess({testing::tarnvikBinary()},
                               {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                {"REQUEST_METHOD", "POST"},
                                {"SCRIPT_NAME", kPrefix},
                                {"REQUEST_URI", std::string(kPrefix) + "/api/hosts"},
                                {"CONTENT_LENGTH", "68719476736"},
                                {"TNVK_LISTEN", "127.0.0.1:1"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("Status: 413 ")) << r.out;
}

TEST(DSMBridgeAlone, AnUnreachableServerGives502) {
  int port = testing::freePort();
  auto r = testing::runProcess({testing::tarnvikBinary()},
                               {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                {"REQUEST_METHOD", "GET"},
                                {"SCRIPT_NAME", kPrefix},
                                {"REQUEST_URI", std::string(kPrefix) + "/api/hosts"},
                                {"TNVK_LISTEN", "127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Status: 502 ")) << r.out;
}

}  // namespace
}  // namespace tnvk
