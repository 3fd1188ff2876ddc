/*
 * Exercises transition inference end to end through the test harness: each test starts an
 * intelligence without files, sets a topology, emits occupancy events at times relative to T0 and
 * reads back transitions, tracks and metrics. A table of cases checks the reasons, strengths, gaps
 * and candidates of the bedroom's transition. Further tests cover tracks continuing and expiring,
 * the 20-room path cap, the list's count limits, the feature flag, and the Topology class on its
 * own.
 */
#include "intel/transitions.h"

#include <gtest/gtest.h>

#include "intel/intel.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Every event time in these tests is an offset from this instant; the tests never depend on its
// calendar value.
const base::Time T0 = base::Time::Unix(1717149600);

TEST(Transitions, FromTheRoomsActiveJustBefore) {
  struct Visit {
    const char* room;
    int from;  // seconds relative to the bedroom's entry
    // A visit with to == 0 is never emptied, so it is still open when the bedroom is entered.
    int to;    // 0: still occupied
  };
  struct Case {
    const char* name;
    std::vector<RoomPair> topology;
    std::vector<Visit> before;
    std::string from;
    std::int64_t gap;
    double strength;
    std::vector<std::string> reasons;
    // The simultaneous case enters the hall one second before the bedroom and never empties it,
    // which gives the reason "simultaneous:hall" and no source. In the two-minute case the hall
    // ended 120 seconds before, beyond the 90-second window.
    std::vector<std::string> candidates;
  } cases[] = {
      {"nothing active", {}, {}, "", 0, 0.3, {"no_prior_room"}, {}},
      {"a connected hallway", {{"bed", "hall"}}, {{"hall", -60, -30}}, "hall", 30, 0.7, {"connected_rooms"}, {}},
      {"no topology", {}, {{"hall", -60, -30}}, "hall", 30, 0.5, {"topology_unknown"}, {}},
      {"still occupied", {{"bed", "hall"}}, {{"hall", -60, 0}}, "hall", 0, 0.7, {"connected_rooms"}, {}},
      {"not connected",
       {{"kitchen", "living"}, {"bed", "hall"}},
       {{"kitchen", -300, -10}},
       "",
       0,
       0.3,
       {"not_connected:kitchen", "no_prior_room"},
       {}},
      {"simultaneous", {}, {{"hall", -1, 0}}, "", 0, 0.3, {"simultaneous:hall", "no_prior_room"}, {}},
      {"ended two minutes ago", {}, {{"hall", -300, -120}}, "", 0, 0.3, {"no_prior_room"}, {}},
      {"two sources",
       {{"bed", "hall"}, {"bed", "living"}},
       {{"hall", -300, 0}, {"living", -300, 0}},
       "",
       0,
       0.2,
       {"several_possible_sources"},
       {"hall", "living"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness h;
    // An empty directory keeps the harness in memory, so no model file is read or written.
    h.dir = "";
    h.Start();
    h.in->SetTopology(c.topology);
    for (const Visit& v : c.before) {
      h.Emit(live::kRoomBecameOccupied, v.room, T0.Add(seconds(v.from)));
      if (v.to != 0) h.Emit(live::kRoomBecameEmpty, v.room, T0.Add(seconds(v.to)));
    }
    // The bedroom is entered last, so its transition is the newest and Transitions(1) answers
    // exactly that one.
    h.Emit(live::kRoomBecameOccupied, "bed", T0);
    std::vector<Transition> got = h.in->Transitions(1);
    ASSERT_EQ(got.size(), 1u);
    const Transition& t = got[0];
    // Each earlier visit's occupied event also made a transition, so the bedroom's number is the
    // visit count plus one: in the two-sources case it is tr_3.
    EXPECT_EQ(t.ID, "tr_" + std::to_string(c.before.size() + 1));
    EXPECT_EQ(t.To, "bed");
    EXPECT_EQ(t.From, c.from);
    EXPECT_EQ(t.GapSec, c.gap);
    EXPECT_DOUBLE_EQ(t.Strength, c.strength);
    EXPECT_EQ(t.Reasons, c.reasons);
    EXPECT_EQ(t.Candidates, c.candidates);
    EXPECT_EQ(t.Ambiguous, !c.candidates.empty());
    Metrics m = h.in->metrics();
    // The Transitions metric counts only transitions with a single source; an ambiguous one counts
    // only in TransitionsAmbiguous.
    EXPECT_EQ(m.Transitions, c.from.empty() ? 0 : 1);
    EXPECT_EQ(m.TransitionsAmbiguous, c.candidates.empty() ? 0 : 1);
  }
}

TEST(Transitions, TracksFollowOneOccupantThroughTheRooms) {
  testing::Harness h;
  h.dir = "";
  h.Start();
  h.in->SetTopology({{"bed", "hall"}, {"bed", "living"}, {"hall", "kitchen"}});
  h.Emit(live::kRoomBecameOccupied, "hall", T0.Add(-seconds(300)));
  // Both rooms are entered with nothing before them, so they start track_1 and track_2. Both are
  // still open and connected to bed when it is entered, so bed starts the ambiguous track_3 naming
  // both as parents.
  h.Emit(live::kRoomBecameOccupied, "living", T0.Add(-seconds(300)));
  h.Emit(live::kRoomBecameOccupied, "bed", T0);
  // Tracks() uses the live clock as now when it expires old tracks.
  h.live.now = T0;
  std::vector<PresenceTrack> tracks = h.in->Tracks();
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].ID, "track_3");
  EXPECT_TRUE(tracks[0].Ambiguous);
  EXPECT_EQ(tracks[0].Parents, (std::vector<std::string>{"track_1", "track_2"}));

  // The hallway's occupant walks on into the kitchen: that track continues.
  h.Emit(live::kRoomBecameEmpty, "hall", T0.Add(seconds(10)));
  // The hall ended 10 seconds before the kitchen entry, and only the hall neighbours the kitchen.
  // That is one source, so track_1 continues and, entered last, comes first.
  h.Emit(live::kRoomBecameOccupied, "kitchen", T0.Add(seconds(20)));
  tracks = h.in->Tracks();
  ASSERT_EQ(tracks[0].ID, "track_1");
  EXPECT_EQ(tracks[0].Path, (std::vector<std::string>{"hall", "kitchen"}));
  EXPECT_EQ(tracks[0].Times, (std::vector<base::Time>{T0.Add(-seconds(300)), T0.Add(seconds(20))}));
  EXPECT_EQ(tracks[0].LastRoom, "kitchen");

  // 31 minutes after the last entry every track is gone.
  h.live.now = T0.Add(minutes(31) + seconds(20));
  EXPECT_TRUE(h.in->Tracks().empty());
}

TEST(Transitions, ATrackKeepsItsNewestTwentyRooms) {
  testing::Harness h;
  h.dir = "";
  h.Start();
  base::Time t = T0;
  // Each room is emptied 20 s after entry and the next is entered 40 s after that, inside the
  // 90-second window. With no topology each entry has one source (topology_unknown) and continues
  // the single track, so r0 falls out of the 20-room path.
  for (int i = 0; i < 21; i++) {
    std::string room = "r" + std::to_string(i);
    h.Emit(live::kRoomBecameOccupied, room, t);
    h.Emit(live::kRoomBecameEmpty, room, t.Add(seconds(20)));
    t = t.Add(seconds(60));
  }
  h.live.now = t;
  std::vector<PresenceTrack> tracks = h.in->Tracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].Path.size(), 20u);
  EXPECT_EQ(tracks[0].Path.front(), "r1");
  EXPECT_EQ(tracks[0].Times.size(), 20u);
  // A count of 0 or above 500 falls back to 50, and only 21 transitions exist.
  EXPECT_EQ(h.in->Transitions(0).size(), 21u);
  EXPECT_EQ(h.in->Transitions(600).size(), 21u);
  EXPECT_EQ(h.in->Transitions(2).front().ID, "tr_21");
}

TEST(Transitions, ListAnswersAtMostFiftyUnlessAskedForMore) {
  testing::Harness h;
  h.dir = "";
  h.Start();
  // 60 transitions are made; 0 and 600 fall back to 50, while 55 lies within 1 to 500 and is
  // answered as asked.
  for (int i = 0; i < 60; i++) h.Emit(live::kRoomBecameOccupied, "r" + std::to_string(i), T0.Add(seconds(i)));
  EXPECT_EQ(h.in->Transitions(0).size(), 50u);
  EXPECT_EQ(h.in->Transitions(600).size(), 50u);
  EXPECT_EQ(h.in->Transitions(55).size(), 55u);
}

TEST(Transitions, OnlyWithTheSwitchOn) {
  testing::Harness h;
  h.dir = "";
  Flags f;
  // With transitions switched off no transition is recorded, yet the episode tracker still records
  // the bedroom visit.
  f.Transitions = false;
  h.Start(f);
  h.Emit(live::kRoomBecameOccupied, "bed", T0);
  EXPECT_TRUE(h.in->Transitions(10).empty());
  EXPECT_EQ(h.in->Episodes({.IncludeActive = true}).size(), 1u);
}

TEST(Topology, PairsAreSymmetricAndKnownOnceGiven) {
  Topology top;
  EXPECT_FALSE(top.Adjacent("a", "b").known);
  // Room a then has no neighbour, so Adjacent answers (false, false) whatever the known flag
  // holds.
  top.Set({{"a", "a"}});
  Topology::Answer self = top.Adjacent("a", "a");
  EXPECT_FALSE(self.known);
  EXPECT_FALSE(self.adjacent);
  EXPECT_TRUE(top.Pairs().empty());

  // The two kitchen-hall pairs collapse into one. "ab"+"c" and "a"+"bc" both concatenate to "abc",
  // so they sort before "hallkitchen".
  top.Set({{"kitchen", "hall"}, {"ab", "c"}, {"a", "bc"}, {"hall", "kitchen"}});
  Topology::Answer kh = top.Adjacent("kitchen", "hall");
  EXPECT_TRUE(kh.known);
  EXPECT_TRUE(kh.adjacent);
  EXPECT_TRUE(top.Adjacent("hall", "kitchen").adjacent);
  Topology::Answer no = top.Adjacent("kitchen", "c");
  EXPECT_TRUE(no.known);
  EXPECT_FALSE(no.adjacent);
  // A room with no neighbour makes the answer unknown even though the topology is set.
  EXPECT_FALSE(top.Adjacent("kitchen", "nowhere").known);
  // Sorted by the concatenated ids: "abc" twice keeps the order found by the sort.
  std::vector<RoomPair> pairs = top.Pairs();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[2], (RoomPair{"hall", "kitchen"}));
}

}  // namespace
}  // namespace tarvel::intel
