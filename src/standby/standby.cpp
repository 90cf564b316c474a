/*
 * Restores the newest backup of a VM onto another Proxmox host as a standby copy, and starts it or
 * resumes its restores on request. SyncStandby opens a run, refuses paused or unsuitable targets,
 * and gets a helper through startChecked, which runs the SSH access probe and the helper's start
 * side by side. syncStandbyWith then asks judgeTrust whether the record of the last restore can be
 * trusted, so that only changed blocks are written, or whether every block must be compared. It
 * writes through the given WriteVMFn inside a Proxmox task, saves a new record and can keep
 * snapshot sync points. The SyncState of each task and guest key is shared by all three entry
 * points: SyncStandby records progress and pauses, StartStandby pauses restores before a failover
 * start, and ResumeStandby lifts the pause and forces a full comparison.
 */
#include "standby/standby.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"

namespace tnvk {
namespace {

// Task types that mean the standby VM ran: its restores pause.
bool startedType(std::string_view t) {
  return t == "qmstart" || t == "qmresume";
}

// Task types that mean the VM was changed in Proxmox: every block is compared.
bool changingType(std::string_view t) {
  static constexpr std::string_view kChanging[] = {"qmmove",   "qmreset",   "imgcopy",   "qmclone",
                                                   "qmigrate", "qmrestore", "qmrollback"};
  return std::find(std::begin(kChanging), std::end(kChanging), t) != std::end(kChanging);
}

const std::regex& syncPointPattern() {
  // Matches a section header "[tnvk_<8 digits>_<6 digits>]" at the start of the configuration or
  // of a line; group 2 is the name without brackets, the form syncPointName writes.
  static const std::regex re(R"((^|\n)\[(tnvk_\d{8}_\d{6})\])");
  return re;
}

// The value of a key in the main section of a guest configuration ("" when
// it has none).
std::string mainValue(std::string_view config, std::string_view key) {
  // The scan stops at the first line that starts with "[", a snapshot section, so keys inside
  // snapshots are never read. The key must be followed directly by ':', so "lock: restore" gives
  // "restore" for key "lock", while "locked: x" gives nothing.
  size_t at = 0;
  while (at < config.size()) {
    size_t end = config.find('\n', at);
    if (end == std::string_view::npos) end = config.size();
    std::string_view line = config.substr(at, end - at);
    if (line.starts_with("[")) break;
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::string(trimSpace(line.substr(key.size() + 1)));
    }
    at = end + 1;
  }
  return "";
}

// The first line of a command's output, or of the error when it said nothing.
std::string firstLineOf(const std::string& out, const Error& e) {
  std::string l = firstLine(out);
  return l.empty() ? firstLine(e.message()) : l;
}

// The started helper of one run; closed and forgotten by the shutdown kill
// on every way out.
class RunAgent {
 public:
  // On the connection of the run's access probe: one SSH handshake per run.
  static Result<RunAgent> start(const RunContext& ctx, std::shared_ptr<SSHConnection> conn) {
    auto agent = TNVK_TRY(HostAgent::startOn(ctx.ssh, ctx.log, std::move(conn)));
    return RunAgent(ctx, std::move(agent));
  }
  RunAgent(RunAgent&&) = default;
  // A moved-from RunAgent has an empty killable_ and does nothing here. The pointer is cleared
  // under the mutex before close, so a shutdown kill that comes at the same time finds null
  // instead of a closing helper. The tracker's callback holds its own copy of killable_, so that
  // copy stays valid after this object is gone.
  ~RunAgent() {
    if (!killable_) return;
    {
      std::lock_guard lock(killable_->mu);
      killable_->agent = nullptr;
    }
    if (agent_) agent_->close();
  }
  HostAgent& operator*() { return *agent_; }
  HostAgent* operator->() { return agent_.get(); }

 private:
  // Shared between the RunAgent and the shutdown callback; the shared_ptr keeps it alive for
  // whichever of the two ends last.
  struct Killable {
    std::mutex mu;  // guards agent
    HostAgent* agent = nullptr;
  };
  // killable_->agent is set before the callback is tracked, so a kill that arrives at once already
  // reaches the helper.
  RunAgent(const RunContext& ctx, std::unique_ptr<HostAgent> agent)
      : agent_(std::move(agent)), killable_(std::make_shared<Killable>()) {
    killable_->agent = agent_.get();
    // A shutdown kills the helper (which then stops its qemu-nbd servers);
    // the kill reaches it only while it exists.
    tracked_ = std::make_unique<Tracked>(ctx.track([k = killable_] {
      std::lock_guard lock(k->mu);
      if (k->agent) ignoreError(k->agent->proc().kill());
    }));
    agent_->setStop(ctx.stop);
  }
  std::unique_ptr<HostAgent> agent_;
  std::shared_ptr<Killable> killable_;
  std::unique_ptr<Tracked> tracked_;
};

// The access probe and the helper's start on one SSH connection, side by
// side: both are remote commands that take a while to come up, and the run
// needs both. A failed probe decides the error; the connection is closed
// before the helper's start is waited for. The host's task history is not
// read here, although it could run beside them: it is read after the VM's
// configuration, just before the VM is locked for the write, so that as
// little time as possible lies between the read and the lock, where a task
// on the VM would be seen by no run.
Result<RunAgent> startChecked(RunServices& svc, const RunContext& ctx, const Host& h,
                              StageClock& stages) {
  // A failed dial and a failed probe are both reported as a login failure, with the first line of
  // their detail.
  auto login_failed = [&](std::string_view detail) {
    return Error(
        fmt::format("the NAS cannot log in to {} over SSH: {}", h.address, firstLine(detail)));
  };
  auto conn = svc.ssh.dial(loginFor(h));
  if (!conn) return unexpected(login_failed(conn.error().message()));
  stages.mark("login");
  // Shared, because the helper's thread and the probe on this thread use the same connection at
  // once.
  std::shared_ptr<SSHConnection> shared = std::move(*conn);
  std::optional<Result<RunAgent>> agent;
  AccessResult access;
  {
    // The jthread joins when the block ends, so agent always holds a Result once the block is
    // left.
    std::jthread helper([&] { agent.emplace(RunAgent::start(ctx, shared)); });
    access = svc.ssh.probeOn(shared, SSH::kProbeLimit, kRunAccessProbe);
    if (!access.ok) shared->close();
  }
  // The probe is checked first, so its error wins over any helper error caused by the connection
  // closed above.
  if (!access.ok) return unexpected(login_failed(access.detail));
  if (!*agent) return unexpected(std::move(agent->error()));
  stages.mark("helper");
  return std::move(**agent);
}

}  // namespace

std::string minuteText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string syncPointName(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "tnvk_%Y%m%d_%H%M%S", &tm);
  return buf;
}

std::vector<std::string> syncPoints(std::string_view config) {
  std::vector<std::string> out;
  std::string text(config);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), syncPointPattern());
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[2]);
  }
  // The names have fixed-width digits, so text order is time order: front() is the oldest sync
  // point and back() the newest, which keepSyncPoint and StartStandby rely on. unique drops
  // repeated names.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// nullopt only when the text is not a JSON array. Entries that are not objects are skipped, and a
// missing or mistyped field leaves that field at its default.
std::optional<std::vector<HostTask>> parseHostTasks(std::string_view json) {
  auto j = parseJSON(trimSpace(json));
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<HostTask> out;
  for (const JSON& e : *j) {
    if (!e.is_object()) continue;
    HostTask t;
    if (auto it = e.find("type"); it != e.end() && it->is_string()) t.type = it->get<std::string>();
    if (auto it = e.find("starttime"); it != e.end() && it->is_number()) {
      t.starttime = it->get<int64_t>();
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Checks run in a fixed order. Without a state or a synced_at, or after a resume, the record is
// not trusted. A task that started the VM since synced_at returns a pause at once. Any changing
// task makes the record untrusted. Only then must the record match the state's backup id, with no
// restore left unfinished, no lock, a readable history, a full comparison within a day and the
// same disks.
Trust judgeTrust(const SyncState* st, const Manifest* synced, const VMInfo& vm,
                 const std::function<std::optional<std::vector<HostTask>>()>& history,
                 int64_t now) {
  if (st == nullptr || st->synced_at == 0) return {false, "no record of an earlier restore", ""};
  if (st->resumed) return {false, "restores were resumed", ""};

  // An unreadable history is not a pause: the loop sees no tasks, and only the check for a
  // readable history further down refuses trust.
  auto tasks = history ? history() : std::nullopt;
  const bool read = tasks.has_value();
  std::string changed;
  for (const HostTask& t : tasks.value_or(std::vector<HostTask>{})) {
    // Tasks from before the last restore are ignored; a task that starts in the very second of
    // synced_at counts as a change.
    if (t.starttime < st->synced_at) continue;
    if (startedType(t.type)) {
      return {false, "",
              "the VM was started on " + minuteText(static_cast<std::time_t>(t.starttime)) +
                  " (a failover or a test)"};
    }
    if (changingType(t.type)) {
      changed = "it was changed in Proxmox since the last restore (" + t.type + ")";
    }
  }
  if (!changed.empty()) return {false, changed, ""};

  if (synced != nullptr && !st->backup_id.empty() && st->backup_id == synced->id) {
    if (st->in_progress) return {false, "the previous restore did not finish", ""};
    // "lock:" counts at the very start of the configuration or at the start of any later line.
    if (vm.config.starts_with("lock:") || vm.config.find("\nlock:") != std::string::npos) {
      return {false, "the VM is locked", ""};
    }
    if (!read) return {false, "the host's task history could not be read", ""};
    // Example: with full_check_at = 1000 and now = 87401, 86401 seconds have passed, more than
    // 86400, so every block is compared once more.
    if (st->full_check_at == 0 || now - st->full_check_at > 86400) {
      return {false, "daily full comparison", ""};
    }
    // Each disk of the record must still exist under the same key with the same volume id; disks
    // on the VM that the record does not name are not looked at here.
    for (const DiskManifest& d : synced->disks) {
      auto it = std::find_if(vm.disks.begin(), vm.disks.end(),
                             [&](const VMDisk& v) { return v.key == d.key; });
      if (it == vm.disks.end() || it->volid != d.volid) return {false, "its disks changed", ""};
    }
    return {true, "", ""};
  }
  return {false, "no record of an earlier restore", ""};
}

// Asks the host's Proxmox API for at most 500 tasks of this VM since the Unix time `since`, as
// JSON, which parseHostTasks reads.
std::vector<std::string> hostTasksCommand(int64_t vmid, int64_t since) {
  return {"pvesh",
          "get",
          "/nodes/localhost/tasks",
          "--vmid",
          std::to_string(vmid),
          "--since",
          std::to_string(since),
          "--source",
          "all",
          "--limit",
          "500",
          "--output-format",
          "json"};
}

// Whole seconds are truncated, so the result never runs ahead of the host's clock. Example: clock
// 1000 read 2.7 s ago gives 1002; a `now` not after `read` gives the clock unchanged.
int64_t hostClockSince(int64_t clock, std::chrono::steady_clock::time_point read,
                       std::chrono::steady_clock::time_point now) {
  if (now <= read) return clock;
  return clock + std::chrono::duration_cast<std::chrono::seconds>(now - read).count();
}

// Each stage holds the milliseconds since the previous mark, so the stages add up to the time
// covered.
void StageClock::markAt(std::string_view name, Clock::time_point at) {
  stages_.emplace_back(std::string(name),
                       std::chrono::duration_cast<std::chrono::milliseconds>(at - last_).count());
  last_ = at;
}

// Gives e.g. "login 120 ms, helper 300 ms; total 420 ms", or "" when nothing was marked.
std::string StageClock::summary() const {
  std::string out;
  int64_t total = 0;
  for (const auto& [name, ms] : stages_) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {} ms", name, ms);
    total += ms;
  }
  if (!out.empty()) out += fmt::format("; total {} ms", total);
  return out;
}

// A failed snapshot is only logged; the restore still counts as done. After a snapshot is made,
// the configuration is read again, and the oldest sync points are deleted until `keep` remain. The
// count includes every snapshot with the sync-point form. Example: keep 2 with four points deletes
// points[0] and points[1].
void keepSyncPoint(HostAgent& agent, int64_t vmid, int64_t keep, const Manifest& m,
                   const LogFn& log) {
  if (keep < 1) return;
  const std::string name = syncPointName(static_cast<std::time_t>(nowUnix()));
  const std::string description =
      "tarnvik restore of backup " + m.id + " of " + (m.name.empty() ? std::string("VM") : m.name);
  const std::string id = std::to_string(vmid);
  std::string out;
  if (auto r = agent.shell({"qm", "snapshot", id, name, "--description", description}, &out); !r) {
    logTo(log, "no sync point kept - the storage may not support snapshots: {}\n",
          firstLineOf(out, r.error()));
    return;
  }
  logTo(log, "sync point {} kept as a Proxmox snapshot\n", name);
  auto info = agent.vmInfo(vmid);
  if (!info) return;
  std::vector<std::string> points = syncPoints(info->config);
  // The condition is checked before any subtraction can go below zero, so fewer points than `keep`
  // deletes nothing.
  for (size_t i = 0; points.size() - i > static_cast<size_t>(keep); ++i) {
    std::string del_out;
    if (auto r = agent.shell({"qm", "delsnapshot", id, points[i]}, &del_out); r) {
      logTo(log, "removed the old sync point {}\n", points[i]);
    } else {
      logTo(log, "could not remove the old sync point {}: {}\n", points[i],
            firstLineOf(del_out, r.error()));
    }
  }
}

SyncOutcome syncStandbyWith(const RunContext& ctx, HostAgent& agent, const WriteVMFn& write,
                            const Manifest& m, const SyncState* st, const Standby& s, const Host& h,
                            const Target& g, StageClock& stages) {
  const int64_t v = g.vmid;
  const std::string key = statusKey(g.host_id, v);
  const LogFn& log = ctx.log;
  SyncOutcome out;
  auto fail = [&](Error e) {
    out.error = std::move(e);
    return out;
  };
  auto runningPause = [&] {
    return "the VM was running on " + h.name + " (" +
           minuteText(static_cast<std::time_t>(nowUnix())) + ")";
  };

  // An error while checking for the VMID ends the run. An existing VMID whose information cannot
  // be read is taken as not a VM and left alone.
  auto exists = agent.vmExists(v);
  if (!exists) return fail(std::move(exists.error()));
  std::optional<VMInfo> info;
  if (*exists) {
    auto i = agent.vmInfo(v);
    if (!i) {
      return fail(Error(
          fmt::format("VMID {} on {} is not a VM (a container?); it is left alone", v, h.name)));
    }
    info = std::move(*i);
  }
  stages.mark("VM check");

  std::optional<Manifest> synced = ctx.chunks.loadSynced(s.id, key);
  if (info) {
    // Without overwrite, an existing VM counts as this task's own only if every disk of the saved
    // record matches by key and volume id; a record without disks never does.
    if (!s.overwrite) {
      bool own = synced && !synced->disks.empty();
      if (own) {
        for (const DiskManifest& d : synced->disks) {
          auto it = std::find_if(info->disks.begin(), info->disks.end(),
                                 [&](const VMDisk& x) { return x.key == d.key; });
          if (it == info->disks.end() || it->volid != d.volid) own = false;
        }
      }
      if (!own) {
        return fail(Error(fmt::format(
            "VMID {} already exists on {} and was not restored by this task; tick 'Overwrite "
            "existing VMs' in the restore task to restore over it",
            v, h.name)));
      }
    }
    // The pause is set so that SyncStandby marks the restores paused and later runs stop before
    // touching the VM.
    if (info->running) {
      out.pause = runningPause();
      return fail(Error(fmt::format(
          "VM {} is running on {} - probably started for a failover; it is not overwritten", v,
          h.name)));
    }
    // Reads tasks since synced_at, or since 0 without a state. judgeTrust calls it only after its
    // checks of the state.
    auto history = [&]() -> std::optional<std::vector<HostTask>> {
      std::string out;
      if (!agent.shell(hostTasksCommand(v, st ? st->synced_at : 0), &out)) return std::nullopt;
      return parseHostTasks(out);
    };
    Trust trust = judgeTrust(st, synced ? &*synced : nullptr, *info, history, nowUnix());
    stages.mark("trust check");
    if (!trust.pause.empty()) {
      out.pause = trust.pause;
      return fail(Error(trust.pause));
    }
    // Trusted and already holding this backup: nothing is written, in_progress is not set, and the
    // run succeeds with 0 bytes.
    if (trust.trusted && st != nullptr && st->backup_id == m.id) {
      logTo(log, "already up to date with backup {}\n", m.id);
      return out;
    }
    if (!trust.trusted) {
      logTo(log, "comparing every block of the VM on the host ({})\n", trust.reason);
      // Without a record, the write compares every block.
      synced.reset();
    }
  } else {
    synced.reset();
  }
  // When full is set, SyncStandby stores a new full_check_at, which starts the day of judgeTrust
  // again.
  out.full = !synced.has_value();

  // Set before anything is written, and cleared only by SyncStandby after success. A write that is
  // cut off leaves it set, so judgeTrust refuses trust on the next run.
  if (auto r = ctx.state.updateSyncState(s.id, key, [](SyncState& e) { e.in_progress = true; });
      !r) {
    return fail(std::move(r.error()).wrap("recording the restore"));
  }

  TaskHooks task = agent.withTask(v, "qmrestore", log);
  // The host's clock is read right after the task opens; SyncStandby bases synced_at on it so that
  // it lines up with the host's task start times.
  if (std::string clock; agent.shell({"date", "+%s"}, &clock)) {
    if (auto t = parseInt(trimSpace(clock)); t && *t > 0) {
      out.task_clock = *t;
      out.task_clock_read = std::chrono::steady_clock::now();
    }
  }
  stages.mark("task start");
  int64_t last_bytes = 0;
  // Remembers the last byte count for out.bytes and passes progress on to the run.
  ProgressFn progress = [&](int64_t bytes, int percent) {
    last_bytes = bytes;
    if (ctx.progress) ctx.progress(bytes, percent);
  };
  if (!info) {
    logTo(task.log, "VMID {} does not exist on {} yet: restoring the whole VM\n", v, h.name);
  }
  VMWrite req{.agent = agent,
              .chunks = ctx.chunks,
              .backup = m,
              .vmid = v,
              .host = h,
              .storage = s.storage,
              .existing = info ? &*info : nullptr,
              .synced = synced,
              .log = task.log,
              .progress = progress,
              .stop = ctx.stop,
              .streams = ctx.streams};
  auto volumes = write(req);
  stages.mark("write");
  if (volumes) logTo(task.log, "VM {} on {} now holds backup {}\n", v, h.name, m.id);
  // The task is ended with the write's result on both outcomes, before the error is handled.
  task.end(volumes ? Result<>() : Result<>(unexpected(volumes.error())));
  stages.mark("task end");
  if (!volumes) {
    // Started after the look above: the write refused to touch it, and the
    // restores pause as for a VM found running.
    if (info && volumes.error().kind() == ErrorKind::kConflict) {
      if (auto now = agent.vmInfo(v); now && now->running) out.pause = runningPause();
    }
    return fail(std::move(volumes.error()));
  }

  // The record is the backup's manifest with each disk's volume id replaced by the one the write
  // returned for its key, so the next judgeTrust compares against the volumes now on the host.
  Manifest record = m;
  for (DiskManifest& d : record.disks) {
    if (auto it = volumes->find(d.key); it != volumes->end()) d.volid = it->second;
  }
  if (auto r = ctx.chunks.saveSynced(s.id, key, record); !r) {
    logTo(log, "could not save the restore record (the next restore compares every block): {}\n",
          r.error().message());
  }
  stages.mark("record");
  if (s.keep_snapshots > 0) {
    keepSyncPoint(agent, v, s.keep_snapshots, m, log);
    stages.mark("sync point");
  }
  out.bytes = last_bytes;
  return out;
}

// Every failure goes through fail, so the error is logged, stored as last_error and the run is
// finished as stopped or failed.
Result<> SyncStandby(RunServices& svc, const WriteVMFn& write, const Target& g, const Standby& s) {
  const std::string key = statusKey(g.host_id, g.vmid);
  RunStart start;
  start.record.kind = RunKind::kRestore;
  start.record.job_id = s.id;
  start.record.job_name = "restore task: " + s.name;
  start.record.host_id = s.target_host_id;
  start.record.vmid = g.vmid;
  start.record.guest_name = g.name;
  start.record.guest_type = "qemu";
  start.task = {TaskKind::kRestore, s.id};
  start.slot = true;
  auto run = TNVK_TRY(OpenRun::open(svc, std::move(start)));
  const RunContext& ctx = run->context();
  const LogFn& log = ctx.log;

  // Errors raised by a stop finish the run as kStopped, all others as kFailed; a failure to store
  // last_error is ignored.
  auto fail = [&](Error e) -> Result<> {
    if (e.stopped()) {
      logTo(log, "\nSTOPPED by user\n");
    } else {
      logTo(log, "\nFAILED: {}\n", e.message());
    }
    ignoreError(
        svc.state.updateSyncState(s.id, key, [&](SyncState& st) { st.last_error = e.message(); }));
    run->finish(e.stopped() ? RunStatus::kStopped : RunStatus::kFailed, "", 0);
    return unexpected(std::move(e));
  };

  auto h = svc.state.host(s.target_host_id);
  if (!h) return fail(Error("the restore target host no longer exists"));
  auto own = svc.state.host(g.host_id);
  const std::string own_name = own && !own->name.empty() ? own->name : "?";
  logTo(log, "Restoring {} (VMID {} from {}) to {}\n", g.name.empty() ? "VM" : g.name, g.vmid,
        own_name, h->name);
  if (g.type == "lxc")
    return fail(Error("restore tasks take VMs only; restore containers from Backups"));
  if (h->id == g.host_id) return fail(Error("the VM's own host cannot be the restore target"));

  // A copy of the state at the start; syncStandbyWith reads it, and the changes are written back
  // through updateSyncState.
  std::optional<SyncState> st;
  if (auto task = svc.state.standbyTask(s.id)) {
    if (auto it = task->status.find(key); it != task->status.end()) st = it->second;
  }
  // A paused VM is not touched at all until ResumeStandby clears the pause.
  if (st && st->paused) {
    return fail(Error(fmt::format(
        "restores of this VM are paused: {}.\nIts data may be newer than the backups, so it is "
        "not overwritten. If that is not needed, choose 'Resume restores' in the restore task's "
        "status",
        st->pause_reason)));
  }

  auto m = svc.chunks.latestFrom(g.host_id, g.vmid);
  // Only the newest backup of the guest on its own host is taken, and it must be a qemu backup.
  if (!m || m->type != "qemu") return fail(Error("there is no backup of this VM yet"));
  logTo(log, "latest backup: {} ({})\n", m->id,
        minuteText(std::chrono::system_clock::to_time_t(m->time.at)));

  StageClock stages;
  auto started = startChecked(svc, ctx, *h, stages);
  if (!started) return fail(std::move(started.error()));
  RunAgent& agent = *started;

  SyncOutcome done = syncStandbyWith(ctx, *agent, write, *m, st ? &*st : nullptr, s, *h, g, stages);
  if (done.error) {
    // The pause reason is stored, so the next runs stop at the paused check above.
    if (!done.pause.empty()) {
      ignoreError(svc.state.updateSyncState(s.id, key, [&](SyncState& e) {
        e.paused = true;
        e.pause_reason = done.pause;
      }));
    }
    return fail(std::move(*done.error));
  }

  // The host's clock as the run's task left it plus the time since: one
  // question to the host fewer, and never later than its real clock.
  int64_t synced_at = nowUnix();
  if (done.task_clock > 0) {
    synced_at = hostClockSince(done.task_clock, done.task_clock_read, StageClock::Clock::now());
  } else if (std::string clock; agent->shell({"date", "+%s"}, &clock)) {
    if (auto t = parseInt(trimSpace(clock)); t && *t > 0) synced_at = *t;
  }
  // Tasks that start in the second of synced_at count as changes made in
  // Proxmox. A run quicker than a second would leave its own task there and
  // make the next run compare every block, so synced_at moves to the next
  // second. What could start in the rest of this second came while the run
  // held the VM (its lock) or right after it, as with any slower run.
  if (done.task_clock > 0 && synced_at <= done.task_clock) synced_at = done.task_clock + 1;
  const int64_t backup_time =
      std::chrono::duration_cast<std::chrono::seconds>(m->time.at.time_since_epoch()).count();
  // On success, resumed is cleared, so a resume forces a full comparison for one run only, and
  // full_check_at moves only after a full comparison.
  ignoreError(svc.state.updateSyncState(s.id, key, [&](SyncState& e) {
    e.backup_id = m->id;
    e.backup_time = backup_time;
    e.synced_at = synced_at;
    if (done.full) e.full_check_at = synced_at;
    e.in_progress = false;
    e.last_error.clear();
    e.resumed = false;
  }));
  stages.mark("status");
  run->finish(RunStatus::kOk, m->id, done.bytes);
  logf("restore task {} VM {}: stages: {}", quote(s.name), g.vmid, stages.summary());
  return {};
}

// Starts the standby VM for a failover. Restores are paused before qm start, so the pause stays in
// place even if the start fails. A VM already running is only paused and reported, not treated as
// an error.
Result<std::string> StartStandby(RunServices& svc, int64_t task_id, int64_t host_id, int64_t vmid) {
  auto s = svc.state.standbyTask(task_id);
  if (!s) return err("no such restore task", ErrorKind::kNotFound);
  auto h = svc.state.host(s->target_host_id);
  if (!h) return err("the restore target host no longer exists");
  auto agent = TNVK_TRY(HostAgent::start(svc.ssh, {}, loginFor(*h)));
  // Closes the helper on every return, including the early ones made by TNVK_TRY.
  struct Close {
    HostAgent& a;
    ~Close() { a.close(); }
  } close{*agent};
  const std::string key = statusKey(host_id, vmid);
  const std::string id = std::to_string(vmid);

  auto info = agent->vmInfo(vmid);
  if (!info) return errf("there is no VM {} on {}", vmid, h->name);
  auto pause = [&](std::string reason) -> Result<> {
    return svc.state.updateSyncState(task_id, key, [&](SyncState& e) {
      e.paused = true;
      e.pause_reason = reason;
    });
  };
  const std::string when = minuteText(static_cast<std::time_t>(nowUnix()));
  if (info->running) {
    TNVK_TRY(pause("the VM was started on " + when));
    return std::string("The VM is already running.");
  }

  std::string message;
  // A "restore" lock in the main section means a restore was cut off: the VM is unlocked and
  // rolled back to its newest sync point before it is started, and without a sync point it is not
  // started.
  if (mainValue(info->config, "lock") == "restore") {
    std::vector<std::string> points = syncPoints(info->config);
    if (points.empty()) {
      return err(
          "the last restore of this VM was interrupted and there is no sync point to go back "
          "to; run the restore task again before starting it");
    }
    std::string out;
    if (auto r = agent->shell({"qm", "unlock", id}, &out); !r) {
      return errf("unlock: {}", firstLineOf(out, r.error()));
    }
    out.clear();
    if (auto r = agent->shell({"qm", "rollback", id, points.back()}, &out); !r) {
      return errf("going back to sync point {}: {}", points.back(), firstLineOf(out, r.error()));
    }
    message =
        "The last restore had been interrupted; went back to sync point " + points.back() + ". ";
  }
  TNVK_TRY(pause("the VM was started for a failover on " + when));
  std::string out;
  if (auto r = agent->shell({"qm", "start", id}, &out); !r) {
    return errf("qm start: {}", firstLineOf(out, r.error()));
  }
  logf("restored VM {} started on {} (failover)", vmid, h->name);
  return message + "VM " + id + " started on " + h->name + ". Its scheduled restores are paused.";
}

// Setting resumed and zeroing full_check_at each make judgeTrust refuse trust, so the next restore
// compares every block.
Result<> ResumeStandby(Store& state, int64_t task_id, const std::string& key) {
  return state.updateSyncState(task_id, key, [](SyncState& e) {
    e.paused = false;
    e.pause_reason.clear();
    e.resumed = true;
    e.full_check_at = 0;
  });
}

}  // namespace tnvk
