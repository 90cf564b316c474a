// The records of the state file: settings, accounts, hosts, backup tasks,
// restore tasks with their per-VM status, runs and day counters, and the JSON
// form of each, with keys in the order the file has them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tnvk {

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
  std::string mode;               // "snapshot", "suspend" or "stop"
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
  std::string kind;    // "backup", "restore", "check" or "export"
  std::string status;  // "running", "ok", "failed" or "stopped"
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
enum class JsonFor { kFile, kApi };

Json toJson(const Settings& v);
Json toJson(const Account& v);
Json toJson(const Host& v);
Json toJson(const Target& v);
Json toJson(const Retention& v);
Json toJson(const Job& v, JsonFor for_ = JsonFor::kApi);
Json toJson(const SyncState& v);
Json toJson(const Standby& v, JsonFor for_ = JsonFor::kApi);
Json toJson(const Run& v);
Json toJson(const DayStats& v);

Result<> fromJson(const Json& j, Settings& v);
Result<> fromJson(const Json& j, Account& v);
Result<> fromJson(const Json& j, Host& v);
Result<> fromJson(const Json& j, Target& v);
Result<> fromJson(const Json& j, Retention& v);
Result<> fromJson(const Json& j, Job& v);
Result<> fromJson(const Json& j, SyncState& v);
Result<> fromJson(const Json& j, Standby& v);
Result<> fromJson(const Json& j, Run& v);
Result<> fromJson(const Json& j, DayStats& v);

}  // namespace tnvk
