/*
 * Builds the dashboard figures from one set of records read for a request, and turns them into the
 * JSON the console shows. `buildOverview` works in passes over the same inputs: per-day counts for
 * the calendar and transfer charts, the runs in progress and the earliest next start, then one
 * entry per guest, keyed by host id and VMID, gathered from the backups and the enabled jobs'
 * targets. Each guest then gets a status from its newest finished backup run and its schedule, and
 * the newest finished runs become the event list. Both `in.runs` and the guests rely on the runs
 * being newest first.
 */
#include "server/overview.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <tuple>

#include "common/text.h"
#include "runner/schedule.h"

namespace tnvk {

namespace {

using GuestKey = std::pair<int64_t, int64_t>;  // host id, VMID

int64_t unixSeconds(const Timestamp& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.at.time_since_epoch()).count();
}

// The day keys from `count - 1` days before now's local date up to that date.
// Days are stepped on the calendar (noon of each date), so a day of 23 or 25
// hours is still one day.
std::vector<std::string> lastDays(int64_t now, int count) {
  // `mktime` normalizes a day of the month below 1: on 2 March, going back 2 days gives day 0,
  // which becomes the last day of February, so no month arithmetic is needed here.
  std::time_t t = now;
  std::tm today{};
  localtime_r(&t, &today);
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(count));
  for (int back = count - 1; back >= 0; --back) {
    std::tm d{};
    d.tm_year = today.tm_year;
    d.tm_mon = today.tm_mon;
    d.tm_mday = today.tm_mday - back;
    d.tm_hour = 12;
    d.tm_isdst = -1;
    keys.push_back(dayKey(std::mktime(&d)));
  }
  return keys;
}

struct Guest {
  OverviewVM vm;
  int64_t newest_size = 0;
  std::optional<Schedule> schedule;
  bool running = false;
};

// Lower ranks sort first, so problems head the list; "ok" and any unknown status share the last
// rank.
int statusRank(const std::string& s) {
  if (s == "failed") return 0;
  if (s == "overdue") return 1;
  if (s == "never") return 2;
  if (s == "running") return 3;
  return 4;
}

}  // namespace

std::string guestLabel(int64_t vmid, const std::string& name) {
  return name.empty() ? std::to_string(vmid) : std::to_string(vmid) + " " + name;
}

Overview buildOverview(const OverviewInputs& in, int64_t now) {
  Overview o;
  o.hosts = static_cast<int64_t>(in.hosts.size());
  o.backup_tasks = static_cast<int64_t>(in.jobs.size());
  o.restore_tasks = static_cast<int64_t>(in.restore_tasks.size());
  o.today = dayKey(now);

  // Per-day figures for days the counters do not hold.
  std::map<std::string, OverviewDay> fallback;
  // Runs not yet finished (finished_at 0) and runs other than backups and restores are left out of
  // the day counts.
  for (const Run& r : in.runs) {
    if (r.finished_at == 0 || (r.kind != RunKind::kBackup && r.kind != RunKind::kRestore)) continue;
    OverviewDay& d = fallback[dayKey(r.finished_at)];
    if (r.status == RunStatus::kOk) ++d.ok;
    if (r.status == RunStatus::kFailed) ++d.failed;
  }
  for (const Manifest& m : in.backups) {
    OverviewDay& d = fallback[dayKey(unixSeconds(m.time))];
    d.bytes_read += m.bytes_read;
    d.bytes_stored += m.bytes_stored;
  }
  // A day the counters hold is taken from them alone, with nothing added from the fallback; a day
  // in neither gives zeros with its date set.
  auto dayOf = [&](const std::string& key) {
    OverviewDay d;
    if (auto it = in.days.find(key); it != in.days.end()) {
      const DayStats& s = it->second;
      d.ok = s.backups_ok + s.restores_ok;
      d.failed = s.backups_failed + s.restores_failed;
      d.bytes_read = s.bytes_read;
      d.bytes_stored = s.bytes_stored;
    } else if (auto f = fallback.find(key); f != fallback.end()) {
      d = f->second;
    }
    d.date = key;
    return d;
  };
  for (const auto& key : lastDays(now, 35)) o.calendar.push_back(dayOf(key));
  for (const auto& key : lastDays(now, 14)) o.transfer.push_back(dayOf(key));

  std::map<GuestKey, bool> running_guests;
  for (const Run& r : in.runs) {
    if (r.status != RunStatus::kRunning) continue;
    o.running.push_back(OverviewRunning{.task = r.job_name,
                                        .guest = guestLabel(r.vmid, r.guest_name),
                                        .kind = std::string(kindText(r.kind)),
                                        .percent = r.percent});
    // Only a running backup marks its guest as running; running restores are listed but leave the
    // guest's status alone.
    if (r.kind == RunKind::kBackup) running_guests[{r.host_id, r.vmid}] = true;
  }

  for (const Job& j : in.jobs) {
    if (!j.enabled || !in.next_run) continue;
    int64_t at = in.next_run(j.id);
    // The strict comparison keeps the first of several equal start times, and backups are checked
    // before restores, so a backup wins a tie. A start of 0 or less means none.
    if (at > 0 && (!o.next || at < o.next->at)) o.next = OverviewNext{j.name, "backup", at};
  }
  for (const Standby& s : in.restore_tasks) {
    if (!s.enabled || !in.next_restore_run) continue;
    int64_t at = in.next_restore_run(s.id);
    if (at > 0 && (!o.next || at < o.next->at)) o.next = OverviewNext{s.name, "restore", at};
  }

  std::map<int64_t, std::string> host_names;
  for (const Host& h : in.hosts) host_names[h.id] = h.name;
  std::map<GuestKey, Guest> guests;
  // The first caller creates the guest; a later caller only fills in a name that is still empty. A
  // host id with no host record leaves the host name empty.
  auto guestOf = [&](int64_t host_id, int64_t vmid, const std::string& name) -> Guest& {
    auto [it, fresh] = guests.try_emplace({host_id, vmid});
    if (fresh) {
      it->second.vm.host_id = host_id;
      it->second.vm.vmid = vmid;
      if (auto h = host_names.find(host_id); h != host_names.end()) it->second.vm.host = h->second;
    }
    if (it->second.vm.name.empty()) it->second.vm.name = name;
    return it->second;
  };
  for (const Manifest& m : in.backups) {
    Guest& g = guestOf(m.host_id, m.vmid, m.name);
    ++g.vm.versions;
    int64_t at = unixSeconds(m.time);
    // The newest backup sets the size and the name; with equal times, the first one listed keeps
    // them. An empty name in the newest backup keeps the name already there.
    if (at > g.vm.last) {
      g.vm.last = at;
      g.newest_size = m.size;
      if (!m.name.empty()) g.vm.name = m.name;
    }
    o.logical_all += m.size;
  }
  o.versions = static_cast<int64_t>(in.backups.size());
  for (const auto& [k, g] : guests) o.disk_size += g.newest_size;
  // This counts only guests that have backups, because it runs before the job targets below add
  // guests that have none.
  o.protected_guests = static_cast<int64_t>(guests.size());

  for (const Job& j : in.jobs) {
    if (!j.enabled) continue;
    std::optional<Schedule> sched;
    if (!trimSpace(j.schedule).empty()) {
      if (auto s = parseSchedule(trimSpace(j.schedule))) sched = std::move(*s);
    }
    for (const Target& t : j.targets) {
      // A target with host id 0 belongs to its job's host. The first enabled job naming a guest
      // gives it its task and its schedule. A schedule that is empty or does not parse gives none,
      // so that guest is never marked overdue.
      Guest& g = guestOf(t.host_id != 0 ? t.host_id : j.host_id, t.vmid, t.name);
      if (g.vm.task.empty()) {
        g.vm.task = j.name;
        g.schedule = sched;
      }
    }
  }

  std::map<GuestKey, const Run*> latest_backup_run;
  for (const Run& r : in.runs) {
    if (r.kind != RunKind::kBackup || r.status == RunStatus::kRunning) continue;
    // With runs newest first, `try_emplace` keeps the first one seen, which is the newest finished
    // backup run of each guest.
    latest_backup_run.try_emplace({r.host_id, r.vmid}, &r);
  }

  for (auto& [k, g] : guests) {
    auto latest = latest_backup_run.find(k);
    if (running_guests.contains(k)) {
      g.vm.status = "running";
    } else if (latest != latest_backup_run.end() && latest->second->status == RunStatus::kFailed &&
               latest->second->started_at >= g.vm.last) {
      g.vm.status = "failed";
    } else if (g.vm.last != 0) {
      g.vm.status = "ok";
      if (g.schedule) {
        // The hour of grace is measured from the schedule's next start after the last backup: last
        // at 02:00 with a daily 02:00 schedule is due at 02:00 the next day, and overdue only
        // after 03:00.
        if (auto due = g.schedule->next(g.vm.last); due && now > *due + 3600)
          g.vm.status = "overdue";
      }
    } else {
      g.vm.status = "never";
    }
    o.vms.push_back(g.vm);
  }
  // Ties on status, host name and VMID keep the map's order by host id.
  std::stable_sort(o.vms.begin(), o.vms.end(), [](const OverviewVM& a, const OverviewVM& b) {
    return std::tuple(statusRank(a.status), a.host, a.vmid) <
           std::tuple(statusRank(b.status), b.host, b.vmid);
  });

  // Without usage figures the stored size and the volume sizes stay 0.
  if (in.usage) {
    o.stored = in.usage->total;
    o.volume_total = in.usage->volume_total;
    o.volume_free = in.usage->volume_free;
  }

  for (const Run& r : in.runs) {
    // Runs are newest first, so the list holds the eight newest finished backups and restores.
    if (o.events.size() >= 8) break;
    if (r.finished_at == 0 || (r.kind != RunKind::kBackup && r.kind != RunKind::kRestore)) continue;
    std::string actor = r.job_name.empty() ? std::string(kindText(r.kind)) : r.job_name;
    std::string label = guestLabel(r.vmid, r.guest_name);
    std::string text;
    if (r.status == RunStatus::kFailed) {
      text = actor + ": " + label + " failed";
    } else if (r.status == RunStatus::kStopped) {
      text = actor + ": " + label + " stopped";
    } else {
      // Any status other than failed or stopped reads as success here.
      text = actor + ": " + label + (r.kind == RunKind::kBackup ? " backed up" : " restored");
    }
    o.events.push_back(OverviewEvent{.at = r.finished_at,
                                     .text = std::move(text),
                                     .failed = r.status == RunStatus::kFailed,
                                     .run_id = r.id});
  }
  return o;
}

namespace {

JSON dayJSON(const OverviewDay& d) {
  JSON j = JSON::object();
  j["date"] = d.date;
  j["ok"] = d.ok;
  j["failed"] = d.failed;
  j["bytes_read"] = d.bytes_read;
  j["bytes_stored"] = d.bytes_stored;
  return j;
}

}  // namespace

JSON toJSON(const Overview& o) {
  JSON j = JSON::object();
  j["hosts"] = o.hosts;
  j["protected"] = o.protected_guests;
  j["backup_tasks"] = o.backup_tasks;
  j["restore_tasks"] = o.restore_tasks;
  j["calendar"] = JSON::array();
  for (const auto& d : o.calendar) j["calendar"].push_back(dayJSON(d));
  j["transfer"] = JSON::array();
  for (const auto& d : o.transfer) j["transfer"].push_back(dayJSON(d));
  j["running"] = JSON::array();
  for (const auto& r : o.running) {
    j["running"].push_back(
        {{"task", r.task}, {"guest", r.guest}, {"kind", r.kind}, {"percent", r.percent}});
  }
  if (o.next) j["next"] = {{"task", o.next->task}, {"kind", o.next->kind}, {"at", o.next->at}};
  j["vms"] = JSON::array();
  for (const auto& v : o.vms) {
    JSON e = JSON::object();
    e["host_id"] = v.host_id;
    e["host"] = v.host;
    e["vmid"] = v.vmid;
    e["name"] = v.name;
    // The task is left out when empty and the last time when 0, which stands for a guest with no
    // backup.
    if (!v.task.empty()) e["task"] = v.task;
    if (v.last != 0) e["last"] = v.last;
    e["versions"] = v.versions;
    e["status"] = v.status;
    j["vms"].push_back(std::move(e));
  }
  j["stored"] = o.stored;
  j["disk_size"] = o.disk_size;
  j["logical_all"] = o.logical_all;
  j["versions"] = o.versions;
  j["volume_total"] = o.volume_total;
  j["volume_free"] = o.volume_free;
  j["events"] = JSON::array();
  for (const auto& e : o.events) {
    j["events"].push_back(
        {{"at", e.at}, {"text", e.text}, {"failed", e.failed}, {"run_id", e.run_id}});
  }
  j["today"] = o.today;
  j["first_weekday"] = o.first_weekday;
  return j;
}

}  // namespace tnvk
