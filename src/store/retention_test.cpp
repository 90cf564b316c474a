#include "store/retention.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "support/timezone.h"

#include "store/chunkstore.h"
#include "store/store_testing.h"

namespace tnvk {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::vmBackup;

// Central European time with its daylight saving rule, written out so that
// no zone database is needed.
constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

// A local time in the zone in force.
TimePoint local(int y, int mo, int d, int h = 12, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

Retention rules(int64_t last, int64_t all_days, int64_t daily, int64_t weekly, int64_t monthly,
                int64_t yearly) {
  return Retention{"rules", last, 0, all_days, daily, weekly, monthly, yearly};
}

std::vector<size_t> keptIndexes(const Retention& p, const std::vector<TimePoint>& times,
                                TimePoint now) {
  const auto kept = keep(p, times, now);
  EXPECT_EQ(kept.size(), times.size());
  std::vector<size_t> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]) out.push_back(i);
  }
  return out;
}

TEST(Retention, NormalizeTidiesAndRefuses) {
  struct Case {
    Retention in;
    std::optional<Retention> want;
    std::string error;
  } cases[] = {
      {{"all", 5, 3, 2, 1, 1, 1, 1}, Retention{"all"}, ""},
      {{"days", 5, 14, 2, 0, 0, 0, 0}, Retention{"days", 0, 14}, ""},
      {{"days", 5, 0, 2, 0, 0, 0, 0},
       std::nullopt,
       "retention: keep all versions for at least 1 day"},
      {{"last", 0, 7, 0, 0, 0, 0, 0}, Retention{"last", 1}, ""},
      {{"", 4, 0, 0, 3, 0, 0, 0}, Retention{"last", 4}, ""},
      {{"rules", 0, 9, 0, 7, 4, 12, 0}, Retention{"rules", 1, 0, 0, 7, 4, 12, 0}, ""},
      {{"rules", 3, 0, 1, 0, 0, 0, 0}, Retention{"rules", 3, 0, 1, 0, 0, 0, 0}, ""},
      {{"rules", 3, 9, 0, 0, 0, 0, 0}, std::nullopt, "retention: turn on at least one rule"},
      {{"last", 10001}, std::nullopt, "retention: numbers must be between 0 and 10000"},
      {{"rules", 1, 0, 0, -1, 0, 0, 0},
       std::nullopt,
       "retention: numbers must be between 0 and 10000"},
      {{"all", 0, 0, 0, 0, 0, 0, 10001},
       std::nullopt,
       "retention: numbers must be between 0 and 10000"},
      {{"last", 10000}, Retention{"last", 10000}, ""},
      {{"weekly", 1}, std::nullopt, "retention: unknown mode \"weekly\""},
  };
  for (const auto& c : cases) {
    auto r = normalize(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in.mode << ": " << r.error().message();
      EXPECT_EQ(jsonCompact(toJSON(*r)), jsonCompact(toJSON(*c.want))) << c.in.mode;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in.mode;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Retention, Summary) {
  struct Case {
    Retention p;
    const char* want;
  } cases[] = {
      {{"last", 3}, "last 3"},
      {{"", 2}, "last 2"},
      {{"days", 0, 14}, "14 days"},
      {{"all"}, "all versions"},
      {rules(5, 1, 7, 4, 12, 0), "1d all \u00b7 7d \u00b7 4w \u00b7 12m"},
      {rules(1, 0, 0, 0, 0, 3), "3y"},
      {rules(1, 0, 30, 0, 0, 2), "30d \u00b7 2y"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.p), c.want);
}

TEST(Retention, LastAndDaysAndAll) {
  testing::ScopedTimeZone zone(kCet);
  const TimePoint now = local(2025, 3, 12, 10, 30);
  std::vector<TimePoint> five;
  for (int i = 0; i < 5; ++i) five.push_back(now - std::chrono::hours(i * 30));

  struct Case {
    const char* what;
    Retention p;
    std::vector<TimePoint> times;
    std::vector<size_t> want;
  } cases[] = {
      {"last 3 of five", {"last", 3}, five, {0, 1, 2}},
      {"last 10 of five", {"last", 10}, five, {0, 1, 2, 3, 4}},
      {"last 0 keeps the newest", {"last", 0}, five, {0}},
      {"all", {"all"}, five, {0, 1, 2, 3, 4}},
      {"days 7, newest 10 days old", {"days", 0, 7}, {now - 240h, now - 250h}, {0}},
      {"days 2", {"days", 0, 2}, five, {0, 1}},
      {"days 7 around the cut-off",
       {"days", 0, 7},
       {now - 24h, now - 7 * 24h + 1s, now - 7 * 24h, now - 8 * 24h},
       {0, 1}},
      {"nothing to keep", {"last", 3}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keptIndexes(c.p, c.times, now), c.want) << c.what;
}

TEST(Retention, DaysCountCalendarDaysAcrossDaylightSaving) {
  testing::ScopedTimeZone zone(kCet);
  // Summer time began on 30 March 2025, so seven calendar days before noon
  // on 2 April is 11:00 UTC on 26 March, not 10:00.
  const TimePoint now = local(2025, 4, 2, 12, 0);
  const TimePoint utc1030 = std::chrono::sys_days(std::chrono::year(2025) / 3 / 26) + 10h + 30min;
  const TimePoint utc1130 = utc1030 + 1h;
  EXPECT_EQ(keptIndexes({"days", 0, 7}, {now, utc1130, utc1030}, now), (std::vector<size_t>{0, 1}));
}

TEST(Retention, DailyKeepsTheNewestOfEachLocalDate) {
  testing::ScopedTimeZone zone(kCet);
  // Hourly for ten days, the newest at 10:30 on Wednesday 12 March.
  const TimePoint now = local(2025, 3, 12, 10, 30);
  std::vector<TimePoint> times;
  for (int k = 0; k < 240; ++k) times.push_back(now - std::chrono::hours(k));
  // 12 March 10:30, then 23:30 on 11, 10, 9, 8, 7 and 6 March.
  EXPECT_EQ(keptIndexes(rules(1, 0, 7, 0, 0, 0), times, now),
            (std::vector<size_t>{0, 11, 35, 59, 83, 107, 131}));
  // The minimum count adds the newest few.
  EXPECT_EQ(keptIndexes(rules(3, 0, 2, 0, 0, 0), times, now), (std::vector<size_t>{0, 1, 2, 11}));
  // all_days keeps everything younger, on top of the buckets.
  auto kept = keptIndexes(rules(1, 1, 7, 0, 0, 0), times, now);
  EXPECT_EQ(kept.size(), 24u + 5u);
}

TEST(Retention, WeeklyCountsIsoWeeksFromMonday) {
  testing::ScopedTimeZone zone(kCet);
  // Wednesday 12 March: the weeks counted start on 10, 3 and 24 February...
  const TimePoint now = local(2025, 3, 12, 10, 0);
  const std::vector<TimePoint> times = {
      local(2025, 3, 11),          // this week
      local(2025, 3, 9),           // Sunday: the week of 3 March
      local(2025, 3, 5),           // same week, older
      local(2025, 2, 25),          // week of 24 February
      local(2025, 2, 18),          // week of 17 February, the fourth
      local(2025, 2, 16, 23, 59),  // the Sunday before: out
      local(2025, 2, 10),
  };
  EXPECT_EQ(keptIndexes(rules(1, 0, 0, 4, 0, 0), times, now), (std::vector<size_t>{0, 1, 3, 4}));

  // Monday 30 December 2024 belongs to week 1 of 2025.
  const TimePoint jan8 = local(2025, 1, 8, 9, 0);
  const std::vector<TimePoint> year_end = {local(2025, 1, 7), local(2025, 1, 2),
                                           local(2024, 12, 30), local(2024, 12, 29)};
  EXPECT_EQ(keptIndexes(rules(1, 0, 0, 2, 0, 0), year_end, jan8), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(keptIndexes(rules(1, 0, 0, 3, 0, 0), year_end, jan8), (std::vector<size_t>{0, 1, 3}));
}

TEST(Retention, MonthlyAndYearly) {
  testing::ScopedTimeZone zone(kCet);
  const TimePoint now = local(2025, 3, 12);
  const std::vector<TimePoint> times = {
      local(2025, 3, 1), local(2025, 2, 15),  local(2025, 2, 1), local(2024, 12, 31),
      local(2024, 4, 1), local(2024, 3, 31),  local(2024, 3, 1), local(2023, 12, 31),
      local(2023, 6, 1), local(2022, 12, 31), local(2022, 1, 1),
  };
  // Months from April 2024, years from 2023.
  EXPECT_EQ(keptIndexes(rules(1, 0, 0, 0, 12, 0), times, now), (std::vector<size_t>{0, 1, 3, 4}));
  EXPECT_EQ(keptIndexes(rules(1, 0, 0, 0, 0, 3), times, now), (std::vector<size_t>{0, 3, 7}));
  EXPECT_EQ(keptIndexes(rules(1, 0, 0, 0, 12, 3), times, now),
            (std::vector<size_t>{0, 1, 3, 4, 7}));
  // Local dates decide: 22:30 UTC on 31 December is already 2025 in Tokyo.
  {
    testing::ScopedTimeZone tokyo("JST-9");
    const TimePoint nye = std::chrono::sys_days(std::chrono::year(2024) / 12 / 31) + 22h + 30min;
    const TimePoint earlier = nye - 2h;  // 05:30 on 1 January in Tokyo
    const TimePoint dec = nye - 48h;
    EXPECT_EQ(keptIndexes(rules(1, 0, 0, 0, 0, 2), {nye, earlier, dec}, nye + 1h),
              (std::vector<size_t>{0, 2}));
  }
}

TEST(ForgetPolicy, DeletesWhatThePolicyNoLongerKeepsForThatHost) {
  TempDir tmp;
  auto s = std::move(*ChunkStore::open(tmp.path()));
  const int64_t day = 86400, t0 = 1740000000;
  struct B {
    int64_t vmid, host, age_days;
    const char* id;
  } backups[] = {
      {101, 1, 0, "a0"}, {101, 1, 1, "a1"}, {101, 0, 2, "a2"}, {101, 1, 3, "a3"},
      {101, 2, 4, "b4"}, {101, 1, 5, "a5"}, {101, 2, 6, "b6"}, {102, 1, 7, "c7"},
  };
  for (const auto& b : backups) {
    Manifest m = vmBackup(b.vmid, b.id, t0 - b.age_days * day, {}, b.host);
    if (b.vmid == 101 && b.age_days == 5) m.type = "lxc";  // types count together
    ASSERT_TRUE(s->saveManifest(m));
  }
  const TimePoint now = TimePoint(std::chrono::seconds(t0 + 60));
  auto r = s->forgetPolicy(1, 101, now, {"last", 2});
  EXPECT_FALSE(r.error.has_value());
  // Host 1 and host-less backups count: a0 a1 a2 a3 a5; two stay.
  EXPECT_EQ(r.deleted, (std::vector<std::string>{"a2", "a3", "a5"}));
  std::vector<std::string> left;
  const auto all = s->manifests(0);
  for (const auto& m : *all) left.push_back(m.id);
  EXPECT_EQ(left, (std::vector<std::string>{"a0", "a1", "b4", "b6", "c7"}));

  // Host 0 selects every backup of the guest.
  r = s->forgetPolicy(0, 101, now, {"last", 1});
  EXPECT_EQ(r.deleted, (std::vector<std::string>{"a1", "b4", "b6"}));
  r = s->forgetPolicy(0, 101, now, {"last", 1});
  EXPECT_TRUE(r.deleted.empty());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(s->manifests(102)->size(), 1u);

  std::filesystem::remove_all(tmp / "manifests");
  r = s->forgetPolicy(1, 101, now, {"last", 1});
  EXPECT_TRUE(r.error.has_value());
}

// After the clock went back (a reset clock, an NTP step), the backup just
// taken sorts oldest: "last 2" would delete it while its run ends "ok". The
// pass keeps it when told which one it is, and names the backups dated ahead
// of the clock. The control row, told nothing, deletes it.
TEST(ForgetPolicy, TheBackupJustTakenStaysWhenTheClockWentBack) {
  const int64_t day = 86400, t0 = 1740000000;
  const int64_t back = t0 - 30 * day;  // the clock now reads a month earlier
  struct Case {
    const char* name;
    std::string taken;
    std::vector<std::string> deleted;
  } cases[] = {
      {"taken named", "n", {"a2"}},
      {"taken not named (control)", "", {"a2", "n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = std::move(*ChunkStore::open(tmp.path()));
    // The new backup's time lies a few seconds ahead of the clock (its id
    // moved on past one taken in the same second): that is no sign of a
    // clock that went back.
    for (const auto& [id, t] : std::vector<std::pair<std::string, int64_t>>{
             {"a0", t0}, {"a1", t0 - day}, {"a2", t0 - 2 * day}, {"n", back + 5}}) {
      ASSERT_TRUE(s->saveManifest(vmBackup(101, id, t, {}, 1)));
    }
    const TimePoint now = TimePoint(std::chrono::seconds(back));
    auto r = s->forgetPolicy(1, 101, now, {"last", 2}, c.taken);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.deleted, c.deleted);
    EXPECT_EQ(r.future, (std::vector<std::string>{"a0", "a1", "a2"}));
    EXPECT_EQ(s->loadManifest(101, "n").has_value(), !c.taken.empty());
  }
}

}  // namespace
}  // namespace tnvk
