// The records of the state file: settings, accounts, hosts, backup tasks,
// restore tasks with their per-VM status, runs and day counters, and the JSON
// form of each, with keys in the order the file has them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tnvk {

// The mode of a backup task. Texts: "snapshot", "suspend", "stop"; anything
// else reads as "snapshot" (the mode the dump tools default to).
enum class BackupMode { kSnapshot, kSuspend, kStop };
std::string_view modeText(BackupMode m);
BackupMode parseBackupMode(std::string_view text);

// What a run is. Texts: "backup", "restore" (restores and restore-task
// refreshes), "check", "export".
enum class RunKind { kBackup, kRestore, kCheck, kExport };
std::string_view kindText(RunKind k);
// Unknown texts read as "backup".
RunKind parseRunKind(std::string_view text);

// How a run stands. Texts: "running", "ok", "failed", "stopped".
enum class RunStatus { kRunning, kOk, kFailed, kStopped };
std::string_view statusText(RunStatus s);
// Unknown texts read as "failed": a run nobody can account for did not succeed.
RunStatus parseRunStatus(std::string_view text);

// A guest's kind as the scheduler hands it on: "lxc" is a container,
// anything else a VM ("qemu").
enum class GuestType { kQemu, kLxc };
std::string_view guestTypeText(GuestType t);
GuestType parseGuestType(std::string_view text);

struct Settings {
  bool login_disabled = false;
  std::string host_load;  // "low" or empty ("normal")
};

struct Account {
  std::string username;
  std::string salt;  // 16 bytes as 32 hex digits
  std::string hash;  // PBKDF2 key as 64 hex digits
  int64_t created_at = 0;
};

struct Host {
  int64_t id = 0;
  std::string name;
  std::string address;
  int port = 0;
  bool verify_tls = false;
  std::string api_user;
  std::string token_name;
  std::string ssh_user;         // empty means "root"
  std::string ssh_auth;         // "key" or empty (password)
  int ssh_port = 0;             // 0 means 22
  std::string ssh_host_key;     // "ssh-ed25519 AAAA..." learnt on first contact
  std::string tls_fingerprint;  // SHA-256 of the API's certificate, pinned on first contact
  std::string version;
  int64_t created_at = 0;

  // Kept in the secrets file, never in the state file.
  std::string token_secret;
  std::string ssh_password;
};

struct Target {
  int64_t vmid = 0;
  std::string name;
  std::string node;
  std::string type;  // "qemu" or "lxc"
  int64_t host_id = 0;
};

// Which backups of a guest stay (retention policy of a backup task).
struct Retention {
  std::string mode;  // "last", "days", "rules" or "all"
  int64_t last = 0;
  int64_t days = 0;
  int64_t all_days = 0;
  int64_t daily = 0;
  int64_t weekly = 0;
  int64_t monthly = 0;
  int64_t yearly = 0;
};

struct Job {
  int64_t id = 0;
  std::string name;
  int64_t host_id = 0;
  std::vector<Target> targets;
  std::string schedule;
  int64_t after_job_id = 0;
  int64_t after_restore_id = 0;
  int64_t keep_last = 0;
  std::optional<Retention> retention;
  std::string retention_summary;  // API answers only
  BackupMode mode = BackupMode::kSnapshot;
  bool enabled = false;
  int64_t created_at = 0;
  int64_t next_run = 0;  // API answers only
  bool running = false;  // API answers only
};

struct SyncState {
  std::string backup_id;
  int64_t backup_time = 0;
  int64_t synced_at = 0;
  int64_t full_check_at = 0;
  bool in_progress = false;
  std::string last_error;
  bool paused = false;
  std::string pause_reason;
  bool resumed = false;
};

struct Standby {
  int64_t id = 0;
  std::string name;
  int64_t target_host_id = 0;
  std::string node;
  std::string storage;
  std::vector<Target> targets;
  bool overwrite = false;
  int64_t after_job_id = 0;
  int64_t after_restore_id = 0;
  std::string schedule;
  int64_t keep_snapshots = 0;
  bool enabled = false;
  int64_t created_at = 0;
  std::map<std::string, SyncState> status;  // "hostid:vmid"
  int64_t next_run = 0;                     // API answers only
  bool running = false;                     // API answers only
};

// One piece of long work in the activity list.
struct Run {
  int64_t id = 0;
  int64_t job_id = 0;
  std::string job_name;
  int64_t host_id = 0;
  int64_t vmid = 0;
  std::string guest_name;
  std::string guest_type;
  RunKind kind = RunKind::kBackup;
  RunStatus status = RunStatus::kRunning;
  int64_t started_at = 0;
  int64_t finished_at = 0;
  int64_t bytes = 0;
  int percent = 0;
  std::string snapshot_id;
  bool has_log = false;
};

struct DayStats {
  int64_t backups_ok = 0;
  int64_t backups_failed = 0;
  int64_t restores_ok = 0;
  int64_t restores_failed = 0;
  int64_t bytes_read = 0;
  int64_t bytes_stored = 0;
};

// The status key of a restore task's VM: "%d:%d" (source host, VMID).
std::string statusKey(int64_t host_id, int64_t vmid);

// Whether fields that exist only in API answers are written.
enum class JSONFor { kFile, kAPI };

JSON toJSON(const Settings& v);
JSON toJSON(const Account& v);
JSON toJSON(const Host& v);
JSON toJSON(const Target& v);
JSON toJSON(const Retention& v);
JSON toJSON(const Job& v, JSONFor for_ = JSONFor::kAPI);
JSON toJSON(const SyncState& v);
JSON toJSON(const Standby& v, JSONFor for_ = JSONFor::kAPI);
JSON toJSON(const Run& v);
JSON toJSON(const DayStats& v);

Result<> fromJSON(const JSON& j, Settings& v);
Result<> fromJSON(const JSON& j, Account& v);
Result<> fromJSON(const JSON& j, Host& v);
Result<> fromJSON(const JSON& j, Target& v);
Result<> fromJSON(const JSON& j, Retention& v);
Result<> fromJSON(const JSON& j, Job& v);
Result<> fromJSON(const JSON& j, SyncState& v);
Result<> fromJSON(const JSON& j, Standby& v);
Result<> fromJSON(const JSON& j, Run& v);
Result<> fromJSON(const JSON& j, DayStats& v);

}  // namespace tnvk
