// A state file cut short, as a crash of the disk under a careless writer
// would leave it: at every 64th byte of a real server's state the store
// opens (the damaged file set aside, set-up guarded by a code), and a few
// real server starts on cut files come up. The whole file loses no record,
// neither when opened and saved again nor through a real server.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "common/sys.h"
#include "faults/appliance.h"
#include "state/store.h"
#include "support/devhost.h"

namespace tnvk::faults {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;

// What a state file holds besides the settings, for comparing two files.
JSON records(const JSON& state) {
  JSON out = JSON::object();
  for (const char* key : {"accounts", "hosts", "jobs", "standby", "runs", "days", "last_id"}) {
    if (state.contains(key)) out[key] = state[key];
  }
  return out;
}

TEST(StateFaults, ATruncatedStateFileNeverStopsTheStartAndAWholeOneLosesNothing) {
  testing::TempDir tmp;
  testing::DevHostOptions opts;
  opts.guests = false;
  auto host = DevHost::start(opts);
  ASSERT_TRUE(host) << host.error().message();
  ASSERT_TRUE((*host)->createCt(200));

  // A state with every kind of record: account, host (with its token in the
  // secrets file), tasks, runs with logs, day counters.
  Appliance a(tmp / "good");
  std::string why;
  ASSERT_TRUE(a.start(&why)) << why;
  int64_t host_id = a.addHost(**host);
  ASSERT_NE(host_id, 0);
  int64_t job = a.addJob(host_id, **host, {{200, "lxc"}});
  ASSERT_NE(a.addJob(host_id, **host, {{200, "lxc"}}, "stop", 3), 0);
  auto runs = a.runJob(job);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].value("status", ""), "ok") << a.runLog(runs[0]);
  ASSERT_EQ(a.check().first, "ok");
  const JSON jobs_before = a.get("/api/jobs");
  const JSON hosts_before = a.get("/api/hosts");
  const JSON runs_before = a.get("/api/runs?limit=0");
  a.kill();
  const std::string data = tmp / "good/data";
  const std::string good = readFile(data + "/state.json").value_or("");
  const std::string secrets = readFile(data + "/state.json.secrets").value_or("");
  // The key the secrets are sealed with goes with them.
  const std::string key = readFile(data + "/secrets.key").value_or("");
  ASSERT_FALSE(key.empty());
  ASSERT_GT(good.size(), 1000u);
  const JSON good_json = parseJSON(good).value();
  ASSERT_EQ(good_json["hosts"].size(), 1u);
  ASSERT_EQ(good_json["jobs"].size(), 2u);
  ASSERT_EQ(good_json["runs"].size(), 2u);

  // Every 64th byte offset, through the store the server opens its state
  // with.
  int cut = 0;
  for (size_t at = 0; at < good.size(); at += 64, ++cut) {
    SCOPED_TRACE(fmt::format("cut at {} of {}", at, good.size()));
    const std::string dir = tmp / fmt::format("cut/{}", at);
    fs::create_directories(dir);
    ASSERT_TRUE(writeFileAtomic(dir + "/state.json", good.substr(0, at), 0640, Durable::kNo));
    ASSERT_TRUE(writeFileAtomic(dir + "/state.json.secrets", secrets, 0600, Durable::kNo));
    ASSERT_TRUE(writeFileAtomic(dir + "/secrets.key", key, 0600, Durable::kNo));
    auto s = Store::open(dir);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE((*s)->accounts().empty());
    EXPECT_TRUE((*s)->hosts().empty());
    EXPECT_FALSE(fs::exists(dir + "/state.json"));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("state.json.corrupt.")) {
        aside.push_back(e.path().filename());
      }
    }
    EXPECT_EQ(aside.size(), 1u);
    if (aside.size() == 1) {
      EXPECT_EQ(readFile(dir + "/" + aside[0]).value_or("?"), good.substr(0, at));
    }
    auto code = (*s)->setupCode();
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->has_value());
    fs::remove_all(dir);
  }

  // The whole file, opened and saved again, keeps every record.
  {
    const std::string dir = tmp / "whole";
    fs::create_directories(dir);
    ASSERT_TRUE(writeFileAtomic(dir + "/state.json", good, 0640, Durable::kNo));
    ASSERT_TRUE(writeFileAtomic(dir + "/state.json.secrets", secrets, 0600, Durable::kNo));
    ASSERT_TRUE(writeFileAtomic(dir + "/secrets.key", key, 0600, Durable::kNo));
    auto s = Store::open(dir);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->hosts().size(), 1u);
    ASSERT_TRUE((*s)->updateSettings([](Settings& st) { st.login_disabled = false; }));
    auto again = parseJSON(readFile(dir + "/state.json").value_or(""));
    ASSERT_TRUE(again);
    EXPECT_EQ(records(*again), records(good_json));
    // The secrets are sealed anew on each save: the same values, read back.
    const Host before = (*s)->hosts().at(0);
    EXPECT_FALSE(before.token_secret.empty());
    s->reset();
    auto reopened = Store::open(dir);
    ASSERT_TRUE(reopened) << reopened.error().message();
    ASSERT_EQ((*reopened)->hosts().size(), 1u);
    EXPECT_EQ((*reopened)->hosts()[0].token_secret, before.token_secret);
    EXPECT_EQ((*reopened)->hosts()[0].ssh_password, before.ssh_password);
  }

  // Real starts on a few cut files: each comes up and asks for the set-up
  // code; then the whole file again, with every record there.
  int starts = 0;
  for (size_t at : {size_t{0}, size_t{64}, good.size() / 128 * 64, (good.size() - 1) / 64 * 64}) {
    SCOPED_TRACE(fmt::format("server start on a cut at {}", at));
    ASSERT_TRUE(writeFileAtomic(data + "/state.json", good.substr(0, at), 0640, Durable::kNo));
    testing::ServerProcess::Options o;
    o.data_dir = data;
    o.store_dir = tmp / "good/store";
    testing::ServerProcess s(o);
    ASSERT_TRUE(s.running()) << s.log();
    auto status = s.client().Get("/api/auth/status");
    ASSERT_TRUE(status && status->status == 200);
    JSON st = parseJSON(status->body).value_or(JSON());
    EXPECT_EQ(st["setup_required"], true) << st;
    EXPECT_EQ(st["setup_code"], true) << st;
    ++starts;
    s.stop(SIGKILL);
    for (const auto& e : fs::directory_iterator(data)) {
      const std::string name = e.path().filename();
      if (name.find(".corrupt.") != std::string::npos || name == "setup-code") fs::remove(e.path());
    }
  }
  ASSERT_TRUE(writeFileAtomic(data + "/state.json", good, 0640, Durable::kNo));
  ASSERT_TRUE(writeFileAtomic(data + "/state.json.secrets", secrets, 0600, Durable::kNo));
  ASSERT_TRUE(a.start(&why)) << why;
  ++starts;
  EXPECT_EQ(a.get("/api/jobs"), jobs_before);
  EXPECT_EQ(a.get("/api/hosts"), hosts_before);
  EXPECT_EQ(a.get("/api/runs?limit=0"), runs_before);
  // The host's token came through: a backup works.
  runs = a.runJob(job);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].value("status", ""), "ok") << a.runLog(runs[0]);
  std::cout << fmt::format(
      "[ faults ] truncated state: {} cuts opened, {} real server starts, 0 crashes; the whole "
      "file lost 0 records\n",
      cut, starts);
}

}  // namespace
}  // namespace tnvk::faults
