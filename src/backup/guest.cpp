/*
 * Backs up one guest from its run record to its finished run. BackupGuest opens the run, probes
 * SSH access and hands the probe's connection to either the container path or backupQemu. It saves
 * the manifest while chunk pins are held, then applies retention, reclaims unused space and adds
 * to the day's byte counters. backupQemu starts a host helper, lets the run registry kill it, and
 * routes the log through a Proxmox task. backupQemuWith shuts down a stop-mode guest, picks the
 * running or stopped disk read and sums the disk sizes.
 */
#include "backup/guest.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "backup/container.h"
#include "backup/running.h"
#include "backup/stopped.h"
#include "common/text.h"
#include "hostaccess/ssh/ssh.h"
#include "store/retention.h"

namespace tnvk {

namespace {

// Starts the guest again after a stop-mode backup, on every way out. A
// failed start is a warning: the backup's outcome stays what it was.
class Restart {
 public:
  // Keeps a reference to the agent, so the agent must outlive this object.
  Restart(HostAgent& agent, int64_t vmid, LogFn log)
      : agent_(agent), vmid_(vmid), log_(std::move(log)) {}
  // Runs on every way out of the scope that holds it, early error returns included. A failed `qm
  // start` is only logged with the command's output, so the backup's result is never changed by
  // it.
  ~Restart() {
    logTo(log_, "starting the guest again\n");
    std::string out;
    if (auto r = agent_.shell({"qm", "start", std::to_string(vmid_)}, &out); !r) {
      logTo(log_, "WARNING: could not start the guest again: {}\n{}\n", r.error().message(), out);
    }
  }
  // Copying is deleted so one shutdown leads to exactly one start.
  Restart(const Restart&) = delete;
  Restart& operator=(const Restart&) = delete;

 private:
  HostAgent& agent_;
  int64_t vmid_;
  LogFn log_;
};

}  // namespace

// Example: "name: web\n[snap]\nname: old" gives "web", because the "[snap]" line ends the search.
// The key must start its line, and the value is trimmed. A last line without '\n' still counts:
// end becomes the size and pos passes it, ending the loop.
std::string guestName(std::string_view config, std::string_view fallback) {
  size_t pos = 0;
  while (pos < config.size()) {
    size_t end = config.find('\n', pos);
    if (end == std::string_view::npos) end = config.size();
    std::string_view line = config.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("[")) break;
    if (line.starts_with("name:")) return std::string(trimSpace(line.substr(5)));
  }
  return std::string(fallback);
}

Manifest newBackupRecord(ChunkPins& pins, const BackupOrder& guest, std::string name) {
  // The id and the time come together from the pins, so they match and stay unique for this VMID
  // while the pins are held.
  auto [id, at] = pins.uniqueId(guest.vmid, std::chrono::system_clock::now());
  Manifest m;
  m.id = id;
  m.time = localTimestamp(at);
  m.vmid = guest.vmid;
  m.name = std::move(name);
  m.type = std::string(guestTypeText(guest.type));
  m.host = guest.host.name;
  m.host_id = guest.host.id;
  m.mode = std::string(modeText(guest.mode));
  return m;
}

// Example: percentages 0, 3, 10, 27, 31 log at 0 (next 10), skip 3, then log at 10 (next 20), 27
// (next 30) and 31 (next 40). The counter sits behind a shared_ptr and a mutex so that every copy
// of the returned function and concurrent callers share one threshold.
ProgressFn tenthsLogged(ProgressFn out, LogFn log) {
  struct State {
    std::mutex mu;  // guards next
    int next = 0;   // the next multiple of ten to log
  };
  auto st = std::make_shared<State>();
  return [out = std::move(out), log = std::move(log), st](int64_t bytes, int percent) {
    if (out) out(bytes, percent);
    if (percent < 0) return;
    {
      std::lock_guard lock(st->mu);
      // The check and the update happen under the lock, so two callers cannot both log the same
      // tenth.
      if (percent < st->next) return;
      st->next = (percent / 10 + 1) * 10;
    }
    logTo(log, "{} % done, {} read from the host\n", percent, humanBytes(bytes));
  };
}

Result<Manifest> backupQemuWith(HostAgent& agent, const BackupOrder& guest, ChunkStore& store,
                                const DiskReadEnv& env, const LogFn& log,
                                const ProgressFn& progress) {
  auto info = agent.vmInfo(guest.vmid);
  if (!info) return unexpected(std::move(info.error()).wrap("reading the guest's configuration"));
  if (info->disks.empty()) return err("the guest has no disks to back up");

  std::optional<Restart> restart;
  // Only a running guest is shut down, so only then is a restart owed.
  if (guest.mode == BackupMode::kStop && info->running) {
    logTo(log, "shutting the guest down for a stop-mode backup\n");
    std::string out;
    if (auto r =
            agent.shell({"qm", "shutdown", std::to_string(guest.vmid), "--timeout", "300"}, &out);
        !r) {
      return errf("shutdown failed: {}\n{}", r.error().message(), out);
    }
    // From here on the guest is started again however the backup ends, also
    // when its configuration cannot be read again.
    restart.emplace(agent, guest.vmid, log);
    // Reread after the shutdown so the choice between running and stopped below sees the guest's
    // new state.
    info = agent.vmInfo(guest.vmid);
    if (!info) return unexpected(std::move(info.error()));
  }

  Manifest m = newBackupRecord(*env.pins, guest, guestName(info->config, guest.name));
  m.config = info->config;

  // A container backup of a reused VMID is no previous backup of this VM.
  std::optional<Manifest> previous = store.latestFrom(guest.host.id, guest.vmid);
  // Only a "qemu" manifest can serve as the base for the running-VM read.
  if (previous && previous->type != "qemu") previous.reset();

  if (info->running) {
    TNVK_TRY(backupRunning(agent, *info, m, previous ? &*previous : nullptr, env, log, progress));
  } else {
    logTo(log, "guest is stopped: reading its disks directly (full backup)\n");
    TNVK_TRY(backupStopped(agent, *info, m, env, log, progress));
  }
  m.size = 0;
  for (const DiskManifest& d : m.disks) m.size += d.size;
  // Starts the guest again here, before returning. On the error paths above, the optional's
  // destructor does the same.
  restart.reset();
  return m;
}

Result<Manifest> backupQemu(const RunContext& ctx, const BackupOrder& guest, ChunkPins& pins,
                            std::shared_ptr<SSHConnection> conn) {
  // The probe's connection is reused when given. Any failure to start the helper returns at once.
  auto agent = TNVK_TRY(conn ? HostAgent::startOn(ctx.ssh, ctx.log, std::move(conn))
                             : HostAgent::start(ctx.ssh, ctx.log, loginFor(guest.host)));
  // The server's shutdown kills the helper (it does not wait for runs); the
  // helper then stops its qemu-nbd servers itself. The kill may come from the
  // registry after this backup has untracked it, so it reaches the helper
  // only through a pointer that is cleared before the helper goes.
  struct Killable {
    std::mutex mu;  // guards agent
    HostAgent* agent = nullptr;
  };
  // The registry's hook may outlive this function, so it holds the shared Killable, never the
  // agent itself.
  auto killable = std::make_shared<Killable>();
  killable->agent = agent.get();
  Tracked tracked = ctx.track([killable] {
    std::lock_guard lock(killable->mu);
    if (killable->agent) ignoreError(killable->agent->proc().kill());
  });
  // Declared after `agent`, so it is destroyed first and clears the pointer before the helper goes
  // away.
  struct Forget {
    Killable& k;
    ~Forget() {
      std::lock_guard lock(k.mu);
      k.agent = nullptr;
    }
  } forget{*killable};
  agent->setStop(ctx.stop);

  // From here on, log lines also go to the Proxmox task, and the task is ended with the backup's
  // outcome.
  TaskHooks task = agent->withTask(guest.vmid, "vzdump", ctx.log);
  ProgressFn tenths = tenthsLogged(ctx.progress, task.log);
  DiskReadEnv env{&pins, ctx.stop, ctx.streams};
  auto m = backupQemuWith(*agent, guest, ctx.chunks, env, task.log, tenths);
  if (m) {
    logTo(task.log, "backup {} complete: {} read from the host, {} new data stored\n", m->id,
          humanBytes(m->bytes_read), humanBytes(m->bytes_stored));
    task.end(Result<>());
  } else {
    task.end(unexpected(m.error()));
  }
  // The helper is closed only after the task has ended.
  agent->close();
  return m;
}

Result<> BackupGuest(RunServices& svc, const BackupOrder& guest) {
  RunStart start;
  start.record.kind = RunKind::kBackup;
  start.record.job_id = guest.job.id;
  start.record.job_name = guest.job.name;
  start.record.host_id = guest.host.id;
  start.record.vmid = guest.vmid;
  start.record.guest_name = guest.name;
  start.record.guest_type = std::string(guestTypeText(guest.type));
  start.task = {TaskKind::kBackup, guest.job.id};
  start.slot = true;
  auto run = TNVK_TRY(OpenRun::open(svc, std::move(start)));
  const RunContext& ctx = run->context();
  const LogFn& log = ctx.log;

  // Ends the run as stopped or failed, with no backup id and zero bytes, and passes the error on.
  auto fail = [&](Error e) -> Result<> {
    if (e.stopped()) {
      logTo(log,
            "\nSTOPPED by user: nothing of this backup was kept; earlier backups are "
            "untouched\n");
      run->finish(RunStatus::kStopped, "", 0);
    } else {
      logTo(log, "\nFAILED: {}\n", e.message());
      run->finish(RunStatus::kFailed, "", 0);
    }
    return unexpected(std::move(e));
  };

  // The probe's connection carries the rest of the run: one SSH handshake
  // per guest.
  Probe probe = ctx.ssh.probe(loginFor(guest.host));
  if (!probe.access.ok) {
    return fail(Error(fmt::format(
        "the NAS cannot log in to {} over SSH: {}\nHosts -> the SSH column of this host shows "
        "the problem; re-enter the password there if it changed",
        guest.host.address, firstLine(probe.access.detail))));
  }
  logTo(log, "Backing up {} (VMID {}) from {}\n", guest.name.empty() ? "guest" : guest.name,
        guest.vmid, guest.host.name);

  ChunkStore& store = ctx.chunks;
  Manifest m;
  {
    // The chunks this backup names are safe from the reclaim until its
    // manifest is saved.
    ChunkPins pins = store.pins();
    // The pins live only in this block, so the chunks stay protected until the manifest is saved.
    // On failure they are released, and the chunks no manifest names are left to a later reclaim.
    auto r = guest.type == GuestType::kLxc
                 ? backupContainer(ctx, pins, guest, std::move(probe.conn))
                 : backupQemu(ctx, guest, pins, std::move(probe.conn));
    if (!r) return fail(std::move(r.error()));
    m = std::move(*r);
    if (auto s = store.saveManifest(m); !s) {
      return fail(std::move(s.error()).wrap("saving the backup record"));
    }
  }
  logTo(log, "\nDone: backup {} stored - {} read from the host, {} new data on the NAS{}\n", m.id,
        humanBytes(m.bytes_read), humanBytes(m.bytes_stored),
        m.incremental ? " (incremental)" : "");

  Retention policy = retentionOf(guest.job);
  ForgetResult forgot =
      store.forgetPolicy(guest.host.id, guest.vmid, std::chrono::system_clock::now(), policy, m.id);
  for (const std::string& id : forgot.future) {
    logTo(log,
          "WARNING: backup {} is dated in the future: the NAS clock may have gone back; the "
          "retention counts it as the newest backup until then\n",
          id);
  }
  // A retention failure is only logged, and the run still ends "ok".
  if (forgot.error) {
    logTo(log, "cleanup of old backups failed, will retry next run: {}\n", forgot.error->message());
  }
  if (!forgot.deleted.empty()) {
    logTo(log, "removed {} old backup(s) the retention ({}) no longer keeps\n",
          forgot.deleted.size(), summary(policy));
  }
  // A failed reclaim is ignored, and a message appears only when files were freed.
  if (auto gc = store.gc(std::chrono::hours(1)); gc && gc->files > 0) {
    logTo(log, "freed {} of space no backup uses any more\n", humanBytes(gc->bytes));
  }
  ctx.state.addDayBytes(m.bytes_read, m.bytes_stored);
  // The run is marked "ok" only after retention, reclaim and the day's counters are done.
  run->finish(RunStatus::kOk, m.id, m.bytes_read);
  return {};
}

}  // namespace tnvk
