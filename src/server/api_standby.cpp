// Restore tasks: list, add, change, delete, run now, stop, the failover
// start of a standby VM and the resume of its restores.
#include <algorithm>
#include <set>

#include "common/text.h"
#include "runner/runner.h"
#include "runner/schedule.h"
#include "server/api.h"
#include "standby/standby.h"
#include "state/triggers.h"

namespace tnvk {

namespace {

// The body of adding or changing a restore task.
struct StandbyIn {
  std::string name;
  // Must name a known host; toStandby refuses 0 and unknown ids.
  int64_t target_host_id = 0;
  std::string node;
  std::string storage;
  std::vector<Target> targets;
  // When this is non-zero, toStandby drops after_restore_id, so a task follows at most one
  // trigger.
  int64_t after_job_id = 0;
  int64_t after_restore_id = 0;
  bool overwrite = false;
  // Trimmed and checked by toStandby, and cleared when the task is started by a trigger.
  std::string schedule;
  std::optional<int64_t> keep_snapshots;  // absent and 0 differ
  bool enabled = false;
};

Result<> fromJSON(const JSON& j, StandbyIn& v) {
  JSONIn in(j);
  in.get("name", v.name);
  in.get("target_host_id", v.target_host_id);
  in.get("node", v.node);
  in.get("storage", v.storage);
  in.get("targets", v.targets);
  in.get("after_job_id", v.after_job_id);
  in.get("after_restore_id", v.after_restore_id);
  in.get("overwrite", v.overwrite);
  in.get("schedule", v.schedule);
  in.get("keep_snapshots", v.keep_snapshots);
  in.get("enabled", v.enabled);
  return in.done();
}

// The body of the start and resume routes.
struct StandbyGuestIn {
  // Both routes refuse vmid 0; host_id is passed on unchecked.
  int64_t host_id = 0;
  int64_t vmid = 0;
};

Result<> fromJSON(const JSON& j, StandbyGuestIn& v) {
  JSONIn in(j);
  in.get("host_id", v.host_id);
  in.get("vmid", v.vmid);
  return in.done();
}

// Sync points kept per VM when the request names no count, and the most.
constexpr int64_t kDefaultKeep = 6;
// Example: absent gives 6, 80 gives 50, -2 gives 0.
constexpr int64_t kMaxKeep = 50;

// The body turned into a task (id 0 when adding), or the first validation
// text.
Result<Standby> toStandby(const Store& st, int64_t id, const StandbyIn& in) {
  // The id 0 test comes first, and host is dereferenced only after this guard has passed.
  auto host = st.host(in.target_host_id);
  if (in.target_host_id == 0 || !host) return err("choose the restore target host");
  // Storage of only spaces counts as none; the untrimmed value is what gets stored.
  if (trimSpace(in.storage).empty()) return errf("choose a storage on {}", host->name);
  if (in.targets.empty()) return err("select at least one VM");
  std::set<int64_t> seen;
  // Each target is checked in order and the first failure is returned. Example: VMID 101 picked on
  // host 1 and again on host 2 fails at the second with "two selected VMs have VMID 101".
  for (const Target& t : in.targets) {
    if (t.type == "lxc") {
      return errf("{} {} is a container; restore tasks take VMs only", t.vmid, t.name);
    }
    if (t.host_id == host->id) {
      return errf("{} {} runs on {} itself; restore it to another host", t.vmid, t.name,
                  host->name);
    }
    if (!seen.insert(t.vmid).second) {
      return errf(
          "two selected VMs have VMID {}; restored VMs keep their VMID, so only one of them can "
          "be used",
          t.vmid);
    }
  }
  std::string schedule(trimSpace(in.schedule));
  if (!schedule.empty()) {
    if (auto s = parseSchedule(schedule); !s) return err("schedule: " + s.error().message());
  }
  // After_job_id wins: 4 and 9 give an after-restore id of 0.
  const int64_t after_restore = in.after_job_id != 0 ? 0 : in.after_restore_id;
  // The trigger is checked before the schedule is cleared. The key is this task's standbyKey when
  // changing and empty when adding, and TNVK_TRY returns checkTrigger's error.
  TNVK_TRY(checkTrigger(st, id != 0 ? standbyKey(id) : "", in.after_job_id, after_restore));
  if (in.after_job_id != 0 || after_restore != 0) schedule.clear();

  Standby s;
  s.id = id;
  s.name = std::string(trimSpace(in.name));
  if (s.name.empty()) s.name = "restore";
  s.target_host_id = host->id;
  s.node = in.node;
  s.storage = in.storage;
  s.targets = in.targets;
  s.overwrite = in.overwrite;
  s.after_job_id = in.after_job_id;
  s.after_restore_id = after_restore;
  s.schedule = schedule;
  // An explicit 0 stays 0 after clamping; only an absent count falls back to the default.
  s.keep_snapshots =
      in.keep_snapshots ? std::clamp<int64_t>(*in.keep_snapshots, 0, kMaxKeep) : kDefaultKeep;
  s.enabled = in.enabled;
  return s;
}

JSON noteJSON(std::string_view note) {
  JSON j = JSON::object();
  j["note"] = note;
  return j;
}

}  // namespace

void registerStandbyRoutes(Router& router, const StandbyRoutesDeps& deps) {
  Store& st = deps.services.state;
  Runner& runner = deps.runner;
  RunServices& svc = deps.services;

  // Each task is a copy, so next_run and running reach the answer but never the stored task.
  router.add("GET", "/api/standby", [&st, &runner](Call& c) {
    JSON out = JSON::array();
    for (Standby s : st.standbyTasks()) {
      s.next_run = runner.nextStandbyRun(s.id);
      s.running = runner.isStandbyRunning(s.id);
      out.push_back(toJSON(s, JSONFor::kAPI));
    }
    writeJSON(c.res, 200, out);
  });

  router.add("POST", "/api/standby", [&st, &runner](Call& c) {
    StandbyIn in;
    if (!readJSON(c, in)) return;
    // All validation, host and trigger included, happens in toStandby, so every refusal of the
    // body answers 400.
    auto s = toStandby(st, 0, in);
    if (!s) return fail(c.res, 400, s.error().message());
    if (auto r = st.addStandby(*s); !r) return fail(c.res, 500, r.error().message());
    runner.resync();
    JSON j = JSON::object();
    j["id"] = s->id;
    writeJSON(c.res, 200, j);
  });

  router.add("PUT", "/api/standby/{id}", [&st, &runner](Call& c) {
    const int64_t id = c.pathInt("id");
    if (!st.standbyTask(id)) return fail(c.res, 404, "no such restore task");
    StandbyIn in;
    if (!readJSON(c, in)) return;
    auto s = toStandby(st, id, in);
    if (!s) return fail(c.res, 400, s.error().message());
    if (auto r = st.updateStandby(*s); !r) {
      // Deleted between the check and the change.
      if (r.error().is(ErrorKind::kNotFound)) return fail(c.res, 404, "no such restore task");
      return fail(c.res, 500, r.error().message());
    }
    runner.resync();
    writeJSON(c.res, 200, okJSON());
  });

  router.add("DELETE", "/api/standby/{id}", [&st, &runner, &svc](Call& c) {
    const int64_t id = c.pathInt("id");
    // A task that is already gone is not an error; synced data for the id is deleted and the
    // runner resynced either way.
    if (auto r = st.deleteStandby(id); !r && !r.error().is(ErrorKind::kNotFound)) {
      return fail(c.res, 500, r.error().message());
    }
    svc.chunks.deleteSynced(id);
    runner.resync();
    writeJSON(c.res, 200, okJSON());
  });

  router.add("POST", "/api/standby/{id}/run", [&st, &runner](Call& c) {
    const int64_t id = c.pathInt("id");
    if (!st.standbyTask(id)) return fail(c.res, 404, "no such restore task");
    // 404 for an unknown task, 409 when it already runs; runStandbyAsync does not wait for the
    // run.
    if (runner.isStandbyRunning(id))
      return fail(c.res, 409, "this restore task is already running");
    runner.runStandbyAsync(id);
    writeJSON(c.res, 200, noteJSON("started; watch Activity"));
  });

  router.add("POST", "/api/standby/{id}/stop", [&svc](Call& c) {
    // A restore task is stopped through the run registry by its kind and id; false means nothing
    // was running, so 409.
    if (!svc.runs.stopTask({TaskKind::kRestore, c.pathInt("id")})) {
      return fail(c.res, 409, "this restore task is not running");
    }
    writeJSON(c.res, 200, okJSON());
  });

  router.add("POST", "/api/standby/{id}/start", [&runner, &svc](Call& c) {
    StandbyGuestIn in;
    if (!readJSON(c, in)) return;
    // vmid 0 covers both a zero and, assuming the default stays, a body without vmid.
    if (in.vmid == 0) return fail(c.res, 400, "bad request body");
    const int64_t id = c.pathInt("id");
    // Starting the standby VM is refused while its restore task runs; errors from StartStandby
    // answer 502, and its note text is the answer.
    if (runner.isStandbyRunning(id)) {
      return fail(c.res, 409, "this restore task is running right now; wait for it to finish");
    }
    auto note = StartStandby(svc, id, in.host_id, in.vmid);
    if (!note) return fail(c.res, 502, note.error().message());
    writeJSON(c.res, 200, noteJSON(*note));
  });

  router.add("POST", "/api/standby/{id}/resume", [&st](Call& c) {
    StandbyGuestIn in;
    if (!readJSON(c, in)) return;
    if (in.vmid == 0) return fail(c.res, 400, "bad request body");
    // The guest is named by the key built from host_id and vmid; any error from ResumeStandby
    // answers 400.
    if (auto r = ResumeStandby(st, c.pathInt("id"), statusKey(in.host_id, in.vmid)); !r) {
      return fail(c.res, 400, r.error().message());
    }
    writeJSON(c.res, 200, okJSON());
  });
}

}  // namespace tnvk
