// The pure parts of a guest backup: the guest's name from its configuration
// and the progress lines at each new tenth.
#include "backup/guest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tnvk {
namespace {

// The cases show the rule: only an unindented "name:" line before the first bracketed section
// counts, trimmed, and the first one wins; anything else, including empty input, gives the
// fallback.
TEST(GuestName, FirstNameLineOfTheMainSection) {
  struct Case {
    std::string config, want;
  } cases[] = {
      {"boot: order=scsi0\nname:   web-01 \nmemory: 2048\n", "web-01"},
      {"name: first\nname: second\n", "first"},
      {"memory: 512\n", "fallback"},
      {"memory: 512\n[before-upgrade]\nname: old\n", "fallback"},
      {"hostname: ct\n", "fallback"},
      {"  name: indented\n", "fallback"},
      {"name: last line without end", "last line without end"},
      {"", "fallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guestName(c.config, "fallback"), c.want) << c.config;
  }
}

TEST(TenthsLogged, EachNewTenthOnceAndEveryReportPassedOn) {
  std::vector<std::pair<int64_t, int>> passed;
  std::string log;
  ProgressFn p = tenthsLogged([&](int64_t b, int pct) { passed.emplace_back(b, pct); },
                              [&](std::string_view t) { log += t; });
  // Tenths traced: 0 opens tenth 0, 5 stays in it, 12 opens tenth 1, 37 opens tenth 3, 38 stays in
  // it, -1 logs nothing, 100 opens tenth 10.
  p(0, 0);
  p(1024, 5);
  p(1536, 12);
  p(4 << 20, 37);
  p(5 << 20, 38);
  p(6 << 20, -1);
  p(7 << 20, 100);
  EXPECT_EQ(passed.size(), 7u);
  // A -1 percent still reaches the inner callback unchanged, though it writes no line.
  EXPECT_EQ(passed[5], (std::pair<int64_t, int>{6 << 20, -1}));
  // 1536 bytes shows as "1.5 KB" and 4 << 20 as "4.0 MB".
  EXPECT_EQ(log,
            "0 % done, 0 B read from the host\n"
            "12 % done, 1.5 KB read from the host\n"
            "37 % done, 4.0 MB read from the host\n"
            "100 % done, 7.0 MB read from the host\n");
}

}  // namespace
}  // namespace tnvk
