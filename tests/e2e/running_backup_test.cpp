// Backups of a running VM through the built server's HTTP API against a real
// QEMU VM on the stand-in host, for what only the whole server shows: runs
// started and stopped through the API, their records and logs, and a server
// that ends (SIGTERM, a real SIGKILL) in the middle of a backup. The ways
// change tracking is kept or lost are shown at the component level
// (src/backup/running_test.cpp).
//
// The test taps the VM's QMP socket: every QMP command the host helper sends
// passes a small proxy of the test's own, which can act at an exact step of
// the backup (after the snapshot, before the disks are read) while the
// backup waits for that command's answer. The guest's disks are modelled
// byte for byte (the bytes the VM was created with plus every write of the
// test), and each backup's chunk lists must be those of the model. The tests
// share one stand-in host; each has a VM and a server of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/stream.h"
#include "common/sys.h"
#include "common/text.h"
#include "store/chunkstore.h"
#include "support/chunk_ids.h"
#include "support/devhost.h"
#include "support/qmp_tap.h"
#include "support/server_process.h"
#include "support/shared_devhost.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;
using testing::QMPTap;
using testing::ServerProcess;
using testing::TempDir;
using namespace std::chrono_literals;
constexpr int64_t MiB = 1 << 20;

testing::SharedDevHost* const kHost = testing::SharedDevHost::add({.guests = false});

JSON parsed(const httplib::Result& r) {
  if (!r) return JSON();
  return parseJSON(r->body).value_or(JSON());
}

std::vector<std::string> idsOf(const std::string& raw) {
  return testing::chunkIdsOf(raw);
}

size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class RunningBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = kHost->get();
    ASSERT_TRUE(h) << h.error().message();
    host_ = *h;
    vm_ = kHost->nextVMID();
    auto r = host_->tool({"vm-create", std::to_string(vm_), "--name", "web", "--disk",
                          "scsi0=20M:0+4M=0x11;8M+2M=random:5", "--disk",
                          "scsi1=9M:0+1M=0x33;6M+1M=random:6"});
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message());
    model_["scsi0"] = testing::patternBytes("0x11", 0, 4 * MiB) + std::string(4 * MiB, '\0') +
                      testing::patternBytes("random:5", 8 * MiB, 2 * MiB) +
                      std::string(10 * MiB, '\0');
    model_["scsi1"] = testing::patternBytes("0x33", 0, MiB) + std::string(5 * MiB, '\0') +
                      testing::patternBytes("random:6", 6 * MiB, MiB) + std::string(2 * MiB, '\0');
    ASSERT_TRUE(host_->startVM(vm_));

    startServer();
    auto add = post("/api/hosts", JSON{{"address", host_->address()},
                                       {"port", host_->apiPort()},
                                       {"username", host_->apiUser()},
                                       {"password", host_->password()},
                                       {"name", "lab"}});
    ASSERT_EQ(add["ssh_ok"], true) << add;
    host_id_ = add["id"].get<int64_t>();
    JSON job = post(
        "/api/jobs",
        JSON{{"host_id", host_id_},
             {"name", "running"},
             {"mode", "snapshot"},
             {"keep_last", 10},
             {"targets",
              JSON::array({JSON{
                  {"vmid", vm_}, {"name", "web"}, {"node", host_->node()}, {"type", "qemu"}}})}});
    ASSERT_TRUE(job.contains("id")) << job;
    job_id_ = job["id"].get<int64_t>();
  }
  void TearDown() override {
    tap_.reset();
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->log();
    server_.reset();
    kHost->release(vm_);
  }

  // The server on the test's own data and store folders, so that a new one
  // finds what the one before left.
  void startServer() {
    ServerProcess::Options o;
    o.data_dir = tmp_ / "data";
    o.store_dir = tmp_ / "store";
    bool first = !fs::exists(o.data_dir);
    server_ = std::make_unique<ServerProcess>(o);
    ASSERT_TRUE(server_->running()) << server_->log();
    if (first) {
      cookie_ = server_->setupAdmin();
      return;
    }
    auto r = server_->client().Post("/api/auth/login",
                                    R"({"username":"admin","password":"correct horse"})",
                                    "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    std::string sc = r->get_header_value("Set-Cookie");
    cookie_ = {{"Cookie", sc.substr(0, sc.find(';'))}};
  }

  JSON post(const std::string& path, const JSON& body) {
    return parsed(server_->client().Post(path, cookie_, jsonCompact(body), "application/json"));
  }
  JSON get(const std::string& path) { return parsed(server_->client().Get(path, cookie_)); }

  int64_t newestRunId() {
    int64_t id = 0;
    for (const JSON& r : get("/api/runs")) id = std::max(id, r["id"].get<int64_t>());
    return id;
  }
  JSON run(int64_t id) {
    for (const JSON& r : get("/api/runs")) {
      if (r["id"] == id) return r;
    }
    return JSON();
  }
  // Starts the task and waits for its run to end.
  JSON backup() {
    const int64_t before = newestRunId();
    JSON started = post("/api/jobs/" + std::to_string(job_id_) + "/run", JSON::object());
    EXPECT_EQ(started.value("note", ""), "started; watch Activity") << started;
    for (auto until = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      int64_t id = newestRunId();
      if (id <= before) continue;
      JSON r = run(id);
      if (r.value("status", "running") != "running" && !jobRunning()) {
        log_ = get("/api/runs/" + std::to_string(id) + "/log").value("log", "");
        return r;
      }
    }
    ADD_FAILURE() << "the backup did not end";
    return JSON();
  }
  bool jobRunning() {
    for (const JSON& j : get("/api/jobs")) {
      if (j["id"] == job_id_) return j.value("running", false);
    }
    return false;
  }
  Manifest manifest(const JSON& run) {
    auto store = ChunkStore::open(tmp_ / "store");
    EXPECT_TRUE(store);
    if (!store) return {};
    auto m = (*store)->loadManifest(vm_, run.value("snapshot_id", ""));
    EXPECT_TRUE(m) << m.error().message() << " " << run;
    return m ? *m : Manifest{};
  }

  // A guest write through QEMU, also applied to the model.
  void write(const std::string& key, int64_t offset, int64_t length, const std::string& pattern) {
    auto w = host_->guestWrite(vm_, key, static_cast<uint64_t>(offset),
                               static_cast<uint64_t>(length), pattern);
    ASSERT_TRUE(w) << w.error().message();
    model_[key].replace(static_cast<size_t>(offset), static_cast<size_t>(length),
                        testing::patternBytes(pattern, static_cast<uint64_t>(offset),
                                              static_cast<uint64_t>(length)));
  }
  // The same write as a QMP command for the tap to send (a byte pattern
  // "0xNN"); the model gets it now.
  JSON tapWrite(const std::string& key, int64_t offset, int64_t length,
                const std::string& pattern) {
    model_[key].replace(static_cast<size_t>(offset), static_cast<size_t>(length),
                        testing::patternBytes(pattern, static_cast<uint64_t>(offset),
                                              static_cast<uint64_t>(length)));
    return JSON{
        {"execute", "human-monitor-command"},
        {"arguments", JSON{{"command-line", fmt::format("qemu-io drive-{} \"write -P {} {} {}\"",
                                                        key, pattern, offset, length)}}}};
  }
  void tap() {
    tap_ = std::make_unique<QMPTap>(host_->devDir() + "/" + std::to_string(vm_) + ".qmp");
  }

  // The chunk lists are those of the model, and every chunk is stored.
  void expectModel(const Manifest& m) {
    auto store = ChunkStore::open(tmp_ / "store");
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_EQ(m.disks.size(), 2u);
    for (const DiskManifest& d : m.disks) {
      SCOPED_TRACE(d.key);
      EXPECT_EQ(d.chunks, idsOf(model_[d.key]));
      for (const std::string& id : d.chunks) EXPECT_TRUE((*store)->has(id)) << id;
    }
  }

  // The "tnvk-" bitmaps of each disk: "name" or "name (disabled)".
  std::map<std::string, std::vector<std::string>> bitmaps() {
    std::map<std::string, std::string> node_of;  // node → disk key
    auto block = host_->qmp(vm_, "query-block");
    EXPECT_TRUE(block) << block.error().message();
    if (!block) return {};
    for (const JSON& b : *block) {
      std::string dev = b.value("device", "");
      if (dev.starts_with("drive-") && b.contains("inserted")) {
        node_of[b["inserted"].value("node-name", "")] = dev.substr(6);
      }
    }
    std::map<std::string, std::vector<std::string>> out;
    auto nodes = host_->qmp(vm_, "query-named-block-nodes", JSON{{"flat", true}});
    EXPECT_TRUE(nodes) << nodes.error().message();
    if (!nodes) return out;
    for (const JSON& n : *nodes) {
      auto key = node_of.find(n.value("node-name", ""));
      if (key == node_of.end() || !n.contains("dirty-bitmaps")) continue;
      for (const JSON& b : n["dirty-bitmaps"]) {
        std::string name = b.value("name", "");
        if (!name.starts_with("tnvk-")) continue;
        EXPECT_EQ(b.value("granularity", 0), 4 * MiB) << name;
        out[key->second].push_back(name + (b.value("recording", false) ? "" : " (disabled)"));
      }
    }
    return out;
  }
  std::map<std::string, std::vector<std::string>> onlyBitmap(const std::string& id) {
    return {{"scsi0", {"tnvk-" + id}}, {"scsi1", {"tnvk-" + id}}};
  }

  // No export, job, node, image or socket of a backup is left.
  void expectNoLeftovers() {
    EXPECT_EQ(host_->qmp(vm_, "query-block-exports").value_or(JSON()), JSON::array());
    EXPECT_EQ(host_->qmp(vm_, "query-block-jobs").value_or(JSON()), JSON::array());
    auto nodes = host_->qmp(vm_, "query-named-block-nodes", JSON{{"flat", true}});
    ASSERT_TRUE(nodes);
    for (const JSON& n : *nodes) {
      EXPECT_FALSE(n.value("node-name", "").starts_with("tnvk-")) << n.value("node-name", "");
    }
    for (const char* dir : {"DEVHOST_TMP", "DEVHOST_VAR_TMP"}) {
      for (const auto& e : fs::directory_iterator(host_->var(dir))) {
        EXPECT_FALSE(e.path().filename().string().starts_with("tarnvik-")) << e.path();
      }
    }
  }

  std::string tracking(const std::string& key, const std::string& id) {
    return fmt::format("{}: change tracking since backup {} is available - incremental\n", key, id);
  }

  TempDir tmp_;
  DevHost* host_ = nullptr;
  int vm_ = 0;  // this test's VM, on the shared host
  std::unique_ptr<ServerProcess> server_;
  httplib::Headers cookie_;
  int64_t host_id_ = 0;
  int64_t job_id_ = 0;
  std::map<std::string, std::string> model_;
  std::string log_;  // of the last backup
  std::unique_ptr<QMPTap> tap_;
};

// A stop between the snapshot and the read: the run ends "stopped", the
// previous backup's bitmap records again with the writes of the stopped run
// merged in, and the next backup, incremental against the same previous
// one, has every write: one made before the stopped run and one during it.
// The runs' records and logs say what was read and whether incrementally.
TEST_F(RunningBackups, StopKeepsChangeTracking) {
  JSON r1 = backup();
  ASSERT_EQ(r1["status"], "ok") << log_;
  Manifest m1 = manifest(r1);
  EXPECT_FALSE(m1.incremental);
  EXPECT_EQ(r1["bytes"], 16 * MiB);  // the four chunks that hold data
  EXPECT_EQ(countOf(log_, "\nDone: backup " + m1.id + " stored - "), 1u) << log_;
  EXPECT_EQ(log_.find("(incremental)"), std::string::npos) << log_;
  expectModel(m1);

  write("scsi0", 5 * MiB, MiB, "0x41");  // chunk 1
  tap();
  // A write into the short last chunk of scsi1, then the stop.
  tap_->on("\"nbd-server-start\"", 1, {tapWrite("scsi1", 8 * MiB, 512 * 1024, "0x42")}, [&] {
    int64_t id = newestRunId();
    JSON ok = post("/api/runs/" + std::to_string(id) + "/stop", JSON::object());
    EXPECT_EQ(ok.value("ok", false), true) << ok;
  });
  JSON stopped = backup();
  EXPECT_TRUE(tap_->fired());
  EXPECT_EQ(stopped["status"], "stopped") << log_;
  EXPECT_NE(log_.find("STOPPED by user"), std::string::npos) << log_;
  EXPECT_EQ(bitmaps(), onlyBitmap(m1.id));
  expectNoLeftovers();

  JSON r2 = backup();
  ASSERT_EQ(r2["status"], "ok") << log_;
  EXPECT_EQ(countOf(log_, tracking("scsi0", m1.id)), 1u) << log_;
  EXPECT_EQ(countOf(log_, tracking("scsi1", m1.id)), 1u) << log_;
  Manifest m2 = manifest(r2);
  EXPECT_TRUE(m2.incremental);
  EXPECT_EQ(m2.bytes_read, 4 * MiB + MiB);
  EXPECT_EQ(r2["bytes"], 4 * MiB + MiB);
  EXPECT_EQ(countOf(log_, "\nDone: backup " + m2.id + " stored - "), 1u) << log_;
  EXPECT_NE(log_.find(" (incremental)\n"), std::string::npos) << log_;
  expectModel(m2);
  EXPECT_EQ(bitmaps(), onlyBitmap(m2.id));
}

// Disks that QEMU runs in I/O threads, as Proxmox VE 8 makes new VMs
// ("virtio-scsi-single", "iothread=1"). The QEMU here (7.2) aborts, and the
// guest with it, when a client leaves such an export on its own: the
// backups, full and incremental, leave that to QEMU and the guest runs on.
TEST_F(RunningBackups, DisksInIOThreadsKeepTheGuestRunning) {
  ASSERT_TRUE(host_->stopVM(vm_));
  auto set = host_->useIOThreads(vm_, {"scsi0", "scsi1"});
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(host_->startVM(vm_));
  auto threads = host_->qmp(vm_, "query-iothreads");
  ASSERT_TRUE(threads && threads->size() == 2u) << (threads ? threads->dump() : "");
  auto guestRuns = [&] {
    auto status = host_->qmp(vm_, "query-status");
    return status && status->value("status", "") == "running";
  };

  JSON r1 = backup();
  ASSERT_EQ(r1["status"], "ok") << log_;
  EXPECT_TRUE(guestRuns());
  expectModel(manifest(r1));
  expectNoLeftovers();

  write("scsi0", 5 * MiB, MiB, "0x51");
  JSON r2 = backup();
  ASSERT_EQ(r2["status"], "ok") << log_;
  EXPECT_TRUE(guestRuns());
  Manifest m2 = manifest(r2);
  EXPECT_TRUE(m2.incremental);
  expectModel(m2);
  expectNoLeftovers();
}

// The server ends in the middle of a backup, with the snapshot's exports
// being added. SIGTERM: the run is asked to stop and unwinds through its own
// clean-up before the server exits; SIGKILL: the helper, whose channel ends
// without an "exit", takes away what the run made. Either way nothing of the
// snapshot is left in QEMU or on the host, the old change map records again
// with the snapshot's writes merged in, and the next backup is incremental.
TEST_F(RunningBackups, ServerEndedInTheMiddle) {
  const struct {
    const char* name;
    int sig;
    const char* dead_status;  // of the interrupted run, after the restart
  } cases[] = {{"SIGTERM", SIGTERM, "stopped"}, {"SIGKILL", SIGKILL, "failed"}};
  JSON r1 = backup();
  ASSERT_EQ(r1["status"], "ok") << log_;
  Manifest previous = manifest(r1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tap();
    std::atomic<int64_t> dead_run{0};
    tap_->on("\"block-export-add\"", 2, {}, [&] {
      dead_run = newestRunId();
      // Only the signal: the run's clean-up needs the held command through.
      ::kill(server_->pid(), c.sig);
    });
    JSON started = post("/api/jobs/" + std::to_string(job_id_) + "/run", JSON::object());
    ASSERT_EQ(started.value("note", ""), "started; watch Activity") << started;
    for (int i = 0; i < 6000 && !tap_->fired(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(tap_->fired());
    // Signal 0 only waits for the end.
    const int status = server_->stop(0, 60s);
    const std::string log = server_->log();
    if (c.sig == SIGTERM) {
      EXPECT_EQ(status, 0) << log;
      EXPECT_NE(log.find("shutting down; asking in-flight runs to stop"), std::string::npos);
      EXPECT_EQ(log.find("ending their host processes"), std::string::npos) << log;
    } else {
      EXPECT_EQ(status, 128 + SIGKILL);
    }
    // The helper of a killed server undoes on its own time, through the
    // tap: taking the tap away now would refuse the helper's connections
    // queued on it, and the undo with them.
    for (int i = 0; i < 600; ++i) {
      if (host_->qmp(vm_, "query-block-exports").value_or(JSON()).empty() &&
          host_->qmp(vm_, "query-block-jobs").value_or(JSON()).empty() &&
          bitmaps() == onlyBitmap(previous.id)) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    tap_.reset();
    expectNoLeftovers();
    EXPECT_EQ(bitmaps(), onlyBitmap(previous.id));

    startServer();
    EXPECT_EQ(run(dead_run)["status"], c.dead_status) << run(dead_run);
    JSON r2 = backup();
    ASSERT_EQ(r2["status"], "ok") << log_;
    EXPECT_EQ(log_.find("stale"), std::string::npos) << log_;
    EXPECT_EQ(countOf(log_, tracking("scsi0", previous.id)), 1u) << log_;
    EXPECT_EQ(countOf(log_, tracking("scsi1", previous.id)), 1u) << log_;
    Manifest m2 = manifest(r2);
    EXPECT_TRUE(m2.incremental);
    expectModel(m2);
    EXPECT_EQ(bitmaps(), onlyBitmap(m2.id));
    expectNoLeftovers();
    previous = m2;
  }
}

// SIGTERM while a stop-mode backup has the guest shut down: the run unwinds
// through its own clean-up before the server exits, so the guest runs again
// and no qemu-nbd is left.
TEST_F(RunningBackups, StopModeGuestRunsAgainAfterSIGTERM) {
  JSON job = post(
      "/api/jobs",
      JSON{{"host_id", host_id_},
           {"name", "stop mode"},
           {"mode", "stop"},
           {"keep_last", 10},
           {"targets",
            JSON::array({JSON{
                {"vmid", vm_}, {"name", "web"}, {"node", host_->node()}, {"type", "qemu"}}})}});
  ASSERT_TRUE(job.contains("id")) << job;
  // The guest ignores the power button, so the shutdown lasts until the test
  // ends QEMU itself, after the server got its signal.
  ASSERT_TRUE(writeFileAtomic(host_->devDir() + "/" + std::to_string(vm_) + ".noacpi", "", 0644,
                              Durable::kNo));
  const int64_t before = newestRunId();
  JSON started =
      post("/api/jobs/" + std::to_string(job["id"].get<int64_t>()) + "/run", JSON::object());
  ASSERT_EQ(started.value("note", ""), "started; watch Activity") << started;
  int64_t id = 0;
  for (int i = 0; i < 6000; ++i, std::this_thread::sleep_for(20ms)) {
    id = newestRunId();
    if (id <= before) continue;
    if (get("/api/runs/" + std::to_string(id) + "/log")
            .value("log", "")
            .find("shutting the guest down for a stop-mode backup") != std::string::npos) {
      break;
    }
  }
  ASSERT_GT(id, before);
  ::kill(server_->pid(), SIGTERM);
  for (int i = 0; i < 6000; ++i, std::this_thread::sleep_for(10ms)) {
    if (server_->log().find("asking in-flight runs to stop") != std::string::npos) break;
  }
  ASSERT_NE(server_->log().find("asking in-flight runs to stop"), std::string::npos);
  ASSERT_TRUE(host_->qmp(vm_, "quit"));
  EXPECT_EQ(server_->stop(0, 60s), 0) << server_->log();
  EXPECT_EQ(server_->log().find("ending their host processes"), std::string::npos)
      << server_->log();
  auto status = host_->qmp(vm_, "query-status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->value("status", ""), "running") << *status;
  EXPECT_FALSE(host_->running("qemu-nb[d]"));
  expectNoLeftovers();
  startServer();
  EXPECT_EQ(run(id)["status"], "stopped") << run(id);
}

}  // namespace
}  // namespace tnvk
