// Exports through the built server's HTTP API: a backup of the stand-in
// host's VM 100 exported as an OVA whose disks qemu-img reads back equal to
// the source images, downloaded whole, in ranges and conditionally, and
// deleted; names that are no export touching nothing; a full exports folder;
// a stop in the middle of an export; and a second export of the same file
// while the first runs.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/json.h"
#include "common/sys.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/server_process.h"
#include "support/skip.h"
#include "support/tempdir.h"
#include "support/tmpfs.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;
using testing::ServerProcess;
using testing::TempDir;
using namespace std::chrono_literals;

JSON parsed(const httplib::Result& r) {
  if (!r) return JSON();
  return parseJSON(r->body).value_or(JSON());
}

std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = DevHost::start();
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h);
    // The exports folder is "exports" beside the store's folder.
    ASSERT_TRUE(makeDirs(tmp_ / "nas/store", 0755));
    exports_ = tmp_ / "nas/exports";
    ServerProcess::Options o;
    o.store_dir = tmp_ / "nas/store";
    server_ = std::make_unique<ServerProcess>(o);
    ASSERT_TRUE(server_->running()) << server_->log();
    cookie_ = server_->setupAdmin();
    auto add = post("/api/hosts", JSON{{"address", host_->address()},
                                       {"port", host_->apiPort()},
                                       {"username", host_->apiUser()},
                                       {"password", host_->password()},
                                       {"name", "lab"}});
    ASSERT_EQ(add["ssh_ok"], true) << add;
    host_id_ = add["id"].get<int64_t>();
    backup_ = backUp();
    ASSERT_FALSE(backup_.empty());
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->log();
  }

  JSON post(const std::string& path, const JSON& body, int* status = nullptr) {
    auto r = server_->client().Post(path, cookie_, jsonCompact(body), "application/json");
    if (status) *status = r ? r->status : -1;
    return parsed(r);
  }
  JSON get(const std::string& path, int* status = nullptr) {
    auto r = server_->client().Get(path, cookie_);
    if (status) *status = r ? r->status : -1;
    return parsed(r);
  }
  httplib::Result download(const std::string& name, httplib::Headers extra = {}) {
    httplib::Headers h = cookie_;
    h.insert(extra.begin(), extra.end());
    return server_->client().Get("/api/exports/" + name, h);
  }

  int64_t newestRunId() {
    int64_t id = 0;
    for (const JSON& r : get("/api/runs")) id = std::max(id, r["id"].get<int64_t>());
    return id;
  }
  // The first run after `after` of the kind; once it has ended unless
  // `running` is asked for.
  JSON waitRun(int64_t after, const std::string& kind, bool running = false,
               std::chrono::seconds limit = 180s) {
    JSON last;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      for (const JSON& r : get("/api/runs")) {
        if (r["id"].get<int64_t>() <= after || r["kind"] != kind) continue;
        last = r;
        if (running || r["status"] != "running") return r;
      }
    }
    ADD_FAILURE() << "no " << kind << " run ended: " << last;
    return last;
  }
  std::string runLog(const JSON& run) {
    return get("/api/runs/" + std::to_string(run["id"].get<int64_t>()) + "/log").value("log", "");
  }

  std::string backUp() {
    JSON job = post("/api/jobs", JSON{{"host_id", host_id_},
                                      {"name", "b100"},
                                      {"keep_last", 5},
                                      {"targets", JSON::array({JSON{{"vmid", 100},
                                                                    {"name", "demo-vm"},
                                                                    {"node", host_->node()},
                                                                    {"type", "qemu"}}})}});
    const int64_t before = newestRunId();
    post("/api/jobs/" + std::to_string(job["id"].get<int64_t>()) + "/run", JSON::object());
    JSON run = waitRun(before, "backup");
    EXPECT_EQ(run["status"], "ok") << runLog(run);
    return run.value("snapshot_id", "");
  }

  // Starts an export; on 200 waits for its run and returns it.
  JSON exportRun(const std::string& target, std::string* file = nullptr) {
    const int64_t before = newestRunId();
    int code = 0;
    JSON answer = post("/api/backups/" + backup_ + "/export", JSON{{"target", target}}, &code);
    EXPECT_EQ(code, 200) << answer;
    if (code != 200) return answer;
    EXPECT_EQ(answer["note"], "export started; watch Activity") << answer;
    if (file) *file = answer.value("file", "");
    return waitRun(before, "export");
  }

  std::string image(int disk) const {
    return host_->devDir() + "/vm-100-disk-" + std::to_string(disk) + ".qcow2";
  }

  TempDir tmp_;
  std::string exports_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<ServerProcess> server_;
  httplib::Headers cookie_;
  int64_t host_id_ = 0;
  std::string backup_;
};

// The dialog's facts; a VirtualBox export through the route whose disks
// qemu-img reads back equal to the backed-up images; the file listed and
// served whole, in a range, and not again when unchanged; then deleted.
TEST_F(Exports, ExportsDownloadsAndDeletes) {
  JSON info = get("/api/backups/" + backup_ + "/export");
  EXPECT_EQ(info["container"], false);
  EXPECT_EQ(info["name"], "demo-vm");
  EXPECT_EQ(info["disks"], JSON::parse(R"([{"key":"scsi0","size":67108864},
                                           {"key":"scsi1","size":11010048}])"));
  // Chunks with data: scsi0 0, 1 (0x11), 4 (random), 10 (0x22); scsi1 0
  // (0x33), 2 (random); the zero clusters of scsi0 make an empty chunk.
  EXPECT_EQ(info["estimate"], 6 * (4 << 20));
  // The exports folder does not exist yet: the free space of the store's volume.
  ASSERT_FALSE(pathExists(exports_));
  struct statvfs sv {};
  ASSERT_EQ(::statvfs((tmp_ / "nas").c_str(), &sv), 0);
  const int64_t free_now = static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
  EXPECT_NEAR(static_cast<double>(info["free"].get<int64_t>()), static_cast<double>(free_now),
              256.0 * (1 << 20));
  ASSERT_TRUE(info["file"].is_string());
  EXPECT_TRUE(info["file"].get<std::string>().ends_with("-vmware.ova")) << info;

  std::string file;
  JSON run = exportRun("virtualbox", &file);
  ASSERT_EQ(run["status"], "ok") << runLog(run);
  EXPECT_EQ(run["job_name"], "export for VirtualBox");
  EXPECT_EQ(run["snapshot_id"], backup_);
  EXPECT_EQ(run["vmid"], 100);
  ASSERT_TRUE(file.starts_with("100-demo-vm-") && file.ends_with("-virtualbox.ova")) << file;
  const std::string log = runLog(run);
  EXPECT_NE(log.find("Exporting backup " + backup_ +
                     " of demo-vm (VMID 100) as an OVA for "
                     "VirtualBox\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nDone: " + file + " ("), std::string::npos) << log;
  EXPECT_EQ(folderNames(exports_), std::vector<std::string>{file});
  const std::string on_disk = readFile(exports_ + "/" + file).value_or("");
  ASSERT_FALSE(on_disk.empty());
  EXPECT_EQ(run["bytes"], static_cast<int64_t>(on_disk.size()));

  JSON list = get("/api/exports");
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["name"], file);
  EXPECT_EQ(list[0]["size"], static_cast<int64_t>(on_disk.size()));

  // Whole, as a file to save.
  auto whole = download(file);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == on_disk);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/x-virtualbox-ova");
  EXPECT_EQ(whole->get_header_value("Content-Disposition"),
            "attachment; filename=\"" + file + "\"");

  // qemu-img reads each disk of the archive back as the source image.
  const std::string unpacked = tmp_ / "unpacked";
  ASSERT_TRUE(makeDirs(unpacked, 0755));
  ASSERT_TRUE(writeFileAtomic(tmp_ / "got.ova", whole->body, 0644));
  auto tar = testing::runCommand({"tar", "xf", tmp_ / "got.ova", "-C", unpacked});
  ASSERT_TRUE(tar && tar->status == 0) << (tar ? tar->err : "");
  auto names = testing::runCommand({"tar", "tf", tmp_ / "got.ova"});
  ASSERT_TRUE(names);
  EXPECT_EQ(names->out, "demo-vm.ovf\ndemo-vm-disk1.vmdk\ndemo-vm-disk2.vmdk\n");
  for (int d = 0; d < 2; ++d) {
    const std::string vmdk = unpacked + "/demo-vm-disk" + std::to_string(d + 1) + ".vmdk";
    auto cmp = testing::runCommand({"qemu-img", "compare", image(d), vmdk});
    ASSERT_TRUE(cmp);
    EXPECT_EQ(cmp->status, 0) << vmdk << ": " << cmp->out << cmp->err;
  }

  // A resumed download: the bytes asked for, with 206.
  auto part = download(file, {{"Range", "bytes=1000-5999"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == on_disk.substr(1000, 5000));
  auto tail = download(file, {{"Range", "bytes=-700"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_TRUE(tail->body == on_disk.substr(on_disk.size() - 700));

  // Unchanged since the time it was served with: 304 and no body; changed
  // since an older time: the file again.
  const std::string modified = whole->get_header_value("Last-Modified");
  ASSERT_FALSE(modified.empty());
  auto same = download(file, {{"If-Modified-Since", modified}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_TRUE(same->body.empty());
  auto older = download(file, {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  ASSERT_TRUE(older);
  EXPECT_EQ(older->status, 200);
  EXPECT_EQ(older->body.size(), on_disk.size());

  auto del = server_->client().Delete("/api/exports/" + file, cookie_);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(parsed(del), JSON::parse(R"({"ok":true})"));
  EXPECT_TRUE(folderNames(exports_).empty());
  EXPECT_EQ(get("/api/exports"), JSON::array());
  auto gone = download(file);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

// Names that are not finished exports in the folder get 404 from download
// and delete, and every file stays as it was: the unfinished file, other
// files of the folder, and the state beside it.
TEST_F(Exports, NamesThatAreNoExportTouchNothing) {
  ASSERT_TRUE(makeDirs(exports_, 0755));
  ASSERT_TRUE(writeFileAtomic(exports_ + "/100-a-virtualbox.ova.partial", "unfinished", 0644));
  ASSERT_TRUE(writeFileAtomic(exports_ + "/notes.txt", "notes", 0644));
  ASSERT_TRUE(writeFileAtomic(exports_ + "/.hidden.ova", "hidden", 0644));
  ASSERT_TRUE(makeDirs(exports_ + "/folder.ova", 0755));
  ASSERT_TRUE(writeFileAtomic(tmp_ / "nas/secret.ova", "outside", 0644));
  const auto before = folderNames(exports_);
  const std::string state = server_->dataDir() + "/state.json";
  const std::string state_before = readFile(state).value_or("");
  ASSERT_FALSE(state_before.empty());

  struct Case {
    std::string path;  // as sent, after "/api/exports/"
    bool routed;       // one path segment: the exports route answers
  };
  const Case cases[] = {
      {"..%2Fstate.json", false},  // decoded, the slash makes two segments
      {"..%2Fsecret.ova", false},
      {"%2E%2E%2Fsecret.ova", false},
      {"100-a-virtualbox.ova.partial", true},
      {"notes.txt", true},
      {".hidden.ova", true},
      {"..", true},
      {"folder.ova", true},
      {"missing.ova", true},
      {"a%00.ova", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto g = server_->client().Get("/api/exports/" + c.path, cookie_);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 404);
    EXPECT_EQ(g->body.find("outside"), std::string::npos);
    EXPECT_EQ(g->body.find("unfinished"), std::string::npos);
    auto d = server_->client().Delete("/api/exports/" + c.path, cookie_);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 404);
    if (c.routed) {
      EXPECT_EQ(parsed(g), JSON::parse(R"({"detail":"no such export"})"));
      EXPECT_EQ(parsed(d), JSON::parse(R"({"detail":"no such export"})"));
    }
  }
  EXPECT_EQ(folderNames(exports_), before);
  EXPECT_EQ(readFile(exports_ + "/100-a-virtualbox.ova.partial").value_or(""), "unfinished");
  EXPECT_EQ(readFile(tmp_ / "nas/secret.ova").value_or(""), "outside");
  EXPECT_EQ(readFile(state).value_or(""), state_before);
  // Only finished exports are listed.
  EXPECT_EQ(get("/api/exports"), JSON::array());
}

// The request checks of the start.
TEST_F(Exports, StartRefusesBadRequests) {
  struct Case {
    std::string path;
    JSON body;
    int status;
    std::string detail;
  };
  const std::string b = "/api/backups/" + backup_ + "/export";
  const Case cases[] = {
      {b, JSON{{"target", "esx"}}, 400, "unknown target \"esx\""},
      {b, JSON{{"target", "vmware"}, {"controller", "scsi"}}, 400,
       "unknown disk controller \"scsi\""},
      {b, JSON{{"target", 5}}, 400, "bad request body"},
      {"/api/backups/20010101-000000/export", JSON{{"target", "vmware"}}, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + jsonCompact(c.body));
    int code = 0;
    JSON answer = post(c.path, c.body, &code);
    EXPECT_EQ(code, c.status) << answer;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer["detail"], c.detail);
    }
  }
  EXPECT_FALSE(pathExists(exports_));
}

// A small file system as the exports folder: the export cannot fit, the run
// fails in plain words and leaves nothing behind, not even the work file.
TEST_F(Exports, FullFolderFailsAndLeavesNoFile) {
  ASSERT_TRUE(makeDirs(exports_, 0755));
  testing::ScopedTmpfs tmpfs(exports_, "1m");
  if (!tmpfs.ok()) {
    TNVK_SKIP_WITHOUT_RIGHTS("cannot mount a small tmpfs here (needs root): " << tmpfs.why());
  }

  JSON run = exportRun("vmware");
  EXPECT_EQ(run["status"], "failed");
  const std::string log = runLog(run);
  EXPECT_TRUE(
      log.ends_with("\nFAILED: the NAS ran out of space; the unfinished file was removed\n"))
      << log;
  EXPECT_TRUE(folderNames(exports_).empty());
  EXPECT_EQ(get("/api/exports"), JSON::array());
}

// A stop while the archive is being written ends the run "stopped" with the
// work file removed; while that run lasts, a second export of the same file
// is refused, and once it ended the same export runs.
//
// The work file is made a FIFO before the start, so the writer waits on the
// test's reading: it is held inside the first disk until the stop is in.
TEST_F(Exports, StopMidExportLeavesNoFileAndSecondIsRefused) {
  JSON info = get("/api/backups/" + backup_ + "/export");
  const std::string file = info.value("file", "");
  ASSERT_FALSE(file.empty()) << info;
  ASSERT_TRUE(makeDirs(exports_, 0755));
  const std::string work = exports_ + "/" + file + ".partial";
  ASSERT_EQ(::mkfifo(work.c_str(), 0644), 0);
  Fd reader(::open(work.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());

  const int64_t before = newestRunId();
  int code = 0;
  JSON started = post("/api/backups/" + backup_ + "/export", JSON{{"target", "vmware"}}, &code);
  ASSERT_EQ(code, 200) << started;
  EXPECT_EQ(started["file"], file);
  JSON run = waitRun(before, "export", /*running=*/true);
  ASSERT_EQ(run["status"], "running") << run;

  // The writer has begun (the pipe holds data) and waits for the reader.
  pollfd p{.fd = reader.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 120'000), 1);

  JSON again = post("/api/backups/" + backup_ + "/export", JSON{{"target", "vmware"}}, &code);
  EXPECT_EQ(code, 409) << again;
  EXPECT_EQ(again["detail"],
            "an export of this backup for this target is already running; wait until it ends");

  post("/api/runs/" + std::to_string(run["id"].get<int64_t>()) + "/stop", JSON::object(), &code);
  EXPECT_EQ(code, 200);
  // Drained, the writer goes on to the next chunk, sees the stop and closes.
  std::string buf(1 << 16, '\0');
  for (auto until = std::chrono::steady_clock::now() + 180s;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the writer never closed the file";
    pollfd q{.fd = reader.get(), .events = POLLIN, .revents = 0};
    if (::poll(&q, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(reader.get(), buf.data(), buf.size());
    if (n == 0) break;
  }
  JSON ended = waitRun(before, "export");
  EXPECT_EQ(ended["status"], "stopped");
  const std::string log = runLog(ended);
  EXPECT_TRUE(log.ends_with("\nSTOPPED by user; the unfinished file was removed\n")) << log;
  EXPECT_TRUE(folderNames(exports_).empty());

  JSON next = exportRun("vmware");
  EXPECT_EQ(next["status"], "ok") << runLog(next);
  EXPECT_EQ(folderNames(exports_), std::vector<std::string>{file});
}

}  // namespace
}  // namespace tnvk
