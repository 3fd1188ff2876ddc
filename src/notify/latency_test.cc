/*
 * Tests the latency helpers in three parts: the timeout formula and percentile indices, which
 * ACTION_RESULT events count toward a device's figures, and the Latency object's cache and
 * pre-warm batching. result builds one event per call. The last test calls Stats, then TakeWarm
 * and WarmDone in a fixed order over a fixed clock, so each step depends on the marks the one
 * before left.
 */
#include "notify/latency.h"

#include <gtest/gtest.h>

namespace tarvel::notify {
namespace {

// Builds one ACTION_RESULT event. An empty device leaves DeviceIDs empty, so the event has no
// first device to count for. latency is raw Json so tests can pass integers, fractions or strings.
live::HomeEvent result(const std::string& device, const std::string& outcome, base::Json latency) {
  live::HomeEvent e;
  e.Type = "ACTION_RESULT";
  if (!device.empty()) e.DeviceIDs = {device};
  e.Payload["outcome"] = base::Json(outcome);
  e.Payload["latencyMs"] = std::move(latency);
  return e;
}

// Worked numbers for 2 × p95 + 1 s: 2500 gives 6000 ms, exactly the 6 s floor; 2501 gives 6002 ms;
// 4000 gives 9000 ms; 9500 gives 20000 ms, the cap; 9501 would give 20002 ms and is capped to 20
// s. For p95Index, n=5 gives (475+99)/100-1 = 4 and n=20 gives 1999/100-1 = 18.
TEST(Latency, VerifyTimeoutAndIndices) {
  struct Case {
    std::int64_t p95;
    base::Duration want;
  } cases[] = {
      {800, std::chrono::seconds(6)},     {2500, std::chrono::seconds(6)},
      {2501, std::chrono::milliseconds(6002)}, {4000, std::chrono::seconds(9)},
      {9500, std::chrono::seconds(20)},   {9501, std::chrono::seconds(20)},
  };
  for (const Case& c : cases) EXPECT_EQ(verifyTimeoutFor(c.p95), c.want) << c.p95;
  struct Index {
    int n, median, p95;
  } indices[] = {{5, 2, 4}, {6, 2, 5}, {20, 9, 18}, {100, 49, 94}};
  for (const Index& i : indices) {
    EXPECT_EQ(medianIndex(i.n), i.median) << i.n;
    EXPECT_EQ(p95Index(i.n), i.p95) << i.n;
  }
}

// Only "five" gets its five integer samples: the zero latency, the failed and unverified outcomes,
// the string latency and the device-less event all drop out, and "four" stays under kMinSamples.
// Sorted, "five" is 100..500, so index 2 gives 300 and index 4 gives 500. "fraction" truncates to
// [1000,1000,1000,1000,1500], giving a median of 1000 and a p95 of 1500.
TEST(Latency, OnlyVerifiedSuccessesOfFiveOrMoreCount) {
  std::vector<live::HomeEvent> events;
  for (int ms : {100, 200, 300, 400}) events.push_back(result("four", "success_verified", base::Json(ms)));
  for (int ms : {500, 100, 400, 200, 300}) events.push_back(result("five", "success_verified", base::Json(ms)));
  events.push_back(result("five", "success_verified", base::Json(0)));
  events.push_back(result("five", "failed", base::Json(9000)));
  events.push_back(result("five", "success_unverified", base::Json(9000)));
  events.push_back(result("five", "success_verified", base::Json("900")));
  events.push_back(result("", "success_verified", base::Json(900)));
  for (int i = 0; i < 4; i++) events.push_back(result("fraction", "success_verified", base::Json(1000.9)));
  events.push_back(result("fraction", "success_verified", base::Json(1500.7)));
  LatencyMap stats = latencyStats(events);
  EXPECT_EQ(stats.count("four"), 0u);
  ASSERT_EQ(stats.count("five"), 1u);
  EXPECT_EQ(stats["five"].N, 5);
  EXPECT_EQ(stats["five"].P50Ms, 300);
  EXPECT_EQ(stats["five"].P95Ms, 500);
  EXPECT_EQ(stats["fraction"].P95Ms, 1500);
  EXPECT_EQ(stats["fraction"].P50Ms, 1000);
}

// Medians here: quick 999 sits below kSlowMs and is never warmed; slow 1000 qualifies because the
// bound is inclusive; other is 2000. The stats pointer from the first call stays valid after the
// refresh at 600 s, because the shared map keeps it alive.
TEST(Latency, CachedTenMinutesAndPrewarmOnceInFifteen) {
  Latency l;
  int queries = 0;
  std::vector<live::HomeEvent> events;
  for (int ms : {999, 999, 999, 999, 999}) events.push_back(result("quick", "success_verified", base::Json(ms)));
  for (int ms : {1000, 1000, 1000, 1000, 1000}) events.push_back(result("slow", "success_verified", base::Json(ms)));
  for (int ms : {2000, 2000, 2000, 2000, 2000}) events.push_back(result("other", "success_verified", base::Json(ms)));
  auto query = [&] {
    queries++;
    return events;
  };
  const base::Time t0 = base::Time::Unix(1700000000);
  auto stats = l.Stats(t0, query);
  EXPECT_EQ(l.Stats(t0.Add(std::chrono::seconds(599)), query), stats);
  EXPECT_EQ(queries, 1);
  (void)l.Stats(t0.Add(std::chrono::seconds(600)), query);
  EXPECT_EQ(queries, 2);

  auto entity = [](const std::string& id) { return "light." + id; };
  EXPECT_EQ(l.TakeWarm({"quick", "slow", "slow"}, *stats, t0, entity), std::vector<std::string>{"light.slow"});
  // A refused TakeWarm marks nothing, so "other" is still eligible at 14 minutes while "slow",
  // warmed at t0, is not; at exactly 15 minutes "slow" becomes eligible again.
  EXPECT_TRUE(l.TakeWarm({"other"}, *stats, t0, entity).empty()) << "one batch at a time";
  l.WarmDone();
  EXPECT_EQ(l.TakeWarm({"slow", "other"}, *stats, t0.Add(std::chrono::minutes(14)), entity),
            std::vector<std::string>{"light.other"})
      << "other was not marked while the batch ran";
  l.WarmDone();
  EXPECT_EQ(l.TakeWarm({"slow"}, *stats, t0.Add(std::chrono::minutes(15)), entity),
            std::vector<std::string>{"light.slow"});
}

}  // namespace
}  // namespace tarvel::notify
