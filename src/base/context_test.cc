/*
 * Checks that cancelling a parent ends a waiting child and runs its callback exactly once. Checks
 * that a deadline fires callbacks with no waiter, and how WaitFor and OnDone behave on live and
 * ended contexts.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndRunsCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::atomic<int> fired{0};
  child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  // The cancel comes 20ms later from another thread, so WaitFor(10s) must return false early once
  // the parent ends.
  std::thread t([c = cancel] { std::this_thread::sleep_for(20ms); c(); });
  EXPECT_FALSE(child.WaitFor(10s));
  t.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(child.Err().error().code(), "canceled");
  cancel_child();
}

TEST(Context, DeadlineFiresCallbacksWithoutWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  ctx.OnDone([&] { fired = true; });
  // Polls up to 200 times at 5ms, about one second, for the timer thread to fire the 30ms
  // deadline.
  for (int i = 0; i < 200 && !fired; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(ctx.Err().error().message(), "context deadline exceeded");
  cancel();
}

TEST(Context, WaitForReturnsTrueWhenLive) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_TRUE(ctx.WaitFor(1ms));
  EXPECT_TRUE(ctx.Err().ok());
  cancel();
  EXPECT_FALSE(ctx.WaitFor(1s));
  bool ran = false;
  ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarvel::base
