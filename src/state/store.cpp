/*
 * Keeps the server's records in one in-memory State guarded by a reader/writer lock, and mirrors
 * it to a JSON state file plus a separate secrets file whose host values are sealed with AES-GCM
 * under the key in secrets.key. Opening creates the logs folder, loads the state file, then opens
 * the secrets onto the loaded hosts; load must run first because secrets are matched to hosts by
 * id. Each record change copies State, applies the change and calls saveOrUndo, which writes
 * secrets then state and puts the copy back when either write fails. Run records and day counters
 * are saved with errors ignored, and each run's log goes to its own file under logs.
 */
#include "state/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "common/crypto.h"
#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"

namespace tnvk {

namespace {

// Marks a sealed value in the secrets file. loadSecrets takes values without it as plain text, and
// encodeSecrets puts it before every value it writes.
constexpr std::string_view kSealedPrefix = "enc:v1:";

// Highest id handed out per record kind, stored under last_id so that ids keep growing across
// restarts even after the newest records are deleted.
struct LastIds {
  int64_t host = 0, job = 0, run = 0, standby = 0;
};

// Fields are read through JSONIn, and its done() result alone decides whether the decode fails.
Result<> fromJSON(const JSON& j, LastIds& v) {
  JSONIn in(j);
  in.get("host", v.host);
  in.get("job", v.job);
  in.get("run", v.run);
  in.get("standby", v.standby);
  return in.done();
}

// Mirrors the state file's layout. load moves its lists into State and copies last_id into the
// four separate last_* counters.
struct FileState {
  Settings settings;
  std::vector<Account> accounts;
  std::vector<Host> hosts;
  std::vector<Job> jobs;
  std::vector<Standby> standby;
  std::vector<Run> runs;
  std::map<std::string, DayStats> days;
  LastIds last_id;
};

// Fails both for text that is not JSON and for JSON whose fields do not decode, and load treats
// either failure as a damaged file.
Result<FileState> decodeState(std::string_view text) {
  JSON j = TNVK_TRY(parseJSON(text));
  FileState s;
  JSONIn in(j);
  in.get("settings", s.settings);
  in.get("accounts", s.accounts);
  in.get("hosts", s.hosts);
  in.get("jobs", s.jobs);
  in.get("standby", s.standby);
  in.get("runs", s.runs);
  in.get("days", s.days);
  in.get("last_id", s.last_id);
  TNVK_TRY(in.done());
  return s;
}

// Stable, so records with equal names keep their stored order. Names compare as std::string, byte
// by byte.
template <class T>
void sortByName(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.name < b.name; });
}

// Encodes each item with the given JSONFor mode, for records whose file form differs from their
// API form.
template <class T>
JSON listJSON(const std::vector<T>& items, JSONFor for_) {
  JSON a = JSON::array();
  for (const auto& i : items) a.push_back(toJSON(i, for_));
  return a;
}

template <class T>
JSON listJSON(const std::vector<T>& items) {
  JSON a = JSON::array();
  for (const auto& i : items) a.push_back(toJSON(i));
  return a;
}

// Associated data that binds a sealed value to its host id and field name. A sealed token copied
// under another host id or field does not open.
std::string hostAad(int64_t id, std::string_view field) {
  return fmt::format("tarnvik host {} {}", id, field);
}

// Puts `from` at `base`, or at base.2, base.3, ... when an earlier
// set-aside holds the name (two in the same second must keep each other):
// moved when `move`, otherwise linked so that `from` stays. Never replaces
// anything. Returns the name used.
Result<std::string> setAside(const std::string& from, const std::string& base, bool move,
                             const std::function<int(const std::string&, const std::string&)>& mv) {
  for (int i = 1;; ++i) {
    std::string name = i == 1 ? base : fmt::format("{}.{}", base, i);
    // With move, the rename_file seam answers an errno. Without it, link() gives the same file a
    // second name, so `from` stays in place; link also answers EEXIST rather than replace an
    // existing name.
    int rc = move ? mv(from, name) : (::link(from.c_str(), name.c_str()) == 0 ? 0 : errno);
    if (rc == 0) return name;
    if (rc != EEXIST) return unexpected(sysError(name, rc));
  }
}

}  // namespace

// Runs the full decode and drops the result, so a caller learns only whether the text is a valid
// state.
Result<> decodeStateText(std::string_view text) {
  TNVK_TRY(decodeState(text));
  return {};
}

// Derives every path from data_dir and fills each unset Options seam with the real clock, rename
// or write, so the rest of the class calls them without checks.
Store::Store(std::string data_dir, Options opts)
    : data_dir_(std::move(data_dir)),
      state_path_(data_dir_ + "/state.json"),
      secrets_path_(state_path_ + ".secrets"),
      key_path_(data_dir_ + "/secrets.key"),
      logs_dir_(data_dir_ + "/logs"),
      opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return nowUnix(); };
  if (!opts_.rename_file) {
    opts_.rename_file = [](const std::string& from, const std::string& to) {
      // RENAME_NOREPLACE makes the kernel answer EEXIST instead of replacing the target. setAside
      // relies on that to step to the next free name.
      return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0
                 ? 0
                 : errno;
    };
  }
  if (!opts_.write_file) {
    opts_.write_file = [](const std::string& path, std::string_view data, mode_t mode) {
      return writeFileAtomic(path, data, mode);
    };
  }
}

// Order matters. The logs folder exists before any run log is written, and loadSecrets needs the
// hosts that load filled in.
Result<std::unique_ptr<Store>> Store::open(const std::string& data_dir, Options opts) {
  std::unique_ptr<Store> s(new Store(data_dir, std::move(opts)));
  TNVK_TRY_CTX(makeDirs(s->logs_dir_, 0750), "create the run log folder");
  TNVK_TRY(s->load());
  TNVK_TRY(s->loadSecrets());
  return s;
}

// A missing state file is a fresh start and leaves State at its defaults. Any other read error
// makes open fail.
Result<> Store::load() {
  auto text = readFile(state_path_);
  if (!text) {
    if (text.error().is(ErrorKind::kNotFound)) return {};
    return unexpected(text.error());
  }
  auto decoded = decodeState(*text);
  if (!decoded) {
    // A damaged file is set aside for a person to look at, and the server
    // starts empty. The secrets that belonged to it go beside it, so that the
    // pair can be put back by hand; the next save writes new ones.
    // Should the rename fail, the start must stop: carrying on would let the
    // next save overwrite the damaged file, and with it whatever a person
    // could still recover from it.
    // The code goes first: a crash between the two steps must not leave an
    // empty start that lets anyone create the administrator account.
    TNVK_TRY(makeSetupCode());
    // The stamp depends on the process time zone, which is why tests fix it to UTC to get a known
    // name.
    std::string stamp = localStamp(static_cast<std::time_t>(now()));
    std::string aside = state_path_ + ".corrupt." + stamp;
    if (auto r = setAside(state_path_, aside, true, opts_.rename_file); !r) {
      return unexpected(r.error().wrap("the state file is damaged and cannot be set aside"));
    }
    // The secrets file is linked, not moved, so the original stays and the next save replaces it.
    // A failure here is ignored because the state file is already safely set aside.
    if (pathExists(secrets_path_)) {
      (void)setAside(secrets_path_, secrets_path_ + ".corrupt." + stamp, false, opts_.rename_file);
    }
    return {};
  }
  // Each part is moved, not copied; f is not used afterwards.
  FileState& f = *decoded;
  state_.settings = std::move(f.settings);
  state_.accounts = std::move(f.accounts);
  state_.hosts = std::move(f.hosts);
  state_.jobs = std::move(f.jobs);
  state_.standby = std::move(f.standby);
  state_.runs = std::move(f.runs);
  state_.days = std::move(f.days);
  state_.last_host = f.last_id.host;
  state_.last_job = f.last_id.job;
  state_.last_run = f.last_id.run;
  state_.last_standby = f.last_id.standby;
  // Fields that exist only in API answers never come back from the file.
  for (auto& j : state_.jobs) {
    j.retention_summary.clear();
    j.next_run = 0;
    j.running = false;
  }
  // Standby records likewise lose their schedule fields, but their status map is kept as read.
  for (auto& s : state_.standby) {
    s.next_run = 0;
    s.running = false;
  }
  return {};
}

// An existing code file is kept as it is, so a repeated set-aside does not change the code.
Result<> Store::makeSetupCode() {
  if (pathExists(setupCodePath())) return {};
  // Twelve letters and digits that cannot be mistaken for each other (about
  // 60 bits), in groups of four.
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  // Each random byte picks a character by its remainder over the 31-character alphabet. The 12
  // bytes give 12 characters, with a dash before the 5th and 9th, for example abcd-efgh-jkmn.
  std::string raw = TNVK_TRY(randomBytes(12));
  std::string code;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += kAlphabet[static_cast<unsigned char>(raw[i]) % kAlphabet.size()];
  }
  // Mode 0600 keeps the code readable by its owner alone. wrap adds the path to any failure.
  return wrap(writeFileAtomic(setupCodePath(), code + "\n", 0600),
              "write the set-up code " + setupCodePath());
}

// Surrounding whitespace, including the newline makeSetupCode writes, is trimmed away.
Result<std::optional<std::string>> Store::setupCode() const {
  auto text = readFile(setupCodePath());
  if (!text) {
    if (text.error().is(ErrorKind::kNotFound)) return std::nullopt;
    return unexpected(text.error());
  }
  return std::string(trimSpace(*text));
}

Result<> Store::clearSetupCode() {
  return removeFile(setupCodePath());
}

// Cached in key_ after the first success. An existing key file must decode as hex to exactly 32
// bytes, or the call fails without replacing it. Only a missing file leads to a new random key,
// which is written with mode 0600 before it is cached.
Result<std::string> Store::secretKey() {
  if (!key_.empty()) return key_;
  auto text = readFile(key_path_);
  if (text) {
    auto key = hexDecode(trimSpace(*text));
    if (!key || key->size() != 32) return errf("{}: not a 256-bit key", key_path_);
    key_ = *key;
    return key_;
  }
  if (!text.error().is(ErrorKind::kNotFound)) return unexpected(text.error());
  std::string key = TNVK_TRY(randomBytes(32));
  TNVK_TRY_CTX(writeFileAtomic(key_path_, hexEncode(key) + "\n", 0600), "create the secrets key");
  key_ = key;
  return key_;
}

// A secrets file that cannot be read at all counts as none. One that is not a JSON object is kept
// whole through keepUnreadableSecrets.
Result<> Store::loadSecrets() {
  auto text = readFile(secrets_path_);
  if (!text) return {};
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_object()) return keepUnreadableSecrets();
  const JSON& obj = *parsed;
  // Fetched once for all hosts. If secrets.key is missing, this creates a new key, which cannot
  // open values sealed earlier; those values are then flagged as unreadable.
  auto key = secretKey();
  bool unreadable = false;
  // Opens a stored value: sealed values need the key, plain ones (written by
  // older versions) are taken as they are and sealed at the next save.
  auto openValue = [&](int64_t id, std::string_view field, const JSON& v) -> std::string {
    // A non-string value, such as a number, gives an empty secret rather than an error.
    if (!v.is_string()) return {};
    std::string s = v.get<std::string>();
    if (!s.starts_with(kSealedPrefix)) return s;
    if (!key) {
      logf("WARNING: the secrets of host {} cannot be read: {}", id, key.error().message());
      unreadable = true;
      return {};
    }
    // The text after the prefix is base64. Bad base64 takes the same unreadable path as a failed
    // open.
    auto sealed = base64Decode(std::string_view(s).substr(kSealedPrefix.size()));
    auto plain = sealed ? aesGcmOpen(*key, *sealed, hostAad(id, field))
                        : Result<std::string>(unexpected(Error("not base64")));
    if (!plain) {
      logf("WARNING: the secrets of host {} cannot be read: {}", id, plain.error().message());
      unreadable = true;
      return {};
    }
    return *plain;
  };
  // Entries are matched to hosts already loaded, by decimal id, and ids of unknown hosts are
  // ignored. An entry is either a bare string, which is the token, or an object with token and
  // ssh_password.
  for (auto& h : state_.hosts) {
    auto it = obj.find(std::to_string(h.id));
    if (it == obj.end()) continue;
    if (it->is_string()) {
      h.token_secret = openValue(h.id, "token", *it);
    } else if (it->is_object()) {
      if (auto t = it->find("token"); t != it->end()) h.token_secret = openValue(h.id, "token", *t);
      if (auto p = it->find("ssh_password"); p != it->end()) {
        h.ssh_password = openValue(h.id, "ssh_password", *p);
      }
    }
  }
  // Checked only after every host has been tried, so the readable values are applied even when the
  // file is kept aside.
  if (unreadable) return keepUnreadableSecrets();
  return {};
}

Result<> Store::keepUnreadableSecrets() {
  // The next save writes the secrets file anew from what could be read; the
  // values that could not (a lost or replaced key file) would be gone for
  // good. Kept beside it, they come back once the right key is put back.
  std::string base = secrets_path_ + ".unreadable." + localStamp(static_cast<std::time_t>(now()));
  // link, not move: the secrets file stays until the next save replaces it. Because the write
  // replaces by rename, the linked name keeps the old bytes.
  auto aside = setAside(secrets_path_, base, false, opts_.rename_file);
  if (!aside) {
    return unexpected(aside.error().wrap("the secrets file cannot be read and cannot be kept"));
  }
  logf(
      "WARNING: host secrets that cannot be read are kept in {}; put back the matching {} "
      "to recover them, or enter those hosts' API tokens again",
      *aside, key_path_);
  return {};
}

// Keys are written in insertion order. standby and days are left out when empty, while the other
// lists and last_id are always present.
JSON Store::encodeState() const {
  JSON j = JSON::object();
  j["settings"] = toJSON(state_.settings);
  j["accounts"] = listJSON(state_.accounts);
  j["hosts"] = listJSON(state_.hosts);
  j["jobs"] = listJSON(state_.jobs, JSONFor::kFile);
  if (!state_.standby.empty()) j["standby"] = listJSON(state_.standby, JSONFor::kFile);
  j["runs"] = listJSON(state_.runs);
  if (!state_.days.empty()) {
    JSON d = JSON::object();
    for (const auto& [k, v] : state_.days) d[k] = toJSON(v);
    j["days"] = std::move(d);
  }
  JSON ids = JSON::object();
  ids["host"] = state_.last_host;
  ids["job"] = state_.last_job;
  ids["run"] = state_.last_run;
  ids["standby"] = state_.last_standby;
  j["last_id"] = std::move(ids);
  return j;
}

// Hosts with neither secret are left out. A host with only an SSH password still gets a sealed,
// empty token entry. Sealing reads key_ directly, so writeSecrets makes sure the key is loaded
// first.
Result<std::string> Store::encodeSecrets() const {
  // Keys sort as text, as the decimal ids were always written.
  std::map<std::string, JSON> entries;
  for (const auto& h : state_.hosts) {
    if (h.token_secret.empty() && h.ssh_password.empty()) continue;
    auto seal = [&](std::string_view field, const std::string& plain) -> Result<std::string> {
      std::string sealed = TNVK_TRY(aesGcmSeal(key_, plain, hostAad(h.id, field)));
      return std::string(kSealedPrefix) + base64Encode(sealed);
    };
    JSON e = JSON::object();
    e["token"] = TNVK_TRY(seal("token", h.token_secret));
    if (!h.ssh_password.empty()) e["ssh_password"] = TNVK_TRY(seal("ssh_password", h.ssh_password));
    entries[std::to_string(h.id)] = std::move(e);
  }
  JSON j = JSON::object();
  for (auto& [k, v] : entries) j[k] = std::move(v);
  return jsonCompact(j);
}

Result<> Store::writeSecrets() {
  // Loads or creates the key, because encodeSecrets reads key_ without fetching it.
  if (key_.empty()) TNVK_TRY(secretKey());
  std::string secrets = TNVK_TRY(encodeSecrets());
  return opts_.write_file(secrets_path_, secrets, 0600);
}

Result<> Store::save() {
  // The secrets go first: the state file names the hosts they belong to, so a
  // state file on disk never refers to a secret that did not reach the disk.
  TNVK_TRY(writeSecrets());
  return opts_.write_file(state_path_, jsonIndent(encodeState(), 2), 0640);
}

// before is taken by value and moved back into state_ on failure. Callers hand over the copy they
// made before changing anything.
Result<> Store::saveOrUndo(State before) {
  // A failed secrets write never reaches the state file, so restoring memory is enough.
  if (auto r = writeSecrets(); !r) {
    state_ = std::move(before);
    return r;
  }
  if (auto r = opts_.write_file(state_path_, jsonIndent(encodeState(), 2), 0640); !r) {
    state_ = std::move(before);
    // The secrets file may already hold the undone change; put back the one
    // that belongs to the state on disk. Should that fail as well, what stays
    // is a secret for a host id the state file does not name yet, or a newer
    // secret of a host: the next save rewrites it from memory.
    ignoreError(writeSecrets());
    return r;
  }
  return {};
}

// ---- hosts ----

std::vector<Host> Store::hosts() const {
  // Copies under the shared lock and sorts only the copy; stored order stays the order of
  // addition.
  std::shared_lock lock(mu_);
  std::vector<Host> out = state_.hosts;
  sortByName(out);
  return out;
}

std::optional<Host> Store::host(int64_t id) const {
  std::shared_lock lock(mu_);
  for (const auto& h : state_.hosts) {
    if (h.id == id) return h;
  }
  return std::nullopt;
}

// The address check compares strings exactly and runs before the copy, so a refusal writes nothing
// and uses up no id.
Result<> Store::addHost(Host& h) {
  std::unique_lock lock(mu_);
  for (const auto& e : state_.hosts) {
    if (e.address == h.address) return errf("host {} is already added", h.address);
  }
  State before = state_;
  // If the save fails, before also restores last_host, so the same id is handed out again on the
  // next add.
  h.id = ++state_.last_host;
  h.created_at = now();
  state_.hosts.push_back(h);
  return saveOrUndo(std::move(before));
}

// change runs on the stored record under the exclusive lock. The whole State was copied first, so
// every field it touches is restored if the save fails.
Result<> Store::updateHost(int64_t id, const std::function<void(Host&)>& change) {
  std::unique_lock lock(mu_);
  for (auto& h : state_.hosts) {
    if (h.id == id) {
      State before = state_;
      change(h);
      return saveOrUndo(std::move(before));
    }
  }
  return err(fmt::format("host {} not found", id), ErrorKind::kNotFound);
}

Result<> Store::pinHostKey(int64_t id, const std::string& key_line) {
  std::unique_lock lock(mu_);
  for (auto& h : state_.hosts) {
    if (h.id != id) continue;
    // Compared before the empty check, so the already pinned line returns without a save.
    if (h.ssh_host_key == key_line) return {};
    if (!h.ssh_host_key.empty()) {
      return err("the host's SSH key has changed", ErrorKind::kConflict);
    }
    State before = state_;
    h.ssh_host_key = key_line;
    return saveOrUndo(std::move(before));
  }
  return err(fmt::format("host {} not found", id), ErrorKind::kNotFound);
}

// Saves even when no host had the id, so an unknown id succeeds. Standby tasks that name the host
// only in their targets stay.
Result<> Store::deleteHost(int64_t id) {
  std::unique_lock lock(mu_);
  State before = state_;
  std::erase_if(state_.hosts, [&](const Host& h) { return h.id == id; });
  std::erase_if(state_.jobs, [&](const Job& j) { return j.host_id == id; });
  std::erase_if(state_.standby, [&](const Standby& s) { return s.target_host_id == id; });
  return saveOrUndo(std::move(before));
}

// ---- backup tasks ----

std::vector<Job> Store::jobs() const {
  std::shared_lock lock(mu_);
  std::vector<Job> out = state_.jobs;
  sortByName(out);
  return out;
}

std::vector<Job> Store::jobsInStoredOrder() const {
  std::shared_lock lock(mu_);
  return state_.jobs;
}

std::optional<Job> Store::job(int64_t id) const {
  std::shared_lock lock(mu_);
  for (const auto& j : state_.jobs) {
    if (j.id == id) return j;
  }
  return std::nullopt;
}

Result<> Store::addJob(Job& j) {
  std::unique_lock lock(mu_);
  State before = state_;
  j.id = ++state_.last_job;
  j.created_at = now();
  state_.jobs.push_back(j);
  return saveOrUndo(std::move(before));
}

// Replaces the whole record but puts back the stored created_at, so the caller's value is ignored.
Result<> Store::updateJob(const Job& j) {
  std::unique_lock lock(mu_);
  for (auto& e : state_.jobs) {
    if (e.id == j.id) {
      State before = state_;
      int64_t created = e.created_at;
      e = j;
      e.created_at = created;
      return saveOrUndo(std::move(before));
    }
  }
  return err("no such task", ErrorKind::kNotFound);
}

Result<> Store::deleteJob(int64_t id) {
  std::unique_lock lock(mu_);
  State before = state_;
  std::erase_if(state_.jobs, [&](const Job& j) { return j.id == id; });
  return saveOrUndo(std::move(before));
}

// ---- restore tasks ----

std::vector<Standby> Store::standbyTasks() const {
  std::shared_lock lock(mu_);
  std::vector<Standby> out = state_.standby;
  sortByName(out);
  return out;
}

std::optional<Standby> Store::standbyTask(int64_t id) const {
  std::shared_lock lock(mu_);
  for (const auto& s : state_.standby) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// s is a reference: the caller's record also gets its id, created_at and an empty status.
Result<> Store::addStandby(Standby& s) {
  std::unique_lock lock(mu_);
  State before = state_;
  s.id = ++state_.last_standby;
  s.created_at = now();
  s.status.clear();
  state_.standby.push_back(s);
  return saveOrUndo(std::move(before));
}

Result<> Store::updateStandby(const Standby& s) {
  std::unique_lock lock(mu_);
  for (auto& e : state_.standby) {
    if (e.id == s.id) {
      State before = state_;
      int64_t created = e.created_at;
      // status is moved out before the assignment and back after it, so a caller's status map is
      // dropped. Only updateSyncState changes status.
      auto status = std::move(e.status);
      e = s;
      e.created_at = created;
      e.status = std::move(status);
      return saveOrUndo(std::move(before));
    }
  }
  return err("no such standby task", ErrorKind::kNotFound);
}

Result<> Store::deleteStandby(int64_t id) {
  std::unique_lock lock(mu_);
  State before = state_;
  std::erase_if(state_.standby, [&](const Standby& s) { return s.id == id; });
  return saveOrUndo(std::move(before));
}

Result<> Store::updateSyncState(int64_t task_id, const std::string& key,
                                const std::function<void(SyncState&)>& change) {
  std::unique_lock lock(mu_);
  for (auto& s : state_.standby) {
    if (s.id == task_id) {
      State before = state_;
      // status[key] creates an empty SyncState for a new key before change sees it.
      change(s.status[key]);
      return saveOrUndo(std::move(before));
    }
  }
  return err("no such standby task", ErrorKind::kNotFound);
}

// ---- accounts and settings ----

std::vector<Account> Store::accounts() const {
  std::shared_lock lock(mu_);
  return state_.accounts;
}

std::optional<Account> Store::account(const std::string& username) const {
  std::shared_lock lock(mu_);
  for (const auto& a : state_.accounts) {
    if (a.username == username) return a;
  }
  return std::nullopt;
}

Result<> Store::addAccount(const Account& a) {
  std::unique_lock lock(mu_);
  for (const auto& e : state_.accounts) {
    if (e.username == a.username) {
      return err(fmt::format("user {} already exists", a.username), ErrorKind::kConflict);
    }
  }
  State before = state_;
  state_.accounts.push_back(a);
  return saveOrUndo(std::move(before));
}

Result<> Store::addFirstAccount(const Account& a) {
  std::unique_lock lock(mu_);
  if (!state_.accounts.empty()) return err("an account already exists", ErrorKind::kConflict);
  State before = state_;
  state_.accounts.push_back(a);
  return saveOrUndo(std::move(before));
}

// One pass both finds the target and rejects a new_name held by another account. Renaming to the
// same name passes and saves.
Result<> Store::renameAccount(const std::string& old_name, const std::string& new_name) {
  std::unique_lock lock(mu_);
  Account* target = nullptr;
  for (auto& e : state_.accounts) {
    if (e.username == new_name && e.username != old_name) {
      return errf("user {} already exists", new_name);
    }
    if (e.username == old_name) target = &e;
  }
  if (!target) return err("no such user", ErrorKind::kNotFound);
  State before = state_;
  target->username = new_name;
  return saveOrUndo(std::move(before));
}

Result<> Store::updateAccount(const Account& a) {
  std::unique_lock lock(mu_);
  for (auto& e : state_.accounts) {
    if (e.username == a.username) {
      State before = state_;
      e = a;
      return saveOrUndo(std::move(before));
    }
  }
  return err("no such user", ErrorKind::kNotFound);
}

Settings Store::settings() const {
  std::shared_lock lock(mu_);
  return state_.settings;
}

Result<> Store::updateSettings(const std::function<void(Settings&)>& change) {
  std::unique_lock lock(mu_);
  State before = state_;
  change(state_.settings);
  return saveOrUndo(std::move(before));
}

// ---- runs and day counters ----

std::string Store::runLogPath(int64_t run_id) const {
  return fmt::format("{}/run-{}.log", logs_dir_, run_id);
}

// The newest run goes to the front. Beyond kMaxRuns, the log files of the tail entries are removed
// before resize drops them. For example, with 500 runs stored, the new one makes 501, and the
// oldest run's log is deleted.
void Store::startRun(Run& r) {
  std::unique_lock lock(mu_);
  r.id = ++state_.last_run;
  r.status = RunStatus::kRunning;
  r.percent = -1;
  r.started_at = now();
  state_.runs.insert(state_.runs.begin(), r);
  if (state_.runs.size() > kMaxRuns) {
    for (size_t i = kMaxRuns; i < state_.runs.size(); ++i) {
      ignoreError(removeFile(runLogPath(state_.runs[i].id)));
    }
    state_.runs.resize(kMaxRuns);
  }
  // A failed save is ignored; the run stays in memory and reaches disk with a later save.
  ignoreError(save());
}

void Store::appendRunLog(int64_t run_id, std::string_view text) {
  if (text.empty()) return;
  // Each run has its own file, so the write needs no lock; O_APPEND keeps
  // lines of one run's threads whole.
  auto fd = openFile(runLogPath(run_id), O_WRONLY | O_CREAT | O_APPEND, 0640);
  // A failed open or write returns quietly and leaves has_log as it was.
  if (!fd) return;
  if (!writeAll(fd->get(), text)) return;
  // The lock is taken only for the flag. The flag is not saved here and reaches disk with the next
  // save.
  std::unique_lock lock(mu_);
  for (auto& r : state_.runs) {
    if (r.id == run_id) {
      r.has_log = true;
      break;
    }
  }
}

// An unknown id is ignored, and nothing is saved.
void Store::updateRunProgress(int64_t run_id, int64_t bytes, int percent) {
  std::unique_lock lock(mu_);
  for (auto& r : state_.runs) {
    if (r.id == run_id) {
      r.bytes = bytes;
      r.percent = percent;
      return;
    }
  }
}

// Must be called with mu_ held exclusively. Old entries are dropped by string comparison of keys,
// so this relies on dayKey producing keys that sort in date order.
DayStats& Store::day() {
  std::time_t t = static_cast<std::time_t>(now());
  std::string key = dayKey(t);
  auto it = state_.days.find(key);
  if (it != state_.days.end()) return it->second;
  // A new day: drop the entries that fell out of the window.
  std::tm tm{};
  localtime_r(&t, &tm);
  // mktime normalises a negative tm_mday into the right month and year. tm_isdst -1 lets it decide
  // daylight saving for that date itself. With kDayWindow 400, entries older than 400 days before
  // today go.
  tm.tm_mday -= kDayWindow;
  tm.tm_isdst = -1;
  std::string oldest = dayKey(std::mktime(&tm));
  // Pruning runs only when a day's entry is first created, so at most once per new day.
  std::erase_if(state_.days, [&](const auto& e) { return e.first < oldest; });
  return state_.days[key];
}

void Store::finishRun(int64_t run_id, RunStatus status, const std::string& backup_id,
                      int64_t bytes) {
  // Checked before the lock is taken, so the file system call does not hold up other callers.
  bool has_log = pathExists(runLogPath(run_id));
  std::unique_lock lock(mu_);
  for (auto& r : state_.runs) {
    if (r.id != run_id) continue;
    r.status = status;
    r.finished_at = now();
    r.snapshot_id = backup_id;
    // An ok run that reports 0 bytes keeps the last progress value; any other case takes bytes as
    // given. Progress 4096 then ok with 0 leaves 4096, while failed with 0 sets 0.
    if (bytes > 0 || status != RunStatus::kOk) r.bytes = bytes;
    r.percent = status == RunStatus::kOk ? 100 : -1;
    r.has_log = has_log;
    bool ok = status == RunStatus::kOk, failed = status == RunStatus::kFailed;
    // Only ok and failed are counted, and only for backup and restore runs; other statuses and
    // kinds leave the counters alone.
    if (ok || failed) {
      if (r.kind == RunKind::kBackup) {
        DayStats& d = day();
        (ok ? d.backups_ok : d.backups_failed)++;
      } else if (r.kind == RunKind::kRestore) {
        DayStats& d = day();
        (ok ? d.restores_ok : d.restores_failed)++;
      }
    }
    break;
  }
  // Saved even when no run matched the id.
  ignoreError(save());
}

std::vector<Run> Store::runs(int limit) const {
  std::shared_lock lock(mu_);
  // A limit below 1 or above the count returns all runs. Otherwise it returns the first limit
  // entries, which are the newest since runs are kept newest first.
  if (limit < 1 || static_cast<size_t>(limit) > state_.runs.size()) return state_.runs;
  return std::vector<Run>(state_.runs.begin(), state_.runs.begin() + limit);
}

std::optional<Run> Store::run(int64_t run_id) const {
  std::shared_lock lock(mu_);
  for (const auto& r : state_.runs) {
    if (r.id == run_id) return r;
  }
  return std::nullopt;
}

Result<std::string> Store::runLog(int64_t run_id) const {
  return readFile(runLogPath(run_id));
}

// Running entries stay with their logs. Every other run's log file is removed, ignoring errors,
// and is counted.
int Store::clearRuns() {
  std::unique_lock lock(mu_);
  int removed = 0;
  std::vector<Run> keep;
  for (auto& r : state_.runs) {
    if (r.status == RunStatus::kRunning) {
      keep.push_back(std::move(r));
    } else {
      ignoreError(removeFile(runLogPath(r.id)));
      ++removed;
    }
  }
  state_.runs = std::move(keep);
  ignoreError(save());
  return removed;
}

void Store::markRunningAsInterrupted() {
  std::unique_lock lock(mu_);
  bool changed = false;
  for (auto& r : state_.runs) {
    if (r.status == RunStatus::kRunning) {
      r.status = RunStatus::kFailed;
      r.finished_at = now();
      // The record was last saved before the run's log and progress reached
      // it: the log of a cut-off run is the one the user needs to find.
      r.percent = -1;
      r.has_log = pathExists(runLogPath(r.id));
      changed = true;
    }
  }
  // Saves only when at least one run changed.
  if (changed) ignoreError(save());
}

// Does not save; the counts reach disk with the next save.
void Store::addDayBytes(int64_t read, int64_t stored) {
  std::unique_lock lock(mu_);
  DayStats& d = day();
  d.bytes_read += read;
  d.bytes_stored += stored;
}

std::map<std::string, DayStats> Store::days() const {
  std::shared_lock lock(mu_);
  return state_.days;
}

}  // namespace tnvk
