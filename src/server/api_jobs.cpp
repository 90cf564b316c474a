// Backup tasks, stored backups, the store, settings and run control.
#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "runner/runner.h"
#include "runner/schedule.h"
#include "server/server.h"
#include "state/triggers.h"
#include "store/chunkstore.h"
#include "store/retention.h"

namespace tnvk {

namespace {

// The body of adding or changing a backup task.
struct JobIn {
  // Trimmed by toJob; a name that is empty after trimming becomes "backup".
  std::string name;
  // 0 means the task takes the host of its first target, as toJob does.
  int64_t host_id = 0;
  std::vector<Target> targets;
  std::string schedule;
  // Used only when retention is absent; toJob raises anything below 1 to 1.
  int64_t keep_last = 0;
  std::optional<Retention> retention;
  // Only "snapshot", "suspend" and "stop" are kept; toJob turns any other value, the empty one
  // included, into "snapshot".
  std::string mode;
  bool enabled = false;
  // When this is non-zero, toJob drops after_restore_id, so a task follows at most one trigger.
  int64_t after_job_id = 0;
  int64_t after_restore_id = 0;
};

// Reads each key of the task body into v; the outcome comes from in.done() once every key has been
// read.
Result<> fromJson(const Json& j, JobIn& v) {
  JsonIn in(j);
  in.get("name", v.name);
  in.get("host_id", v.host_id);
  in.get("targets", v.targets);
  in.get("schedule", v.schedule);
  in.get("keep_last", v.keep_last);
  in.get("retention", v.retention);
  in.get("mode", v.mode);
  in.get("enabled", v.enabled);
  in.get("after_job_id", v.after_job_id);
  in.get("after_restore_id", v.after_restore_id);
  return in.done();
}

// The body turned into a task, or the first validation text.
Result<Job> toJob(const JobIn& in, int64_t id) {
  // This check has to come before the host_id fallback below, which calls front() on the targets.
  if (in.targets.empty()) return err("select at least one guest");
  Job j;
  j.id = id;
  // Example: host_id 0 with a first target on host 2 gives a task on host 2; host_id 5 gives host
  // 5 whatever the targets say.
  j.host_id = in.host_id != 0 ? in.host_id : in.targets.front().host_id;
  j.targets = in.targets;
  j.schedule = std::string(trimSpace(in.schedule));
  // An empty schedule is allowed; a non-empty one must parse, and its parse error is returned
  // behind "schedule: ".
  if (!j.schedule.empty()) {
    if (auto s = parseSchedule(j.schedule); !s) return err("schedule: " + s.error().message());
  }
  // The default comes from keep_last: 0 or -3 give Retention{"last", 1}, 7 gives {"last", 7}. A
  // retention in the body replaces it once normalize accepts it; otherwise TNVK_TRY returns
  // normalize's error.
  Retention r{"last", std::max<int64_t>(in.keep_last, 1)};
  if (in.retention) r = TNVK_TRY(normalize(*in.retention));
  j.retention = r;
  // keep_last mirrors the count only for "last" retention; any other mode stores 10000.
  j.keep_last = r.mode == "last" ? r.last : 10000;
  j.mode =
      in.mode == "snapshot" || in.mode == "suspend" || in.mode == "stop" ? in.mode : "snapshot";
  j.name = std::string(trimSpace(in.name));
  if (j.name.empty()) j.name = "backup";
  j.after_job_id = in.after_job_id;
  // Example: after_job_id 4 with after_restore_id 9 gives after_job_id 4 and after_restore_id 0.
  j.after_restore_id = in.after_job_id != 0 ? 0 : in.after_restore_id;
  // A task started by another task's finish keeps no timer: its schedule is cleared even if the
  // body gave a valid one.
  if (j.after_job_id != 0 || j.after_restore_id != 0) j.schedule.clear();
  j.enabled = in.enabled;
  return j;
}

// The retention in force: the stored one, or "last" with keep_last for tasks
// saved before tasks had one.
Retention retentionOf(const Job& j) {
  // Example: an old task with keep_last 0 and no retention is reported as keeping the last 1.
  if (j.retention) return *j.retention;
  return Retention{"last", std::max<int64_t>(j.keep_last, 1)};
}

Json okJson() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

Json noteJson(std::string_view note) {
  Json j = Json::object();
  j["note"] = note;
  return j;
}

// The shape of one backup in the list: the time in RFC 3339 and only the number of disks, not the
// disks themselves.
Json backupInfo(const Manifest& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["vmid"] = m.vmid;
  j["name"] = m.name;
  j["type"] = m.type;
  j["host"] = m.host;
  j["host_id"] = m.host_id;
  j["time"] = formatRfc3339(m.time);
  j["size"] = m.size;
  j["bytes_read"] = m.bytes_read;
  j["bytes_stored"] = m.bytes_stored;
  j["incremental"] = m.incremental;
  j["disks"] = m.disks.size();
  return j;
}

struct SettingsIn {
  std::string host_load;
};
Result<> fromJson(const Json& j, SettingsIn& v) {
  JsonIn in(j);
  in.get("host_load", v.host_load);
  return in.done();
}

}  // namespace

// Every route below works on the store, runner and chunk store of parts_, which must therefore be
// set before this runs.
void Server::registerJobRoutes() {
  Store& st = *parts_.store;
  Runner& runner = *parts_.runner;
  ChunkStore& chunks = *parts_.chunks;

  router_.add("GET", "/api/jobs", [&](Call& c) {
    Json out = Json::array();
    // Each task is a copy, so the run-time fields filled in below reach the answer but never the
    // stored task.
    for (Job j : st.jobs()) {
      j.next_run = runner.nextRun(j.id);
      j.retention = retentionOf(j);
      j.retention_summary = summary(*j.retention);
      j.running = runner.isJobRunning(j.id);
      out.push_back(toJson(j, JsonFor::kApi));
    }
    writeJSON(c.res, 200, out);
  });

  // Order: the host must exist, the body must make a valid task, and the trigger must pass
  // checkTrigger with an empty key (the task has none yet); only then is it added and the runner
  // resynced.
  router_.add("POST", "/api/jobs", [&](Call& c) {
    JobIn in;
    if (!readJSON(c, in)) return;
    if (!st.host(in.host_id)) return fail(c.res, 400, "no such host");
    auto job = toJob(in, 0);
    if (!job) return fail(c.res, 400, job.error().message());
    if (auto r = checkTrigger(st, "", job->after_job_id, job->after_restore_id); !r) {
      return fail(c.res, 400, r.error().message());
    }
    if (auto r = st.addJob(*job); !r) return fail(c.res, 500, r.error().message());
    // The runner learns of the new task's schedule or trigger only through this resync.
    runner.resync();
    Json j = Json::object();
    j["id"] = job->id;
    writeJSON(c.res, 200, j);
  });

  // A missing task answers 404 before the body is read; checkTrigger gets the task's own key,
  // "job:<id>".
  router_.add("PUT", "/api/jobs/{id}", [&](Call& c) {
    int64_t id = c.pathInt("id");
    if (!st.job(id)) return fail(c.res, 404, "no such task");
    JobIn in;
    if (!readJSON(c, in)) return;
    auto job = toJob(in, id);
    if (!job) return fail(c.res, 400, job.error().message());
    if (auto r =
            checkTrigger(st, fmt::format("job:{}", id), job->after_job_id, job->after_restore_id);
        !r) {
      return fail(c.res, 400, r.error().message());
    }
    if (auto r = st.updateJob(*job); !r) {
      // Deleted between the check and the change.
      if (r.error().is(ErrorKind::kNotFound)) return fail(c.res, 404, "no such task");
      return fail(c.res, 500, r.error().message());
    }
    runner.resync();
    writeJSON(c.res, 200, okJson());
  });

  // No existence check: whatever error deleteJob returns, of any kind, answers 500.
  router_.add("DELETE", "/api/jobs/{id}", [&](Call& c) {
    if (auto r = st.deleteJob(c.pathInt("id")); !r) return fail(c.res, 500, r.error().message());
    runner.resync();
    writeJSON(c.res, 200, okJson());
  });

  // 404 for an unknown task and 409 when it already runs; runJobAsync does not wait, so 200 only
  // means started.
  router_.add("POST", "/api/jobs/{id}/run", [&](Call& c) {
    int64_t id = c.pathInt("id");
    if (!st.job(id)) return fail(c.res, 404, "no such task");
    if (runner.isJobRunning(id)) return fail(c.res, 409, "this task is already running");
    runner.runJobAsync(id);
    writeJSON(c.res, 200, noteJson("started; watch Activity"));
  });

  router_.add("POST", "/api/jobs/{id}/stop", [&](Call& c) {
    if (!runner.stopJob(c.pathInt("id"))) return fail(c.res, 409, "this task is not running");
    writeJSON(c.res, 200, okJson());
  });

  router_.add("GET", "/api/backups", [&](Call& c) {
    int64_t vmid = 0;
    // A missing or unparsable vmid leaves 0, which is passed to manifests as it stands.
    if (c.req.has_param("vmid")) vmid = parseInt(c.req.get_param_value("vmid")).value_or(0);
    auto list = chunks.manifests(vmid);
    if (!list) return fail(c.res, 500, list.error().message());
    Json out = Json::array();
    for (const Manifest& m : *list) out.push_back(backupInfo(m));
    writeJSON(c.res, 200, out);
  });

  // Backup ids are unique per VMID only: "?vmid=N" says whose backup; without
  // it an id that several guests have is refused rather than guessed.
  router_.add("DELETE", "/api/backups/{id}", [&](Call& c) {
    // Example: "?vmid=abc" and "?vmid=-2" both parse to at most 0 and answer 400; no vmid at all
    // searches by id alone.
    int64_t vmid = 0;
    if (c.req.has_param("vmid")) {
      vmid = parseInt(c.req.get_param_value("vmid")).value_or(0);
      if (vmid <= 0) return fail(c.res, 400, "vmid must be a guest's VMID");
    }
    auto m =
        vmid != 0 ? chunks.findManifest(vmid, c.param("id")) : chunks.findManifest(c.param("id"));
    if (!m) {
      // Only an ambiguous id answers 409 with the hint; every other lookup error answers 404 with
      // its own text.
      const bool ambiguous = m.error().is(ErrorKind::kAmbiguous);
      return fail(c.res, ambiguous ? 409 : 404,
                  ambiguous
                      ? m.error().message() + "; add ?vmid= with the guest's VMID to say which"
                      : m.error().message());
    }
    // The manifest's own vmid and id are used, so the delete hits exactly the backup found above.
    if (auto r = chunks.deleteManifest(m->vmid, m->id); !r) {
      return fail(c.res, 500, r.error().message());
    }
    int64_t freed = 0;
    // A failed collection leaves freed_bytes at 0 and does not fail the answer, as the backup is
    // already deleted.
    if (auto gc = chunks.gc(std::chrono::hours(1)); gc) freed = gc->bytes;
    logf("backup {} of guest {} deleted", m->id, m->vmid);
    Json j = okJson();
    j["freed_bytes"] = freed;
    writeJSON(c.res, 200, j);
  });

  router_.add("GET", "/api/repo", [&](Call& c) {
    Json j = Json::object();
    j["path"] = config_.store_path;
    j["used_bytes"] = chunks.usage();
    writeJSON(c.res, 200, j);
  });

  // checkStore returning false means a check is already under way, so 409.
  router_.add("POST", "/api/repo/check", [&](Call& c) {
    if (!runner.checkStore()) {
      return fail(c.res, 409, "a check is already running; see Activity");
    }
    writeJSON(c.res, 200, noteJson("check started; watch Activity"));
  });

  router_.add("GET", "/api/settings", [&](Call& c) {
    Json j = Json::object();
    std::string load = st.settings().host_load;
    // The store keeps "normal" as the empty string, so empty is shown as "normal".
    j["host_load"] = load.empty() ? "normal" : load;
    writeJSON(c.res, 200, j);
  });

  router_.add("POST", "/api/settings", [&](Call& c) {
    SettingsIn in;
    if (!readJSON(c, in)) return;
    if (in.host_load != "low" && in.host_load != "normal") {
      return fail(c.res, 400, "host_load must be low or normal");
    }
    // Stored as "low" or the empty string, which GET turns back into "normal".
    std::string value = in.host_load == "low" ? "low" : "";
    if (auto r = st.updateSettings([&](Settings& s) { s.host_load = value; }); !r) {
      return fail(c.res, 500, r.error().message());
    }
    writeJSON(c.res, 200, okJson());
  });

  router_.add("POST", "/api/runs/{id}/stop", [&](Call& c) {
    if (!runner.stopRun(c.pathInt("id"))) {
      return fail(c.res, 409, "this run is not running or cannot be stopped");
    }
    writeJSON(c.res, 200, okJson());
  });
}

}  // namespace tnvk
