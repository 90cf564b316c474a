// What a restore task's second run of a standby VM costs against its first
// (full) one, through the built server's HTTP API on two stand-in hosts, in
// the same run:
//
//   - full run: the VM's backup (one disk, half incompressible data, a
//     quarter one repeated byte, the rest never written) restored as a new VM
//     on the target host;
//   - second run: after 1 % of the disk changed on the source host, in five
//     places, and a new backup, the same task again: only the chunks that
//     differ from the synced backup are written;
//   - the bytes the target's NBD servers were sent in the second run (from
//     qemu-nbd's write trace), against the chunks the changes touched.
//
// Both runs are timed from the request that starts the task to the moment
// the run list shows its end, so each holds the fixed costs of a run (the
// SSH login, the host helper's start, the stand-in tools started in Python).
// The stages of both runs, as the server logs them, are printed too.
//
//   bench_standby [--size MIB] [--storage qcow2|raw]  (the target's; qcow2 by default)
//                 [--login password|key]  (how the server logs in to both hosts;
//                                          password by default)
//
// Needs root (the stand-in hosts do) and the built server.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "common/json.h"
#include "store/manifest.h"
#include "support/api_session.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/nbd_tap.h"
#include "support/server_process.h"

namespace {

using namespace tnvk;
using namespace tnvk::bench;
using testing::APISession;
using testing::DevHost;

constexpr int64_t kVMID = 140;

JSON vmTarget(int64_t host_id) {
  return JSON{{"vmid", kVMID},
              {"name", "bench"},
              {"node", "source"},
              {"type", "qemu"},
              {"host_id", host_id}};
}

// Runs the backup task; fails the benchmark when the backup fails.
void backUp(const APISession& api, int64_t job) {
  const int64_t before = api.newestRunId();
  api.post("/api/jobs/" + std::to_string(job) + "/run", JSON::object());
  JSON run = must(api.waitRun(before, "backup", kVMID, std::chrono::minutes(20)), "backup");
  if (run["status"] != "ok") die("backup: " + api.runLog(run));
}

// Runs the restore task; the run once it ended and the seconds it took.
std::pair<JSON, double> runTask(const APISession& api, int64_t task) {
  const int64_t before = api.newestRunId();
  const auto start = Clock::now();
  int status = 0;
  JSON answer = api.post("/api/standby/" + std::to_string(task) + "/run", JSON::object(), &status);
  if (status != 200)
    die(fmt::format("starting the restore task: {} {}", status, jsonCompact(answer)));
  JSON run = must(api.waitRun(before, "restore", kVMID, std::chrono::minutes(20),
                              std::chrono::milliseconds(20)),
                  "restore task run");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (run["status"] != "ok") die("restore task run: " + api.runLog(run));
  // The task's own end (its active mark) comes right after the run's; the
  // next run must not find it still active.
  for (int i = 0; i < 400; ++i) {
    bool running = false;
    for (const JSON& t : api.get("/api/standby")) {
      if (t["id"] == task) running = t.value("running", false);
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {run, seconds};
}

// The stages of the newest restore task run as the server logged them.
std::string lastStages(const testing::ServerProcess& server) {
  const std::string log = server.log();
  const size_t at = log.rfind("stages: ");
  if (at == std::string::npos) return "(not logged)";
  const size_t end = log.find('\n', at);
  return log.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 2048;
  bool raw = false;
  APISession::Login login = APISession::Login::kPassword;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--size")
      size_mib = std::max<int64_t>(100, std::atoll(argv[i + 1]));
    if (std::string(argv[i]) == "--storage") raw = std::string(argv[i + 1]) == "raw";
    if (std::string(argv[i]) == "--login" && std::string(argv[i + 1]) == "key")
      login = APISession::Login::kKey;
  }
  if (::geteuid() != 0) die("needs root, as the stand-in hosts do");
  const int64_t size = size_mib * MiB;

  auto source = must(DevHost::start({.guests = false, .address = "", .node = "source"}),
                     "start the source host");
  auto target = must(DevHost::start({.guests = false, .address = "", .node = "target"}),
                     "start the target host");
  // The target's storage: qcow2 files ("local"), or raw volumes in a folder,
  // as LVM-thin or ZFS give them on a Proxmox host.
  if (raw) {
    auto added = must(target->tool({"storage-add", "rawdir", "--type", "dir", "--format", "raw"}),
                      "add a raw storage");
    if (added.status != 0) die("add a raw storage: " + added.err);
  }
  testing::ServerProcess server;
  if (!server.running()) die("the server did not start:\n" + server.log());
  APISession api(server);
  const int64_t source_id = must(api.addHost(*source, "source", login), "add the source host");
  const int64_t target_id = must(api.addHost(*target, "target", login), "add the target host");

  must(source->createVM(static_cast<int>(kVMID),
                        {fmt::format("scsi0={}M:0+{}M=random:140;{}M+{}M=0x3c", size_mib,
                                     size_mib / 2, size_mib / 2, size_mib / 4)},
                        "bench"),
       "create the VM");
  JSON job = api.post("/api/jobs", JSON{{"host_id", source_id},
                                        {"name", "bench"},
                                        {"keep_last", 10},
                                        {"targets", JSON::array({vmTarget(source_id)})}});
  const int64_t job_id = job.value("id", int64_t{0});
  if (job_id == 0) die("create the backup task: " + jsonCompact(job));
  JSON task = api.post("/api/standby", JSON{{"name", "bench"},
                                            {"target_host_id", target_id},
                                            {"node", "target"},
                                            {"storage", raw ? "rawdir" : "local"},
                                            {"targets", JSON::array({vmTarget(source_id)})},
                                            {"keep_snapshots", 0},
                                            {"enabled", true}});
  const int64_t task_id = task.value("id", int64_t{0});
  if (task_id == 0) die("create the restore task: " + jsonCompact(task));
  backUp(api, job_id);

  // The write trace is on for both runs, so that both pay for it alike.
  testing::NBDTap tap(*target);
  if (!tap.ok()) die("put the NBD tap in place");
  const double full = runTask(api, task_id).second;
  const std::string full_stages = lastStages(server);

  // 1 % of the disk in five pieces, each beginning at a chunk (on a 2 GiB
  // disk each ends a little into the next chunk, so ten chunks change).
  const int64_t piece = size / 500 / 1024 * 1024;
  const int64_t spacing = size / 5 / kChunkSize * kChunkSize;
  std::set<int64_t> touched;
  for (int64_t i = 0; i < 5; ++i) {
    must(source->guestWrite(static_cast<int>(kVMID), "scsi0", static_cast<uint64_t>(i * spacing),
                            static_cast<uint64_t>(piece), "random:" + std::to_string(i)),
         "change the source disk");
    for (int64_t c = i * spacing / kChunkSize; c <= (i * spacing + piece - 1) / kChunkSize; ++c) {
      touched.insert(c);
    }
  }
  backUp(api, job_id);
  tap.clear();
  auto [second, incremental] = runTask(api, task_id);
  const std::string log = api.runLog(second);
  const std::string second_stages = lastStages(server);

  int64_t written = 0, outside = 0;
  for (const testing::NBDWrite& w : tap.writes()) {
    written += w.length;
    for (int64_t c = w.offset / kChunkSize; c <= (w.offset + w.length - 1) / kChunkSize; ++c) {
      if (!touched.contains(c)) {
        outside += std::min(w.offset + w.length, (c + 1) * kChunkSize) -
                   std::max(w.offset, c * kChunkSize);
      }
    }
  }
  std::smatch counted;
  const std::string found =
      std::regex_search(log, counted, std::regex(R"(scsi0: \d+ of \d+ blocks changed[^\n]*)"))
          ? counted.str(0)
          : "no count of changed blocks in the log:\n" + log;

  const std::string image = "/vm-140-disk-0.qcow2";
  const std::string target_image = raw ? "/rawdir/vm-140-disk-0.raw" : image;
  auto same = must(testing::runCommand({"qemu-img", "compare", "-q", source->devDir() + image,
                                        target->devDir() + target_image}),
                   "qemu-img compare");
  if (same.status != 0) die("the target's disk differs from the source's: " + same.out + same.err);

  const int64_t changed_bytes = static_cast<int64_t>(touched.size()) * kChunkSize;
  fmt::print(
      "disk: {} MiB, {} MiB changed in 5 places ({} chunks); target storage {}; SSH login by {}; "
      "one run each\n",
      size_mib, 5 * piece / MiB, touched.size(), raw ? "raw" : "qcow2",
      login == APISession::Login::kKey ? "the server's key" : "password");
  fmt::print("full run (new VM on the target):   {:.2f} s\n", full);
  fmt::print("second run after the change:       {:.2f} s ({})\n", incremental, found);
  fmt::print("  stages of the full run:   {}\n", full_stages);
  fmt::print("  stages of the second run: {}\n", second_stages);
  fmt::print("bytes written in the second run:   {} MiB, {} bytes outside the changed chunks\n",
             written / MiB, outside);
  fmt::print("ratio second run vs full run (time): {:.3f} (target: below 0.15)\n",
             incremental / full);
  fmt::print("ratio bytes written vs changed chunks: {:.3f}\n",
             static_cast<double>(written) / static_cast<double>(changed_bytes));
  return 0;
}
