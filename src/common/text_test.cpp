/*
 * Table tests that pin the exact text of each helper: byte sizes at unit boundaries, durations
 * across units and signs, quoting escapes, local dates under two time zones, strict integer
 * parsing, and trimming, splitting and case folding.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include "support/timezone.h"

#include <cstdlib>

namespace tnvk {
namespace {

// Cases sit on the boundaries: 1023 stays in bytes, 1024 is the first KB, and 1 << 60 loops five
// times to reach the last unit letter.
TEST(HumanBytes, Steps) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {4 * 1024 * 1024, "4.0 MB"},
      {int64_t(5) << 30, "5.0 GB"},
      {(int64_t(3) << 40) + (int64_t(1) << 39), "3.5 TB"},
      {int64_t(1) << 60, "1.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

// Cases cover each branch: 999ns and 1500ns fall on either side of the µs switch, 60s prints its
// zero seconds, 3600s prints zero minutes after the hours, and -2s takes the sign branch.
TEST(DurationText, LargestUnitsFirstNoTrailingZeros) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {850ms, "850ms"},  {2ms, "2ms"},      {1204ms, "1.204s"},
      {123500ms, "2m3.5s"}, {60s, "1m0s"},     {45s, "45s"},      {598s, "9m58s"},
      {3600s, "1h0m0s"},    {1500us, "1.5ms"}, {1500ns, "1.5µs"}, {999ns, "999ns"},
      {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"admin", "\"admin\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(DayKey, LocalDate) {
  {
    testing::ScopedTimeZone tz("Europe/Stockholm");
    // 2025-01-31 23:30 UTC is already 1 February in Stockholm.
    EXPECT_EQ(dayKey(1738366200), "2025-02-01");
    EXPECT_EQ(localStamp(1738366200), "20250201-003000");
  }
  testing::ScopedTimeZone tz("UTC");
  EXPECT_EQ(dayKey(1738366200), "2025-01-31");
}

// Both 64-bit ends are accepted, one past INT64_MAX is not, and a sign with no digits or any
// surrounding blank is refused.
TEST(ParseInt, StrictDecimal) {
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-7"), -7);
  EXPECT_EQ(parseInt("+7"), 7);
  EXPECT_EQ(parseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseInt("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "-", "+", " 1", "1 ", "1.0", "0x10", "abc", "9223372036854775808"}) {
    EXPECT_FALSE(parseInt(bad).has_value()) << bad;
  }
}

TEST(TrimAndSplit, Basics) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(splitString("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(equalFold("HTTPS", "https"));
}

}  // namespace
}  // namespace tnvk
