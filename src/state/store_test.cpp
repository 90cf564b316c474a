/*
 * Tests the state store against a temporary data folder, with the clock fixed through Options.now
 * so created_at values and set-aside names are predictable. The fixture's open() builds a Store on
 * the folder, and several tests drop and reopen it to check what the files really hold. Other
 * tests swap the write_file or rename_file seams to make writes or moves fail. They then check
 * that memory and both files stay as they were, and that set-asides move on to the next free name.
 */
#include "state/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "common/json.h"
#include "common/sys.h"
#include "support/tempdir.h"
#include "support/timezone.h"

namespace tnvk {
namespace {

using testing::slurp;
using testing::TempDir;
namespace fs = std::filesystem;

// Each test gets a fresh TempDir. now_ feeds every Store opened through open(), so assigning it
// moves the store's clock.
class StoreTest : public ::testing::Test {
 protected:
  // Reports a failed open through EXPECT and returns nullptr, so callers must check the result
  // before use.
  std::unique_ptr<Store> open() {
    Store::Options o;
    o.now = [this] { return now_; };
    auto s = Store::open(dir_.path(), o);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  // Parses the file as saved on disk, not the store's memory.
  JSON stateJSON() { return parseJSON(slurp(dir_ / "state.json")).value(); }

  TempDir dir_;
  int64_t now_ = 1700000000;
};

// Sets no secrets, so a host made here writes no secrets entry until a token or password is added.
Host makeHost(const std::string& name, const std::string& addr) {
  Host h;
  h.name = name;
  h.address = addr;
  h.port = 8006;
  h.api_user = "root@pam";
  h.token_name = "tarnvik";
  return h;
}

// A fresh folder has no state file until the first change. That change writes the state with empty
// lists, no standby or days keys and zero counters, plus an empty secrets object, with modes 0640
// and 0600.
TEST_F(StoreTest, MissingFileStartsEmptyAndFirstChangeWritesBothFiles) {
  auto s = open();
  EXPECT_TRUE(s->hosts().empty());
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
  ASSERT_TRUE(s->updateSettings([](Settings& st) { st.login_disabled = true; }));
  EXPECT_EQ(slurp(dir_ / "state.json"),
            "{\n  \"settings\": {\n    \"login_disabled\": true\n  },\n  \"accounts\": [],\n"
            "  \"hosts\": [],\n  \"jobs\": [],\n  \"runs\": [],\n  \"last_id\": {\n"
            "    \"host\": 0,\n    \"job\": 0,\n    \"run\": 0,\n    \"standby\": 0\n  }\n}");
  // No host has a secret, so encodeSecrets skips them all and the object stays empty.
  EXPECT_EQ(slurp(dir_ / "state.json.secrets"), "{}");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "state.json.secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StoreTest, DamagedFileIsSetAsideAndStoreStartsEmpty) {
  testing::ScopedTimeZone utc("UTC");
  // The first four texts fail to decode (bad JSON, not an object, wrong field types) and are set
  // aside. The last decodes, because null, an unknown key and a partial last_id are accepted.
  struct Case {
    const char* text;
    bool set_aside;
  } cases[] = {
      {"{", true},
      {"[]", true},
      {R"({"hosts": [{"id": "one"}]})", true},
      {R"({"settings": {"login_disabled": "yes"}})", true},
      {R"({"hosts": null, "future_key": 1, "last_id": {"host": 4}})", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    ASSERT_TRUE(writeFileAtomic(dir_ / "state.json", c.text, 0640));
    ASSERT_TRUE(writeFileAtomic(dir_ / "state.json.secrets", R"({"1":"tok"})", 0600));
    auto s = open();
    ASSERT_TRUE(s) << c.text;
    // The name is the stamp of now_ in UTC, which ScopedTimeZone fixes.
    std::string aside = dir_ / "state.json.corrupt.20231114-221320";
    EXPECT_EQ(fs::exists(aside), c.set_aside) << c.text;
    EXPECT_EQ(fs::exists(dir_ / "state.json"), !c.set_aside) << c.text;
    if (c.set_aside) {
      EXPECT_EQ(slurp(aside), c.text);
      // The secrets are linked beside it under the same stamp, so the pair can be put back
      // together.
      EXPECT_EQ(slurp(dir_ / "state.json.secrets.corrupt.20231114-221320"), R"({"1":"tok"})");
    }
    // A set-aside leaves a set-up code behind, readable by its owner alone.
    auto code = s->setupCode();
    ASSERT_TRUE(code);
    // Only a set-aside writes a code; a clean load leaves none.
    EXPECT_EQ(code->has_value(), c.set_aside) << c.text;
    if (c.set_aside) {
      EXPECT_TRUE(std::regex_match(**code, std::regex("[a-z2-9]{4}-[a-z2-9]{4}-[a-z2-9]{4}")))
          << **code;
      struct stat st {};
      ASSERT_EQ(stat(s->setupCodePath().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_TRUE(s->clearSetupCode());
      EXPECT_FALSE(s->setupCode()->has_value());
    }
    EXPECT_TRUE(s->hosts().empty());
  }
}

// A damaged file that cannot be set aside stops the opening with a message
// and stays where it is, so that no later save can overwrite it. A name an
// earlier set-aside holds is not a failure: the next free one is taken.
TEST_F(StoreTest, DamagedFileThatCannotBeSetAsideFails) {
  testing::ScopedTimeZone utc("UTC");
  ASSERT_TRUE(writeFileAtomic(dir_ / "state.json", "{", 0640));
  // A folder already at the first name makes the fake rename answer EEXIST there. setAside then
  // tries .2, where the fake answers EACCES.
  fs::create_directories(dir_ / "state.json.corrupt.20231114-221320/x");
  Store::Options o;
  o.now = [this] { return now_; };
  std::vector<std::string> tried;
  o.rename_file = [&](const std::string&, const std::string& to) {
    tried.push_back(to);
    return fs::exists(to) ? EEXIST : EACCES;
  };
  auto s = Store::open(dir_.path(), o);
  ASSERT_FALSE(s);
  const std::string base = dir_ / "state.json.corrupt.20231114-221320";
  // A non-EEXIST answer ends the search after the second name.
  EXPECT_EQ(tried, (std::vector<std::string>{base, base + ".2"}));
  EXPECT_EQ(s.error().message(),
            "the state file is damaged and cannot be set aside: " + base + ".2: Permission denied");
  EXPECT_EQ(slurp(dir_ / "state.json"), "{");
}

TEST_F(StoreTest, UnreadableStateFileFails) {
  // Reading fails with an error other than not found, so open fails instead of starting empty.
  fs::create_directories(dir_ / "state.json");  // a folder cannot be read as a file
  Store::Options o;
  EXPECT_FALSE(Store::open(dir_.path(), o));
}

TEST_F(StoreTest, HostsIdsUniquenessSortingAndDeletion) {
  auto s = open();
  Host b = makeHost("beta", "10.0.0.2"), a = makeHost("alpha", "10.0.0.1");
  ASSERT_TRUE(s->addHost(b));
  ASSERT_TRUE(s->addHost(a));
  // Ids follow the order of addition, not of names.
  EXPECT_EQ(b.id, 1);
  EXPECT_EQ(a.id, 2);
  EXPECT_EQ(a.created_at, now_);
  Host dup = makeHost("other name", "10.0.0.1");
  auto r = s->addHost(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "host 10.0.0.1 is already added");

  auto hosts = s->hosts();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].name, "alpha");
  EXPECT_EQ(hosts[1].name, "beta");

  // Jobs of a host go with it; restore tasks only when the host is their target.
  Job j1;
  j1.name = "j1";
  j1.host_id = a.id;
  Job j2;
  j2.name = "j2";
  j2.host_id = b.id;
  ASSERT_TRUE(s->addJob(j1));
  ASSERT_TRUE(s->addJob(j2));
  Standby onA, fromA;
  onA.name = "on a";
  onA.target_host_id = a.id;
  fromA.name = "from a";
  fromA.target_host_id = b.id;
  // fromA refers to host a only inside targets, so deleting a keeps it; only target_host_id
  // decides.
  fromA.targets.push_back(Target{100, "vm", "pve", "qemu", a.id});
  ASSERT_TRUE(s->addStandby(onA));
  ASSERT_TRUE(s->addStandby(fromA));
  ASSERT_TRUE(s->deleteHost(a.id));
  EXPECT_FALSE(s->host(a.id));
  EXPECT_FALSE(s->job(j1.id));
  EXPECT_TRUE(s->job(j2.id));
  EXPECT_FALSE(s->standbyTask(onA.id));
  EXPECT_TRUE(s->standbyTask(fromA.id));
  // An unknown id still succeeds, since deleteHost saves whatever matched.
  ASSERT_TRUE(s->deleteHost(999));

  // Ids are never reused, also after a restart.
  s.reset();
  s = open();
  Host c = makeHost("gamma", "10.0.0.3");
  ASSERT_TRUE(s->addHost(c));
  // last_id kept 2 across the reopen, so the next id is 3 even though host 2 is gone.
  EXPECT_EQ(c.id, 3);

  auto upd = s->updateHost(42, [](Host&) {});
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message(), "host 42 not found");
}

// A change is either in both files or not applied at all. Each change of the
// table is tried once with the secrets write failing and once with the state
// write failing (a full disk, as the write seam reports it): both files keep
// their bytes, the store in memory stays as the files say, and the same
// change works once the disk takes writes again.
TEST_F(StoreTest, AChangeIsSavedInBothFilesOrNotApplied) {
  std::string failing;  // the path whose writes fail; empty: none
  Store::Options o;
  o.now = [this] { return now_; };
  // Only the path held in failing fails, with a full-disk message that the checks below look for.
  o.write_file = [&](const std::string& path, std::string_view data, mode_t mode) -> Result<> {
    if (path == failing) return unexpected(Error("write " + path + ": No space left on device"));
    return writeFileAtomic(path, data, mode);
  };
  // What the store holds, hosts with their secrets, as one comparable text.
  auto snapshot = [](Store& st) {
    JSON j = JSON::object();
    for (const auto& h : st.hosts()) {
      j["hosts"].push_back(toJSON(h));
      j["secrets"].push_back(h.token_secret + "/" + h.ssh_password);
    }
    for (const auto& a : st.accounts()) j["accounts"].push_back(toJSON(a));
    for (const auto& jb : st.jobs()) j["jobs"].push_back(toJSON(jb, JSONFor::kFile));
    j["settings"] = toJSON(st.settings());
    return jsonCompact(j);
  };

  struct Case {
    const char* name;
    bool empty_store;  // the change needs a store without records
    std::function<Result<>(Store&)> change;
  } cases[] = {
      {"add a host", false,
       [](Store& st) {
         Host h = makeHost("new", "10.0.0.9");
         h.token_secret = "new-token";
         return st.addHost(h);
       }},
      {"change a host's password", false,
       [](Store& st) {
         return st.updateHost(1, [](Host& h) {
           h.ssh_user = "backup";
           h.ssh_password = "new password";
         });
       }},
      {"delete a host with its task", false, [](Store& st) { return st.deleteHost(1); }},
      {"change a task", false,
       [](Store& st) {
         Job j = *st.job(1);
         j.keep_last = 1;
         return st.updateJob(j);
       }},
      {"rename the account", false, [](Store& st) { return st.renameAccount("admin", "root"); }},
      {"switch sign-in off", false,
       [](Store& st) { return st.updateSettings([](Settings& x) { x.login_disabled = true; }); }},
      // A set-up that failed must not block the next one.
      {"first account", true,
       [](Store& st) {
         return st.addFirstAccount(Account{"admin", "s", "h", 1});
       }},
  };
  for (const auto& c : cases) {
    // Secrets are written first. Failing the secrets file stops before the state write, while
    // failing state.json makes saveOrUndo rewrite the secrets from the restored state.
    for (const char* file : {"state.json.secrets", "state.json"}) {
      SCOPED_TRACE(std::string(c.name) + ", failing " + file);
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
      failing.clear();
      // A fresh folder each pass, so both files start from the same records.
      auto s = Store::open(dir_.path(), o).value();
      if (!c.empty_store) {
        Host h = makeHost("pve", "10.0.0.1");
        h.token_secret = "old-token";
        h.ssh_password = "old password";
        ASSERT_TRUE(s->addHost(h));
        Job j;
        j.name = "nightly";
        j.host_id = h.id;
        j.keep_last = 7;
        ASSERT_TRUE(s->addJob(j));
        ASSERT_TRUE(s->addAccount(Account{"admin", "s", "h", 1}));
      } else {
        // Writes both files so there is something to compare, without adding the account that
        // would make addFirstAccount refuse.
        ASSERT_TRUE(s->updateSettings([](Settings& x) { x.host_load = "low"; }));
      }
      const std::string state_file = slurp(dir_ / "state.json");
      const std::string secrets_file = slurp(dir_ / "state.json.secrets");
      const std::string before = snapshot(*s);

      failing = dir_ / file;
      auto r = c.change(*s);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("No space left on device"), std::string::npos);
      EXPECT_EQ(snapshot(*s), before);
      EXPECT_EQ(slurp(dir_ / "state.json"), state_file);
      // Secrets are sealed with a fresh nonce on every write: after a failed
      // state write the secrets file is written back with the same content,
      // which the reopened store shows.
      if (failing == dir_ / "state.json.secrets") {
        EXPECT_EQ(slurp(dir_ / "state.json.secrets"), secrets_file);
      }
      // A reopen reads the files back, showing that disk holds the state from before the change,
      // secrets included.
      EXPECT_EQ(snapshot(*Store::open(dir_.path(), o).value()), before);

      failing.clear();
      // The same change, with writes working again, now saves, and a reopen sees it.
      ASSERT_TRUE(c.change(*s));
      const std::string after = snapshot(*s);
      EXPECT_NE(after, before);
      EXPECT_EQ(snapshot(*Store::open(dir_.path(), o).value()), after);
    }
  }
}

TEST_F(StoreTest, HostKeyIsPinnedOnlyWhenNoneIsStored) {
  auto s = open();
  Host h = makeHost("pve", "10.0.0.1");
  ASSERT_TRUE(s->addHost(h));
  const std::string first = "ssh-ed25519 AAAAfirst", other = "ssh-ed25519 AAAAother";
  struct Case {
    int64_t id;
    std::string line;
    // Cases run in order against one host: the first pins the key, and the later ones meet the
    // pinned state.
    ErrorKind fails;  // kOther: succeeds
  } cases[] = {
      {h.id, first, ErrorKind::kOther},     // first contact pins
      {h.id, first, ErrorKind::kOther},     // the same key again
      {h.id, other, ErrorKind::kConflict},  // a second first contact with another key
      {999, first, ErrorKind::kNotFound},   // the host was deleted meanwhile
  };
  for (const auto& c : cases) {
    auto r = s->pinHostKey(c.id, c.line);
    EXPECT_EQ(r.has_value(), c.fails == ErrorKind::kOther) << c.line;
    if (!r) {
      EXPECT_TRUE(r.error().is(c.fails)) << r.error().message();
    }
    // After every case, failed ones included, the stored key is still the first line.
    EXPECT_EQ(s->host(h.id)->ssh_host_key, first);
  }
  EXPECT_EQ(stateJSON()["hosts"][0]["ssh_host_key"], first);
}

TEST_F(StoreTest, SecretsAreSealedAtRestAndReadBack) {
  auto s = open();
  Host h = makeHost("pve", "pve.lan");
  h.token_secret = "11111111-2222-3333-4444-555555555555";
  h.ssh_password = "hunter2-password";
  ASSERT_TRUE(s->addHost(h));
  std::string state = slurp(dir_ / "state.json"), secrets = slurp(dir_ / "state.json.secrets");
  // Neither secret may appear as plain text in either file.
  for (const std::string& text : {state, secrets}) {
    EXPECT_EQ(text.find(h.token_secret), std::string::npos);
    EXPECT_EQ(text.find(h.ssh_password), std::string::npos);
  }
  auto sj = parseJSON(secrets).value();
  EXPECT_TRUE(sj["1"]["token"].get<std::string>().starts_with("enc:v1:"));
  s.reset();
  s = open();
  auto back = s->host(h.id).value();
  EXPECT_EQ(back.token_secret, h.token_secret);
  EXPECT_EQ(back.ssh_password, h.ssh_password);

  // Values cannot be moved to another host: they are bound to their place.
  Host h2 = makeHost("pve2", "pve2.lan");
  ASSERT_TRUE(s->addHost(h2));
  auto sj2 = parseJSON(slurp(dir_ / "state.json.secrets")).value();
  JSON swapped = JSON::object();
  // Host 1 gets an empty object and host 2 gets host 1's sealed entry. The sealed data names host
  // 1, so it does not open under id 2 and the token reads empty.
  swapped["1"] = JSON::object();
  swapped["2"] = sj2["1"];
  ASSERT_TRUE(writeFileAtomic(dir_ / "state.json.secrets", jsonCompact(swapped), 0600));
  s.reset();
  s = open();
  EXPECT_EQ(s->host(2)->token_secret, "");
}

// Secrets that cannot be opened (the key file lost or replaced, a damaged
// secrets file) are kept beside it before the next save writes it anew, and
// come back once the right key is put back.
TEST_F(StoreTest, UnreadableSecretsAreKeptForTheRightKey) {
  testing::ScopedTimeZone utc("UTC");
  auto s = open();
  Host h = makeHost("pve", "pve.lan");
  h.token_secret = "11111111-2222-3333-4444-555555555555";
  ASSERT_TRUE(s->addHost(h));
  s.reset();
  const std::string sealed = slurp(dir_ / "state.json.secrets");
  const std::string key = slurp(dir_ / "secrets.key");
  // Each case removes both possible names first, so a leftover from the previous case does not
  // push the link to .2.
  const std::string aside = dir_ / "state.json.secrets.unreadable.20231114-221320";

  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string kept;
  } cases[] = {
      {"secrets file damaged",
       [&] { ASSERT_TRUE(writeFileAtomic(dir_ / "state.json.secrets", "{\"1\": {", 0600)); },
       "{\"1\": {"},
      {"key file lost", [&] { fs::remove(dir_ / "secrets.key"); }, sealed},
      {"key file replaced",
       [&] {
         // A well-formed 32-byte hex key, but not the one the value was sealed with.
         ASSERT_TRUE(writeFileAtomic(dir_ / "secrets.key", std::string(64, 'a') + "\n", 0600));
       },
       sealed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeFileAtomic(dir_ / "secrets.key", key, 0600));
    ASSERT_TRUE(writeFileAtomic(dir_ / "state.json.secrets", sealed, 0600));
    fs::remove(aside);
    fs::remove(aside + ".2");
    c.spoil();
    s = open();
    ASSERT_TRUE(s);
    // The token could not be opened, so it is empty in memory.
    EXPECT_EQ(s->host(h.id)->token_secret, "");
    // A save now writes the secrets file from what could be read...
    ASSERT_TRUE(s->updateSettings([](Settings& st) { st.login_disabled = false; }));
    s.reset();
    // ...and what could not stays where a person finds it, readable by its owner alone.
    EXPECT_EQ(slurp(aside), c.kept);
    struct stat st {};
    ASSERT_EQ(stat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // With the right key and the kept file of the last case back, the token is
  // there again.
  ASSERT_TRUE(writeFileAtomic(dir_ / "secrets.key", key, 0600));
  // The kept file goes back as the secrets file, with the original key already restored.
  fs::rename(aside, dir_ / "state.json.secrets");
  s = open();
  EXPECT_EQ(s->host(h.id)->token_secret, h.token_secret);
  // The rename took the kept name away, and this open read every value, so nothing was set aside
  // again.
  EXPECT_FALSE(fs::exists(aside));
}

// Two set-asides in the same second keep both damaged files.
TEST_F(StoreTest, SetAsidesInTheSameSecondKeepEachOther) {
  testing::ScopedTimeZone utc("UTC");
  // Both opens share the same now_. The second damaged file finds the first one's name taken and
  // gets .2.
  for (const char* text : {"{first", "{second"}) {
    ASSERT_TRUE(writeFileAtomic(dir_ / "state.json", text, 0640));
    ASSERT_TRUE(open());
  }
  EXPECT_EQ(slurp(dir_ / "state.json.corrupt.20231114-221320"), "{first");
  EXPECT_EQ(slurp(dir_ / "state.json.corrupt.20231114-221320.2"), "{second");
}

TEST_F(StoreTest, OlderPlainSecretsAreReadAndWrittenBackSealed) {
  ASSERT_TRUE(writeFileAtomic(dir_ / "state.json",
                              R"({"hosts": [{"id": 1, "name": "a", "address": "a"},
                                            {"id": 2, "name": "b", "address": "b"},
                                            {"id": 3, "name": "c", "address": "c"}],
                                  "last_id": {"host": 3}})",
                              0640));
  // Host 1 has a bare string, host 2 a plain object and host 3 a number. Plain values are taken as
  // they are, and the number gives an empty token.
  ASSERT_TRUE(writeFileAtomic(dir_ / "state.json.secrets",
                              R"({"1": "bare-token", "2": {"token": "t2", "ssh_password": "pw2"},
                                  "3": 17})",
                              0600));
  auto s = open();
  EXPECT_EQ(s->host(1)->token_secret, "bare-token");
  EXPECT_EQ(s->host(1)->ssh_password, "");
  EXPECT_EQ(s->host(2)->token_secret, "t2");
  EXPECT_EQ(s->host(2)->ssh_password, "pw2");
  EXPECT_EQ(s->host(3)->token_secret, "");
  // A save with no change still rewrites the secrets sealed. Host 1 becomes an object without
  // ssh_password, and host 3, which has no secret, is left out.
  ASSERT_TRUE(s->updateSettings([](Settings&) {}));
  std::string secrets = slurp(dir_ / "state.json.secrets");
  EXPECT_EQ(secrets.find("bare-token"), std::string::npos);
  auto sj = parseJSON(secrets).value();
  EXPECT_TRUE(sj["1"].is_object());
  EXPECT_FALSE(sj["1"].contains("ssh_password"));
  EXPECT_FALSE(sj.contains("3"));
  s.reset();
  s = open();
  EXPECT_EQ(s->host(1)->token_secret, "bare-token");
}

TEST_F(StoreTest, JobsKeepCreationTimeAndApiOnlyFieldsNeverReachTheFile) {
  auto s = open();
  Job j;
  j.name = "nightly";
  j.host_id = 1;
  j.mode = BackupMode::kSnapshot;
  j.retention = Retention{"last", 3};
  ASSERT_TRUE(s->addJob(j));
  EXPECT_EQ(j.id, 1);
  Job changed = j;
  changed.name = "nightly 2";
  // These differ from what the store keeps: created_at is put back, and the three API-only fields
  // must not reach the file.
  changed.created_at = 5;
  changed.retention_summary = "last 3";
  changed.next_run = 1800000000;
  changed.running = true;
  ASSERT_TRUE(s->updateJob(changed));
  auto back = s->job(j.id).value();
  EXPECT_EQ(back.created_at, now_);
  EXPECT_EQ(back.name, "nightly 2");
  std::string text = slurp(dir_ / "state.json");
  for (const char* k : {"retention_summary", "next_run", "\"running\""}) {
    EXPECT_EQ(text.find(k), std::string::npos) << k;
  }
  EXPECT_NE(text.find("\"retention\": {\n        \"mode\": \"last\",\n        \"last\": 3\n"),
            std::string::npos);
  Job ghost;
  ghost.id = 77;
  auto r = s->updateJob(ghost);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such task");
  // Deleting an unknown id succeeds and leaves the one job.
  EXPECT_TRUE(s->deleteJob(77));
  EXPECT_EQ(s->jobs().size(), 1u);
}

TEST_F(StoreTest, StandbyStatusSurvivesUpdatesAndIsSortedByKey) {
  auto s = open();
  Standby t;
  t.name = "dr";
  // addStandby clears status, so this entry never reaches the store.
  t.status["9:9"] = SyncState{"x"};  // cleared on add
  ASSERT_TRUE(s->addStandby(t));
  EXPECT_TRUE(s->standbyTask(t.id)->status.empty());
  ASSERT_TRUE(s->updateSyncState(t.id, "2:101", [](SyncState& st) { st.paused = true; }));
  ASSERT_TRUE(s->updateSyncState(t.id, "10:100", [](SyncState& st) { st.backup_id = "b"; }));
  Standby changed = *s->standbyTask(t.id);
  changed.status.clear();
  changed.keep_snapshots = 3;
  // changed carries an empty status, yet updateStandby keeps the two stored entries.
  ASSERT_TRUE(s->updateStandby(changed));
  auto back = s->standbyTask(t.id).value();
  EXPECT_EQ(back.status.size(), 2u);
  EXPECT_EQ(back.keep_snapshots, 3);
  auto status = stateJSON()["standby"][0]["status"];
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  // Keys come out in string order, so 10:100 sorts before 2:101.
  EXPECT_EQ(keys, (std::vector<std::string>{"10:100", "2:101"}));
  EXPECT_EQ(jsonCompact(status["2:101"]), R"({"paused":true})");
  EXPECT_EQ(s->updateSyncState(99, "1:1", [](SyncState&) {}).error().message(),
            "no such standby task");
  Standby ghost;
  ghost.id = 99;
  EXPECT_EQ(s->updateStandby(ghost).error().message(), "no such standby task");
}

TEST_F(StoreTest, AccountRules) {
  auto s = open();
  ASSERT_TRUE(s->addAccount(Account{"admin", "s", "h", 1}));
  EXPECT_EQ(s->addAccount(Account{"admin"}).error().message(), "user admin already exists");
  ASSERT_TRUE(s->addAccount(Account{"other"}));
  // Renaming to the same name passes the duplicate check and succeeds.
  EXPECT_TRUE(s->renameAccount("admin", "admin"));
  EXPECT_EQ(s->renameAccount("admin", "other").error().message(), "user other already exists");
  EXPECT_EQ(s->renameAccount("nobody", "x").error().message(), "no such user");
  ASSERT_TRUE(s->renameAccount("admin", "root2"));
  EXPECT_TRUE(s->account("root2"));
  EXPECT_FALSE(s->account("admin"));
  EXPECT_EQ(s->updateAccount(Account{"ghost"}).error().message(), "no such user");
  ASSERT_TRUE(s->updateAccount(Account{"root2", "s2", "h2", 9}));
  EXPECT_EQ(s->account("root2")->hash, "h2");
  // accounts() is not sorted: the renamed account keeps its first place.
  EXPECT_EQ(s->accounts().front().username, "root2");
}

TEST_F(StoreTest, RunLifecycleLogsAndCounters) {
  auto s = open();
  tnvk::Run r;
  r.kind = RunKind::kBackup;
  r.job_name = "nightly";
  s->startRun(r);
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.status, RunStatus::kRunning);
  EXPECT_EQ(r.percent, -1);
  s->appendRunLog(r.id, "first line\n");
  // An empty append returns at once and writes nothing.
  s->appendRunLog(r.id, "");
  s->appendRunLog(r.id, "second\n");
  EXPECT_EQ(s->runLog(r.id).value(), "first line\nsecond\n");
  s->updateRunProgress(r.id, 4096, 50);
  s->addDayBytes(4096, 1024);
  // Progress is not saved: the file still has the run as it started.
  EXPECT_EQ(stateJSON()["runs"][0]["percent"], -1);
  s->finishRun(r.id, RunStatus::kOk, "20231114-221320", 0);
  auto back = s->runs(0).front();
  EXPECT_EQ(back.status, RunStatus::kOk);
  EXPECT_EQ(back.bytes, 4096);  // ok with 0 keeps the last progress
  EXPECT_EQ(back.percent, 100);
  EXPECT_TRUE(back.has_log);
  EXPECT_EQ(back.snapshot_id, "20231114-221320");
  auto days = s->days();
  ASSERT_EQ(days.size(), 1u);
  const DayStats& d = days.begin()->second;
  EXPECT_EQ(d.backups_ok, 1);
  EXPECT_EQ(d.bytes_read, 4096);
  EXPECT_EQ(d.bytes_stored, 1024);

  tnvk::Run failed;
  failed.kind = RunKind::kRestore;
  s->startRun(failed);
  s->updateRunProgress(failed.id, 100, 10);
  // Failed with 0 bytes overwrites the progress value of 100. No log was appended, so has_log is
  // false and runLog fails.
  s->finishRun(failed.id, RunStatus::kFailed, "", 0);
  auto f = s->run(failed.id).value();
  EXPECT_EQ(f.bytes, 0);
  EXPECT_EQ(f.percent, -1);
  EXPECT_FALSE(f.has_log);
  EXPECT_EQ(s->days().begin()->second.restores_failed, 1);
  EXPECT_FALSE(s->runLog(failed.id));
}

}  // namespace
}  // namespace tnvk
