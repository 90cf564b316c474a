// Backup tasks, backups, the store, settings and run control through the
// built server's HTTP API.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "state/store.h"
#include "store/chunkstore.h"
#include "support/server_process.h"

namespace tnvk {
namespace {

using testing::ServerProcess;
using testing::slurp;
using testing::TempDir;
using namespace std::chrono_literals;

// Fixture for the job tests. SetUp writes one host into the state file, lets a subclass fill the
// chunk store, then starts the server and signs in as admin; every request helper sends the
// resulting cookie.
class JobsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // A host in the state file before the server starts (adding hosts needs a
    // Proxmox API, which these tests do not exercise).
    auto st = Store::open(tmp_ / "data").value();
    Host h;
    h.name = "pve";
    h.address = "192.0.2.10";
    h.port = 8006;
    ASSERT_TRUE(st->addHost(h));
    // addHost fills in h.id, so the id is read only after that call succeeded.
    host_id_ = h.id;
    // The store handle is dropped before the server starts, so the server reads a state file that
    // already holds the host.
    st.reset();
    ServerProcess::Options o;
    o.data_dir = tmp_ / "data";
    o.store_dir = tmp_ / "store";
    // Runs before the server starts, so a subclass can fill tmp_/"store" while nothing else has it
    // open.
    prepareStore();
    server_ = std::make_unique<ServerProcess>(o);
    ASSERT_TRUE(server_->running()) << server_->log();
    cookie_ = server_->setupAdmin();
  }
  // The hook does nothing by default; BackupsAPI overrides it to seed backups.
  virtual void prepareStore() {}

  // Each helper returns the raw httplib::Result, so a test can check status and body itself.
  httplib::Result post(const std::string& path, const std::string& body) {
    return server_->client().Post(path.c_str(), cookie_, body, "application/json");
  }
  httplib::Result put(const std::string& path, const std::string& body) {
    return server_->client().Put(path.c_str(), cookie_, body, "application/json");
  }
  httplib::Result get(const std::string& path) {
    return server_->client().Get(path.c_str(), cookie_);
  }
  httplib::Result del(const std::string& path) {
    return server_->client().Delete(path.c_str(), cookie_);
  }
  // Parses a response body as JSON. It dereferences r and calls value(), so it needs a response
  // that arrived and a body that parses.
  static JSON body(const httplib::Result& r) { return parseJSON(r->body).value(); }
  JSON jobs() { return body(get("/api/jobs")); }
  // Builds a one-guest targets array; target(101) gives
  // [{"vmid":101,"name":"vm","node":"pve","type":"qemu"}].
  std::string target(int64_t vmid = 100) {
    return R"([{"vmid":)" + std::to_string(vmid) + R"(,"name":"vm","node":"pve","type":"qemu"}])";
  }
  // Posts a task for the fixture host with the given extra JSON members appended after a comma; an
  // empty string adds nothing. It returns the new id from the response.
  int64_t addJob(const std::string& fields) {
    auto r = post("/api/jobs", R"({"host_id":)" + std::to_string(host_id_) + R"(,"targets":)" +
                                   target() + (fields.empty() ? "" : "," + fields) + "}");
    EXPECT_EQ(r->status, 200) << r->body;
    return body(r)["id"].get<int64_t>();
  }

  TempDir tmp_;
  // Set in SetUp from the seeded host and spliced into every job body.
  int64_t host_id_ = 0;
  // Held by pointer so it is built only after the store is prepared.
  std::unique_ptr<ServerProcess> server_;
  httplib::Headers cookie_;
};

// Each malformed or invalid body must get 400 with the listed detail, and none of them may leave a
// task behind.
TEST_F(JobsAPI, BadBodiesAreRefusedAndNothingIsStored) {
  std::string h = std::to_string(host_id_);
  struct Case {
    std::string body;
    std::string detail;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"{", "bad request body"},
      {R"({"host_id":")" + h + R"("})", "bad request body"},
      {R"({"host_id":)" + h + R"(,"targets":{}})", "bad request body"},
      {R"({"host_id":)" + h + R"(,"targets":[{"vmid":"100"}]})", "bad request body"},
      {R"({"host_id":)" + h + R"(,"targets":[],"name":"x"})", "select at least one guest"},
      {R"({"host_id":0,"targets":[{"vmid":100,"host_id":)" + h + "}]}", "no such host"},
      {R"({"host_id":99,"targets":)" + target() + "}", "no such host"},
      {R"({"host_id":)" + h + R"(,"targets":)" + target() + R"(,"schedule":"61 * * * *"})",
       "schedule: *"},
      {R"({"host_id":)" + h + R"(,"targets":)" + target() + R"(,"schedule":"* * *"})",
       "schedule: *"},
      {R"({"host_id":)" + h + R"(,"targets":)" + target() +
           R"(,"retention":{"mode":"rules","daily":10001}})",
       "retention: numbers must be between 0 and 10000"},
      {R"({"host_id":)" + h + R"(,"targets":)" + target() + R"(,"retention":{"mode":"rules"}})",
       "retention: turn on at least one rule"},
      {R"({"host_id":)" + h + R"(,"targets":)" + target() + R"(,"retention":{"mode":"days"}})",
       "retention: keep all versions for at least 1 day"},
      {R"({"host_id":)" + h + R"(,"targets":)" + target() + R"(,"retention":{"mode":"often"}})",
       "retention: unknown mode \"often\""},
      {R"({"host_id":)" + h + R"(,"targets":)" + target() + R"(,"after_job_id":7})",
       "the chosen trigger task does not exist"},
  };
  // Expects 400 for every case; a missing response stops the test through ASSERT_TRUE.
  for (const auto& c : cases) {
    auto r = post("/api/jobs", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body;
    std::string d = body(r)["detail"];
    // A trailing "*" turns the expected detail into a prefix. For "schedule: *" the star is
    // dropped and d must start with "schedule: ".
    if (c.detail.ends_with("*")) {
      EXPECT_TRUE(d.starts_with(c.detail.substr(0, c.detail.size() - 1))) << d;
    } else {
      EXPECT_EQ(d, c.detail) << c.body;
    }
  }
  // Checks that no case, refused or not, left a task behind.
  EXPECT_EQ(jobs().size(), 0u);
}

// Stored tasks come back with defaults filled in and odd input corrected. A change that would form
// a trigger cycle is refused, and deletion works.
TEST_F(JobsAPI, TasksAreNormalisedListedChangedAndDeleted) {
  int64_t first =
      addJob(R"("name":"nightly","schedule":" 0 3 * * * ","enabled":true,"keep_last":3)");
  // This task has a blank name, both trigger kinds, a schedule, an unknown mode and extra
  // retention fields. The checks below expect the name "backup", only after_job_id kept, no
  // schedule, mode "snapshot" and retention reduced to days.
  int64_t trig = addJob(R"("name":"   ","after_job_id":)" + std::to_string(first) +
                        R"(,"after_restore_id":5,"schedule":"0 4 * * *","mode":"weird",)"
                        R"("retention":{"mode":"days","days":30,"daily":4},"enabled":true)");
  auto list = jobs();
  ASSERT_EQ(list.size(), 2u);
  // Sorted by name: "backup" before "nightly".
  JSON t = list[0], n = list[1];
  EXPECT_EQ(t["name"], "backup");
  EXPECT_EQ(t["after_job_id"], first);
  EXPECT_FALSE(t.contains("after_restore_id"));
  EXPECT_EQ(t["schedule"], "");
  EXPECT_EQ(t["mode"], "snapshot");
  // This task sent no keep_last and expects 10000. Its summary comes from retention instead.
  EXPECT_EQ(t["keep_last"], 10000);
  EXPECT_EQ(jsonCompact(t["retention"]), R"({"mode":"days","days":30})");
  EXPECT_EQ(t["retention_summary"], "30 days");
  // A task with an empty schedule has no next_run key.
  EXPECT_FALSE(t.contains("next_run"));
  EXPECT_EQ(n["schedule"], "0 3 * * *");
  EXPECT_EQ(n["keep_last"], 3);
  EXPECT_EQ(n["retention_summary"], "last 3");
  // A scheduled task gets a positive next_run; an idle task has no "running" key.
  EXPECT_GT(n["next_run"].get<int64_t>(), 0);
  EXPECT_FALSE(n.contains("running"));

  // Changing: unknown id first, then a loop, then a real change.
  std::string h = std::to_string(host_id_);
  // The body "{" is not even valid JSON, yet the answer is 404. The unknown id is reported before
  // the body is looked at.
  auto r = put("/api/jobs/999", "{");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(body(r)["detail"], "no such task");
  // trig already starts after first, so making first start after trig closes a loop. The detail
  // names the chain nightly → backup → nightly.
  r = put("/api/jobs/" + std::to_string(first), R"({"host_id":)" + h + R"(,"targets":)" + target() +
                                                    R"(,"after_job_id":)" + std::to_string(trig) +
                                                    "}");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body(r)["detail"],
            "circular trigger: \"nightly\" starts \"backup\" starts \"nightly\" - they would start "
            "each other endlessly; choose another trigger");
  // No schedule is sent and retention switches to rules, so the checks below expect next_run gone
  // and keep_last back at 10000.
  r = put("/api/jobs/" + std::to_string(first),
          R"({"host_id":)" + h + R"(,"targets":)" + target(101) +
              R"(,"name":"nightly","retention":{"mode":"rules","daily":7,"weekly":4}})");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  // Index 1 is still "nightly" because the list stays sorted by name.
  n = jobs()[1];
  EXPECT_EQ(n["targets"][0]["vmid"], 101);
  // With daily 7 and weekly 4 the summary is "7d · 4w".
  EXPECT_EQ(n["retention_summary"], "7d · 4w");
  EXPECT_EQ(n["keep_last"], 10000);
  EXPECT_FALSE(n.contains("next_run"));  // no schedule any more

  // A non-numeric id is answered with ok; the count after the next delete shows it removed
  // nothing.
  EXPECT_EQ(del("/api/jobs/abc")->body, "{\"ok\":true}\n");
  EXPECT_EQ(del("/api/jobs/" + std::to_string(trig))->status, 200);
  EXPECT_EQ(jobs().size(), 1u);
  // retention_summary is only in API answers; the persisted state must not contain it.
  std::string state = slurp(server_->dataDir() + "/state.json");
  EXPECT_EQ(state.find("retention_summary"), std::string::npos);
}

// Covers run and stop answers for an unknown task, an idle task and an unknown run.
TEST_F(JobsAPI, RunAndStopAnswers) {
  int64_t id = addJob(R"("name":"manual","enabled":false)");
  auto r = post("/api/jobs/999/run", "");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(body(r)["detail"], "no such task");
  // Stopping a task that exists but is idle gives 409, not 404.
  r = post("/api/jobs/" + std::to_string(id) + "/stop", "");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(body(r)["detail"], "this task is not running");
  // A disabled task still runs by hand.
  r = post("/api/jobs/" + std::to_string(id) + "/run", "");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"note\":\"started; watch Activity\"}\n");
  // An unknown run id also gives 409, with the same detail as a run that cannot be stopped.
  r = post("/api/runs/12345/stop", "");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(body(r)["detail"], "this run is not running or cannot be stopped");
}

// host_load accepts only "low" or "normal". The default "normal" is answered but not written to
// state.json; "low" is written.
TEST_F(JobsAPI, Settings) {
  EXPECT_EQ(get("/api/settings")->body, "{\"host_load\":\"normal\"}\n");
  // An unknown word, an empty string and a missing key all get the same detail.
  for (const char* bad : {R"({"host_load":"fast"})", R"({"host_load":""})", "{}"}) {
    auto r = post("/api/settings", bad);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(body(r)["detail"], "host_load must be low or normal");
  }
  // A number instead of a string is refused too.
  EXPECT_EQ(post("/api/settings", R"({"host_load":1})")->status, 400);
  EXPECT_EQ(post("/api/settings", R"({"host_load":"low"})")->status, 200);
  EXPECT_EQ(body(get("/api/settings"))["host_load"], "low");
  EXPECT_NE(slurp(server_->dataDir() + "/state.json").find("\"host_load\": \"low\""),
            std::string::npos);
  EXPECT_EQ(post("/api/settings", R"({"host_load":"normal"})")->status, 200);
  // Setting "normal" again removes the key from state.json, not just its value.
  EXPECT_EQ(slurp(server_->dataDir() + "/state.json").find("host_load"), std::string::npos);
}

// A store with two backups of VM 100 and one of VM 200; one chunk of VM 100's
// newest backup is shared with VM 200's.
class BackupsAPI : public JobsAPI {
 protected:
  // Seeds three manifests, each with one disk, scsi0. Each chunk is kChunkSize bytes of a single
  // letter, so the three letters give three distinct chunks. shared is referenced twice, giving 4
  // references but 3 stored chunks; /api/repo expects used_bytes 3 × kChunkSize.
  void prepareStore() override {
    auto cs = ChunkStore::open(tmp_ / "store").value();
    std::string shared(kChunkSize, 's'), own(kChunkSize, 'o'), old(kChunkSize, 'p');
    // Saves one manifest for vmid at t seconds since the epoch and returns the backup id chosen by
    // pins().uniqueId.
    auto add = [&](int64_t vmid, int64_t t, std::vector<std::string> chunks) {
      Manifest m;
      m.vmid = vmid;
      m.type = "qemu";
      m.name = "vm" + std::to_string(vmid);
      m.host = "pve";
      m.host_id = host_id_;
      auto pins = cs->pins();
      // uniqueId returns both the id and the time to record, and the manifest stores that returned
      // time, not t.
      auto [id, at] = pins.uniqueId(vmid, TimePoint(std::chrono::seconds(t)));
      m.id = id;
      m.time = localTimestamp(at);
      DiskManifest d;
      d.key = "scsi0";
      d.size = static_cast<int64_t>(chunks.size()) * kChunkSize;
      // put returns the stored chunk's id; the second put of shared yields the same id as the
      // first.
      for (const auto& c : chunks) d.chunks.push_back(cs->put(c).value().id);
      m.disks.push_back(d);
      m.size = d.size;
      EXPECT_TRUE(cs->saveManifest(m));
      return id;
    };
    // Times: old at 1700000000, other at +43200 s, new at +86400 s. The list is expected newest
    // first: new, other, old.
    old_id_ = add(100, 1700000000, {old});
    new_id_ = add(100, 1700086400, {shared, own});
    other_id_ = add(200, 1700043200, {shared});
  }
  std::string old_id_, new_id_, other_id_;
};

// Lists and filters backups, reports store usage, deletes a backup, then runs the store check
// three times: intact, with a missing chunk, and with a damaged one.
TEST_F(BackupsAPI, ListDeleteRepoAndCheck) {
  auto list = body(get("/api/backups"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], new_id_);
  EXPECT_EQ(list[1]["id"], other_id_);
  EXPECT_EQ(list[2]["id"], old_id_);
  EXPECT_EQ(list[0]["disks"], 1);
  EXPECT_EQ(list[0]["size"], 2 * kChunkSize);
  EXPECT_EQ(list[0]["host_id"], host_id_);
  EXPECT_TRUE(list[0]["time"].get<std::string>().starts_with("20"));
  EXPECT_EQ(body(get("/api/backups?vmid=200")).size(), 1u);
  // A non-numeric vmid filter is ignored and all 3 come back; an unknown VMID gives none.
  EXPECT_EQ(body(get("/api/backups?vmid=abc")).size(), 3u);
  EXPECT_EQ(body(get("/api/backups?vmid=300")).size(), 0u);

  auto repo = body(get("/api/repo"));
  EXPECT_EQ(repo["path"], server_->storeDir());
  EXPECT_EQ(repo["used_bytes"], 3 * kChunkSize);

  auto r = del("/api/backups/20991231-000000");
  EXPECT_EQ(r->status, 404);
  // The chunks are new, so the hour of grace keeps them: nothing is freed yet,
  // and the old backup's own chunk is what a later reclaim frees.
  r = del("/api/backups/" + old_id_);
  ASSERT_EQ(r->status, 200) << r->body;
  // pending_bytes is one kChunkSize, the old backup's own chunk, which no other backup uses.
  EXPECT_EQ(r->body, "{\"ok\":true,\"freed_bytes\":0,\"pending_bytes\":" +
                         std::to_string(kChunkSize) + "}\n");
  EXPECT_EQ(body(get("/api/backups")).size(), 2u);

  using Outcome = std::pair<std::string, std::string>;  // status, log
  // The check's run is there as soon as the request is answered.
  auto check = [&] {
    auto r = post("/api/repo/check", "");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"note\":\"check started; watch Activity\"}\n");
    JSON run = body(get("/api/runs"))[0];
    EXPECT_EQ(run["kind"], "check");
    EXPECT_EQ(run["job_name"], "check backups for damage");
    for (int i = 0; i < 500 && run["status"] == "running"; ++i) {
      std::this_thread::sleep_for(20ms);
      run = body(get("/api/runs"))[0];
    }
    auto log = body(get("/api/runs/" + std::to_string(run["id"].get<int64_t>()) + "/log"));
    return std::pair{run["status"].get<std::string>(), log["log"].get<std::string>()};
  };
  EXPECT_EQ(check(), Outcome("ok",
                             "Checking every stored block against its hash\n2 blocks checked\n\n"
                             "Done: all backups are intact\n"));

  // A chunk that went missing names the newest backup that needs it.
  std::string own_id = sha256Hex(std::string(kChunkSize, 'o'));
  std::filesystem::path own_file =
      std::filesystem::path(server_->storeDir()) / "chunks" / own_id.substr(0, 2) / own_id;
  // The own chunk is used only by new_id_, so the report names that one backup. Chunk ids appear
  // shortened to 12 characters.
  ASSERT_TRUE(std::filesystem::remove(own_file)) << own_file;
  EXPECT_EQ(check(), Outcome("failed",
                             "Checking every stored block against its hash\n2 blocks "
                             "checked\nmissing chunk " +
                                 own_id.substr(0, 12) + " used by " + new_id_ +
                                 " (VMID 100)\nbackups affected: " + new_id_ +
                                 " (VMID 100)\nthe next backup of VMID 100 stores those blocks "
                                 "again where the guest still holds their data, which repairs "
                                 "these backups\n\nFAILED: 1 problem(s) found\n"));

  // A damaged chunk is set aside, and the log names every backup that uses
  // it, of both guests.
  std::string shared_id = sha256Hex(std::string(kChunkSize, 's'));
  std::filesystem::path shared_file =
      std::filesystem::path(server_->storeDir()) / "chunks" / shared_id.substr(0, 2) / shared_id;
  std::filesystem::resize_file(shared_file, 100);
  EXPECT_EQ(check(), Outcome("failed",
                             "Checking every stored block against its hash\n2 blocks checked\n"
                             "damaged chunk " +
                                 shared_id.substr(0, 12) + " used by " + new_id_ +
                                 " (VMID 100)\nmissing chunk " + own_id.substr(0, 12) +
                                 " used by " + new_id_ +
                                 " (VMID 100)\n1 damaged block(s) set aside, so that no backup "
                                 "uses them again\nbackups affected: " +
                                 new_id_ + " (VMID 100), " + other_id_ +
                                 " (VMID 200)\nthe next backup of VMID 100, 200 stores those "
                                 "blocks again where the guest still holds their data, which "
                                 "repairs these backups\n\nFAILED: 2 problem(s) found\n"));
  EXPECT_FALSE(std::filesystem::exists(shared_file));
  EXPECT_TRUE(std::filesystem::exists(shared_file.string() + ".bad"));
}

// Backup ids are unique per VMID only: two guests backed up in the same
// second share one. Deleting by id alone must not pick one of them; with the
// VMID it removes exactly that guest's backup.
TEST_F(BackupsAPI, DeletingAnIdThatSeveralGuestsHaveNeedsTheVmid) {
  {
    // VM 200 backed up in the same second as VM 100's newest backup.
    auto cs = ChunkStore::open(server_->storeDir()).value();
    // Moves VM 200's backup to new_id_ with VM 100's exact time: the old manifest is deleted and
    // the copy saved under the new id.
    Manifest m = cs->loadManifest(200, other_id_).value();
    ASSERT_TRUE(cs->deleteManifest(200, other_id_));
    m.id = new_id_;
    m.time = cs->loadManifest(100, new_id_)->time;
    ASSERT_TRUE(cs->saveManifest(m));
  }
  // Lists the backup ids the API shows for one VMID.
  auto backups = [&](int64_t vmid) {
    std::vector<std::string> ids;
    for (const JSON& b : body(get("/api/backups?vmid=" + std::to_string(vmid)))) {
      ids.push_back(b["id"]);
    }
    return ids;
  };
  // Each case is a delete of new_id_ with a query, the expected status and detail, and the ids
  // left per VM. The cases run in order on shared state, so each builds on the one before.
  struct Case {
    std::string query;
    int status;
    std::string detail;  // "" for success
    std::vector<std::string> left100, left200;
  } cases[] = {
      {"",
       409,
       "backup " + new_id_ +
           " exists for several guests (VMID 100, 200); add ?vmid= with the guest's VMID to say "
           "which",
       {new_id_, old_id_},
       {new_id_}},
      {"?vmid=abc", 400, "vmid must be a guest's VMID", {new_id_, old_id_}, {new_id_}},
      {"?vmid=300", 404, "no backup " + new_id_ + " of VMID 300", {new_id_, old_id_}, {new_id_}},
      {"?vmid=200", 200, "", {new_id_, old_id_}, {}},
      // Now only one guest has the id: the form without the VMID works.
      {"", 200, "", {old_id_}, {}},
      {"", 404, "no backup " + new_id_, {old_id_}, {}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the query and expected status, since several cases share an empty
    // query.
    SCOPED_TRACE(c.query + " " + std::to_string(c.status));
    auto r = del("/api/backups/" + new_id_ + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.detail.empty()) {
      EXPECT_EQ(body(r)["ok"], true) << r->body;
    } else {
      EXPECT_EQ(body(r)["detail"], c.detail);
    }
    // A refused delete (409, 400 or 404) must leave both guests' lists as they were.
    EXPECT_EQ(backups(100), c.left100);
    EXPECT_EQ(backups(200), c.left200);
  }
}

}  // namespace
}  // namespace tnvk
