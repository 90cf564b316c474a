// The dashboard: how well the guests are protected, computed afresh from the
// records on every request (nothing of it is stored).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "state/records.h"
#include "store/chunkstore.h"
#include "store/manifest.h"

namespace tnvk {

struct OverviewDay {
  std::string date;  // day key, local time
  int64_t ok = 0;
  int64_t failed = 0;
  int64_t bytes_read = 0;
  int64_t bytes_stored = 0;
};

struct OverviewRunning {
  std::string task;
  std::string guest;
  std::string kind;
  int percent = 0;
};

struct OverviewNext {
  std::string task;
  std::string kind;  // "backup" or "restore"
  int64_t at = 0;
};

struct OverviewVM {
  int64_t host_id = 0;
  std::string host;  // empty when the host is gone
  int64_t vmid = 0;
  std::string name;
  std::string task;
  int64_t last = 0;
  int64_t versions = 0;
  std::string status;  // "ok", "failed", "running", "overdue", "never"
};

struct OverviewEvent {
  int64_t at = 0;
  std::string text;
  bool failed = false;
  int64_t run_id = 0;
};

struct Overview {
  int64_t hosts = 0;
  int64_t protected_guests = 0;
  int64_t backup_tasks = 0;
  int64_t restore_tasks = 0;
  std::vector<OverviewDay> calendar;  // 35 days, today last
  std::vector<OverviewDay> transfer;  // 14 days, today last
  std::vector<OverviewRunning> running;
  std::optional<OverviewNext> next;
  std::vector<OverviewVM> vms;
  int64_t stored = 0;
  int64_t disk_size = 0;
  int64_t logical_all = 0;
  int64_t versions = 0;
  int64_t volume_total = 0;
  int64_t volume_free = 0;
  std::vector<OverviewEvent> events;  // newest first, at most 8
  std::string today;
  int first_weekday = 1;
};

// Everything the dashboard is made of, read once per request.
struct OverviewInputs {
  std::vector<Host> hosts;
  std::vector<Job> jobs;
  std::vector<Standby> restore_tasks;
  std::vector<Run> runs;  // newest first
  std::map<std::string, DayStats> days;
  std::vector<Manifest> backups;
  std::optional<UsageInfo> usage;  // none when the figures could not be read
  // The next start of a task, 0 when none.
  std::function<int64_t(int64_t job_id)> next_run;
  std::function<int64_t(int64_t standby_id)> next_restore_run;
};

// "VMID NAME", or the VMID alone for an empty name.
std::string guestLabel(int64_t vmid, const std::string& name);

Overview buildOverview(const OverviewInputs& in, int64_t now);

JSON toJSON(const Overview& o);

}  // namespace tnvk
