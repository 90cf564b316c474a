// What the fault tests share: the built server on folders of the test's own
// (so that a server started again finds what the killed one left), one
// stand-in Proxmox host added to it, tasks run through the API, and the
// guests' contents as the test made them, against which every backup the
// server reported "ok" is verified byte for byte from the store.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "store/chunkstore.h"
#include "support/devhost.h"
#include "support/server_process.h"
#include "support/tempdir.h"

namespace tnvk::faults {

using namespace std::chrono_literals;
inline constexpr int64_t MiB = 1 << 20;

// The chunk ids of raw disk bytes: "" for all-zero pieces.
std::vector<std::string> chunkIdsOf(const std::string& raw);

// A guest as the test made it: VM disks byte for byte, or a container's
// regular files (relative path to content hash, as support/tree.h gives).
struct GuestModel {
  int64_t vmid = 0;
  std::string type;                          // "qemu" or "lxc"
  std::map<std::string, std::string> disks;  // disk key → its bytes
  std::map<std::string, std::string> files;  // container: path → "MODE file SHA"
};

// Whether a backup holds exactly the guest's contents: the manifest's chunk
// lists are those of the disks, every chunk reads back as the disk's bytes;
// a container's archive, put together from its chunks and unpacked, holds
// every file with its bytes. "" when it does, else what differs.
std::string verifyBackup(const ChunkStore& store, const Manifest& m, const GuestModel& want,
                         const std::string& scratch);

// The container's regular files as a GuestModel of type "lxc".
GuestModel containerModel(int64_t vmid, const std::string& root);

class Appliance {
 public:
  // Data and store folders under `dir` (the store at `store_dir` when given).
  explicit Appliance(std::string dir, std::string store_dir = "",
                     std::map<std::string, std::string> env = {});

  // Starts the server (the first start creates the administrator, later ones
  // sign in); false with the log in `why` when it does not come up.
  bool start(std::string* why = nullptr);
  void kill();  // SIGKILL and wait
  testing::ServerProcess& server() { return *server_; }
  bool up() const { return server_ && server_->running(); }
  const std::string& storeDir() const { return store_dir_; }
  const std::string& dataDir() const { return data_dir_; }

  // Adds the host with its API login; returns its id (0 on failure).
  int64_t addHost(const testing::DevHost& host, const std::string& name = "lab");
  struct Target {
    int64_t vmid;
    std::string type;  // "qemu" or "lxc"
  };
  // A manual backup task; returns its id (0 on failure).
  int64_t addJob(int64_t host_id, const testing::DevHost& host, const std::vector<Target>& targets,
                 const std::string& mode = "snapshot", int keep_last = 1000);

  JSON get(const std::string& path);
  JSON post(const std::string& path, const JSON& body = JSON::object());
  httplib::Result del(const std::string& path);

  int64_t newestRunId();
  std::vector<JSON> runsAfter(int64_t id);  // newest first
  bool jobRunning(int64_t job_id);
  std::string runLog(const JSON& run);
  // Starts a task (returns false when the server did not take it).
  bool startJob(int64_t job_id);
  // Starts a task and waits until it has ended; its runs, newest first.
  std::vector<JSON> runJob(int64_t job_id, std::chrono::seconds limit = 180s);
  // Waits for a run to end; the run as the server lists it last.
  JSON waitRun(int64_t run_id, std::chrono::seconds limit = 180s);
  // The store check through the API: its status and log.
  std::pair<std::string, std::string> check();

  std::unique_ptr<ChunkStore> openStore();

 private:
  std::string data_dir_, store_dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testing::ServerProcess> server_;
  httplib::Headers cookie_;
  bool admin_made_ = false;
};

// Lines of the server's log without the API requests a test's polling made.
std::string serverLines(const std::string& log);

}  // namespace tnvk::faults
