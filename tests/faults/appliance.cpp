/*
 * Test harness that runs the built server as a child process and drives it over HTTP, plus checks
 * that compare stored backups with the guests as the test built them. Appliance keeps one
 * ServerProcess and a session cookie: start creates or replaces the process and signs in, and
 * every get, post and del after that sends the cookie. Task helpers start jobs, then poll the runs
 * list every 50 ms until nothing reads "running" or a time limit passes. verifyBackup reads each
 * chunk a manifest names back from the ChunkStore and compares it with the model's bytes. For a
 * container it rebuilds the tar archive, unpacks it in a scratch folder and compares the file
 * listing.
 */
#include "faults/appliance.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/sys.h"
#include "common/text.h"
#include "support/chunk_ids.h"
#include "support/command.h"
#include "support/tree.h"

namespace tnvk::faults {

namespace fs = std::filesystem;

namespace {

// A failed request and a body that does not parse both come back as a null JSON rather than an
// error, so callers see only missing fields.
JSON parsed(const httplib::Result& r) {
  if (!r) return JSON();
  return parseJSON(r->body).value_or(JSON());
}

// Only regular files: the archive also carries the configuration, and a
// folder's mode is not what a backup is checked for.
std::map<std::string, std::string> filesOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& [path, what] : testing::treeOf(root)) {
    // Keeps an entry only when its description has the kind "file" between spaces, as in "MODE
    // file SHA".
    if (what.find(" file ") != std::string::npos) out[path] = what;
  }
  return out;
}

}  // namespace

std::vector<std::string> chunkIdsOf(const std::string& raw) {
  return testing::chunkIdsOf(raw);
}

GuestModel containerModel(int64_t vmid, const std::string& root) {
  // Leaves disks empty; for a type other than "qemu", verifyBackup looks only at the files.
  GuestModel g;
  g.vmid = vmid;
  g.type = "lxc";
  g.files = filesOf(root);
  return g;
}

std::string verifyBackup(const ChunkStore& store, const Manifest& m, const GuestModel& want,
                         const std::string& scratch) {
  std::string id = fmt::format("backup {} of {}: ", m.id, m.vmid);
  if (m.type != want.type) return id + "type " + m.type;
  // VM disks: the disk counts must match, every manifest disk key must exist in the model, and its
  // size and chunk list must equal those computed from the model's bytes before any chunk is read.
  if (want.type == "qemu") {
    if (m.disks.size() != want.disks.size()) return id + "number of disks";
    for (const DiskManifest& d : m.disks) {
      auto w = want.disks.find(d.key);
      if (w == want.disks.end()) return id + "unknown disk " + d.key;
      const std::string& raw = w->second;
      if (d.size != static_cast<int64_t>(raw.size())) return id + d.key + ": size";
      if (d.chunks != chunkIdsOf(raw)) return id + d.key + ": chunk list differs from the disk";
      for (size_t i = 0; i < d.chunks.size(); ++i) {
        // An empty id marks an all-zero piece that has nothing in the store; the chunk-list
        // comparison above has already vouched for it.
        if (d.chunks[i].empty()) continue;
        int64_t len = diskChunkLength(d.size, i);
        auto bytes = store.get(d.chunks[i], len);
        if (!bytes) return id + d.key + ": " + bytes.error().message();
        // Chunk i covers the model's bytes from i * kChunkSize for len bytes, where len comes from
        // diskChunkLength for the disk's size.
        if (*bytes != std::string_view(raw).substr(i * kChunkSize, static_cast<size_t>(len))) {
          return id + fmt::format("{}: chunk {} differs from the disk", d.key, i);
        }
      }
    }
    return "";
  }
  if (!m.stream) return id + "no archive";
  std::string archive;
  // The container archive is the stream's chunks joined in order, each read at its recorded size;
  // the sum must then equal the stream's total size.
  for (size_t i = 0; i < m.stream->chunks.size(); ++i) {
    auto bytes = store.get(m.stream->chunks[i], m.stream->sizes[i]);
    if (!bytes) return id + bytes.error().message();
    archive += *bytes;
  }
  if (static_cast<int64_t>(archive.size()) != m.stream->size) return id + "archive size";
  // The scratch folder is emptied first so that files from an earlier check cannot leak into the
  // listing.
  fs::remove_all(scratch);
  fs::create_directories(scratch + "/tree");
  if (!writeFileAtomic(scratch + "/archive.tar", archive, 0600, Durable::kNo)) {
    return id + "cannot write the archive";
  }
  auto x = testing::runCommand({"tar", "-xf", scratch + "/archive.tar", "-C", scratch + "/tree"});
  if (!x || x->status != 0) return id + "tar: " + (x ? x->err : x.error().message());
  auto got = filesOf(scratch + "/tree");
  // The archive also carries the guest configuration, which is not in the container's tree, so it
  // is left out before the comparison.
  got.erase("etc/vzdump/pct.conf");
  fs::remove_all(scratch);
  if (got != want.files) return id + "the unpacked archive's files differ from the container's";
  return "";
}

// An empty store_dir puts the store at dir + "/store" next to the data folder.
Appliance::Appliance(std::string dir, std::string store_dir, std::map<std::string, std::string> env)
    : data_dir_(dir + "/data"),
      store_dir_(store_dir.empty() ? dir + "/store" : std::move(store_dir)),
      env_(std::move(env)) {}

bool Appliance::start(std::string* why) {
  testing::ServerProcess::Options o;
  o.data_dir = data_dir_;
  o.store_dir = store_dir_;
  o.env = env_;
  // Each call replaces server_ with a fresh process on the same folders, so a restart after kill
  // sees what the killed server left behind.
  server_ = std::make_unique<testing::ServerProcess>(o);
  if (!server_->running()) {
    if (why) *why = server_->log();
    return false;
  }
  // admin_made_ is set only after the first start succeeds; every later start signs in with the
  // same fixed password.
  if (!admin_made_) {
    cookie_ = server_->setupAdmin();
    admin_made_ = true;
    return true;
  }
  auto r = server_->client().Post(
      "/api/auth/login", R"({"username":"admin","password":"correct horse"})", "application/json");
  if (!r || r->status != 200) {
    if (why) *why = "sign-in failed: " + (r ? r->body : std::string("no answer"));
    return false;
  }
  std::string sc = r->get_header_value("Set-Cookie");
  // Only the name=value part before the first ';' is sent back; for example "sid=abc; Path=/"
  // becomes "sid=abc".
  cookie_ = {{"Cookie", sc.substr(0, sc.find(';'))}};
  return true;
}

void Appliance::kill() {
  // Does nothing before the first start; server_ is kept, so its log can still be read afterwards.
  if (server_) server_->stop(SIGKILL);
}

JSON Appliance::get(const std::string& path) {
  return parsed(server_->client().Get(path, cookie_));
}
JSON Appliance::post(const std::string& path, const JSON& body) {
  return parsed(server_->client().Post(path, cookie_, jsonCompact(body), "application/json"));
}
// Returns the raw result so that callers can look at the status code, not just a parsed body.
httplib::Result Appliance::del(const std::string& path) {
  return server_->client().Delete(path, cookie_);
}

int64_t Appliance::addHost(const testing::DevHost& host, const std::string& name) {
  JSON add = post("/api/hosts", JSON{{"address", host.address()},
                                     {"port", host.apiPort()},
                                     {"username", host.apiUser()},
                                     {"password", host.password()},
                                     {"name", name}});
  // A failed SSH check is recorded as a test failure but does not stop the test; a missing id
  // gives 0.
  EXPECT_EQ(add["ssh_ok"], true) << add;
  return add.value("id", int64_t{0});
}

int64_t Appliance::addJob(int64_t host_id, const testing::DevHost& host,
                          const std::vector<Target>& targets, const std::string& mode,
                          int keep_last) {
  JSON list = JSON::array();
  for (const Target& t : targets) {
    list.push_back(JSON{{"vmid", t.vmid},
                        {"name", "g" + std::to_string(t.vmid)},
                        {"node", host.node()},
                        {"type", t.type}});
  }
  // The name is the newest run id plus one, so with no runs yet it is "task 1".
  JSON body = post("/api/jobs", JSON{{"host_id", host_id},
                                     {"name", fmt::format("task {}", newestRunId() + 1)},
                                     {"mode", mode},
                                     {"keep_last", keep_last},
                                     {"targets", list}});
  EXPECT_TRUE(body.contains("id")) << body;
  return body.value("id", int64_t{0});
}

int64_t Appliance::newestRunId() {
  int64_t id = 0;
  // The largest id listed, or 0 when there are no runs.
  for (const JSON& r : get("/api/runs?limit=0")) id = std::max(id, r.value("id", int64_t{0}));
  return id;
}

std::vector<JSON> Appliance::runsAfter(int64_t id) {
  std::vector<JSON> out;
  for (const JSON& r : get("/api/runs?limit=0")) {
    if (r.value("id", int64_t{0}) > id) out.push_back(r);
  }
  std::sort(out.begin(), out.end(),
            [](const JSON& a, const JSON& b) { return a["id"].get<int64_t>() > b["id"]; });
  return out;
}

bool Appliance::jobRunning(int64_t job_id) {
  for (const JSON& j : get("/api/jobs")) {
    // A job id that is not in the list counts as not running.
    if (j["id"] == job_id) return j.value("running", false);
  }
  return false;
}

std::string Appliance::runLog(const JSON& run) {
  return get("/api/runs/" + std::to_string(run.value("id", int64_t{0})) + "/log").value("log", "");
}

bool Appliance::startJob(int64_t job_id) {
  JSON started = post("/api/jobs/" + std::to_string(job_id) + "/run");
  EXPECT_EQ(started.value("note", ""), "started; watch Activity") << started;
  // The note must match exactly; a mismatch is recorded as a failure and also makes this return
  // false.
  return started.value("note", "") == "started; watch Activity";
}

std::vector<JSON> Appliance::runJob(int64_t job_id, std::chrono::seconds limit) {
  // Taken before the start, so runs with a higher id are the ones this start (or anything running
  // at the same time) created.
  const int64_t before = newestRunId();
  if (!startJob(job_id)) return {};
  const auto until = std::chrono::steady_clock::now() + limit;
  // The task's runs appear one guest after the other; it has ended when the
  // task no longer runs and none of its runs does.
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    if (jobRunning(job_id)) continue;
    auto runs = runsAfter(before);
    if (std::none_of(runs.begin(), runs.end(),
                     [](const JSON& r) { return r.value("status", "") == "running"; })) {
      return runs;
    }
  }
  // Reports a timeout as a failure but still returns the runs seen so far.
  ADD_FAILURE() << "the task did not end";
  return runsAfter(before);
}

JSON Appliance::waitRun(int64_t run_id, std::chrono::seconds limit) {
  JSON last;
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    // Asking for runs after run_id - 1 includes run_id itself; last keeps the newest state across
    // polls, so a timeout reports what was seen last.
    for (const JSON& r : runsAfter(run_id - 1)) {
      if (r["id"] == run_id) last = r;
    }
    // last stays null while the run has not appeared in the list yet.
    if (!last.is_null() && last.value("status", "") != "running") return last;
  }
  ADD_FAILURE() << "the run did not end: " << last;
  return last;
}

std::pair<std::string, std::string> Appliance::check() {
  const int64_t before = newestRunId();
  JSON started = post("/api/repo/check");
  EXPECT_EQ(started.value("note", ""), "check started; watch Activity") << started;
  // The check's run is taken to be the one right after the newest run before the request.
  JSON run = waitRun(before + 1);
  return {run.value("status", ""), runLog(run)};
}

std::unique_ptr<ChunkStore> Appliance::openStore() {
  auto s = ChunkStore::open(store_dir_);
  EXPECT_TRUE(s) << s.error().message();
  // On failure the error is recorded and the caller gets nullptr.
  return s ? std::move(*s) : nullptr;
}

std::string serverLines(const std::string& log) {
  std::string out;
  for (const std::string& line : splitString(log, '\n')) {
    // Drops lines with " /api/", which are the requests made by the test's own polling.
    if (line.find(" /api/") == std::string::npos) out.append(line).append("\n");
  }
  return out;
}

}  // namespace tnvk::faults
