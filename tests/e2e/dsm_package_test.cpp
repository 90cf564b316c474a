// The DSM package as scripts/build-spk makes it: unpacked here, its layout
// checked, and its start-stop script run against a data folder of the test's
// own (DSM's package center itself is not at hand).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// Runs argv with the extra environment entries and a two-minute limit; if the command cannot be
// run at all, a non-fatal failure is recorded and a default CommandResult is returned, so the
// caller's own status checks still go on.
testing::CommandResult run(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {}) {
  testing::CommandOptions o;
  o.env = env;
  o.timeout = std::chrono::minutes(2);
  auto r = testing::runCommand(argv, o);
  EXPECT_TRUE(r) << argv[0] << ": " << (r ? "" : r.error().message());
  return r ? *r : testing::CommandResult{};
}

// True only for a regular file with at least one execute bit (owner, group or other); a missing
// path or a directory gives false.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

TEST(DSMPackage, UnpacksToItsLayoutAndItsScriptStartsAndStopsTheServer) {
  testing::TempDir t;
  auto built =
      run({std::string(TNVK_SOURCE_DIR) + "/scripts/build-spk", TNVK_BINARY_DIR, t.path()});
  ASSERT_EQ(built.status, 0) << built.err;
  // build-spk prints the path of the package it made on standard output.
  const std::string spk(trimSpace(built.out));
  // The "-version" output minus its "tarnvik " prefix, e.g. "tarnvik 1.2.3" gives "1.2.3".
  const std::string version(trimSpace(run({testing::tarnvikBinary(), "-version"}).out)
                                .substr(std::string("tarnvik ").size()));
  ASSERT_TRUE(spk.ends_with("/tarnvik-" + version + "-x86_64.spk")) << spk;

  const std::string spk_dir = t / "spk", target = t / "target";
  fs::create_directories(spk_dir);
  fs::create_directories(target);
  // The .spk is an outer tar; the files DSM installs are in its package.tgz, unpacked into target
  // as DSM would.
  ASSERT_EQ(run({"tar", "-xf", spk, "-C", spk_dir}).status, 0);
  ASSERT_EQ(run({"tar", "-xzf", spk_dir + "/package.tgz", "-C", target}).status, 0);

  const std::string info = testing::slurp(spk_dir + "/INFO");
  for (const std::string& line : {std::string("package=\"tarnvik\""), "version=\"" + version + "\"",
                                  std::string("dsmuidir=\"ui\""), std::string("arch=\"x86_64\"")}) {
    // The appended "\n" makes each key and value match a whole line, so version="1.2" would not
    // pass for version="1.2.3".
    EXPECT_NE(info.find(line + "\n"), std::string::npos) << line << " in\n" << info;
  }
  for (const std::string& f : {spk_dir + "/scripts/start-stop-status", target + "/bin/tarnvik",
                               target + "/ui/index.cgi"}) {
    EXPECT_TRUE(executable(f)) << f;
  }
  for (const std::string& f : {spk_dir + "/conf/privilege", spk_dir + "/PACKAGE_ICON.PNG",
                               target + "/ui/images/icon_72.png"}) {
    EXPECT_TRUE(fs::is_regular_file(f)) << f;
  }
  // The CGI entry runs the package's executable, at the path DSM unpacks it to.
  EXPECT_NE(testing::slurp(target + "/ui/index.cgi")
                .find("exec /var/packages/tarnvik/target/bin/tarnvik"),
            std::string::npos);
  auto config = parseJSON(testing::slurp(target + "/ui/config"));
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)[".url"]["SYNO.SDS.tarnvik"]["url"], "/webman/3rdparty/tarnvik/index.cgi/");
  // cmp exits 0 only if the packaged executable is byte for byte the one built.
  EXPECT_EQ(run({"cmp", testing::tarnvikBinary(), target + "/bin/tarnvik"}).status, 0);

  // The start-stop script with this test's folders in DSM's variables.
  const int port = testing::freePort();
  // SYNOPKG_PKGVAR becomes the data folder, where the log, pid file and secret are looked for
  // below.
  const std::vector<std::string> env = {
      "SYNOPKG_PKGDEST=" + target, "SYNOPKG_PKGVAR=" + (t / "var"),
      "TNVK_LISTEN=127.0.0.1:" + std::to_string(port), "TNVK_STORE=" + (t / "store")};
  const std::string script = spk_dir + "/scripts/start-stop-status";
  // Exit 3 from "status" means not running, before any start.
  EXPECT_EQ(run({script, "status"}, env).status, 3);
  ASSERT_EQ(run({script, "start"}, env).status, 0) << testing::slurp(t / "var/tarnvik.log");
  EXPECT_EQ(run({script, "status"}, env).status, 0);
  // A second start with the same environment must still succeed.
  EXPECT_EQ(run({script, "start"}, env).status, 0);  // already running: nothing more

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30);
  int status = 0;
  // Up to 200 tries, 100 ms apart after failed connects; any HTTP answer ends the loop, since
  // status stays 0 only while no connection is made.
  for (int i = 0; i < 200 && status == 0; ++i) {
    if (auto r = c.Get("/api/auth/status")) {
      status = r->status;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(status, 200) << testing::slurp(t / "var/tarnvik.log");
  // The data folder is the package's: state and the secret the bridge reads.
  EXPECT_TRUE(fs::is_directory(t / "var/ssh"));
  EXPECT_EQ(trimSpace(testing::slurp(t / "var/cgi.secret")).size(), 64u);
  // Read while the server runs so that after the stop its /proc entry can be checked.
  auto pid = parseInt(trimSpace(testing::slurp(t / "var/tarnvik.pid")));
  ASSERT_TRUE(pid);

  EXPECT_EQ(run({script, "stop"}, env).status, 0);
  EXPECT_EQ(run({script, "status"}, env).status, 3);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid) + "/exe")) << "the server still runs";
  // A falsy Result means the connection itself failed, so nothing listens on the port any more.
  EXPECT_FALSE(c.Get("/api/auth/status"));
  EXPECT_NE(testing::slurp(t / "var/tarnvik.log").find("shutting down"), std::string::npos);
}

}  // namespace
}  // namespace tnvk
