#include "cmd/tarvel-plugin/store_login.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel::cmd {
namespace {

struct ScheduleRun {
  std::vector<std::int64_t> waits;
  base::Status status;
};

// Runs the schedule on a clock that moves only when the sleep is called.
ScheduleRun Schedule(std::int64_t interval, std::int64_t expires_in, int approve_on_poll, bool slow_down) {
  ScheduleRun run;
  auto now = std::chrono::steady_clock::time_point{};
  DeviceSchedule schedule{[&] { return now; },
                          [&](std::chrono::seconds d) {
                            run.waits.push_back(d.count());
                            now += d;
                          }};
  int polls = 0;
  run.status = WaitForApproval(schedule, interval, expires_in, [&]() -> base::Result<DevicePoll> {
    ++polls;
    return DevicePoll{polls != approve_on_poll, slow_down};
  });
  return run;
}

TEST(WaitForApprovalTest, ShortIntervalsAndExpiriesAreRaised) {
  // Interval 1 and 60 s of validity: every 5 s for 300 s, 60 polls, then expired.
  ScheduleRun r = Schedule(1, 60, 0, false);
  EXPECT_EQ(r.waits, std::vector<std::int64_t>(60, 5));
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), "the code expired before it was approved: run `tarvel-plugin login` again");
}

TEST(WaitForApprovalTest, SlowDownGrowsEveryLaterWait) {
  ScheduleRun r = Schedule(5, 0, 0, true);
  EXPECT_EQ(r.waits, (std::vector<std::int64_t>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55}));
  EXPECT_FALSE(r.status.ok());
}

TEST(WaitForApprovalTest, ApprovalEndsWaitingAndLongIntervalsStay) {
  ScheduleRun r = Schedule(7, 900, 3, false);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.waits, (std::vector<std::int64_t>{7, 7, 7}));
  // A validity longer than 300 s is kept: 900 / 7 polls before it runs out.
  EXPECT_EQ(Schedule(7, 900, 0, false).waits.size(), 129u);
}

TEST(WaitForApprovalTest, PollErrorEndsWaiting) {
  auto now = std::chrono::steady_clock::time_point{};
  DeviceSchedule schedule{[&] { return now; }, [&](std::chrono::seconds d) { now += d; }};
  base::Status s = WaitForApproval(schedule, 5, 300, [] { return base::Result<DevicePoll>(base::Error("refused")); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "refused");
}

}  // namespace
}  // namespace tarvel::cmd
