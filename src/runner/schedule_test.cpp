/*
 * Tests schedule parsing, minute matching, day checks and the search for the next matching minute.
 * The parse tests compare each field's marked values, the two day-star flags and the exact error
 * text. The time tests build Unix seconds with at() and print results with show(), and both read
 * the process's time zone. So a ZoneGuard for the wanted zone must exist before at() is called and
 * must stay alive until show() has run. The last test checks next() against a plain
 * minute-by-minute scan around nights when the clocks change.
 */
#include "runner/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/timezone.h"

namespace tnvk {
namespace {

using ZoneGuard = testing::ScopedTimeZone;

// "2025-03-30 01:30:00" in local time, or with " UTC" at the end in UTC (for
// the hour that a wall clock shows twice).
int64_t at(const std::string& text) {
  // Zeroed so that any field sscanf fails to fill is 0, not garbage.
  std::tm tm{};
  int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                      &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
  // EXPECT rather than ASSERT because the function returns a value. A malformed text records a
  // failure and still yields some time.
  EXPECT_EQ(n, 6) << text;
  // tm counts years from 1900 and months from 0, so "2025-03-30" becomes year 125, month 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm ignores TZ. It names a moment in the hour a wall clock shows twice: "2025-10-26
  // 00:30:00 UTC" is the second 02:30, in CET, in Stockholm.
  if (text.ends_with(" UTC")) return timegm(&tm);
  // -1 lets mktime decide whether daylight saving is in force, so winter and summer texts both
  // read as the wall clock shows them.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Local time with its zone abbreviation, which tells apart the two 02:30 of
// the night the clocks go back. Empty for no time.
std::string show(std::optional<int64_t> t) {
  // Maps no time to "", which is how the Next cases write an expected absence.
  if (!t) return "";
  std::time_t tt = *t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  // %Z adds the abbreviation, CEST or CET, so the two 02:30 of the fall-back night print
  // differently.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// On a parse failure it records the failure and returns an empty Schedule, so the calling test
// goes on instead of crashing.
Schedule parsed(const std::string& expr) {
  auto s = parseSchedule(expr);
  // The error is read only when there is no value. Calling error() on a success would be invalid.
  EXPECT_TRUE(s.has_value()) << expr << ": " << (s ? "" : s.error().message());
  return s ? *s : Schedule{};
}

// Turns a mark table into the list of marked indices, so expected fields can be written as plain
// values. Index 0 of dom and month never appears.
std::vector<int> marked(std::span<const bool> table) {
  std::vector<int> out;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i]) out.push_back(static_cast<int>(i));
  }
  return out;
}

// Both ends are inclusive: range(1, 31, 2) gives 1, 3, …, 31, and range(1, 12) gives all twelve
// months.
std::vector<int> range(int lo, int hi, int step = 1) {
  std::vector<int> out;
  for (int v = lo; v <= hi; v += step) out.push_back(v);
  return out;
}

TEST(ParseSchedule, MarksFields) {
  const std::vector<int> every_dom = range(1, 31);
  // One row per expression: the expected marked values of all five fields and whether each day
  // field counts as a star.
  struct Case {
    const char* expr;
    std::vector<int> minute, hour, dom, month, dow;
    bool dom_star, dow_star;
  } cases[] = {
      {"* * * * *", range(0, 59), range(0, 23), every_dom, range(1, 12), range(0, 6), true, true},
      {"*/15 * * * *",
       {0, 15, 30, 45},
       range(0, 23),
       every_dom,
       range(1, 12),
       range(0, 6),
       true,
       true},
      {"0,30 3 1-5,10 * *",
       {0, 30},
       {3},
       {1, 2, 3, 4, 5, 10},
       range(1, 12),
       range(0, 6),
       false,
       true},
      // A single number with a step is its own range.
      {"5/15 1-10/3 */2 */5 *",
       {5},
       {1, 4, 7, 10},
       range(1, 31, 2),
       {1, 6, 11},
       range(0, 6),
       true,
       true},
      {"0 0 * * 7", {0}, {0}, every_dom, range(1, 12), {0}, true, false},
      {"0 0 * * 0", {0}, {0}, every_dom, range(1, 12), {0}, true, false},
      {"0 0 * * 5-7/2", {0}, {0}, every_dom, range(1, 12), {0, 5}, true, false},
      {"0 0 * * 2-7/2", {0}, {0}, every_dom, range(1, 12), {0, 2, 4, 6}, true, false},
      {"0 0 * * 0-7", {0}, {0}, every_dom, range(1, 12), range(0, 6), true, false},
      {"0 0 * * 6-7", {0}, {0}, every_dom, range(1, 12), {0, 6}, true, false},
      {"0 0 * * */2", {0}, {0}, every_dom, range(1, 12), {0, 2, 4, 6}, true, true},
      {"0 0 * * 7/3", {0}, {0}, every_dom, range(1, 12), {0}, true, false},
      // Only the field's text decides whether it restricts the day.
      {"0 0 1-31 * *", {0}, {0}, every_dom, range(1, 12), range(0, 6), false, true},
      {"0 0 *,5 * *", {0}, {0}, every_dom, range(1, 12), range(0, 6), false, true},
      {"0 0 */10,5 * 1", {0}, {0}, {1, 5, 11, 21, 31}, range(1, 12), {1}, true, false},
      // Empty parts mean the whole range.
      {"1, 2 3 4 5", range(0, 59), {2}, {3}, {4}, {5}, false, false},
      {"/20 0 1 1 0", {0, 20, 40}, {0}, {1}, {1}, {0}, false, false},
      {"59 23 31 12 6", {59}, {23}, {31}, {12}, {6}, false, false},
      {"  0\t3 \n* *   *  ", {0}, {3}, every_dom, range(1, 12), range(0, 6), true, true},
      {"+5 007 * * *", {5}, {7}, every_dom, range(1, 12), range(0, 6), true, true},
      {"*/99999999999999 * * * *",
       {0},
       range(0, 23),
       every_dom,
       range(1, 12),
       range(0, 6),
       true,
       true},
  };
  // SCOPED_TRACE tags every failure below with its expression, since several rows share the same
  // expected values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto s = parseSchedule(c.expr);
    // ASSERT ends the test, because the s-> reads below need a parsed value.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(marked(s->minute), c.minute);
    EXPECT_EQ(marked(s->hour), c.hour);
    EXPECT_EQ(marked(s->dom), c.dom);
    EXPECT_EQ(marked(s->month), c.month);
    EXPECT_EQ(marked(s->dow), c.dow);
    EXPECT_EQ(s->dom_star, c.dom_star);
    EXPECT_EQ(s->dow_star, c.dow_star);
    // expr keeps the text exactly as given, with its surrounding blanks, tabs and newline.
    EXPECT_EQ(s->expr, c.expr);
  }
}

TEST(ParseSchedule, Errors) {
  // Each row pairs an input with the whole expected message, so wording, field number and quoting
  // are all checked.
  struct Case {
    std::string expr;
    const char* want;
  } cases[] = {
      {"", "need 5 fields (minute hour day month weekday), got 0"},
      {"   ", "need 5 fields (minute hour day month weekday), got 0"},
      {"* * * *", "need 5 fields (minute hour day month weekday), got 4"},
      {"* * * * * *", "need 5 fields (minute hour day month weekday), got 6"},
      {"@daily", "need 5 fields (minute hour day month weekday), got 1"},
      {"60 * * * *", "field 1 (\"60\"): 60-60 out of range 0-59"},
      {"5-1 * * * *", "field 1 (\"5-1\"): 5-1 out of range 0-59"},
      {"1,60 * * * *", "field 1 (\"1,60\"): 60-60 out of range 0-59"},
      {"x * * * *", "field 1 (\"x\"): not a number: \"x\""},
      {"*/0 * * * *", "field 1 (\"*/0\"): bad step \"0\""},
      {"*/-2 * * * *", "field 1 (\"*/-2\"): bad step \"-2\""},
      {"1/ * * * *", "field 1 (\"1/\"): bad step \"\""},
      {"*/5/2 * * * *", "field 1 (\"*/5/2\"): bad step \"5/2\""},
      {"a-5 * * * *", "field 1 (\"a-5\"): bad range start \"a\""},
      {"-5 * * * *", "field 1 (\"-5\"): bad range start \"\""},
      {"1-b * * * *", "field 1 (\"1-b\"): bad range end \"b\""},
      {"1-2-3 * * * *", "field 1 (\"1-2-3\"): bad range end \"2-3\""},
      {"*-5 * * * *", "field 1 (\"*-5\"): bad range start \"*\""},
      {"99999999999999999999 * * * *",
       "field 1 (\"99999999999999999999\"): not a number: \"99999999999999999999\""},
      // The first failing field is named, counted from 1.
      {"x y * * *", "field 1 (\"x\"): not a number: \"x\""},
      {"0 24 * * *", "field 2 (\"24\"): 24-24 out of range 0-23"},
      {"0 0 0 * *", "field 3 (\"0\"): 0-0 out of range 1-31"},
      {"0 0 32 * *", "field 3 (\"32\"): 32-32 out of range 1-31"},
      {"0 0 * 0 *", "field 4 (\"0\"): 0-0 out of range 1-12"},
      {"0 0 * JAN *", "field 4 (\"JAN\"): not a number: \"JAN\""},
      {"0 0 * * MON", "field 5 (\"MON\"): not a number: \"MON\""},
      {"0 0 * * 8", "field 5 (\"8\"): 8-8 out of range 0-6"},
      {"0 0 * * 3-8", "field 5 (\"3-8\"): 3-8 out of range 0-6"},
      // 7 as the end of a range becomes Sunday and the range ends at 6.
      {"0 0 * * 7-7", "field 5 (\"7-7\"): 7-6 out of range 0-6"},
      {"\"5\" * * * *", "field 1 (\"\\\"5\\\"\"): not a number: \"\\\"5\\\"\""},
  };
  for (const auto& c : cases) {
    auto s = parseSchedule(c.expr);
    // Every row must fail. A row that parses ends the test, because error() is only valid on a
    // failure.
    ASSERT_FALSE(s.has_value()) << c.expr;
    EXPECT_EQ(s.error().message(), c.want) << c.expr;
  }
}

TEST(Schedule, Matches) {
  // Stockholm makes the "Local hours" rows meaningful. 01:00 UTC in June and 02:00 UTC in January
  // are both 03:00 on the local clock.
  ZoneGuard zone("Europe/Stockholm");
  // 2025-01-01 is a Wednesday, 2025-01-05 a Sunday, 2025-01-06 a Monday.
  struct Case {
    const char* expr;
    const char* at;
    bool want;
  } cases[] = {
      {"*/15 * * * *", "2025-01-01 10:00:00", true},
      {"*/15 * * * *", "2025-01-01 10:45:59", true},  // seconds are not looked at
      {"*/15 * * * *", "2025-01-01 10:07:00", false},
      {"0 3 * * 0", "2025-01-05 03:00:00", true},
      {"0 3 * * 7", "2025-01-05 03:00:00", true},
      {"0 3 * * 7", "2025-01-06 03:00:00", false},
      {"0 3 * * 7", "2025-01-05 03:01:00", false},
      {"0 3 * * 7", "2025-01-05 04:00:00", false},
      // Both day fields restricted: either one suffices.
      {"0 3 1 * 1", "2025-01-01 03:00:00", true},
      {"0 3 1 * 1", "2025-01-06 03:00:00", true},
      {"0 3 1 * 1", "2025-01-07 03:00:00", false},
      // A stepped "*" does not restrict: only the weekday decides.
      {"0 3 */2 * 1", "2025-01-01 03:00:00", false},
      {"0 3 */2 * 1", "2025-01-03 03:00:00", false},
      {"0 3 */2 * 1", "2025-01-06 03:00:00", true},
      {"0 3 1 * */2", "2025-01-01 03:00:00", true},
      {"0 3 1 * */2", "2025-01-05 03:00:00", false},
      // A day field that lists every day still restricts, so it lets any day through.
      {"0 3 1-31 * 1", "2025-01-07 03:00:00", true},
      {"0 3 * 2 *", "2025-02-01 03:00:00", true},
      {"0 3 * 2 *", "2025-03-01 03:00:00", false},
      {"0 3 * 2 1", "2025-03-03 03:00:00", false},  // a Monday outside the month
      // Local hours, not UTC ones.
      {"0 3 * * *", "2025-06-01 01:00:00 UTC", true},
      {"0 3 * * *", "2025-01-01 02:00:00 UTC", true},
      {"0 3 * * *", "2025-06-01 03:00:00 UTC", false},
  };
  for (const auto& c : cases) {
    // parsed() and at() each record their own failure, so a bad row still shows up even though
    // this line only compares booleans.
    EXPECT_EQ(parsed(c.expr).matches(at(c.at)), c.want) << c.expr << " at " << c.at;
  }
}

TEST(Schedule, DayPossible) {
  // dayPossible ignores hour and minute, so 23:59 on a Monday still counts for "0 3 * * 1".
  ZoneGuard zone("Europe/Stockholm");
  struct Case {
    const char* expr;
    const char* at;
    bool want;
  } cases[] = {
      {"0 3 * * 1", "2025-01-06 23:59:00", true},  // hour and minute do not count
      {"0 3 * * 1", "2025-01-07 03:00:00", false}, {"0 3 1 * 1", "2025-02-01 12:00:00", true},
      {"0 3 1 * 1", "2025-02-02 12:00:00", false}, {"0 0 31 2 *", "2025-02-28 00:00:00", false},
      {"* * * 3 *", "2025-03-31 23:59:00", true},  {"* * * 3 *", "2025-04-01 00:00:00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.expr).dayPossible(at(c.at)), c.want) << c.expr << " at " << c.at;
  }
}

// Each row names its own zone, because the cases cover several rules for moving the clock.
TEST(Schedule, Next) {
  struct Case {
    const char* zone;
    const char* expr;
    const char* from;
    // Written as show() prints it, zone abbreviation included, so the test checks which of two
    // equal wall-clock times was chosen.
    const char* want;  // empty: no time
  } cases[] = {
      {"Europe/Stockholm", "* * * * *", "2025-06-10 10:00:30", "2025-06-10 10:01:00 CEST"},
      {"Europe/Stockholm", "*/15 * * * *", "2025-06-10 10:15:00", "2025-06-10 10:30:00 CEST"},
      {"Europe/Stockholm", "*/15 * * * *", "2025-06-10 23:50:00", "2025-06-11 00:00:00 CEST"},
      {"Europe/Stockholm", "0 3 * * 7", "2025-01-05 03:00:00", "2025-01-12 03:00:00 CET"},
      {"Europe/Stockholm", "0 3 1 * 1", "2025-01-01 03:00:00", "2025-01-06 03:00:00 CET"},
      {"Europe/Stockholm", "0 3 1 * 1", "2025-01-27 03:00:00", "2025-02-01 03:00:00 CET"},
      {"Europe/Stockholm", "0 3 */2 * 1", "2025-01-01 00:00:00", "2025-01-06 03:00:00 CET"},
      {"Europe/Stockholm", "0 12 * 12 *", "2025-01-01 00:00:00", "2025-12-01 12:00:00 CET"},
      {"Europe/Stockholm", "0 0 31 2 *", "2025-01-01 00:00:00", ""},
      {"Europe/Stockholm", "0 0 31 4,6,9,11 *", "2025-01-01 00:00:00", ""},
      {"Europe/Stockholm", "0 0 29 2 *", "2025-03-01 00:00:00", "2028-02-29 00:00:00 CET"},
      // Four years on is the limit itself, which is not before the limit.
      {"Europe/Stockholm", "0 0 29 2 *", "2024-02-29 00:00:00", ""},
      {"Europe/Stockholm", "0 0 29 2 *", "2024-02-29 00:00:30", "2028-02-29 00:00:00 CET"},
      // Spring forward on 30 March: 02:30 does not exist that night.
      {"Europe/Stockholm", "30 2 * * *", "2025-03-29 12:00:00", "2025-03-31 02:30:00 CEST"},
      // Days are calendar days: midnight after the short day is still midnight.
      {"Europe/Stockholm", "0 0 30 3 *", "2025-03-01 12:00:00", "2025-03-30 00:00:00 CET"},
      {"Europe/Stockholm", "0 0 31 3 *", "2025-03-01 12:00:00", "2025-03-31 00:00:00 CEST"},
      {"Europe/Stockholm", "0 0 27 10 *", "2025-10-01 12:00:00", "2025-10-27 00:00:00 CET"},
      // Fall back on 26 October: the wall clock shows 02:30 twice.
      {"Europe/Stockholm", "30 2 * * *", "2025-10-26 00:00:00", "2025-10-26 02:30:00 CEST"},
      {"Europe/Stockholm", "30 2 * * *", "2025-10-26 00:30:00 UTC", "2025-10-26 02:30:00 CET"},
      {"America/New_York", "0 2 * * *", "2025-03-08 03:00:00", "2025-03-10 02:00:00 EDT"},
      {"America/New_York", "0 0 10 3 *", "2025-03-01 12:00:00", "2025-03-10 00:00:00 EDT"},
      {"America/New_York", "0 0 3 11 *", "2025-10-20 12:00:00", "2025-11-03 00:00:00 EST"},
      {"America/New_York", "30 1 * * *", "2025-11-02 05:30:00 UTC", "2025-11-02 01:30:00 EST"},
      {"America/New_York", "59 23 * * 6", "2025-03-02 00:00:00", "2025-03-08 23:59:00 EST"},
      // Santiago moves its clocks at midnight: on 7 September 2025 the day
      // begins at 01:00, and on 6 April 2025 23:00 of the 5th comes twice.
      {"America/Santiago", "* * 7 9 *", "2025-09-01 12:00:00", "2025-09-07 01:00:00 -03"},
      {"America/Santiago", "0 12 7 9 *", "2025-09-01 12:00:00", "2025-09-07 12:00:00 -03"},
      {"America/Santiago", "0 0 8 9 *", "2025-09-01 12:00:00", "2025-09-08 00:00:00 -03"},
      {"America/Santiago", "0 0 6 4 *", "2025-04-01 12:00:00", "2025-04-06 00:00:00 -04"},
      // Samoa skipped 30 December 2011 altogether.
      {"Pacific/Apia", "0 12 * * *", "2011-12-29 13:00:00", "2011-12-31 12:00:00 +14"},
      {"Pacific/Apia", "0 12 30 12 *", "2011-12-01 00:00:00", "2012-12-30 12:00:00 +14"},
      {"UTC", "0 0 1 1 *", "2025-12-31 23:59:59", "2026-01-01 00:00:00 UTC"},
      {"UTC", "0 0 1 1 *", "2026-01-01 00:00:00", "2027-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    // Built before at(c.from), since "from" is read as local time in this zone. It is destroyed at
    // the end of the iteration.
    ZoneGuard zone(c.zone);
    SCOPED_TRACE(std::string(c.zone) + " " + c.expr + " from " + c.from);
    auto got = parsed(c.expr).next(at(c.from));
    // Comparing printed strings catches an answer that lands on the right wall-clock time but in
    // the wrong offset.
    EXPECT_EQ(show(got), c.want);
  }
}

// Next must agree with a plain minute-by-minute scan, including across the
// nights the clocks change, where skipping whole days is easiest to get wrong.
TEST(Schedule, NextAgreesWithMinuteScan) {
  struct Zone {
    const char* name;
    // Start points reach four days before and after each of these moments, so every scan crosses
    // the change.
    const char* around[2];  // local days with a clock change
  } zones[] = {
      {"Europe/Stockholm", {"2025-03-30 00:00:00", "2025-10-26 00:00:00"}},
      {"America/New_York", {"2025-03-09 00:00:00", "2025-11-02 00:00:00"}},
      {"America/Santiago", {"2025-04-06 00:00:00", "2025-09-07 12:00:00"}},
      {"Australia/Lord_Howe", {"2025-04-06 00:00:00", "2025-10-05 00:00:00"}},
  };
  // The expressions mix hours near the change (1, 2, 3), midnight and 23:59, and both day fields
  // restricted at once. Together they exercise whole-day skipping across short and long days.
  const char* exprs[] = {
      "*/7 3-5 * * *", "0 0 1 * 1",        "30 2 * * *",           "0 0 * * 0",       "59 23 * * *",
      "0 0 1-7 * 0",   "*/20 0-2 5-9 * *", "15 1 * 3,4,9,10,11 0", "0,30 * 6-12 * *",
  };
  for (const auto& z : zones) {
    ZoneGuard zone(z.name);
    for (const char* expr : exprs) {
      Schedule s = parsed(expr);
      for (const char* around : z.around) {
        int64_t mid = at(around);
        // The step of 25987 seconds (7h13m7s) is not a whole number of minutes or hours. About 27
        // starts across the 8 days therefore land at varied seconds and times of day.
        for (int64_t from = mid - 4 * 86400; from < mid + 4 * 86400;
             from += 7 * 3600 + 13 * 60 + 7) {
          auto got = s.next(from);
          // Every expression matches at least monthly, so nullopt here means the search stopped
          // too early.
          ASSERT_TRUE(got.has_value()) << z.name << " " << expr << " from " << from;
          // Answers always fall on a whole minute.
          ASSERT_EQ(*got % 60, 0);
          // For the positive times used here, from - from % 60 + 59 is the last second of from's
          // minute. From 125, the bound is 179, so the answer must be 180 or later.
          ASSERT_GT(*got, from - from % 60 + 59);
          ASSERT_TRUE(s.matches(*got));
          // Walks every minute from the one after from's minute up to the answer. Any match found
          // means next() skipped a valid minute.
          for (int64_t c = from - from % 60 + 60; c < *got; c += 60) {
            ASSERT_FALSE(s.matches(c)) << z.name << " " << expr << " from " << show(from)
                                       << ": skipped " << show(c) << ", answered " << show(got);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tnvk
