// DSM single sign-on on the server's side, and the bridge's pieces that need
// no web server: the program runner and its limit, the DSM session cache, the
// administrators check, the secret file and the rewrite of API errors.
#include "server/dsm.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "common/text.h"
#include "server/auth.h"
#include "server/cgi.h"
#include "server/cgisecret.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// The temporary ofstream is closed at the end of its statement, so the text is on disk before
// chmod runs.
void writeExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// True once the process of the pid file has ended (a killed child that its
// new parent has not reaped yet counts as ended).
bool processGone(const std::string& pid_file) {
  // Checks /proc up to 100 times, 100 ms apart (about 10 s). The state letter comes two characters
  // after the last ')', since the command name in parentheses may itself contain ')'. An empty
  // read means the process is gone.
  auto pid = parseInt(trimSpace(testing::slurp(pid_file)));
  if (!pid) return false;
  for (int i = 0; i < 100; ++i) {
    std::string stat = testing::slurp("/proc/" + std::to_string(*pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z")) {
      return true;
    }
    ::usleep(100000);
  }
  return false;
}

TEST(RunLimited, OutputStatusAndTheKillOfAProgramThatHangs) {
  TempDir t;
  // The environment is exactly {"A=from env"}, and exit 3 must come back as status 3.
  auto r = runLimited({"/bin/sh", "-c", "echo \"$A\"; exit 3"}, {"A=from env"}, 10s);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->out, "from env\n");
  EXPECT_EQ((*r)->status, 3);

  // A shell whose child keeps the output open: the whole group goes at the
  // limit, the child included.
  auto start = std::chrono::steady_clock::now();
  // The shell writes the background sleep's pid and waits. Because sleep holds the output pipe
  // open, only killing the whole group ends the read. The 30 s bound shows the 300 ms limit acted.
  r = runLimited({"/bin/sh", "-c", "sleep 600 & echo $! > " + (t / "child.pid") + "; wait"}, {},
                 300ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "a hanging program gave an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(processGone(t / "child.pid")) << "the program's child still runs";

  // A program that cannot be started gives an error, not an empty optional.
  EXPECT_FALSE(runLimited({t / "no-such-program"}, {}, 1s));
}

TEST(DSMUserName, OnlyPlainNamesCount) {
  const std::map<std::string, std::string> cases = {
      {"alice\n", "alice"},
      {"  bob  ", "bob"},
      {"", ""},
      {" \n", ""},
      {"a b", ""},
      {"a\tb", ""},
      {"a:b", ""},
      {"<html>", ""},
      {"a\r\nb", ""},
      {"dom\\user", "dom\\user"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dsmUserName(in), want) << in;
}

TEST(DSMSessionCache, EntriesLiveAMinuteAndExpiredOnesAreSwept) {
  DSMSessionCache cache;
  auto t0 = DSMSessionCache::Clock::now();
  cache.store("id=a|1.2.3.4", "alice", t0);
  cache.store("id=b|1.2.3.4", "", t0);
  // At 59 s both entries still answer, including the empty refusal. At exactly 60 s the first one
  // has expired.
  EXPECT_EQ(cache.find("id=a|1.2.3.4", t0 + 59s), "alice");
  EXPECT_EQ(cache.find("id=b|1.2.3.4", t0 + 59s), "");  // a kept refusal
  EXPECT_EQ(cache.find("id=a|1.2.3.5", t0), std::nullopt);
  EXPECT_EQ(cache.find("id=a|1.2.3.4", t0 + 60s), std::nullopt);

  // Many browsers seen once: their entries do not pile up.
  for (size_t i = 0; i < 3 * DSMSessionCache::kSweepEvery; ++i) {
    cache.store("id=" + std::to_string(i), "u", t0 + std::chrono::seconds(i));
  }
  EXPECT_LE(cache.size(), 2 * DSMSessionCache::kSweepEvery);
}

TEST(DSMAdministrator, GroupListOfIdDecides) {
  TempDir t;
  // id's stand-in: groups per user, a failure for an unknown one.
  writeExecutable(t / "id",
                  "#!/bin/sh\n"
                  "case \"$2\" in\n"
                  "  boss) echo 'users administrators http' ;;\n"
                  "  near) echo 'administrators2 users' ;;\n"
                  "  liar) echo 'administrators'; exit 1 ;;\n"
                  "  slow) exec sleep 600 ;;\n"
                  "  *) echo \"id: '$2': no such user\" >&2; exit 1 ;;\n"
                  "esac\n");
  // "near" shows that only a whole word counts. "liar" prints the group but exits 1. "slow"
  // outlasts the 500 ms limit. "nobody" fails.
  const std::map<std::string, bool> cases = {
      {"boss", true}, {"near", false}, {"liar", false}, {"slow", false}, {"nobody", false},
  };
  for (const auto& [user, want] : cases) {
    EXPECT_EQ(isDSMAdministrator(t / "id", user, 500ms), want) << user;
  }
}

// The server's check of a request's DSM session, with a clock the test moves.
class DSMSignOn : public ::testing::Test {
 protected:
  // auth.cgi appends the CGI variables it received to the calls file, then answers according to
  // the cookie. For "slow" it records its own pid and execs sleep, so that pid is the sleeping
  // process. id lists administrators only for boss. The clock comes from now_, which the tests
  // move.
  void SetUp() override {
    store_ = std::move(Store::open(dir_ / "data").value());
    writeExecutable(dir_ / "auth.cgi",
                    "#!/bin/sh\n"
                    "echo \"$HTTP_COOKIE|$REMOTE_ADDR|$HTTP_HOST|$SERVER_NAME|$QUERY_STRING|"
                    "$HTTP_X_SYNO_TOKEN|$REQUEST_METHOD\" >> " +
                        (dir_ / "calls") +
                        "\n"
                        "case \"$HTTP_COOKIE\" in\n"
                        "  *id=boss*) echo boss ;;\n"
                        "  *id=clerk*) echo clerk ;;\n"
                        "  *id=slow*) echo $$ > " +
                        (dir_ / "slow.pid") +
                        "; exec sleep 600 ;;\n"
                        "esac\n");
    writeExecutable(dir_ / "id", "#!/bin/sh\n[ \"$2\" = boss ] && echo 'users administrators'\n");
    Auth::Options o;
    o.now = [this] { return now_; };
    o.dsm_auth_program = dir_ / "auth.cgi";
    o.id_program = dir_ / "id";
    o.dsm_limit = 500ms;
    auth_ = std::make_unique<Auth>(*store_, "", o);
  }
  // The request has a fixed client address and a Host header with a port. The path drops the
  // query, and a Cookie header is added only when one is given.
  static httplib::Request request(const std::string& cookie, const std::string& target = "/api/x") {
    httplib::Request req;
    req.method = "GET";
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    req.remote_addr = "10.0.0.7";
    if (!cookie.empty()) req.headers.emplace("Cookie", cookie);
    req.headers.emplace("Host", "nas.local:5001");
    return req;
  }
  std::string calls() { return testing::slurp(dir_ / "calls"); }

  TempDir dir_;
  Auth::Clock::time_point now_ = Auth::Clock::now();
  std::unique_ptr<Store> store_;
  std::unique_ptr<Auth> auth_;
};

TEST_F(DSMSignOn, AdministratorsOnlyAndTheProgramSeesTheRequest) {
  struct Case {
    std::string cookie;
    std::string user;
  } cases[] = {
      {"id=boss", "dsm:boss"},
      {"id=clerk", ""},        // a DSM user, not an administrator
      {"id=stranger", ""},     // DSM does not know the session
      {"tnvk_session=x", ""},  // no DSM cookie: the program is not asked
  };
  // Only boss, whom id lists as an administrator, maps to "dsm:boss". The calls file must not show
  // the tnvk_session cookie.
  for (const auto& k : cases) EXPECT_EQ(auth_->currentUser(request(k.cookie)), k.user) << k.cookie;
  EXPECT_EQ(calls().find("tnvk_session"), std::string::npos);

  auto req = request("id=boss; x=2", "/api/x?SynoToken=tok&b=1");
  req.params.emplace("SynoToken", "tok");
  EXPECT_EQ(auth_->dsmUser(req), "boss");
  // The expected line shows what the program sees: the cookie, the client address, Host with its
  // port, SERVER_NAME without it, the raw query, SynoToken as HTTP_X_SYNO_TOKEN, and the method.
  EXPECT_NE(
      calls().find("id=boss; x=2|10.0.0.7|nas.local:5001|nas.local|SynoToken=tok&b=1|tok|GET"),
      std::string::npos)
      << calls();
}

TEST_F(DSMSignOn, AnswersAreKeptAMinuteAndAHangingProgramIsKilled) {
  // An answer is reused at 59 s without calling the program again. At 61 s it has expired and the
  // program is asked again.
  ASSERT_EQ(auth_->dsmUser(request("id=clerk")), "clerk");
  const std::string once = calls();
  now_ += 59s;
  EXPECT_EQ(auth_->dsmUser(request("id=clerk")), "clerk");
  EXPECT_EQ(calls(), once) << "asked again within the minute";
  now_ += 2s;  // a DSM sign-out shows within a minute
  EXPECT_EQ(auth_->dsmUser(request("id=clerk")), "clerk");
  EXPECT_NE(calls(), once);

  // Two rounds show that a time-out is not cached, since each round runs the program again, and
  // that the sleeping process is killed each time.
  for (int round = 0; round < 2; ++round) {
    const std::string before = calls();
    EXPECT_EQ(auth_->dsmUser(request("id=slow")), "");
    EXPECT_NE(calls(), before) << "round " << round << ": a time-out was kept";
    EXPECT_TRUE(processGone(dir_ / "slow.pid")) << "round " << round;
  }
}

// With an authentication program path that does not exist, a DSM cookie yields no user.
TEST_F(DSMSignOn, NoProgramNoDSMUsers) {
  Auth::Options o;
  o.dsm_auth_program = dir_ / "missing.cgi";
  o.id_program = dir_ / "id";
  Auth off(*store_, "", o);
  EXPECT_EQ(off.currentUser(request("id=boss")), "");
}

// Per this table, only /api/ paths with 403, 404 or 5xx statuses become 422, carrying the original
// status in tnvk_status. Other statuses, non-API paths and "/apix" pass through unchanged.
TEST(BridgeErrors, APIErrorsBecome422WithTheirStatus) {
  struct Case {
    const char* path;
    int status;
    int want;
    const char* header;
  } cases[] = {
      {"/api/hosts/x", 404, 422, "404"}, {"/api/auth/setup", 403, 422, "403"},
      {"/api/x", 500, 422, "500"},       {"/api/x", 502, 422, "502"},
      {"/api/x", 400, 400, ""},          {"/api/x", 409, 409, ""},
      {"/api/x", 401, 401, ""},          {"/app.js", 404, 404, ""},
      {"/apix", 500, 500, ""},           {"/api/x", 200, 200, ""},
  };
  for (const auto& k : cases) {
    KeptStatus kept = keepAPIErrors(k.path, k.status);
    EXPECT_EQ(kept.status, k.want) << k.path << " " << k.status;
    EXPECT_EQ(kept.tnvk_status, k.header) << k.path << " " << k.status;
  }
}

// An unset or empty TNVK_CGI_SECRET_FILE gives dir/cgi.secret; otherwise its value is used as is.
// A new secret is 64 hex characters, stored in a 0600 file inside a new 0700 directory. It is read
// back unchanged later, and a short one is replaced and rewritten.
TEST(CGISecret, BothSidesFindTheSameFileAndShortSecretsAreReplaced) {
  TempDir t;
  std::map<std::string, std::string> env;
  GetEnv getenv = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(cgiSecretPath("/var/packages/tarnvik/var", getenv),
            "/var/packages/tarnvik/var/cgi.secret");
  env["TNVK_CGI_SECRET_FILE"] = "";
  EXPECT_EQ(cgiSecretPath("/d", getenv), "/d/cgi.secret");
  env["TNVK_CGI_SECRET_FILE"] = t / "shared/cgi.secret";
  EXPECT_EQ(cgiSecretPath("/d", getenv), t / "shared/cgi.secret");

  const std::string path = t / "sub/cgi.secret";
  auto first = loadCGISecret(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(loadCGISecret(path).value(), *first);  // kept across starts

  std::ofstream(path) << "  short  \n";
  auto renewed = loadCGISecret(path);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->size(), 64u);
  EXPECT_EQ(std::string(trimSpace(testing::slurp(path))), *renewed);
}

}  // namespace
}  // namespace tnvk
