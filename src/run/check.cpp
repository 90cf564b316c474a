/*
 * Runs the store check as a recorded run. StartStoreCheck holds a process-wide mutex while it
 * looks for a running check among the latest 20 runs and, if none is found, records a new run that
 * cannot be stopped. It then hands checkRun to the registry's threads. checkRun drives
 * ChunkStore::check, reports progress as a percent of blocks, logs each problem and the affected
 * backups and guests, and finishes the run ok or failed.
 */
#include "run/check.h"

#include <algorithm>
#include <mutex>

#include <fmt/ranges.h>

#include "store/chunkstore.h"

namespace tnvk {
namespace {

// Makes "is a check running?" and recording a new one a single step, or two
// requests at once would both start a check.
std::mutex g_check_mu;

void checkRun(OpenRun& run) {
  RunContext& ctx = run.context();
  const LogFn& log = ctx.log;
  logTo(log, "Checking every stored block against its hash\n");
  auto result = ctx.chunks.check([&](int64_t done, int64_t total) {
    // Bytes stay 0; the percent comes from block counts, for example 50 of 200 gives 25, with the
    // total clamped to 1.
    ctx.progress(0, static_cast<int>(done * 100 / std::max<int64_t>(total, 1)));
  });
  // A check that cannot complete fails the run with its error and no problem list.
  if (!result) {
    logTo(log, "\nFAILED: {}\n", result.error().message());
    run.finish(RunStatus::kFailed, "", 0);
    return;
  }
  logTo(log, "{} blocks checked\n", result->verified);
  if (result->problems.empty()) {
    logTo(log, "\nDone: all backups are intact\n");
    run.finish(RunStatus::kOk, "", 0);
    return;
  }
  for (const std::string& line : result->problems) logTo(log, "{}\n", line);
  // The set-aside line is logged only when blocks were actually set aside.
  if (result->set_aside > 0) {
    logTo(log, "{} damaged block(s) set aside, so that no backup uses them again\n",
          result->set_aside);
  }
  logTo(log, "backups affected: {}\n", fmt::join(result->affected, ", "));
  logTo(log,
        "the next backup of VMID {} stores those blocks again where the guest still holds "
        "their data, which repairs these backups\n",
        fmt::join(result->affected_guests, ", "));
  logTo(log, "\nFAILED: {} problem(s) found\n", result->problems.size());
  run.finish(RunStatus::kFailed, "", 0);
}

}  // namespace

bool StartStoreCheck(RunServices& svc) {
  std::shared_ptr<OpenRun> run;
  {
    std::lock_guard lk(g_check_mu);
    // Only the 20 latest runs are looked at; a running check older than those does not block a new
    // one.
    for (const Run& r : svc.state.runs(20)) {
      if (r.kind == RunKind::kCheck && r.status == RunStatus::kRunning) return false;
    }
    RunStart start;
    start.record.kind = RunKind::kCheck;
    start.record.job_name = "check backups for damage";
    start.stoppable = false;  // a check reads the store to its end
    auto opened = OpenRun::open(svc, std::move(start));
    if (!opened) return false;  // the server is shutting down
    run = std::move(*opened);
  }
  // The lock is released before spawning; the thread holds the run through its own copy of the
  // shared pointer.
  svc.runs.spawn([run] { checkRun(*run); });
  return true;
}

}  // namespace tnvk
