/*
 * Checks the mining against a synthetic home built by Home, where each day holds one hall signal,
 * one kitchen signal and the kitchen light's changes, so thresholds, medians, confirm windows and
 * hour masks can be worked out by hand. The Runner tests merge hand-made rules into a book, change
 * statuses and carry the book file through EncodeBook and DecodeBook.
 */
#include "anticipate/mine.h"

#include <gtest/gtest.h>

#include "anticipate/book.h"

namespace tarvel::anticipate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::Time kStart = base::Time::Unix(1767261600);  // 2026-01-01T10:00:00Z

constexpr char kHall[] = "MOTION_DETECTED:binary_sensor.hall";
constexpr char kKitchen[] = "ROOM_BECAME_OCCUPIED:kitchen";

// A home where, once a day, hall motion comes leadMs before the kitchen light is switched
// on and the kitchen becomes occupied confirmMs before it; `hits` of the `days` days end
// in the switch-on.
struct Home {
  std::vector<Signal> signals;
  std::vector<Change> changes;
  // The switch-off 10 minutes before makes each signal meet a known, off device; on a miss day
  // both signals find no switch-on and count as misses for hall and kitchen alike.
  void day(int d, std::int64_t leadMs, std::int64_t confirmMs, bool hit, bool ours = false) {
    const base::Time on = kStart.Add(std::chrono::hours(24 * d));
    changes.push_back({on.Add(-std::chrono::minutes(10)), "light.kitchen", "kitchen", false, false});
    signals.push_back({on.Add(milliseconds(-leadMs)), kHall, "hall"});
    signals.push_back({on.Add(milliseconds(-confirmMs)), kKitchen, "kitchen"});
    if (hit) changes.push_back({on, "light.kitchen", "kitchen", true, ours});
    changes.push_back({on.Add(std::chrono::minutes(30)), "light.kitchen", "kitchen", false, false});
  }
  static Home days(int n, int misses, std::int64_t leadMs = 2000, std::int64_t confirmMs = 1000) {
    Home h;
    for (int d = 0; d < n; d++) h.day(d, leadMs, confirmMs, d >= misses);
    return h;
  }
  std::vector<Rule> mine(const std::vector<Outcome>& outcomes = {}) const {
    // Zeros and empty durations take Mine's defaults, and the absent zone means UTC.
    return Mine(signals, changes, outcomes, std::nullopt, {}, {}, 0, 0);
  }
};

TEST(Mine, LearnsTheLeadWithItsConfirm) {
  std::vector<Rule> rules = Home::days(10, 0).mine();
  ASSERT_EQ(rules.size(), 1u);
  const Rule& r = rules[0];
  EXPECT_EQ(r.ID, std::string(kHall) + "→light.kitchen");
  EXPECT_EQ(r.Lead, kHall);
  EXPECT_EQ(r.LeadRoom, "hall");
  EXPECT_EQ(r.Confirm, kKitchen);
  EXPECT_EQ(r.Room, "kitchen");
  EXPECT_EQ(r.Chances, 10);
  EXPECT_EQ(r.Hits, 10);
  EXPECT_EQ(r.Confidence, 1.0);
  // Every follow gap is 2000 − 1000 = 1000 ms; plus 5 s that is 6000, raised to the 8000 floor.
  EXPECT_EQ(r.LeadMs, 2000);
  EXPECT_EQ(r.ConfirmMs, 1000);
  EXPECT_EQ(r.ConfirmWithinMs, 8000);
  for (int h = 0; h < 24; h++) EXPECT_EQ(r.Hours[h], h == 9) << h;  // switch-on at 10:00, signals at 09:59
}

TEST(Mine, ThresholdTable) {
  struct Case {
    const char* what;
    int days, misses;
    std::int64_t leadMs, confirmMs;
    bool rule;
  } cases[] = {
      {"7 of 8 qualifies", 8, 1, 2000, 1000, true},
      {"6 of 8 does not", 8, 2, 2000, 1000, false},
      {"7 chances never", 7, 0, 2000, 1000, false},
      {"lead equal to the confirm gap", 10, 0, 1500, 1500, false},
      {"lead 699 ms", 10, 0, 699, 300, false},
      {"lead 700 ms", 10, 0, 700, 300, true},
      {"lead beyond the window is a miss", 10, 0, 30001, 1000, false},
      {"lead exactly the window is a hit", 10, 0, 30000, 1000, true},
  };
  // 7 of 8 is 0.875 and passes 0.8, 6 of 8 is 0.75; a lead of 30001 ms finds no switch-on in the
  // 30 s window, while 30000 sits on its inclusive edge.
  for (const Case& c : cases) {
    std::vector<Rule> rules = Home::days(c.days, c.misses, c.leadMs, c.confirmMs).mine();
    EXPECT_EQ(!rules.empty(), c.rule) << c.what;
  }
}

TEST(Mine, SkipsSignalsWhileOnBeforeHistoryAndOurOwnSwitching) {
  EXPECT_TRUE(Mine({}, {}, {}, std::nullopt, {}, {}, 0, 0).empty());
  Home h = Home::days(8, 0);
  // A signal before the device's first change and one while it is on count neither way.
  h.signals.push_back({kStart.Add(-std::chrono::hours(1)), kHall, "hall"});
  h.signals.push_back({kStart.Add(std::chrono::minutes(5)), kHall, "hall"});
  EXPECT_EQ(h.mine().at(0).Chances, 8);
  // Two of the switch-ons were ours: 6 chances, below 8, until outcomes stand in for them.
  Home ours = Home::days(6, 0);
  // Days 6 and 7 end in the hub's own switch-on, so their hall and kitchen signals count for
  // neither.
  ours.day(6, 2000, 1000, true, true);
  ours.day(7, 2000, 1000, true, true);
  for (int d = 8; d < 10; d++) {  // the kitchen alone before a switch-on keeps the confirm at 8 chances
    const base::Time on = kStart.Add(std::chrono::hours(24 * d));
    ours.changes.push_back({on.Add(-std::chrono::minutes(10)), "light.kitchen", "kitchen", false, false});
    ours.signals.push_back({on.Add(milliseconds(-1000)), kKitchen, "kitchen"});
    ours.changes.push_back({on, "light.kitchen", "kitchen", true, false});
  }
  // Hall has only 6 chances; the kitchen still has 8 from days 0–5 and 8–9, so it stays the
  // confirm.
  EXPECT_TRUE(ours.mine().empty());
  const std::string id = std::string(kHall) + "→light.kitchen";
  // Two confirmed outcomes bring hall to 8 chances; the lower median of six 2000 ms gaps and two
  // 1500 ms gaps is still 2000, above the 1000 ms confirm gap.
  std::vector<Rule> rules = ours.mine({{id, kStart, true, 1500}, {id, kStart, true, 1500}});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Chances, 8);
}

TEST(Mine, OffOnTheWayAndRoomlessDevices) {
  Home h = Home::days(8, 0);
  // A switch-off between the signal and the switch-on does not end the search.
  h.changes.push_back({kStart.Add(-milliseconds(500)), "light.kitchen", "kitchen", false, false});
  // On day 0 both signals still meet an off device, and nextOn passes the switch-off at −500 ms to
  // reach the switch-on.
  EXPECT_EQ(h.mine().size(), 1u);
  // Without rooms no device enters the room map, so nothing is mined.
  for (Change& c : h.changes) c.Room.clear();
  EXPECT_TRUE(h.mine().empty());
}

TEST(Mine, FollowGapsAndConfirmWithin) {
  // Only three leads are followed by the confirm within reach: too few.
  Home few;
  for (int d = 0; d < 8; d++) few.day(d, 2000, d < 3 ? 1000 : 40000, true);
  EXPECT_TRUE(few.mine().empty());
  struct Case {
    std::int64_t follow, within;
  } cases[] = {{1000, 8000}, {10000, 15000}, {58000, 60000}};
  for (const Case& c : cases) {
    Home h;
    // The lead comes long before; the confirm `follow` after the lead.
    for (int d = 0; d < 8; d++) h.day(d, c.follow + 1000, 1000, true);
    // The lead sits follow + 1000 ms before the switch-on and the confirm 1000 ms before it, so
    // every follow gap equals follow; the 60 s window keeps a 59 s lead a hit.
    std::vector<Rule> rules = Mine(h.signals, h.changes, {}, std::nullopt, seconds(60), {}, 0, 0);
    ASSERT_EQ(rules.size(), 1u) << c.follow;
    EXPECT_EQ(rules[0].ConfirmMs, c.follow);
    EXPECT_EQ(rules[0].ConfirmWithinMs, c.within) << c.follow;
  }
}

TEST(Mine, LowerMedians) {
  Home h;
  const std::int64_t leads[] = {4000, 1000, 3000, 2000, 4000, 1000, 3000, 2000};
  for (int d = 0; d < 8; d++) h.day(d, leads[d], 500, true);
  std::vector<Rule> rules = h.mine();
  ASSERT_EQ(rules.size(), 1u);
  // The sorted leads put 2000 at index ceil(8 × 0.5) − 1 = 3, the lower median, not the mean 2500.
  EXPECT_EQ(rules[0].LeadMs, 2000);
}

TEST(Mine, HourMaskNeighbours) {
  // Hour 9: 8 hits; hour 23: 1 hit between 22 and 0 with a miss each.
  Home h = Home::days(8, 0);
  for (int i = 0; i < 3; i++) {
    const base::Time on = kStart.Add(std::chrono::hours(24 * (20 + i) + 12 + i));  // 22:00, 23:00, 00:00
    h.changes.push_back({on.Add(-std::chrono::minutes(10)), "light.kitchen", "kitchen", false, false});
    h.signals.push_back({on.Add(milliseconds(-2000)), kHall, "hall"});
    h.signals.push_back({on.Add(milliseconds(-1000)), kKitchen, "kitchen"});
    if (i == 1) h.changes.push_back({on, "light.kitchen", "kitchen", true, false});
  }
  // The three late days add two misses, so hall and kitchen each score 9 of 11, about 0.82.
  std::vector<Rule> rules = Mine(h.signals, h.changes, {}, std::nullopt, {}, {}, 0, 0.7);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_TRUE(rules[0].Hours[9]);
  EXPECT_FALSE(rules[0].Hours[10]);  // no chances of its own, neighbour all hits
  // Hour 22 has no hit of its own and half of hour 23's: 0.5 over 1.5, about 0.33.
  EXPECT_FALSE(rules[0].Hours[22]);
  EXPECT_FALSE(rules[0].Hours[23]);  // 1 + 0 over 1 + 1: 0.5
}

TEST(StateAtAndNextOn, Boundaries) {
  std::vector<Change> c = {{kStart, "d", "r", true, false}, {kStart.Add(seconds(10)), "d", "r", false, false},
                           {kStart.Add(seconds(20)), "d", "r", true, false}};
  // No change lies strictly before kStart, so the state is unknown; at 10 s the change at exactly
  // 10 s does not count yet, so the device is still on.
  EXPECT_EQ(stateAt(c, kStart), std::make_pair(false, false));
  EXPECT_EQ(stateAt(c, kStart.Add(seconds(10))), std::make_pair(true, true));
  EXPECT_EQ(stateAt(c, kStart.Add(seconds(11))), std::make_pair(false, true));
  // From 5 s the switch-off at 10 s is passed over and the switch-on at 20 s lies exactly 15 s
  // away, so it counts; with 14 s it is out of reach.
  EXPECT_EQ(nextOn(c, kStart.Add(seconds(5)), seconds(15))->At, kStart.Add(seconds(20)));
  EXPECT_FALSE(nextOn(c, kStart.Add(seconds(5)), seconds(14)).has_value());
  // From 20 s the switch-on at 20 s is not strictly after t, and nothing follows it.
  EXPECT_FALSE(nextOn(c, kStart.Add(seconds(20)), seconds(60)).has_value());
}

TEST(Runner, LearnedMergesAndStatusRules) {
  Rule a;
  a.ID = "a";
  a.Confidence = 1;
  a.LeadMs = 1000;
  a.ConfirmWithinMs = 20000;
  Rule b = a;
  b.ID = "b";
  b.LeadMs = 3000;
  Runner book;
  book.Learned({a, b}, kStart);
  ASSERT_EQ(book.Entries().size(), 2u);
  EXPECT_EQ(book.Entries()[0].Rule.ID, "b");  // larger confidence × lead first
  EXPECT_EQ(book.Entries()[0].Status, "suggested");
  ASSERT_TRUE(book.SetStatus("a", "on", kStart).has_value());
  EXPECT_FALSE(book.SetStatus("zzz", "on", kStart).has_value());
  a.ConfirmWithinMs = 9000;
  a.Hits = 7;
  book.Learned({a}, kStart.Add(seconds(1)));  // b was suggested and is gone; a keeps 20000
  std::vector<Entry> got = book.Entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "on");
  EXPECT_EQ(got[0].Rule.Hits, 7);
  EXPECT_EQ(got[0].Rule.ConfirmWithinMs, 20000);
  book.Learned({}, kStart);  // an "on" rule stays when not mined again
  EXPECT_EQ(book.Entries().size(), 1u);
}

TEST(Runner, PausedToOnEmptiesRecentAndFileRoundTrip) {
  Entry e;
  e.Rule.ID = "MOTION_DETECTED:binary_sensor.hall→light.k";
  e.Status = "paused";
  e.Reason = "undone twice";
  e.Stats.Recent = {true, false};
  e.Outcomes = {{e.Rule.ID, kStart, true, 0}};
  Runner book({e});
  // The zero LearnedAt is written as a time text, while the zero LastFired goes out as null
  // through its own binding.
  BookFile f{book.Entries(), base::Time{}};
  base::Result<std::string> text = EncodeBook(f);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_NE(text->find(R"("lastFired":null)"), std::string::npos);
  EXPECT_NE(text->find(R"("learnedAt":"0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(text->find(R"("outcomes":[{"rule":)"), std::string::npos);
  // A GapMs of 0 is left out of the outcome.
  EXPECT_EQ(text->find("gapMs"), std::string::npos);
  base::Result<BookFile> back = DecodeBook(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->Entries.size(), 1u);
  EXPECT_EQ(back->Entries[0].Reason, "undone twice");
  EXPECT_EQ(back->Entries[0].Stats.Recent, (std::vector<bool>{true, false}));
  std::optional<Entry> on = book.SetStatus(e.Rule.ID, "on", kStart);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->Stats.Recent.empty());
  EXPECT_TRUE(on->Reason.empty());
  // An hours list shorter than 24 fails the whole decode.
  EXPECT_FALSE(DecodeBook("{\"entries\":[{\"hours\":[true]}]}").ok());
}

}  // namespace
}  // namespace tarvel::anticipate
