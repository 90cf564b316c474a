/*
 * Decides whether a task may run after another one. Each task gets a key, and triggerGraph
 * rebuilds the "who follows whom" edges from the stored tasks. triggerLoop then walks those edges
 * from the proposed trigger to see whether the chain returns to the task itself. checkTrigger runs
 * that walk only after the cheaper self and existence checks pass.
 */
#include "state/triggers.h"

#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "state/store.h"

namespace tnvk {

std::string triggerKey(int64_t after_job_id, int64_t after_restore_id) {
  // A nonzero job id wins even when a restore id is also set, so (3, 5) gives "job:3".
  if (after_job_id != 0) return jobKey(after_job_id);
  if (after_restore_id != 0) return standbyKey(after_restore_id);
  return "";
}

std::string jobKey(int64_t job_id) {
  return fmt::format("job:{}", job_id);
}

std::string standbyKey(int64_t standby_id) {
  return fmt::format("restore:{}", standby_id);
}

TriggerGraph triggerGraph(const std::vector<Job>& jobs, const std::vector<Standby>& standby) {
  TriggerGraph g;
  auto add = [&](const std::string& own, const std::string& name, int64_t after_job,
                 int64_t after_restore) {
    g.names[own] = name;
    // A trigger id with no stored task still becomes an edge target; triggerLoop then shows its
    // bare key in place of a name.
    if (std::string t = triggerKey(after_job, after_restore); !t.empty()) g.edges[own] = t;
  };
  for (const Job& j : jobs) add(jobKey(j.id), j.name, j.after_job_id, j.after_restore_id);
  for (const Standby& s : standby) {
    add(standbyKey(s.id), s.name, s.after_job_id, s.after_restore_id);
  }
  return g;
}

std::string triggerLoop(const TriggerGraph& graph, const std::string& own_key,
                        const std::string& trigger_key) {
  if (own_key.empty() || trigger_key.empty()) return "";
  // Judge the change as if it were already made.
  auto edges = graph.edges;
  edges[own_key] = trigger_key;

  std::vector<std::string> path{own_key};
  std::set<std::string> visited{own_key};
  std::string cur = trigger_key;
  bool loop = false;
  // The walk stops when it reaches a key with no edge, which turns cur into the empty string.
  while (!cur.empty()) {
    path.push_back(cur);
    if (cur == own_key) {
      loop = true;
      break;
    }
    // A loop ahead that does not come back here: each task follows at most
    // one other, so this walk would circle it for ever.
    if (!visited.insert(cur).second) break;
    auto e = edges.find(cur);
    cur = e == edges.end() ? std::string() : e->second;
  }
  if (!loop) return "";

  // Who starts whom: the path runs against the direction of starting.
  std::string out;
  // With own C, trigger A, A after B, B after C, the path is C, A, B, C; read backwards it gives
  // "C" starts "B" starts "A" starts "C".
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!out.empty()) out += " starts ";
    auto n = graph.names.find(*it);
    out += quote(n == graph.names.end() ? *it : n->second);
  }
  return out;
}

Result<> checkTrigger(const Store& st, std::string_view own_key, int64_t after_job_id,
                      int64_t after_restore_id) {
  std::string trigger = triggerKey(after_job_id, after_restore_id);
  if (trigger.empty()) return {};
  if (trigger == own_key) return err("a task cannot trigger itself");
  // Uses the same precedence as triggerKey, so a nonzero job id is checked even when a restore id
  // is also given.
  bool exists = after_job_id != 0 ? st.job(after_job_id).has_value()
                                  : st.standbyTask(after_restore_id).has_value();
  if (!exists) return err("the chosen trigger task does not exist");
  // A task being added has no key, so nothing can follow it yet and no loop can pass through it.
  if (own_key.empty()) return {};
  std::string loop =
      triggerLoop(triggerGraph(st.jobs(), st.standbyTasks()), std::string(own_key), trigger);
  if (!loop.empty()) {
    return errf(
        "circular trigger: {} - they would start each other endlessly; choose another "
        "trigger",
        loop);
  }
  return {};
}

}  // namespace tnvk
