/*
 * Builds SSH logins from host records and opens runs. OpenRun::open optionally waits for a run
 * slot, refuses when the run's task is stopping, records the run and, for stoppable runs,
 * registers a stop control. The constructor builds the RunContext, whose log and progress
 * functions write into that run record. The destructor removes the stop control again; the record
 * itself is ended only by finish.
 */
#include "run/context.h"

#include <algorithm>

namespace tnvk {

SSHLogin loginFor(const Host& h) {
  SSHLogin l;
  l.host_id = h.id;
  l.name = h.name;
  l.address = h.address;
  // A port of 0 means the default SSH port 22.
  l.port = h.ssh_port != 0 ? h.ssh_port : 22;
  l.user = h.ssh_user;
  // Key login only when ssh_auth is exactly "key"; any other value uses the password.
  l.use_key = h.ssh_auth == "key";
  l.password = h.ssh_password;
  l.host_key = h.ssh_host_key;
  return l;
}

Result<std::unique_ptr<OpenRun>> OpenRun::open(RunServices& svc, RunStart start) {
  RunSlot slot;
  if (start.slot) {
    slot = svc.runs.takeSlot();
    // An empty slot means the registry shut down while waiting, and no run is recorded.
    if (!slot) return unexpected(stoppedError());  // shut down while waiting
  }
  // Checked after the slot wait, so a task stopped meanwhile gets no run record.
  if (start.task && svc.runs.taskStopping(start.task)) return unexpected(stoppedError());
  svc.state.startRun(start.record);
  // startRun fills in the record's id.
  const int64_t run_id = start.record.id;
  // A run that cannot be stopped gets its own RunCtl outside the registry; its stop token still
  // exists but nothing in the registry reaches it.
  auto ctl = start.stoppable ? svc.runs.beginRun(run_id, start.task) : std::make_shared<RunCtl>();
  return std::unique_ptr<OpenRun>(
      new OpenRun(svc, run_id, std::move(ctl), start.stoppable, std::move(slot)));
}

OpenRun::OpenRun(RunServices& svc, int64_t run_id, std::shared_ptr<RunCtl> ctl, bool registered,
                 RunSlot slot)
    : svc_(svc),
      ctl_(std::move(ctl)),
      registered_(registered),
      slot_(std::move(slot)),
      ctx_{.state = svc.state,
           .chunks = svc.chunks,
           .ssh = svc.ssh,
           .runs = svc.runs,
           .run_id = run_id,
           .stop = ctl_->stop.get_token(),
           .log = {},
           .progress = {},
           .streams = svc.state.settings().host_load == "low" ? 2 : boundedStreams(svc.streams),
           .export_dir = svc.export_dir} {
  Store* state = &svc.state;
  // The functions capture the store and the run id, not this, so they hold no pointer into the
  // OpenRun.
  ctx_.log = [state, run_id](std::string_view text) { state->appendRunLog(run_id, text); };
  ctx_.progress = [state, run_id](int64_t bytes, int percent) {
    state->updateRunProgress(run_id, bytes, percent);
  };
}

OpenRun::~OpenRun() {
  // Only runs whose control was put into the registry are removed from it.
  if (registered_) svc_.runs.endRun(ctx_.run_id);
}

void OpenRun::finish(RunStatus status, const std::string& snapshot_id, int64_t bytes) {
  svc_.state.finishRun(ctx_.run_id, status, snapshot_id, bytes);
}

}  // namespace tnvk
