// Retention policies: which backups of a guest stay. Days, weeks (Monday to
// Sunday, ISO 8601 week numbers), months and years follow the NAS's local
// clock; the newest backup of a guest always stays. The Retention record
// itself and its JSON form belong to the state file (state/records.h).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "state/records.h"
#include "store/manifest.h"

namespace tnvk {

inline constexpr int64_t kRetentionMax = 10000;

// Checks and tidies a policy when a backup task is saved: numbers between 0
// and 10000, a known mode, only the numbers the mode uses.
Result<Retention> normalize(const Retention& policy);

// The short form for lists and logs: "last 3", "7 days", "all versions",
// "1d all · 7d · 4w · 12m".
std::string summary(const Retention& policy);

// The retention in force for a backup task: its stored policy, or "last"
// with its keep-last count (at least 1) for tasks saved before tasks had one.
Retention retentionOf(const Job& job);

// Whether each backup stays, given their times newest first, at `now`.
std::vector<bool> keep(const Retention& policy, const std::vector<TimePoint>& newest_first,
                       TimePoint now);

}  // namespace tnvk
