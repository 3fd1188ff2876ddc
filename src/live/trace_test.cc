/*
 * Checks trace ids, hop times and forks, the percentile rule of dist with its p99 threshold, and
 * the trace book's ring order and summary, all against exact JSON.
 */
#include "live/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvel::live {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const base::Time kT0 = base::Time::Unix(1746113400);

TEST(TraceTest, IdsHopsAndForks) {
  // The source time is 5 ms before receipt.
  TracePtr a = NewTrace("light.a", kT0, kT0.Add(-milliseconds(5)));
  TracePtr b = NewTrace("light.b", base::Time(), base::Time());
  EXPECT_THAT(a->ID, testing::MatchesRegex("lt-[0-9]{6}-[0-9a-z]+"));
  EXPECT_NE(a->ID, b->ID);
  EXPECT_FALSE(b->Hops().front().At.IsZero()) << "an unset receipt time is the wall clock's now";

  MarkAt(a, kHopState, kT0.Add(nanoseconds(1500)));
  // This is just under 3 ms, so Ms truncates to 2.999 rather than rounding up.
  MarkAt(a, kHopBelief, kT0.Add(microseconds(2999) + nanoseconds(999)));
  std::vector<Hop> hops = a->Hops();
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0].Name, "received");
  EXPECT_EQ(hops[0].Ms, 0);
  EXPECT_EQ(hops[1].Ms, 0.001) << "1.5 µs counts as one whole microsecond";
  EXPECT_EQ(hops[2].Ms, 2.999);
  EXPECT_EQ(*base::ToJson(hops[1]), R"({"name":"state","ms":0.001})");

  a->Event = "LIGHT_TURNED_ON";
  // It is set on the parent to show that Fork does not copy the outcome.
  a->Outcome = "ok";
  TracePtr f = Fork(a);
  EXPECT_EQ(f->ID, a->ID);
  EXPECT_EQ(f->Event, "LIGHT_TURNED_ON");
  EXPECT_EQ(f->Outcome, "") << "the outcome is the branch's own";
  Mark(f, kHopEvent);
  EXPECT_EQ(f->Hops().size(), 4u);
  EXPECT_EQ(a->Hops().size(), 3u) << "forks share no hops";
  // Rule, target and outcome are empty, so they are omitted.
  EXPECT_EQ(*base::ToJson(*f), R"({"id":")" + a->ID +
                                   R"(","entity":"light.a","event":"LIGHT_TURNED_ON","sourceAt":"2025-05-01T15:29:59.995Z"})");

  TracePtr none;
  Mark(none, kHopEvent);
  MarkAt(none, kHopEvent, kT0);
  EXPECT_EQ(Fork(none), nullptr);
}

TEST(DistTest, PercentilesAndTheP99Threshold) {
  EXPECT_EQ(*base::ToJson(dist({})), R"({"count":0,"p50Ms":0,"p95Ms":0,"maxMs":0})");
  EXPECT_EQ(*base::ToJson(dist({7.5})), R"({"count":1,"p50Ms":7.5,"p95Ms":7.5,"maxMs":7.5})");
  std::vector<double> values;
  for (int i = 99; i >= 1; --i) values.push_back(i);  // any order
  // With 99 values, p50 is index floor(0.5×99) = 49, value 50, and p95 is index 94, value 95.
  EXPECT_EQ(*base::ToJson(dist(values)), R"({"count":99,"p50Ms":50,"p95Ms":95,"maxMs":99})");
  values.push_back(100);
  // The 100th value reaches the p99 threshold and moves p50 to index 50 (value 51) and p95 to
  // index 95 (value 96).
  EXPECT_EQ(*base::ToJson(dist(values)), R"({"count":100,"p50Ms":51,"p95Ms":96,"p99Ms":100,"maxMs":100})");
}

TEST(TraceBookTest, RingRecentAndSummary) {
  TraceBook book;
  book.Finish(nullptr, "ignored");
  EXPECT_TRUE(book.Recent(20).empty());
  std::vector<TracePtr> made;
  // 501 finishes go into the default 500 slots, so the first slot is written twice.
  for (int i = 0; i < 501; ++i) {
    made.push_back(NewTrace("e" + std::to_string(i), kT0, kT0));
    book.Finish(made.back(), "verified");
  }
  std::vector<TracePtr> recent = book.Recent(20);
  ASSERT_EQ(recent.size(), 20u);
  // The list is newest first, so recent[0] is made[500].
  for (int i = 0; i < 20; ++i) EXPECT_EQ(recent[i], made[500 - i]) << i;
  EXPECT_EQ(book.Recent(1000).size(), 500u);
  EXPECT_EQ(book.Recent(1000).back(), made[1]) << "the 501st overwrote the first";
  // Finish set the outcome even though this trace was later overwritten.
  EXPECT_EQ(made[0]->Outcome, "verified");

  // One trace of the whole pipeline among 499 with only their first hop.
  TracePtr t = NewTrace("light.a", kT0, kT0);
  // Offsets are in ms from kT0; rule and decision are skipped, so event goes straight to action.
  const std::pair<std::string_view, int> hops[] = {{kHopState, 1},    {kHopBelief, 2}, {kHopEvent, 4},
                                                   {kHopAction, 5},   {kHopSent, 7},   {kHopAcked, 17},
                                                   {kHopObserved, 57}, {kHopVerified, 58}};
  for (auto [name, ms] : hops) MarkAt(t, name, kT0.Add(milliseconds(ms)));
  // This finish lands in slot 1 and overwrites made[1].
  book.Finish(t, "verified");
  TraceSummary s = book.Summary();
  // All 500 count, though 499 of them have one hop and add no statistics.
  EXPECT_EQ(s.Traces, 500);
  // Provider 10 plus device 40 makes 50 of the 58 ms end to end, and the remaining 8 is the hub's
  // own time; segments follow pipeline order, not the map's name order.
  EXPECT_EQ(*base::ToJson(s),
            R"({"endToEnd":{"count":1,"p50Ms":58,"p95Ms":58,"maxMs":58},)"
            R"("providerAndDevice":{"count":1,"p50Ms":50,"p95Ms":50,"maxMs":50},)"
            R"("segments":[)"
            R"({"from":"received","to":"state","kind":"tarvel","count":1,"p50Ms":1,"p95Ms":1,"maxMs":1},)"
            R"({"from":"state","to":"belief","kind":"tarvel","count":1,"p50Ms":1,"p95Ms":1,"maxMs":1},)"
            R"({"from":"belief","to":"event","kind":"tarvel","count":1,"p50Ms":2,"p95Ms":2,"maxMs":2},)"
            R"({"from":"event","to":"action","kind":"tarvel","count":1,"p50Ms":1,"p95Ms":1,"maxMs":1},)"
            R"({"from":"action","to":"sent","kind":"tarvel","count":1,"p50Ms":2,"p95Ms":2,"maxMs":2},)"
            R"({"from":"sent","to":"acked","kind":"provider","count":1,"p50Ms":10,"p95Ms":10,"maxMs":10},)"
            R"({"from":"acked","to":"observed","kind":"device","count":1,"p50Ms":40,"p95Ms":40,"maxMs":40},)"
            R"({"from":"observed","to":"verified","kind":"tarvel","count":1,"p50Ms":1,"p95Ms":1,"maxMs":1}],)"
            R"("tarvelSoftware":{"count":1,"p50Ms":8,"p95Ms":8,"maxMs":8},"traces":500})");
}

}  // namespace
}  // namespace tarvel::live
