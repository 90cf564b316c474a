// Backup tasks: list, add, change, delete, run now, stop.
#include <algorithm>

#include "common/text.h"
#include "runner/runner.h"
#include "runner/schedule.h"
#include "server/api.h"
#include "state/triggers.h"
#include "store/retention.h"

namespace tnvk {

namespace {

// The body of adding or changing a backup task.
struct JobIn {
  std::string name;
  int64_t host_id = 0;
  std::vector<Target> targets;
  std::string schedule;
  int64_t keep_last = 0;
  std::optional<Retention> retention;
  std::string mode;
  bool enabled = false;
  int64_t after_job_id = 0;
  int64_t after_restore_id = 0;
};

Result<> fromJSON(const JSON& j, JobIn& v) {
  JSONIn in(j);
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
  if (in.targets.empty()) return err("select at least one guest");
  Job j;
  j.id = id;
  j.host_id = in.host_id != 0 ? in.host_id : in.targets.front().host_id;
  j.targets = in.targets;
  j.schedule = std::string(trimSpace(in.schedule));
  if (!j.schedule.empty()) {
    if (auto s = parseSchedule(j.schedule); !s) return err("schedule: " + s.error().message());
  }
  Retention r{"last", std::max<int64_t>(in.keep_last, 1)};
  if (in.retention) r = TNVK_TRY(normalize(*in.retention));
  j.retention = r;
  j.keep_last = r.mode == "last" ? r.last : 10000;
  j.mode = parseBackupMode(in.mode);
  j.name = std::string(trimSpace(in.name));
  if (j.name.empty()) j.name = "backup";
  j.after_job_id = in.after_job_id;
  j.after_restore_id = in.after_job_id != 0 ? 0 : in.after_restore_id;
  if (j.after_job_id != 0 || j.after_restore_id != 0) j.schedule.clear();
  j.enabled = in.enabled;
  return j;
}

JSON noteJSON(std::string_view note) {
  JSON j = JSON::object();
  j["note"] = note;
  return j;
}

}  // namespace

void registerJobRoutes(Router& router, const JobRoutesDeps& deps) {
  Store& st = deps.state;
  Runner& runner = deps.runner;
  RunRegistry& runs = deps.runs;

  router.add("GET", "/api/jobs", [&st, &runner](Call& c) {
    JSON out = JSON::array();
    for (Job j : st.jobs()) {
      j.next_run = runner.nextRun(j.id);
      j.retention = retentionOf(j);
      j.retention_summary = summary(*j.retention);
      j.running = runner.isJobRunning(j.id);
      out.push_back(toJSON(j, JSONFor::kAPI));
    }
    writeJSON(c.res, 200, out);
  });

  router.add("POST", "/api/jobs", [&st, &runner](Call& c) {
    JobIn in;
    if (!readJSON(c, in)) return;
    if (!st.host(in.host_id)) return fail(c.res, 400, "no such host");
    auto job = toJob(in, 0);
    if (!job) return fail(c.res, 400, job.error().message());
    if (auto r = checkTrigger(st, "", job->after_job_id, job->after_restore_id); !r) {
      return fail(c.res, 400, r.error().message());
    }
    if (auto r = st.addJob(*job); !r) return fail(c.res, 500, r.error().message());
    runner.resync();
    JSON j = JSON::object();
    j["id"] = job->id;
    writeJSON(c.res, 200, j);
  });

  router.add("PUT", "/api/jobs/{id}", [&st, &runner](Call& c) {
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
    writeJSON(c.res, 200, okJSON());
  });

  router.add("DELETE", "/api/jobs/{id}", [&st, &runner](Call& c) {
    if (auto r = st.deleteJob(c.pathInt("id")); !r) return fail(c.res, 500, r.error().message());
    runner.resync();
    writeJSON(c.res, 200, okJSON());
  });

  router.add("POST", "/api/jobs/{id}/run", [&st, &runner](Call& c) {
    int64_t id = c.pathInt("id");
    if (!st.job(id)) return fail(c.res, 404, "no such task");
    if (runner.isJobRunning(id)) return fail(c.res, 409, "this task is already running");
    runner.runJobAsync(id);
    writeJSON(c.res, 200, noteJSON("started; watch Activity"));
  });

  router.add("POST", "/api/jobs/{id}/stop", [&runs](Call& c) {
    if (!runs.stopTask({TaskKind::kBackup, c.pathInt("id")})) {
      return fail(c.res, 409, "this task is not running");
    }
    writeJSON(c.res, 200, okJSON());
  });
}

}  // namespace tnvk
