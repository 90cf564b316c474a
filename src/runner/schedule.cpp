#include "runner/schedule.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <span>
#include <vector>

#include "common/text.h"

namespace tnvk {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Marks the values of one field. `is_dow` turns on the day-of-week rules
// (7 is Sunday too).
Result<> fillField(std::string_view text, std::span<bool> table, int64_t low, int64_t high,
                   bool is_dow) {
  for (std::string_view part : splitString(text, ',')) {
    int64_t step = 1;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      std::string_view step_text = part.substr(slash + 1);
      auto n = parseInt(step_text);
      if (!n || *n < 1) return errf("bad step {}", quote(step_text));
      step = *n;
      part = part.substr(0, slash);
    }

    int64_t start = 0;
    int64_t end = 0;
    if (part == "*" || part.empty()) {
      start = low;
      end = high;
    } else if (size_t dash = part.find('-'); dash == std::string_view::npos) {
      auto n = parseInt(part);
      if (!n) return errf("not a number: {}", quote(part));
      start = end = *n;
      if (is_dow && start == 7) start = end = 0;
    } else {
      std::string_view a = part.substr(0, dash);
      std::string_view b = part.substr(dash + 1);
      auto s = parseInt(a);
      if (!s) return errf("bad range start {}", quote(a));
      auto e = parseInt(b);
      if (!e) return errf("bad range end {}", quote(b));
      start = *s;
      end = *e;
    }

    // A range that runs to 7 includes Sunday whatever its step: 5-7/2 is
    // Friday and Sunday.
    if (is_dow && end == 7) {
      table[0] = true;
      end = 6;
    }
    if (start < low || end > high || end < start) {
      return errf("{}-{} out of range {}-{}", start, end, low, high);
    }
    // Written so that a huge step cannot overflow.
    for (int64_t v = start;; v += step) {
      table[static_cast<size_t>(v)] = true;
      if (end - v < step) break;
    }
  }
  return {};
}

bool starField(std::string_view text) {
  return text == "*" || text.starts_with("*/");
}

bool localTime(int64_t t, std::tm& out) {
  std::time_t tt = static_cast<std::time_t>(t);
  return localtime_r(&tt, &out) != nullptr;
}

// mktime, with its one failure value told apart from the valid second before 1970.
std::optional<int64_t> makeLocal(std::tm tm) {
  errno = 0;
  std::time_t r = std::mktime(&tm);
  if (r == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(r);
}

int64_t floorToMinute(int64_t t) {
  int64_t q = t / 60;
  if (t % 60 < 0) --q;
  return q * 60;
}

// The first moment of the local date after t's: that date's 00:00, or where
// the clock jumps over midnight, the first minute after the jump (glibc
// resolves a skipped wall-clock time forward). A result that does not move
// forward would stall the search, so it counts as no time.
std::optional<int64_t> startOfNextDay(int64_t t, const std::tm& now) {
  std::tm want{};
  want.tm_year = now.tm_year;
  want.tm_mon = now.tm_mon;
  want.tm_mday = now.tm_mday + 1;
  want.tm_isdst = -1;
  auto r = makeLocal(want);
  if (!r || *r <= t) return std::nullopt;
  return r;
}

struct Fields {
  const Schedule& s;

  bool day(const std::tm& tm) const {
    if (!s.month[static_cast<size_t>(tm.tm_mon + 1)]) return false;
    bool d = s.dom[static_cast<size_t>(tm.tm_mday)];
    bool w = s.dow[static_cast<size_t>(tm.tm_wday)];
    if (s.dom_star && s.dow_star) return true;
    if (s.dom_star) return w;
    if (s.dow_star) return d;
    return d || w;  // both restricted: either one suffices
  }

  bool minute(const std::tm& tm) const {
    return s.minute[static_cast<size_t>(tm.tm_min)] && s.hour[static_cast<size_t>(tm.tm_hour)] &&
           day(tm);
  }
};

}  // namespace

Result<Schedule> parseSchedule(std::string_view text) {
  auto fields = splitFields(text);
  if (fields.size() != 5) {
    return errf("need 5 fields (minute hour day month weekday), got {}", fields.size());
  }
  Schedule s;
  struct Spec {
    std::span<bool> table;
    int64_t low, high;
  } specs[5] = {
      {s.minute, 0, 59}, {s.hour, 0, 23}, {s.dom, 1, 31}, {s.month, 1, 12}, {s.dow, 0, 6},
  };
  for (size_t i = 0; i < 5; ++i) {
    auto r = fillField(fields[i], specs[i].table, specs[i].low, specs[i].high, i == 4);
    if (!r)
      return unexpected(r.error().wrap(fmt::format("field {} ({})", i + 1, quote(fields[i]))));
  }
  s.dom_star = starField(fields[2]);
  s.dow_star = starField(fields[4]);
  s.expr = std::string(text);
  return s;
}

bool Schedule::matches(int64_t t) const {
  std::tm tm{};
  return localTime(t, tm) && Fields{*this}.minute(tm);
}

bool Schedule::dayPossible(int64_t t) const {
  std::tm tm{};
  return localTime(t, tm) && Fields{*this}.day(tm);
}

std::optional<int64_t> Schedule::next(int64_t t) const {
  const Fields f{*this};
  std::tm tm{};
  if (!localTime(t, tm) || tm.tm_year > INT_MAX - 4) return std::nullopt;
  tm.tm_year += 4;
  tm.tm_isdst = -1;
  auto limit = makeLocal(tm);
  if (!limit) return std::nullopt;

  int64_t c = floorToMinute(t) + 60;
  while (c < *limit) {
    if (!localTime(c, tm)) return std::nullopt;
    if (f.minute(tm)) return c;
    c += 60;
    if (!localTime(c, tm)) return std::nullopt;
    // Minute steps only inside days that can match; whole days elsewhere.
    if (tm.tm_hour == 0 && tm.tm_min == 0) {
      while (c < *limit && !f.day(tm)) {
        auto n = startOfNextDay(c, tm);
        if (!n) return std::nullopt;
        c = *n;
        if (!localTime(c, tm)) return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tnvk
