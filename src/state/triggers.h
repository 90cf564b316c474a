// Task triggers: a backup task or a restore task can run after another task
// ("after_job_id" names a backup task, "after_restore_id" a restore task).
// Every task has a key, "job:<id>" or "restore:<id>"; the graph of who follows
// whom is built from the stored tasks whenever it is needed, never kept.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "state/records.h"

namespace tnvk {

class Store;

// The key of the task a trigger names: "job:<after_job_id>" when that is not
// 0, else "restore:<after_restore_id>" when that is not 0, else empty.
std::string triggerKey(int64_t after_job_id, int64_t after_restore_id);
// A task's own key.
std::string jobKey(int64_t job_id);
std::string standbyKey(int64_t standby_id);

struct TriggerGraph {
  std::map<std::string, std::string> edges;  // own key -> trigger key, tasks with a trigger only
  std::map<std::string, std::string> names;  // own key -> task name
};

TriggerGraph triggerGraph(const std::vector<Job>& jobs, const std::vector<Standby>& standby);

// Whether a task (own key, empty for a task being added) may follow the task
// the two ids name. Fails with
//   "a task cannot trigger itself",
//   "the chosen trigger task does not exist", or
//   "circular trigger: "A" starts "B" starts "A" - they would start each other
//   endlessly; choose another trigger".
// Reads the store through its ordinary operations and holds no lock across
// the check, so two changes at the same moment are each judged against the
// state before the other.
Result<> checkTrigger(const Store& st, std::string_view own_key, int64_t after_job_id,
                      int64_t after_restore_id);

// The loop that following `trigger_key` would close through `own_key`, as the
// quoted task names joined by " starts " from the own task back to itself, or
// empty when there is none (also when either key is empty). A loop further
// along that does not pass through the own task is not this task's to refuse.
std::string triggerLoop(const TriggerGraph& graph, const std::string& own_key,
                        const std::string& trigger_key);

}  // namespace tnvk
