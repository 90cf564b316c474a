// Schedules of backup tasks and restore tasks: five-field expressions in the
// manner of cron (minute, hour, day of month, month, day of week), numbers
// only. Every time here is Unix seconds and is judged on the NAS's local clock
// (the process's TZ), so a schedule follows daylight-saving changes the way a
// wall clock does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tnvk {

// A parsed schedule. A plain value: copy it freely, all methods are const and
// safe to call from several threads at once.
struct Schedule {
  std::array<bool, 60> minute{};  // 0-59
  std::array<bool, 24> hour{};    // 0-23
  std::array<bool, 32> dom{};     // 1-31, index 0 never marked
  std::array<bool, 13> month{};   // 1-12, index 0 never marked
  std::array<bool, 7> dow{};      // 0 = Sunday to 6 = Saturday
  // The day field is "*" or begins with "*/": it does not restrict the day,
  // so only the other day field decides.
  bool dom_star = false;
  bool dow_star = false;
  std::string expr;  // the text that was parsed

  // Whether the local minute of t matches (seconds are not looked at).
  bool matches(int64_t t) const;

  // The first matching minute strictly after t's minute, or nullopt when none
  // comes within four calendar years (a schedule that can never match, such as
  // the 31st of February, or a time the local clock cannot express).
  std::optional<int64_t> next(int64_t t) const;

  // Whether any minute of t's local date can match (month and day rules only).
  bool dayPossible(int64_t t) const;
};

// Parses a five-field expression. Errors name the field and its text:
//   need 5 fields (minute hour day month weekday), got 4
//   field 1 ("60"): 60-60 out of range 0-59
// Nothing is partly accepted. An empty text fails (callers that allow "no
// schedule" check for it before parsing).
Result<Schedule> parseSchedule(std::string_view text);

}  // namespace tnvk
