// A stand-in Proxmox VE host for component and end-to-end tests (the host
// itself is tests/devhost/devhost; its README describes what it offers).
//
//   auto host = DevHost::start();           // VM 100 and container 200
//   ASSERT_TRUE(host) << host.error().message();
//   (*host)->address();                     // SSH on port 22, API on 8006
//   (*host)->exec({"qm", "start", "100"});  // inside the host, as the test user
//
// Every host has its own temporary folder and loopback address; the object
// stops the host and removes the folder when it goes away (set
// TNVK_KEEP_DEVHOST=1 to keep the folder for a look after a failure). When the
// test process ends without that (a crash, an abort, a DevHost never
// deleted), the host notices, stops itself and removes its folder.
// Starting a host needs root, as the test suite runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/sys.h"
#include "hostaccess/ssh/ssh.h"
#include "support/command.h"

namespace tnvk::testing {

struct DevHostOptions {
  bool guests = true;   // VM 100 (disks scsi0 64 MiB, scsi1 10752 KiB) and container 200
  std::string address;  // a loopback address 127.x.y.z; empty picks a free one at random
  std::string node;     // node and host name; empty gives "devhost"
};

class DevHost {
 public:
  // Makes a temporary folder and starts a host in it.
  static Result<std::unique_ptr<DevHost>> start(const DevHostOptions& opts = {});
  ~DevHost();
  DevHost(const DevHost&) = delete;
  DevHost& operator=(const DevHost&) = delete;

  // Stops the host now (the destructor also does); no process of it is left.
  Result<> stop();
  // Starts a stopped host again in the same folder: same address, keys, guests.
  Result<> restart();

  // Values of DIR/env.
  const std::string& dir() const { return dir_; }
  std::string var(std::string_view name) const;  // any DEVHOST_* entry; "" when absent
  std::string address() const { return var("DEVHOST_ADDR"); }
  int sshPort() const;
  int apiPort() const;
  std::string user() const { return var("DEVHOST_USER"); }         // SSH login
  std::string apiUser() const { return var("DEVHOST_API_USER"); }  // "user@pam" for the API
  std::string password() const { return var("DEVHOST_PASSWORD"); }
  std::string node() const { return var("DEVHOST_NODE"); }
  std::string devDir() const { return var("DEVHOST_DEV_DIR"); }  // TNVK_DEV_DIR on the host
  std::string authorizedKeys() const { return var("DEVHOST_AUTHORIZED_KEYS"); }
  // The host's SSH key as an authorized_keys line without comment.
  std::string sshHostKey() const { return var("DEVHOST_SSH_HOST_KEY"); }
  std::string apiCert() const { return var("DEVHOST_API_CERT"); }  // self-signed, PEM
  std::string apiFingerprint() const { return var("DEVHOST_API_FINGERPRINT"); }
  // A password login as the test user, as host record `host_id` named "pve-test".
  SSHLogin login(int64_t host_id = 1) const;
  // Where a path of the host's own /tmp or /var/tmp lies on this machine.
  std::string hostPath(std::string_view path_on_host) const;

  // Runs a command inside the host as the test user, with the environment of
  // an SSH session (TNVK_DEV_DIR set, the stand-in tools first on PATH).
  Result<CommandResult> exec(const std::vector<std::string>& argv,
                             const CommandOptions& opts = {}) const;
  // Runs the devhost tool on this host: tool({"vm-create", "101", ...}) runs
  // "devhost vm-create DIR 101 ...".
  Result<CommandResult> tool(const std::vector<std::string>& args,
                             const CommandOptions& opts = {}) const;

  // Creates a stopped VM; each disk is "KEY=SIZE[,raw][:OFFSET+LENGTH=PATTERN;...]",
  // for example "scsi0=32M:0+4M=0x11;8M+1M=random:7".
  Result<> createVM(int vmid, const std::vector<std::string>& disks,
                    const std::string& name = "") const;
  // Creates a stopped container with a small folder tree.
  Result<> createCt(int vmid, const std::string& name = "") const;
  Result<> startVM(int vmid) const;  // qm start inside the host
  Result<> stopVM(int vmid) const;   // qm stop inside the host
  // The value of a VM's disk line (key "scsi0" and so on), through qm config.
  Result<std::string> diskValue(int vmid, const std::string& key) const;
  // Puts those disks of a stopped VM in I/O threads as Proxmox VE 8's wizard
  // makes new VMs: "scsihw: virtio-scsi-single" (a controller per SCSI disk)
  // and "iothread=1" on each disk, through qm config and qm set.
  Result<> useIOThreads(int vmid, const std::vector<std::string>& disks) const;
  // A QMP command on a running VM; its "return" value.
  Result<JSON> qmp(int vmid, const std::string& command, const JSON& arguments = nullptr) const;
  // Writes a pattern into a VM disk (drive "scsi0" or "drive-scsi0"): as a guest
  // write through QEMU when the VM runs, into the image when it is stopped.
  Result<> guestWrite(int vmid, const std::string& drive, uint64_t offset, uint64_t length,
                      const std::string& pattern) const;
  // Whether a process whose command line matches the pgrep pattern runs on
  // the host (write "sleep 60[0]" so that pgrep's own line does not match).
  bool running(const std::string& pattern) const;
  // Appends a public key line to the test user's authorized_keys.
  Result<> authorizeKey(const std::string& public_key_line) const;

 private:
  explicit DevHost(std::string dir) : dir_(std::move(dir)) {}
  Result<> launch(std::vector<std::string> args);
  Result<> loadEnv();
  Result<> expectOk(const Result<CommandResult>& r, std::string_view what) const;

  std::string dir_;
  std::map<std::string, std::string, std::less<>> env_;
  bool running_ = false;
  // The write end of the pipe the host watches: only this process holds it, so
  // it closes when the process ends, however it ends.
  Fd owner_;
};

// The devhost tool (tests/devhost/devhost in the source tree).
std::string devhostTool();

// The bytes a content pattern ("0xNN", "zero" or "random:SEED") puts at a
// disk offset, as the devhost tool writes them.
std::string patternBytes(std::string_view pattern, uint64_t offset, uint64_t length);

// Reads the guest-visible bytes of an image (qcow2 or raw) that no process
// writes to; the whole virtual disk.
Result<std::string> readImage(const std::string& path);

}  // namespace tnvk::testing
