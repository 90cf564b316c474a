// Restores through the built server's HTTP API against the stand-in Proxmox
// host: a backup of VM 100 restored as a new VM on a directory storage and
// on an LVM storage (whose fresh volumes hold old data), with and without
// thin provisioning; the ways a restore fails or is stopped, each leaving
// nothing of the new VM behind; a container restored as a new container;
// and the request checks of the route.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/sys.h"
#include "common/text.h"
#include "store/chunkstore.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/server_process.h"
#include "support/tempdir.h"
#include "support/tree.h"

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

// What `qemu-img map` says of an image: its data extents.
struct Extent {
  int64_t start = 0, length = 0;
};
std::vector<Extent> dataExtents(const std::string& image) {
  auto r = testing::runCommand({"qemu-img", "map", "--output=json", image});
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message());
  std::vector<Extent> out;
  auto j = parseJSON(r ? r->out : "[]");
  if (!j) return out;
  for (const JSON& e : *j) {
    if (e.value("data", false))
      out.push_back({e["start"].get<int64_t>(), e["length"].get<int64_t>()});
  }
  return out;
}

// The guest-visible bytes of an image.
std::string rawBytes(const std::string& image, const std::string& scratch) {
  auto r = testing::runCommand({"qemu-img", "convert", "-O", "raw", image, scratch});
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message());
  std::string raw = readFile(scratch).value_or("");
  fs::remove(scratch);
  return raw;
}

class Restores : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = DevHost::start();
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h);
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->running()) << server_->log();
    cookie_ = server_->setupAdmin();
    auto add = post("/api/hosts", JSON{{"address", host_->address()},
                                       {"port", host_->apiPort()},
                                       {"username", host_->apiUser()},
                                       {"password", host_->password()},
                                       {"name", "lab"}});
    ASSERT_EQ(add["ssh_ok"], true) << add;
    host_id_ = add["id"].get<int64_t>();
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->log();
  }

  JSON post(const std::string& path, const JSON& body, int* status = nullptr) {
    auto r = server_->client().Post(path, cookie_, jsonCompact(body), "application/json");
    if (status) *status = r ? r->status : -1;
    return parsed(r);
  }
  JSON get(const std::string& path) { return parsed(server_->client().Get(path, cookie_)); }

  int64_t newestRunId() {
    int64_t id = 0;
    for (const JSON& r : get("/api/runs")) id = std::max(id, r["id"].get<int64_t>());
    return id;
  }
  // The first run after `after` that `match` picks, once it has ended.
  JSON waitEnded(int64_t after, const std::function<bool(const JSON&)>& match,
                 std::chrono::seconds limit = 120s) {
    JSON last;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      for (const JSON& r : get("/api/runs")) {
        if (r["id"].get<int64_t>() <= after || !match(r)) continue;
        last = r;
        if (r["status"] != "running") return r;
      }
    }
    ADD_FAILURE() << "the run did not end: " << last;
    return last;
  }
  std::string runLog(const JSON& run) {
    return get("/api/runs/" + std::to_string(run["id"].get<int64_t>()) + "/log").value("log", "");
  }

  // Backs up a guest by hand and returns its backup id.
  std::string backUp(int64_t vmid, const std::string& type) {
    JSON job = post(
        "/api/jobs",
        JSON{{"host_id", host_id_},
             {"name", "b" + std::to_string(vmid)},
             {"keep_last", 5},
             {"targets",
              JSON::array({JSON{
                  {"vmid", vmid}, {"name", "guest"}, {"node", host_->node()}, {"type", type}}})}});
    const int64_t before = newestRunId();
    post("/api/jobs/" + std::to_string(job["id"].get<int64_t>()) + "/run", JSON::object());
    JSON run = waitEnded(before, [](const JSON& r) { return r["kind"] == "backup"; });
    EXPECT_EQ(run["status"], "ok") << runLog(run);
    return run.value("snapshot_id", "");
  }

  // Starts a restore; on 200 waits for its run and returns it.
  JSON restore(JSON body, int* status = nullptr) {
    const int64_t before = newestRunId();
    int code = 0;
    JSON answer = post("/api/restore", body, &code);
    if (status) *status = code;
    if (code != 200) return answer;
    EXPECT_EQ(answer["note"], "restore started; watch Activity") << answer;
    return waitEnded(before, [](const JSON& r) { return r["kind"] == "restore"; });
  }
  JSON vmRestore(int64_t vmid, const std::string& storage, bool thin, bool unique = false) {
    return restore(JSON{{"backup_id", backup_},
                        {"host_id", host_id_},
                        {"vmid", vmid},
                        {"storage", storage},
                        {"unique", unique},
                        {"thin", thin}});
  }

  std::string conf(int64_t vmid) {
    return readFile(host_->devDir() + "/" + std::to_string(vmid) + ".conf").value_or("");
  }
  std::string image(int disk) const {
    return host_->devDir() + "/vm-100-disk-" + std::to_string(disk) + ".qcow2";
  }
  // Every file of the host's working folder (and its storages) that names
  // the VMID: volumes, configuration, sockets.
  std::vector<std::string> leftovers(int64_t vmid) {
    std::vector<std::string> out;
    const std::string tag = "-" + std::to_string(vmid) + "-";
    for (const auto& e : fs::recursive_directory_iterator(host_->devDir())) {
      std::string name = e.path().filename().string();
      if (name.find(tag) != std::string::npos || name == std::to_string(vmid) + ".conf") {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  // Each restored disk holds the bytes of the source disk (VM 100 is
  // stopped, so its images are as they were at the backup).
  void expectSameDisks(const std::vector<std::string>& restored) {
    for (size_t i = 0; i < restored.size(); ++i) {
      auto cmp =
          testing::runCommand({"qemu-img", "compare", image(static_cast<int>(i)), restored[i]});
      ASSERT_TRUE(cmp);
      EXPECT_EQ(cmp->status, 0) << restored[i] << ": " << cmp->out << cmp->err;
    }
  }

  TempDir tmp_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<ServerProcess> server_;
  httplib::Headers cookie_;
  int64_t host_id_ = 0;
  std::string backup_;
};

// Thin to a directory storage: the disks equal the backup, only the data
// was written (every data extent of a new image lies in a 64 KiB block that
// holds data in the source), the configuration names the new volumes with
// their sizes and keeps every other option, and "unique" gives new MAC
// addresses and a new vmgenid. Without thin every byte is written.
TEST_F(Restores, VmAsNewVmThinAndFullyAllocated) {
  backup_ = backUp(100, "qemu");
  ASSERT_FALSE(backup_.empty());
  const std::string source_conf = conf(100);

  JSON run = vmRestore(110, "local", true, true);
  std::string log = runLog(run);
  ASSERT_EQ(run["status"], "ok") << log;
  EXPECT_EQ(run["job_name"], "restore " + backup_);
  EXPECT_EQ(run["vmid"], 110);
  EXPECT_EQ(run["snapshot_id"], backup_);
  EXPECT_TRUE(log.starts_with("Restoring backup " + backup_ +
                              " of demo-vm (VMID 100) to lab as "
                              "VMID 110 on storage local\nnew MAC addresses will be assigned\n"))
      << log;
  EXPECT_NE(log.find("scsi0: writing 64.0 MB to local:vm-110-disk-0.qcow2 (qcow2, thin "
                     "provisioned)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("restore of backup " + backup_ + " complete\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\nDone: VMID 110 restored on lab\n")) << log;

  const std::vector<std::string> restored = {host_->devDir() + "/vm-110-disk-0.qcow2",
                                             host_->devDir() + "/vm-110-disk-1.qcow2"};
  expectSameDisks(restored);
  for (size_t i = 0; i < restored.size(); ++i) {
    const std::string raw = rawBytes(image(static_cast<int>(i)), tmp_ / "scratch");
    for (const Extent& e : dataExtents(restored[i])) {
      for (int64_t b = e.start / 65536; b * 65536 < e.start + e.length; ++b) {
        std::string_view block = std::string_view(raw).substr(b * 65536, 65536);
        EXPECT_NE(block.find_first_not_of('\0'), std::string_view::npos)
            << restored[i] << ": a zero block at " << b * 65536 << " was written";
      }
    }
  }

  const std::string c = conf(110);
  EXPECT_NE(c.find("scsi0: local:vm-110-disk-0.qcow2,size=64M"), std::string::npos) << c;
  EXPECT_NE(c.find("scsi1: local:vm-110-disk-1.qcow2,size=10752K"), std::string::npos) << c;
  for (std::string_view key : {"name: ", "memory: ", "scsihw: ", "ostype: "}) {
    auto line = [&](const std::string& text) {
      size_t at = text.find(std::string("\n") + std::string(key));
      return at == std::string::npos ? std::string()
                                     : text.substr(at, text.find('\n', at + 1) - at);
    };
    EXPECT_EQ(line(c), line(source_conf)) << key;
  }
  auto valueOf = [](const std::string& text, const std::string& key) {
    size_t at = text.find("\n" + key + ": ");
    if (at == std::string::npos) return std::string();
    at += key.size() + 3;
    return text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_TRUE(valueOf(c, "net0").starts_with("virtio=BC:24:11:")) << c;
  EXPECT_NE(valueOf(c, "net0"), valueOf(source_conf, "net0"));
  EXPECT_TRUE(valueOf(c, "net0").ends_with(",bridge=vmbr0,firewall=1")) << c;
  EXPECT_EQ(valueOf(c, "vmgenid").size(), 36u) << c;
  EXPECT_NE(valueOf(c, "vmgenid"), valueOf(source_conf, "vmgenid"));

  // The Proxmox task of the restore is in the host's task history.
  auto tasks = host_->exec({"pvesh", "get", "/nodes/" + host_->node() + "/tasks", "--vmid", "110",
                            "--output-format", "json"});
  ASSERT_TRUE(tasks);
  EXPECT_NE(tasks->out.find("qmrestore"), std::string::npos) << tasks->out << tasks->err;

  // Fully allocated: every byte of both disks is written.
  JSON full = vmRestore(111, "local", false);
  ASSERT_EQ(full["status"], "ok") << runLog(full);
  EXPECT_NE(runLog(full).find("fully allocated"), std::string::npos);
  const std::vector<std::string> full_disks = {host_->devDir() + "/vm-111-disk-0.qcow2",
                                               host_->devDir() + "/vm-111-disk-1.qcow2"};
  expectSameDisks(full_disks);
  const int64_t sizes[] = {64 << 20, 10752 << 10};
  for (size_t i = 0; i < full_disks.size(); ++i) {
    int64_t data = 0;
    for (const Extent& e : dataExtents(full_disks[i])) data += e.length;
    EXPECT_GE(data, sizes[i]) << full_disks[i];
  }
}

// An LVM storage's new volumes hold old data, so zero ranges must be
// written as zeroes there even when thin: the disks still equal the backup.
TEST_F(Restores, VmOnLvmStorageWhoseFreshVolumesHoldOldData) {
  auto added = host_->tool({"storage-add", "vg0", "--type", "lvm"});
  ASSERT_TRUE(added && added->status == 0) << (added ? added->err : added.error().message());
  backup_ = backUp(100, "qemu");
  JSON run = vmRestore(120, "vg0", true);
  ASSERT_EQ(run["status"], "ok") << runLog(run);
  const std::string c = conf(120);
  std::vector<std::string> volumes;
  for (std::string key : {"scsi0: ", "scsi1: "}) {
    size_t at = c.find(key);
    ASSERT_NE(at, std::string::npos) << c;
    std::string volid = c.substr(at + key.size(), c.find(',', at) - at - key.size());
    ASSERT_TRUE(volid.starts_with("vg0:vm-120-disk-")) << volid;
    // The stand-in's logical volumes are files of its volume group's folder.
    volumes.push_back(host_->devDir() + "/lvm/vg0/" + volid.substr(4));
  }
  for (size_t i = 0; i < volumes.size(); ++i) {
    // The raw volume may be longer (whole extents); its first bytes are the disk.
    const std::string want = rawBytes(image(static_cast<int>(i)), tmp_ / "scratch");
    const std::string got = readFile(volumes[i]).value_or("");
    ASSERT_GE(got.size(), want.size()) << volumes[i];
    EXPECT_TRUE(std::string_view(got).substr(0, want.size()) == want) << volumes[i];
  }
}

// A damaged chunk, a stop during the second disk and a configuration that
// cannot be written: each fails (or stops) the run and leaves no volume and
// no configuration of the new VM on the host.
TEST_F(Restores, FailuresAndStopsLeaveNothingBehind) {
  backup_ = backUp(100, "qemu");
  auto store = ChunkStore::open(server_->storeDir());
  ASSERT_TRUE(store);
  auto m = (*store)->loadManifest(100, backup_);
  ASSERT_TRUE(m);

  // Existing VM without overwrite: refused before anything is allocated.
  JSON exists = vmRestore(100, "local", true);
  EXPECT_EQ(exists["status"], "failed");
  EXPECT_NE(runLog(exists).find(
                "\nFAILED: VMID 100 already exists on lab; pick another ID or allow overwriting\n"),
            std::string::npos)
      << runLog(exists);
  EXPECT_EQ(runLog(exists).find("scsi0: writing"), std::string::npos);

  {
    // The configuration cannot be written: the host's working folder takes
    // no new files, the storage of the volumes (a folder below it) does.
    auto added = host_->tool({"storage-add", "other", "--type", "dir"});
    ASSERT_TRUE(added && added->status == 0);
    fs::create_directories(host_->devDir() + "/other");
    struct stat st {};
    ASSERT_EQ(::stat(host_->devDir().c_str(), &st), 0);
    ASSERT_EQ(::chown((host_->devDir() + "/other").c_str(), st.st_uid, st.st_gid), 0);
    ASSERT_EQ(::chmod(host_->devDir().c_str(), 0555), 0);
    JSON run = vmRestore(130, "other", true);
    ASSERT_EQ(::chmod(host_->devDir().c_str(), 0755), 0);
    std::string log = runLog(run);
    EXPECT_EQ(run["status"], "failed") << log;
    EXPECT_NE(log.find("\nFAILED: writing the guest configuration: cannot write "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("removing volume other:vm-130-disk-0"), std::string::npos) << log;
    EXPECT_NE(log.find("removing volume other:vm-130-disk-1"), std::string::npos) << log;
    EXPECT_EQ(leftovers(130), std::vector<std::string>{});
  }

  {
    // A stop while the second disk is written (the host's writes slowed
    // down for that volume only).
    std::string wrapper = host_->dir() + "/bin/qemu-nbd";
    ASSERT_TRUE(writeFileAtomic(wrapper, R"(#!/usr/bin/python3
import os, sys
args = sys.argv[1:]
path = args[-1]
if "vm-140-disk-1" in path:
    fmt = [a.split("=", 1)[1] for a in args if a.startswith("--format=")][0]
    args = [a for a in args[:-1] if not a.startswith("--format=")]
    args += ["--object", "throttle-group,id=slow,x-bps-write=262144",
             "--image-opts", "driver=throttle,throttle-group=slow,file.driver=" + fmt +
             ",file.file.driver=file,file.file.filename=" + path]
os.execv("/usr/bin/qemu-nbd", ["qemu-nbd"] + args)
)",
                                0755));
    const int64_t before = newestRunId();
    int code = 0;
    post("/api/restore",
         JSON{{"backup_id", backup_}, {"host_id", host_id_}, {"vmid", 140}, {"storage", "local"}},
         &code);
    ASSERT_EQ(code, 200);
    JSON run;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until && run.is_null();
         std::this_thread::sleep_for(20ms)) {
      for (const JSON& r : get("/api/runs")) {
        if (r["id"].get<int64_t>() > before && r["kind"] == "restore" &&
            runLog(r).find("scsi1: writing") != std::string::npos) {
          run = r;
        }
      }
    }
    ASSERT_FALSE(run.is_null());
    post("/api/runs/" + std::to_string(run["id"].get<int64_t>()) + "/stop", JSON::object());
    JSON ended = waitEnded(before, [](const JSON& r) { return r["kind"] == "restore"; });
    fs::remove(wrapper);
    std::string log = runLog(ended);
    EXPECT_EQ(ended["status"], "stopped") << log;
    EXPECT_TRUE(log.ends_with("\nSTOPPED by user\n")) << log;
    EXPECT_NE(log.find("removing volume local:vm-140-disk-0.qcow2"), std::string::npos) << log;
    EXPECT_NE(log.find("removing volume local:vm-140-disk-1.qcow2"), std::string::npos) << log;
    EXPECT_EQ(leftovers(140), std::vector<std::string>{});
  }

  {
    // A damaged chunk of the second disk: the store's message, and nothing left.
    const std::string& id = m->disks.at(1).chunks.at(0);
    ASSERT_FALSE(id.empty());
    const std::string path = server_->storeDir() + "/chunks/" + id.substr(0, 2) + "/" + id;
    std::string bytes = readFile(path).value();
    bytes[100] ^= 0x5a;
    ASSERT_TRUE(writeFileAtomic(path, bytes, 0600));
    JSON run = vmRestore(150, "local", true);
    std::string log = runLog(run);
    EXPECT_EQ(run["status"], "failed") << log;
    EXPECT_NE(log.find("\nFAILED: scsi1: chunk " + id.substr(0, 12) + " is damaged"),
              std::string::npos)
        << log;
    EXPECT_EQ(leftovers(150), std::vector<std::string>{});
  }
}

// Container 200 restored as container 210: the same tree, names, modes and
// bytes.
TEST_F(Restores, ContainerAsNewContainer) {
  backup_ = backUp(200, "lxc");
  ASSERT_FALSE(backup_.empty());
  JSON run = restore(
      JSON{{"backup_id", backup_}, {"host_id", host_id_}, {"vmid", 210}, {"storage", "local"}});
  std::string log = runLog(run);
  ASSERT_EQ(run["status"], "ok") << log;
  EXPECT_EQ(run["guest_type"], "lxc");
  EXPECT_TRUE(log.ends_with("\nDone: VMID 210 restored on lab\n")) << log;
  EXPECT_EQ(testing::treeOf(host_->devDir() + "/subvol-210-disk-0.subvol"),
            testing::treeOf(host_->devDir() + "/subvol-200-disk-0.subvol"));
}

// The route's checks: nothing is started on a refused request.
TEST_F(Restores, BadRequestsStartNothing) {
  backup_ = backUp(200, "lxc");
  const int64_t runs_before = newestRunId();
  struct Case {
    std::string name;
    JSON body;
    int status;
    std::string detail;
  } cases[] = {
      {"unknown host",
       {{"backup_id", backup_}, {"host_id", 99}, {"vmid", 300}, {"storage", "local"}},
       400,
       "no such host"},
      {"VMID below 100",
       {{"backup_id", backup_}, {"host_id", host_id_}, {"vmid", 99}, {"storage", "local"}},
       400,
       "backup, storage and a VMID of 100 or above are required"},
      {"no storage",
       {{"backup_id", backup_}, {"host_id", host_id_}, {"vmid", 300}, {"storage", ""}},
       400,
       "backup, storage and a VMID of 100 or above are required"},
      {"no backup id",
       {{"backup_id", ""}, {"host_id", host_id_}, {"vmid", 300}, {"storage", "local"}},
       400,
       "backup, storage and a VMID of 100 or above are required"},
      {"unknown backup",
       {{"backup_id", "20200101-000000"},
        {"host_id", host_id_},
        {"vmid", 300},
        {"storage", "local"}},
       404,
       ""},
      {"wrong types",
       {{"backup_id", 5}, {"host_id", "one"}, {"vmid", 300}, {"storage", "local"}},
       400,
       "bad request body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    JSON answer = restore(c.body, &status);
    EXPECT_EQ(status, c.status) << answer;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.value("detail", ""), c.detail);
    }
  }
  EXPECT_EQ(newestRunId(), runs_before);
  EXPECT_EQ(leftovers(300), std::vector<std::string>{});
}

}  // namespace
}  // namespace tnvk
