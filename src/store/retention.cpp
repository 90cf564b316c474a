/*
 * Decides which backups of a guest a retention policy keeps, and deletes the others. normalize
 * checks a policy when it is saved, retentionOf gives jobs without a policy a "last" policy, and
 * summary gives its short text. keep takes backup times newest first and returns one flag per
 * backup. ChunkStore::forgetPolicy runs keep under the store lock over one guest's manifests for
 * one host, then deletes each manifest that keep did not mark.
 */
#include "store/retention.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "store/chunkstore.h"

namespace tnvk {

namespace {

// The time is floored to whole seconds before the conversion, and localtime_r writes into the
// caller's tm rather than a shared static buffer.
std::tm localTm(TimePoint t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Local midnight of the date y-m-d, where m and d may run over or under their
// ranges (mktime carries them, as calendar arithmetic wants).
TimePoint localMidnight(int year, int month0, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  // A value of -1 lets mktime decide whether daylight saving applies on that date, so the midnight
  // is right on either side of a change.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The same local time of day, `days` calendar days earlier.
TimePoint daysBefore(TimePoint now, int64_t days) {
  std::tm tm = localTm(now);
  // mktime works in whole seconds, so the sub-second part is set aside here and added back
  // afterwards.
  const auto frac = now - std::chrono::floor<std::chrono::seconds>(now);
  // Lowering tm_mday and letting mktime normalize it counts calendar days, not 24-hour spans. For
  // example, 7 days before noon on 2 April in CET is noon on 26 March, which is 11:00 UTC and not
  // 10:00.
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + frac;
}

std::string bucketKey(const std::tm& tm, char kind) {
  char buf[32];
  switch (kind) {
    case 'd':
      std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
      break;
    case 'w':
      // %G and %V give the ISO week-based year and week, so Monday 30 December 2024 gives
      // "2025-W01" and shares a bucket with 2 January 2025.
      std::strftime(buf, sizeof buf, "%G-W%V", &tm);
      break;
    case 'm':
      std::strftime(buf, sizeof buf, "%Y-%m", &tm);
      break;
    default:
      std::strftime(buf, sizeof buf, "%Y", &tm);
      break;
  }
  return buf;
}

}  // namespace

Result<Retention> normalize(const Retention& p) {
  // Every count is range-checked before the mode is read, so an out-of-range number in a field the
  // mode ignores is still refused.
  for (int64_t v : {p.last, p.days, p.all_days, p.daily, p.weekly, p.monthly, p.yearly}) {
    if (v < 0 || v > kRetentionMax) {
      return errf("retention: numbers must be between 0 and {}", kRetentionMax);
    }
  }
  Retention r;
  if (p.mode == "all") {
    r.mode = "all";
  } else if (p.mode == "days") {
    if (p.days < 1) return err("retention: keep all versions for at least 1 day");
    r.mode = "days";
    r.days = p.days;
  } else if (p.mode == "last" || p.mode.empty()) {
    r.mode = "last";
    r.last = std::max<int64_t>(p.last, 1);
  } else if (p.mode == "rules") {
    if (p.all_days <= 0 && p.daily <= 0 && p.weekly <= 0 && p.monthly <= 0 && p.yearly <= 0) {
      return err("retention: turn on at least one rule");
    }
    // Rule counts pass through as given; last is raised to at least 1 and days is cleared.
    r = p;
    r.last = std::max<int64_t>(p.last, 1);
    r.days = 0;
  } else {
    return errf("retention: unknown mode {}", quote(p.mode));
  }
  return r;
}

Retention retentionOf(const Job& job) {
  if (job.retention) return *job.retention;
  Retention r;
  r.mode = "last";
  r.last = std::max<int64_t>(job.keep_last, 1);
  return r;
}

std::string summary(const Retention& p) {
  if (p.mode == "days") return fmt::format("{} days", p.days);
  if (p.mode == "all") return "all versions";
  if (p.mode == "rules") {
    std::string out;
    const std::pair<int64_t, const char*> parts[] = {
        {p.all_days, "d all"}, {p.daily, "d"}, {p.weekly, "w"}, {p.monthly, "m"}, {p.yearly, "y"}};
    for (const auto& [n, unit] : parts) {
      if (n <= 0) continue;
      if (!out.empty()) out += " \u00b7 ";
      out += fmt::format("{}{}", n, unit);
    }
    return out;
  }
  return fmt::format("last {}", p.last);
}

std::vector<bool> keep(const Retention& p, const std::vector<TimePoint>& times, TimePoint now) {
  std::vector<bool> kept(times.size(), false);
  if (times.empty()) return kept;
  // Index 0 is the newest backup, and it stays under every policy, even when all backups are older
  // than a days cut-off.
  kept[0] = true;
  auto keepFirst = [&](int64_t n) {
    for (size_t i = 0; i < times.size() && static_cast<int64_t>(i) < n; ++i) kept[i] = true;
  };
  auto keepAfter = [&](TimePoint cutoff) {
    for (size_t i = 0; i < times.size(); ++i) {
      // The comparison is strict, so a backup exactly at the cut-off is dropped.
      if (times[i] > cutoff) kept[i] = true;
    }
  };

  if (p.mode == "all") {
    kept.assign(times.size(), true);
  } else if (p.mode == "days") {
    keepAfter(daysBefore(now, p.days));
  } else if (p.mode == "rules") {
    keepFirst(p.last);
    if (p.all_days > 0) keepAfter(daysBefore(now, p.all_days));
    const std::tm today = localTm(now);
    const int year = today.tm_year + 1900;
    // This counts days since Monday: Sunday (0) gives 6 and Monday (1) gives 0.
    const int since_monday = (today.tm_wday + 6) % 7;
    struct Pass {
      int64_t count;
      char kind;
      TimePoint start;
    };
    // Each start is local midnight of the oldest bucket counted, and mktime carries any day or
    // month that runs out of range. For example, weekly 4 on Wednesday 12 March gives day 12-2-21
    // = -11 of March, which is 17 February.
    const Pass passes[] = {
        {p.daily, 'd',
         localMidnight(year, today.tm_mon, today.tm_mday - static_cast<int>(p.daily - 1))},
        {p.weekly, 'w',
         localMidnight(year, today.tm_mon,
                       today.tm_mday - since_monday - 7 * static_cast<int>(p.weekly - 1))},
        {p.monthly, 'm', localMidnight(year, today.tm_mon - static_cast<int>(p.monthly - 1), 1)},
        {p.yearly, 'y', localMidnight(year - static_cast<int>(p.yearly - 1), 0, 1)},
    };
    for (const Pass& pass : passes) {
      if (pass.count <= 0) continue;
      std::set<std::string> seen;
      for (size_t i = 0; i < times.size(); ++i) {
        // The times are newest first, so the first one older than the start ends the pass.
        if (times[i] < pass.start) break;
        // The first time that lands in a bucket is that bucket's newest, so only it is marked.
        // Each pass has its own set, and the marks of all passes add up.
        if (seen.insert(bucketKey(localTm(times[i]), pass.kind)).second) kept[i] = true;
      }
    }
  } else {
    keepFirst(p.last);
  }
  return kept;
}

ForgetResult ChunkStore::forgetPolicy(int64_t host_id, int64_t vmid, TimePoint now,
                                      const Retention& policy, std::string_view taken) {
  std::lock_guard lock(mu_);
  ForgetResult out;
  auto all = manifests(vmid);
  if (!all) {
    out.error = all.error();
    return out;
  }
  std::vector<const Manifest*> mine;
  std::vector<TimePoint> times;
  for (const auto& m : *all) {
    // A host_id of 0 selects every backup of the guest, and manifests with host 0 count for any
    // host.
    if (host_id != 0 && m.host_id != host_id && m.host_id != 0) continue;
    mine.push_back(&m);
    times.push_back(m.time.at);
  }
  const std::vector<bool> kept = keep(policy, times, now);
  // A backup id may lie a few seconds ahead (ids taken in the same second
  // move on by whole seconds); a minute ahead is a clock that went back.
  for (size_t i = 0; i < mine.size(); ++i) {
    if (times[i] > now + std::chrono::minutes(1)) out.future.push_back(mine[i]->id);
  }
  for (size_t i = 0; i < mine.size(); ++i) {
    if (kept[i] || (!taken.empty() && mine[i]->id == taken)) continue;
    // With vmid 0, each manifest's own vmid is used. The first failed delete stops the pass, and
    // out.deleted still lists the deletions made before it.
    if (auto r = deleteManifest(vmid != 0 ? vmid : mine[i]->vmid, mine[i]->id); !r) {
      out.error = r.error();
      return out;
    }
    out.deleted.push_back(mine[i]->id);
  }
  return out;
}

}  // namespace tnvk
