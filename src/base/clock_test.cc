/*
 * Checks that RealClock and OffsetClock track the system clock with any offset added. Checks that
 * ManualClock moves only through Set and Advance, and that the Unix conversions round down.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, RealAndOffsetFollowTheWallClock) {
  ClockPtr real = std::make_unique<RealClock>();
  auto before = std::chrono::system_clock::now();
  auto now = real->Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());

  OffsetClock zero;
  EXPECT_EQ(zero.Offset(), Clock::Duration::zero());
  auto w = std::chrono::system_clock::now();
  auto z = zero.Now();
  EXPECT_GE(z, w);
  EXPECT_LE(z - w, 1s);

  OffsetClock ahead(std::chrono::hours(24));
  // ahead.Now() is read before the system clock, so the gap is a little under 24h; comparing with
  // 23h leaves slack for that.
  EXPECT_GE(ahead.Now() - std::chrono::system_clock::now(), 23h);
  ahead.Advance(std::chrono::minutes(90));
  // Advance adds to the starting offset: 24h plus 90 minutes is 25h30min.
  EXPECT_EQ(ahead.Offset(), 25h + 30min);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock;
  auto t0 = clock.Now();
  EXPECT_EQ(UnixSeconds(t0), 1700000000);
  EXPECT_EQ(clock.Now(), t0);
  clock.Advance(1500ms);
  EXPECT_EQ(UnixMillis(clock.Now()), 1700000001500);
  clock.Set(Clock::TimePoint(-1500ms));
  EXPECT_EQ(UnixSeconds(clock.Now()), -2);  // rounded down before 1970
}

}  // namespace
}  // namespace tarvel::base
