/*
 * Gives the text form of each enum and parses it back, builds restore-task status keys, and maps
 * every state record to a JSON object and back. Each toJSON writes keys one by one in a fixed
 * order. Optional fields go through putOmitEmpty, and nested lists and records go through the
 * matching toJSON overload. Each fromJSON asks a single JSONIn reader for every key and returns
 * what in.done() reports. Enum fields are read as plain strings and then parsed, so an unknown
 * text becomes a default value rather than an error. JSONFor::kFile leaves out the fields meant
 * only for API answers on write, but fromJSON reads those fields whichever form produced the JSON.
 */
#include "state/records.h"

#include <fmt/format.h>

namespace tnvk {

// Each switch here lists every enumerator and has no default. The default's case breaks out to the
// return after the switch, and that return also catches any value outside the enumerators.
std::string_view modeText(BackupMode m) {
  switch (m) {
    case BackupMode::kSuspend:
      return "suspend";
    case BackupMode::kStop:
      return "stop";
    case BackupMode::kSnapshot:
      break;
  }
  return "snapshot";
}

// The compare is exact and case-sensitive, so "Stop" or an empty text gives kSnapshot. For each
// mode, parseBackupMode(modeText(m)) returns m.
BackupMode parseBackupMode(std::string_view text) {
  if (text == "suspend") return BackupMode::kSuspend;
  if (text == "stop") return BackupMode::kStop;
  return BackupMode::kSnapshot;
}

std::string_view kindText(RunKind k) {
  switch (k) {
    case RunKind::kRestore:
      return "restore";
    case RunKind::kCheck:
      return "check";
    case RunKind::kExport:
      return "export";
    case RunKind::kBackup:
      break;
  }
  return "backup";
}

// As with modes, only the exact lower-case texts match, so "Restore" reads as kBackup.
RunKind parseRunKind(std::string_view text) {
  if (text == "restore") return RunKind::kRestore;
  if (text == "check") return RunKind::kCheck;
  if (text == "export") return RunKind::kExport;
  return RunKind::kBackup;
}

std::string_view statusText(RunStatus s) {
  switch (s) {
    case RunStatus::kRunning:
      return "running";
    case RunStatus::kOk:
      return "ok";
    case RunStatus::kStopped:
      return "stopped";
    case RunStatus::kFailed:
      break;
  }
  return "failed";
}

// An empty text gives kFailed, and so does any text not listed above.
RunStatus parseRunStatus(std::string_view text) {
  if (text == "running") return RunStatus::kRunning;
  if (text == "ok") return RunStatus::kOk;
  if (text == "stopped") return RunStatus::kStopped;
  return RunStatus::kFailed;
}

std::string_view guestTypeText(GuestType t) {
  // Only kLxc yields "lxc". Parsing matches only the exact "lxc", so "LXC" reads back as kQemu.
  return t == GuestType::kLxc ? "lxc" : "qemu";
}

GuestType parseGuestType(std::string_view text) {
  return text == "lxc" ? GuestType::kLxc : GuestType::kQemu;
}

// Host 3 with VMID 105 gives "3:105". This is the key form of Standby::status.
std::string statusKey(int64_t host_id, int64_t vmid) {
  return fmt::format("{}:{}", host_id, vmid);
}

namespace {

// Picks the toJSON overload for T, such as toJSON(const Target&) for a target list. An empty
// vector still gives [], so "targets" is always present.
template <class T>
JSON listJSON(const std::vector<T>& items) {
  JSON a = JSON::array();
  for (const auto& i : items) a.push_back(toJSON(i));
  return a;
}

}  // namespace

JSON toJSON(const Settings& v) {
  JSON j = JSON::object();
  j["login_disabled"] = v.login_disabled;
  putOmitEmpty(j, "host_load", v.host_load);
  return j;
}

JSON toJSON(const Account& v) {
  JSON j = JSON::object();
  j["username"] = v.username;
  j["salt"] = v.salt;
  j["hash"] = v.hash;
  j["created_at"] = v.created_at;
  return j;
}

JSON toJSON(const Host& v) {
  JSON j = JSON::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["address"] = v.address;
  j["port"] = v.port;
  j["verify_tls"] = v.verify_tls;
  j["api_user"] = v.api_user;
  j["token_name"] = v.token_name;
  j["ssh_user"] = v.ssh_user;
  putOmitEmpty(j, "ssh_auth", v.ssh_auth);
  putOmitEmpty(j, "ssh_port", v.ssh_port);
  putOmitEmpty(j, "ssh_host_key", v.ssh_host_key);
  putOmitEmpty(j, "tls_fingerprint", v.tls_fingerprint);
  j["version"] = v.version;
  j["created_at"] = v.created_at;
  return j;
}

JSON toJSON(const Target& v) {
  JSON j = JSON::object();
  j["vmid"] = v.vmid;
  j["name"] = v.name;
  j["node"] = v.node;
  j["type"] = v.type;
  putOmitEmpty(j, "host_id", v.host_id);
  return j;
}

JSON toJSON(const Retention& v) {
  JSON j = JSON::object();
  j["mode"] = v.mode;
  putOmitEmpty(j, "last", v.last);
  putOmitEmpty(j, "days", v.days);
  putOmitEmpty(j, "all_days", v.all_days);
  putOmitEmpty(j, "daily", v.daily);
  putOmitEmpty(j, "weekly", v.weekly);
  putOmitEmpty(j, "monthly", v.monthly);
  putOmitEmpty(j, "yearly", v.yearly);
  return j;
}

JSON toJSON(const Job& v, JSONFor for_) {
  // Decides whether fields meant only for API answers are written; kFile leaves them out of the
  // state file.
  const bool api = for_ == JSONFor::kAPI;
  JSON j = JSON::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["host_id"] = v.host_id;
  j["targets"] = listJSON(v.targets);
  j["schedule"] = v.schedule;
  putOmitEmpty(j, "after_job_id", v.after_job_id);
  putOmitEmpty(j, "after_restore_id", v.after_restore_id);
  j["keep_last"] = v.keep_last;
  // "retention" appears only when the optional holds a value, and then as a nested object.
  if (v.retention) j["retention"] = toJSON(*v.retention);
  if (api) putOmitEmpty(j, "retention_summary", v.retention_summary);
  // The mode is stored as its text, such as "stop", not as the enum's number.
  j["mode"] = modeText(v.mode);
  j["enabled"] = v.enabled;
  j["created_at"] = v.created_at;
  // next_run and running are omitted in the file form.
  if (api) {
    putOmitEmpty(j, "next_run", v.next_run);
    putOmitEmpty(j, "running", v.running);
  }
  return j;
}

JSON toJSON(const SyncState& v) {
  JSON j = JSON::object();
  putOmitEmpty(j, "backup_id", v.backup_id);
  putOmitEmpty(j, "backup_time", v.backup_time);
  putOmitEmpty(j, "synced_at", v.synced_at);
  putOmitEmpty(j, "full_check_at", v.full_check_at);
  putOmitEmpty(j, "in_progress", v.in_progress);
  putOmitEmpty(j, "last_error", v.last_error);
  putOmitEmpty(j, "paused", v.paused);
  putOmitEmpty(j, "pause_reason", v.pause_reason);
  putOmitEmpty(j, "resumed", v.resumed);
  return j;
}

JSON toJSON(const Standby& v, JSONFor for_) {
  const bool api = for_ == JSONFor::kAPI;
  JSON j = JSON::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["target_host_id"] = v.target_host_id;
  j["node"] = v.node;
  j["storage"] = v.storage;
  j["targets"] = listJSON(v.targets);
  j["overwrite"] = v.overwrite;
  putOmitEmpty(j, "after_job_id", v.after_job_id);
  putOmitEmpty(j, "after_restore_id", v.after_restore_id);
  j["schedule"] = v.schedule;
  j["keep_snapshots"] = v.keep_snapshots;
  j["enabled"] = v.enabled;
  j["created_at"] = v.created_at;
  // An empty map leaves out "status" entirely. Keys come in byte order, so "10:1" is written
  // before "2:1".
  if (!v.status.empty()) {
    JSON s = JSON::object();
    for (const auto& [k, st] : v.status) s[k] = toJSON(st);  // std::map: ascending byte order
    j["status"] = std::move(s);
  }
  if (api) {
    putOmitEmpty(j, "next_run", v.next_run);
    putOmitEmpty(j, "running", v.running);
  }
  return j;
}

JSON toJSON(const Run& v) {
  JSON j = JSON::object();
  j["id"] = v.id;
  putOmitEmpty(j, "job_id", v.job_id);
  j["job_name"] = v.job_name;
  j["host_id"] = v.host_id;
  j["vmid"] = v.vmid;
  j["guest_name"] = v.guest_name;
  j["guest_type"] = v.guest_type;
  // Kind and status are written as texts, which parseRunKind and parseRunStatus turn back into
  // enums in fromJSON.
  j["kind"] = kindText(v.kind);
  j["status"] = statusText(v.status);
  j["started_at"] = v.started_at;
  putOmitEmpty(j, "finished_at", v.finished_at);
  putOmitEmpty(j, "bytes", v.bytes);
  // percent is written even when it is 0, unlike bytes and finished_at.
  j["percent"] = v.percent;
  putOmitEmpty(j, "snapshot_id", v.snapshot_id);
  j["has_log"] = v.has_log;
  return j;
}

JSON toJSON(const DayStats& v) {
  JSON j = JSON::object();
  putOmitEmpty(j, "backups_ok", v.backups_ok);
  putOmitEmpty(j, "backups_failed", v.backups_failed);
  putOmitEmpty(j, "restores_ok", v.restores_ok);
  putOmitEmpty(j, "restores_failed", v.restores_failed);
  putOmitEmpty(j, "bytes_read", v.bytes_read);
  putOmitEmpty(j, "bytes_stored", v.bytes_stored);
  return j;
}

Result<> fromJSON(const JSON& j, Settings& v) {
  // Every key is requested through the same reader, and the function returns whatever in.done()
  // reports after the last get.
  JSONIn in(j);
  in.get("login_disabled", v.login_disabled);
  in.get("host_load", v.host_load);
  return in.done();
}

Result<> fromJSON(const JSON& j, Account& v) {
  JSONIn in(j);
  in.get("username", v.username);
  in.get("salt", v.salt);
  in.get("hash", v.hash);
  in.get("created_at", v.created_at);
  return in.done();
}

Result<> fromJSON(const JSON& j, Host& v) {
  JSONIn in(j);
  in.get("id", v.id);
  in.get("name", v.name);
  in.get("address", v.address);
  in.get("port", v.port);
  in.get("verify_tls", v.verify_tls);
  in.get("api_user", v.api_user);
  in.get("token_name", v.token_name);
  in.get("ssh_user", v.ssh_user);
  in.get("ssh_auth", v.ssh_auth);
  in.get("ssh_port", v.ssh_port);
  in.get("ssh_host_key", v.ssh_host_key);
  in.get("tls_fingerprint", v.tls_fingerprint);
  in.get("version", v.version);
  in.get("created_at", v.created_at);
  return in.done();
}

Result<> fromJSON(const JSON& j, Target& v) {
  JSONIn in(j);
  in.get("vmid", v.vmid);
  in.get("name", v.name);
  in.get("node", v.node);
  in.get("type", v.type);
  in.get("host_id", v.host_id);
  return in.done();
}

Result<> fromJSON(const JSON& j, Retention& v) {
  JSONIn in(j);
  in.get("mode", v.mode);
  in.get("last", v.last);
  in.get("days", v.days);
  in.get("all_days", v.all_days);
  in.get("daily", v.daily);
  in.get("weekly", v.weekly);
  in.get("monthly", v.monthly);
  in.get("yearly", v.yearly);
  return in.done();
}

Result<> fromJSON(const JSON& j, Job& v) {
  JSONIn in(j);
  in.get("id", v.id);
  in.get("name", v.name);
  in.get("host_id", v.host_id);
  in.get("targets", v.targets);
  in.get("schedule", v.schedule);
  in.get("after_job_id", v.after_job_id);
  in.get("after_restore_id", v.after_restore_id);
  in.get("keep_last", v.keep_last);
  // Fills the optional retention from the nested object under "retention".
  in.get("retention", v.retention);
  in.get("retention_summary", v.retention_summary);
  // The mode is read into a local text first. If the local stays empty or holds an unknown word,
  // parseBackupMode turns it into kSnapshot, so a bad mode does not fail the read.
  std::string mode;
  in.get("mode", mode);
  v.mode = parseBackupMode(mode);
  in.get("enabled", v.enabled);
  in.get("created_at", v.created_at);
  // next_run, running and retention_summary are read even though the file form never writes the
  // first two.
  in.get("next_run", v.next_run);
  in.get("running", v.running);
  return in.done();
}

Result<> fromJSON(const JSON& j, SyncState& v) {
  JSONIn in(j);
  in.get("backup_id", v.backup_id);
  in.get("backup_time", v.backup_time);
  in.get("synced_at", v.synced_at);
  in.get("full_check_at", v.full_check_at);
  in.get("in_progress", v.in_progress);
  in.get("last_error", v.last_error);
  in.get("paused", v.paused);
  in.get("pause_reason", v.pause_reason);
  in.get("resumed", v.resumed);
  return in.done();
}

Result<> fromJSON(const JSON& j, Standby& v) {
  JSONIn in(j);
  in.get("id", v.id);
  in.get("name", v.name);
  in.get("target_host_id", v.target_host_id);
  in.get("node", v.node);
  in.get("storage", v.storage);
  in.get("targets", v.targets);
  in.get("overwrite", v.overwrite);
  in.get("after_job_id", v.after_job_id);
  in.get("after_restore_id", v.after_restore_id);
  in.get("schedule", v.schedule);
  in.get("keep_snapshots", v.keep_snapshots);
  in.get("enabled", v.enabled);
  in.get("created_at", v.created_at);
  // The "status" object fills the map keyed by statusKey texts, with each value read as a
  // SyncState.
  in.get("status", v.status);
  in.get("next_run", v.next_run);
  in.get("running", v.running);
  return in.done();
}

Result<> fromJSON(const JSON& j, Run& v) {
  JSONIn in(j);
  in.get("id", v.id);
  in.get("job_id", v.job_id);
  in.get("job_name", v.job_name);
  in.get("host_id", v.host_id);
  in.get("vmid", v.vmid);
  in.get("guest_name", v.guest_name);
  in.get("guest_type", v.guest_type);
  // Both locals start empty. If get leaves them that way, kind becomes kBackup and status kFailed.
  std::string kind, status;
  in.get("kind", kind);
  in.get("status", status);
  v.kind = parseRunKind(kind);
  v.status = parseRunStatus(status);
  in.get("started_at", v.started_at);
  in.get("finished_at", v.finished_at);
  in.get("bytes", v.bytes);
  in.get("percent", v.percent);
  in.get("snapshot_id", v.snapshot_id);
  in.get("has_log", v.has_log);
  return in.done();
}

Result<> fromJSON(const JSON& j, DayStats& v) {
  JSONIn in(j);
  in.get("backups_ok", v.backups_ok);
  in.get("backups_failed", v.backups_failed);
  in.get("restores_ok", v.restores_ok);
  in.get("restores_failed", v.restores_failed);
  in.get("bytes_read", v.bytes_read);
  in.get("bytes_stored", v.bytes_stored);
  return in.done();
}

}  // namespace tnvk
