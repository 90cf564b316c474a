// The state store: everything the server must remember apart from the backups
// themselves, held in memory and written whole to "state.json" in the data
// folder on every change, with the hosts' secrets in "state.json.secrets".
//
// Thread-safety: every operation takes the store's reader/writer lock itself;
// readers return copies, writers save before they release the lock. A change
// is either saved in both files or not applied: when a save fails, the writer
// puts the state back as it was and returns the error (runs and day counters
// excepted, see below). Change
// functions passed to the update operations run under the exclusive lock: they
// may only change the record they are given and must not call the store.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "state/records.h"

namespace tnvk {

class Store {
 public:
  struct Options {
    // The clock for created_at, run times and day keys (tests move it).
    std::function<int64_t()> now;
    // Writes a whole file in place of the old one (temporary file, flush,
    // rename); tests make it fail. Default: writeFileAtomic.
    std::function<Result<>(const std::string& path, std::string_view data, mode_t mode)> write_file;
    // Moves a file to a name nothing holds, answering 0 or an errno (EEXIST
    // when the name is taken); tests make it fail. Default: renameat2 with
    // RENAME_NOREPLACE.
    std::function<int(const std::string& from, const std::string& to)> rename_file;
  };

  // Opens the state in data_dir (see store.cpp for the steps). A damaged state
  // file is set aside and the store starts empty; an unreadable one fails.
  static Result<std::unique_ptr<Store>> open(const std::string& data_dir, Options opts = {});

  const std::string& statePath() const { return state_path_; }
  // The set-up code file. Setting a damaged state file aside writes a new
  // random code there first (mode 0600): the account set-up that follows
  // needs it, so that whoever reaches the console first after the damage
  // cannot make himself administrator. A fresh data folder has no code.
  std::string setupCodePath() const { return data_dir_ + "/setup-code"; }
  // The code, or nullopt when set-up needs none; fails when the file exists
  // and cannot be read.
  Result<std::optional<std::string>> setupCode() const;
  // Removes the code once an account exists again.
  Result<> clearSetupCode();
  const std::string& logsDir() const { return logs_dir_; }

  // Hosts, sorted by name (byte order).
  std::vector<Host> hosts() const;
  std::optional<Host> host(int64_t id) const;
  // Refuses an address another host has; fills id and created_at of `h`.
  Result<> addHost(Host& h);
  Result<> updateHost(int64_t id, const std::function<void(Host&)>& change);
  // Removes the host, its backup tasks and the restore tasks that target it.
  Result<> deleteHost(int64_t id);
  // Trust on first use, as one step under the lock: stores the SSH host key
  // line when the host has none yet; the same line again is accepted without
  // a write; another line fails with kind kConflict and changes nothing, so
  // that of two first contacts with different keys only the first one wins.
  Result<> pinHostKey(int64_t id, const std::string& key_line);

  // Backup tasks, sorted by name.
  std::vector<Job> jobs() const;
  std::optional<Job> job(int64_t id) const;
  // Backup tasks in the order of the state file (the order they were added).
  std::vector<Job> jobsInStoredOrder() const;
  Result<> addJob(Job& j);
  // Replaces the task of the same id, keeping its stored created_at.
  Result<> updateJob(const Job& j);
  Result<> deleteJob(int64_t id);

  // Restore tasks, sorted by name.
  std::vector<Standby> standbyTasks() const;
  std::optional<Standby> standbyTask(int64_t id) const;
  Result<> addStandby(Standby& s);
  // Replaces the task of the same id, keeping its stored created_at and status.
  Result<> updateStandby(const Standby& s);
  Result<> deleteStandby(int64_t id);
  Result<> updateSyncState(int64_t task_id, const std::string& key,
                           const std::function<void(SyncState&)>& change);

  std::vector<Account> accounts() const;
  std::optional<Account> account(const std::string& username) const;
  Result<> addAccount(const Account& a);
  // Adds the account only when there is none yet (the first administrator);
  // otherwise fails with kind kConflict, so two set-ups at once cannot both win.
  Result<> addFirstAccount(const Account& a);
  Result<> renameAccount(const std::string& old_name, const std::string& new_name);
  Result<> updateAccount(const Account& a);

  Settings settings() const;
  Result<> updateSettings(const std::function<void(Settings&)>& change);

  // Runs and day counters. Saves that fail are ignored here: the next save
  // writes the change.
  // Gives the run its id, "running", percent -1 and started_at; puts it first
  // and keeps at most kMaxRuns runs (deleting the log files of dropped ones).
  void startRun(Run& r);
  // Appends text to the run's log file without holding the lock for the
  // write, then marks the run as having a log. Does not save.
  void appendRunLog(int64_t run_id, std::string_view text);
  // Does not save: progress is frequent.
  void updateRunProgress(int64_t run_id, int64_t bytes, int percent);
  void finishRun(int64_t run_id, RunStatus status, const std::string& backup_id, int64_t bytes);
  // The newest runs; a limit below 1 or above the count gives all.
  std::vector<Run> runs(int limit) const;
  std::optional<Run> run(int64_t run_id) const;
  Result<std::string> runLog(int64_t run_id) const;
  // Removes every run that is not running with its log; returns how many.
  int clearRuns();
  // At start-up: runs still "running" were cut off; they become "failed".
  void markRunningAsInterrupted();
  // Does not save.
  void addDayBytes(int64_t read, int64_t stored);
  std::map<std::string, DayStats> days() const;

  std::string runLogPath(int64_t run_id) const;

  static constexpr size_t kMaxRuns = 500;
  static constexpr int kDayWindow = 400;

 private:
  struct State {
    Settings settings;
    std::vector<Account> accounts;
    std::vector<Host> hosts;
    std::vector<Job> jobs;
    std::vector<Standby> standby;
    std::vector<Run> runs;  // newest first
    std::map<std::string, DayStats> days;
    int64_t last_host = 0, last_job = 0, last_run = 0, last_standby = 0;
  };

  Store(std::string data_dir, Options opts);

  Result<> load();
  Result<> makeSetupCode();
  Result<> loadSecrets();
  Result<> keepUnreadableSecrets();
  // Both files, the secrets first, under the exclusive lock.
  Result<> save();
  Result<> writeSecrets();
  // Saves a change made to state_; when that fails, state_ becomes `before`
  // again and the error is returned.
  Result<> saveOrUndo(State before);
  JSON encodeState() const;
  Result<std::string> encodeSecrets() const;
  Result<std::string> secretKey();
  DayStats& day();
  int64_t now() const { return opts_.now(); }

  std::string data_dir_, state_path_, secrets_path_, key_path_, logs_dir_;
  Options opts_;
  std::string key_;  // AES-256 key of the secrets, read or made on first use

  mutable std::shared_mutex mu_;  // guards state_ and key_
  State state_;
};

// Decodes a whole state file; fails for text that is not a valid state.
// Exposed for the fuzz target and tests.
Result<> decodeStateText(std::string_view text);

}  // namespace tnvk
