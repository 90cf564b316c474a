// The per-run context: everything one run of an engine works with, built
// when the run starts and handed to the engine as one explicit object.
//
// Engines (backup, restore, standby, export) take a RunContext for their
// work, or RunServices for the step that opens the run (OpenRun), and never
// reach for process-wide objects on their own; nothing in here knows the
// scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/runlog.h"
#include "hostaccess/ssh/ssh.h"
#include "run/registry.h"
#include "state/records.h"
#include "state/store.h"

namespace tnvk {

class ChunkStore;

// The most parallel streams per disk a run uses. Each stream is a reader
// and a digest worker on the host's NBD server, whose client slots are
// sized from it (see nbdSlots).
constexpr int kMaxStreams = 16;
// The Streams setting as runs use it: at least 1, at most kMaxStreams.
constexpr int boundedStreams(int streams) {
  return streams < 1 ? 1 : streams > kMaxStreams ? kMaxStreams : streams;
}
// The client slots an NBD server on the host needs for `streams` readers
// and as many digest workers at once, and one for the helper's own probe.
constexpr int nbdSlots(int streams) {
  return 2 * boundedStreams(streams) + 1;
}

// The process-wide objects runs use; owned by main for the life of the
// process.
struct RunServices {
  Store& state;
  ChunkStore& chunks;
  SSH& ssh;
  RunRegistry& runs;
  int streams = 6;         // parallel streams per disk (Streams; bounded by boundedStreams)
  std::string export_dir;  // the folder for OVA exports
};

// What one run works with. Made by OpenRun for real runs; tests build one
// directly with their own log and progress functions.
struct RunContext {
  Store& state;
  ChunkStore& chunks;
  SSH& ssh;
  RunRegistry& runs;  // tracks the run's remote processes for shutdown
  int64_t run_id = 0;
  // The run's stop signal: looked at between steps, never waited on alone.
  std::stop_token stop;
  // Appends to the run's log (from any thread); may be empty.
  LogFn log;
  // Bytes so far and percent (-1 when not known) into the run record; may be empty.
  ProgressFn progress;
  // Parallel streams per disk for this run (1 to kMaxStreams).
  int streams = 1;
  std::string export_dir;

  // Registers a remote process so that a shutdown kills it.
  [[nodiscard]] Tracked track(KillFn kill) const { return runs.track(std::move(kill)); }
  bool stopRequested() const { return stop.stop_requested(); }
};

// How a run is opened.
struct RunStart {
  // The run record as the engine fills it (kind, job_id, job_name, host_id,
  // vmid, guest_name, guest_type); the store fills the rest.
  Run record;
  // The task the run belongs to (its stop stops the whole task), or none.
  TaskRef task;
  // Wait for a run slot first (guest backups and restore-task syncs).
  bool slot = false;
  // Register a stop control: a user can stop the run. A run that never
  // looks at its stop signal must say false, so that a stop request is
  // refused instead of being accepted and ignored.
  bool stoppable = true;
};

// One run in progress: its slot, its record and its stop control. The stop
// control is registered for the object's whole life and removed when it
// goes. The record is finished by the engine (finish), never implicitly.
class OpenRun {
 public:
  // Waits for a slot when asked, records the run and registers its stop
  // control. "stopped by user" with no run record when the registry
  // stopped while waiting or the run's task was asked to stop first.
  static Result<std::unique_ptr<OpenRun>> open(RunServices& svc, RunStart start);
  ~OpenRun();
  OpenRun(const OpenRun&) = delete;
  OpenRun& operator=(const OpenRun&) = delete;

  RunContext& context() { return ctx_; }
  int64_t runId() const { return ctx_.run_id; }
  // Ends the run record: status, the backup it made or used, the bytes.
  void finish(RunStatus status, const std::string& snapshot_id, int64_t bytes);

 private:
  OpenRun(RunServices& svc, int64_t run_id, std::shared_ptr<RunCtl> ctl, bool registered,
          RunSlot slot);

  RunServices& svc_;
  std::shared_ptr<RunCtl> ctl_;
  const bool registered_;  // ctl_ is in the registry
  RunSlot slot_;
  RunContext ctx_;
};

// One guest of a backup task as the scheduler hands it to the backup engine.
struct BackupOrder {
  int64_t vmid = 0;
  std::string name, node;
  GuestType type = GuestType::kQemu;
  Host host;
  BackupMode mode = BackupMode::kSnapshot;
  int64_t keep_last = 0;
  Job job;
};

// The SSH login of a host record.
SSHLogin loginFor(const Host& host);

}  // namespace tnvk
