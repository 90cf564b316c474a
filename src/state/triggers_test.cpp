#include "state/triggers.h"

#include <gtest/gtest.h>

#include "state/store.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

TEST(TriggerKey, AfterJobCountsFirst) {
  struct Case {
    int64_t after_job, after_restore;
    const char* want;
  } cases[] = {
      {0, 0, ""},
      {3, 0, "job:3"},
      {0, 5, "restore:5"},
      {3, 5, "job:3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(triggerKey(c.after_job, c.after_restore), c.want)
        << c.after_job << " " << c.after_restore;
  }
  EXPECT_EQ(jobKey(4), "job:4");
  EXPECT_EQ(standbyKey(7), "restore:7");
}

class CheckTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(dir_.path());
    ASSERT_TRUE(s) << s.error().message();
    st_ = std::move(*s);
  }

  int64_t job(const std::string& name, int64_t after_job = 0, int64_t after_restore = 0) {
    Job j;
    j.name = name;
    j.after_job_id = after_job;
    j.after_restore_id = after_restore;
    EXPECT_TRUE(st_->addJob(j));
    return j.id;
  }
  int64_t standby(const std::string& name, int64_t after_job = 0, int64_t after_restore = 0) {
    Standby s;
    s.name = name;
    s.after_job_id = after_job;
    s.after_restore_id = after_restore;
    EXPECT_TRUE(st_->addStandby(s));
    return s.id;
  }
  void follow(int64_t job_id, int64_t after_job, int64_t after_restore) {
    auto j = st_->job(job_id);
    ASSERT_TRUE(j);
    j->after_job_id = after_job;
    j->after_restore_id = after_restore;
    ASSERT_TRUE(st_->updateJob(*j));
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> st_;
};

std::string circular(const std::string& loop) {
  return "circular trigger: " + loop +
         " - they would start each other endlessly; choose another "
         "trigger";
}

TEST_F(CheckTriggerTest, Cases) {
  // A chain: A follows B, B follows C.
  int64_t c = job("C");
  int64_t b = job("B", c);
  int64_t a = job("A", b);
  // A loop already in the state file: X and Y follow each other.
  int64_t x = job("X");
  int64_t y = job("Y", x);
  follow(x, y, 0);
  // Mixed kinds: the backup task Nightly follows the restore task Standby.
  int64_t standby_id = standby("Standby");
  int64_t nightly = job("Nightly", 0, standby_id);
  // A restore task that another task's trigger leads away from, and one it leads back to.
  int64_t r8 = standby("R8");
  int64_t j3 = job("J3", 0, r8);
  int64_t r7 = standby("R7");
  int64_t r6 = standby("R6");
  int64_t j5 = job("J5", 0, r6);
  int64_t r4 = standby("R4");
  ASSERT_TRUE(st_->updateStandby([&] {
    auto s = *st_->standbyTask(r6);
    s.after_restore_id = r4;
    return s;
  }()));
  // Names are quoted with escapes.
  int64_t weekly = job("Weekly");
  int64_t hi = job("Say \"hi\"", weekly);
  // A task that follows a deleted one.
  int64_t old = job("Old");
  int64_t orphan = job("Follows old", old);
  ASSERT_TRUE(st_->deleteJob(old));

  struct Case {
    std::string own;
    int64_t after_job, after_restore;
    std::string want;  // empty: allowed
  } cases[] = {
      {jobKey(c), 0, 0, ""},
      {"", 0, 0, ""},
      {jobKey(c), c, 0, "a task cannot trigger itself"},
      {standbyKey(standby_id), 0, standby_id, "a task cannot trigger itself"},
      {jobKey(standby_id), 0, standby_id, ""},  // same number, other kind
      {"", old, 0, "the chosen trigger task does not exist"},
      {jobKey(c), old, 0, "the chosen trigger task does not exist"},
      {"", 0, 99, "the chosen trigger task does not exist"},
      {"", 99, standby_id, "the chosen trigger task does not exist"},  // the job id counts
      {"", c, 99, ""},
      {jobKey(c), a, 0, circular(R"("C" starts "B" starts "A" starts "C")")},
      {jobKey(c), b, 0, circular(R"("C" starts "B" starts "C")")},
      {jobKey(a), c, 0, ""},
      {standbyKey(standby_id), nightly, 0,
       circular(R"("Standby" starts "Nightly" starts "Standby")")},
      // Following a member of a loop that does not lead back here is allowed.
      {"", x, 0, ""},
      {jobKey(c), y, 0, ""},
      {jobKey(x), y, 0, circular(R"("X" starts "Y" starts "X")")},
      {standbyKey(r7), j3, 0, ""},
      {standbyKey(r4), j5, 0, circular(R"("R4" starts "R6" starts "J5" starts "R4")")},
      {jobKey(weekly), hi, 0, circular(R"("Weekly" starts "Say \"hi\"" starts "Weekly")")},
      // A key without a stored task stands for itself.
      {jobKey(old), orphan, 0,
       circular(R"("job:)" + std::to_string(old) + R"(" starts "Follows old" starts "job:)" +
                std::to_string(old) + R"(")")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.own + " after job " + std::to_string(k.after_job) + ", restore " +
                 std::to_string(k.after_restore));
    auto r = checkTrigger(*st_, k.own, k.after_job, k.after_restore);
    if (k.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.want);
    }
  }
}

}  // namespace
}  // namespace tnvk
