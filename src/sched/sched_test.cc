/*
 * Checks the scheduler against expected text. Rank results and Plan results are each turned into
 * one line per entry by an overload of show(), so a case compares a single string. Rank cases are
 * built from a healthy four-CPU node and a STATELESS, ANY-scope workload, changing only the field
 * under test. Each Plan case gets a fresh Planner seeded with its pressure records and with recent
 * moves passed through Moved before Plan runs. Separate tests pin the JSON forms and the migration
 * cooldown.
 */
#include "sched/sched.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tarvel::sched {
namespace {

// The ranking as one line per fit: "id eligible|reason score [term=value ...]".
std::string show(const std::vector<Fit>& fits) {
  std::string out;
  for (const Fit& f : fits) {
    // An ineligible fit prints its reason where an eligible one prints "ok". Numbers go through
    // JsonNumberText, so values appear in their shortest form, such as 62.93 or -0.13.
    out += f.NodeID + " " + (f.Eligible ? "ok" : f.Reason) + " " + base::JsonNumberText(f.Score);
    for (const Term& t : f.Terms) out += " [" + t.Name + "=" + base::JsonNumberText(t.Value) + "]";
    out += "\n";
  }
  return out;
}

// Only health and four CPUs are set; every other field keeps its default, so a case's expected
// terms come from the fields it changes.
Node node(std::string id) {
  Node n;
  n.ID = std::move(id);
  n.Healthy = true;
  n.CPU = 4;
  return n;
}

// Every workload from here has the ID "task:x", which the Plan tests replace with w0 to w3.
Workload work(std::string cls) {
  Workload w;
  w.ID = "task:x";
  w.Class = std::move(cls);
  w.Migration = "STATELESS";
  w.Scope = "ANY";
  return w;
}

TEST(Rank, Table) {
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    std::string current;
    Workload w;
    std::string want;
  };
  // Both are unhealthy and are passed as b then a; the expected text lists a first, so ineligible
  // fits are ordered by id.
  Node sick = node("b");
  sick.Healthy = false;
  Node sickA = node("a");
  sickA.Healthy = false;

  // 2048 MiB with 300 MiB free once the need is taken: the reserve is max(256, 308).
  Node small = node("s");
  small.MemoryMB = 2048;
  small.MemoryFreeMB = 400;
  Workload needs100 = work("BULK");
  needs100.Need.MemoryMB = 100;
  // A copy that differs from needs100 only by Critical, so the reserve case isolates that flag.
  Workload critical = needs100;
  critical.Critical = true;

  // A REALTIME workload bound to "a" with a 20 ms budget.
  Node far = node("far"), near = node("near");
  // Twice the round trip against the 20 ms budget: far gives 22 and is refused, near gives exactly
  // 20 and stays eligible.
  far.RTTms = {{"a", 11}};
  near.RTTms = {{"a", 10}};
  Workload bound = work("REALTIME");
  bound.LocalTo = "a";
  bound.LatencyBudgetMs = 20;

  // Terms of exactly 0.125 and -0.125 round away from zero; the score sums unrounded values.
  Node halves = node("h");
  halves.Strength = 0.5;
  halves.Thermal = 0.00625;
  halves.CPULoad = 1;
  // A node that also has a working score. The "h" case shows compute 0.13 and thermal -0.13, yet h
  // scores exactly 15, because the unrounded 0.125 and -0.125 cancel before the 15 for already
  // being there is added.
  Node strong = node("z");
  strong.Strength = 20;

  Node busy = node("busy");
  busy.CPULoad = 0.7;
  Node hot = node("hot");
  hot.Thermal = 1;
  // The owner-rules case expects one reason per node: never, then battery, then no AI for a
  // workload of kind "ai".
  Node neverA = node("a");
  neverA.policy.Never = true;
  Node battery = node("bat");
  battery.OnBattery = true;
  battery.policy.AvoidOnBattery = true;
  Node noAI = node("n");
  noAI.policy.NoAI = true;
  // The workload needs the model and prefers gpu, so g earns an extra 5 (has gpu) over c, and
  // "plain" is refused for the missing model.
  Workload ai = work("INTERACTIVE");
  ai.Kind = "ai";
  ai.Hardware = {"model:m:latest"};
  ai.Prefer = {"gpu"};
  Node gpu = node("g");
  gpu.Capabilities = {"model:m:latest", "gpu"};
  Node cpuOnly = node("c");
  cpuOnly.Capabilities = {"model:m:latest"};
  // An empty Scope keeps the workload on its current node; in the expected text, every other node
  // is refused with "stays on its current node".
  Workload stays = work("BACKGROUND");
  stays.Scope = "";
  Workload gpuNeed = work("BULK");
  gpuNeed.Need.GPU = true;

  // The expected strings also give the ordering rule: equal scores by node id, and an eligible fit
  // with a negative score (hot at -20) still before any ineligible fit.
  const std::vector<Case> cases = {
      {"no node healthy: all refused, by id", {sick, sickA}, "", work("BULK"),
       "a node not healthy 0\nb node not healthy 0\n"},
      {"a class outside the table earns none of its three terms", {hot}, "", work("NIGHTLY"),
       "hot ok -20 [thermal=-20]\n"},
      {"reserve refuses a non-critical workload", {small}, "", needs100,
       "s would use the memory reserved for the Home 0\n"},
      {"a critical workload may use the reserve", {small}, "", critical,
       "s ok 47.2 [capacity=20] [compute=40] [memory pressure=-12.8]\n"},
      {"the hosting node passes the reserve as the current node", {small}, "s", needs100,
       "s ok 62.93 [capacity=20] [compute=40] [memory pressure=-12.07] [already here=15]\n"},
      {"latency budget below twice the round trip", {far, near}, "", bound,
       "near ok 10 [capacity=5] [compute=5]\nfar outside the latency budget 0\n"},
      {"halves round away from zero; the sum uses the unrounded terms", {halves, strong}, "h", work("REALTIME"),
       "h ok 15 [compute=0.13] [thermal=-0.13] [already here=15]\nz ok 8 [capacity=5] [compute=5] [migration cost=-2]\n"},
      {"equal scores by id; a negative eligible score before the ineligible", {node("y"), node("x"), hot, sick},
       "", work("NIGHTLY"), "x ok 0\ny ok 0\nhot ok -20 [thermal=-20]\nb node not healthy 0\n"},
      {"load above 0.8 after the need", {busy}, "", [] {
         Workload w = work("BULK");
         w.Need.CPU = 0.5;
         return w;
       }(), "busy would use the CPU reserved for the Home 0\n"},
      {"spare capacity for opportunistic work", {busy}, "", work("OPPORTUNISTIC"), "busy no spare capacity 0\n"},
      {"owner rules in order", {neverA, battery, noAI}, "", [] {
         Workload w = work("BULK");
         w.Kind = "ai";
         return w;
       }(), "a owner: never schedule workloads here 0\nbat owner: not while on battery 0\n"
            "n owner: not allowed on this node 0\n"},
      {"hardware and preferences", {cpuOnly, gpu, node("plain")}, "", ai,
       "g ok 35 [capacity=15] [compute=15] [has gpu=5]\nc ok 30 [capacity=15] [compute=15]\n"
       "plain missing model:m:latest 0\n"},
      {"a gpu need", {cpuOnly}, "", gpuNeed, "c missing gpu 0\n"},
      {"a node-bound workload stays; the others pay to move", {node("a"), node("b")}, "a", stays,
       "a ok 50 [capacity=30] [compute=5] [already here=15]\nb stays on its current node 0\n"},
      {"migration cost", {node("a"), node("b")}, "a", work("BACKGROUND"),
       "a ok 50 [capacity=30] [compute=5] [already here=15]\nb ok 33 [capacity=30] [compute=5] [migration cost=-2]\n"},
  };
  // Rank takes the nodes, the current node id and the workload. The case name is streamed on
  // failure, so a mismatch names its row.
  for (const Case& c : cases) EXPECT_EQ(show(Rank(c.nodes, c.current, c.w)), c.want) << c.name;
}

TEST(Rank, JSONFormsUseShortestFloatsAndOmitEmptyMembers) {
  Node n = node("a");
  n.Thermal = 0.00625;
  n.Strength = 0.5;
  // The second node is built inline as unhealthy, so one call covers both the eligible and the
  // ineligible JSON shape.
  std::vector<Fit> fits = Rank({n, [] {
                                  Node b = node("b");
                                  b.Healthy = false;
                                  return b;
                                }()},
                               "", work("REALTIME"));
  // The score is 9.88 rather than 9.87 because 5 + 5 - 0.125 = 9.875 is summed before rounding.
  // The ineligible fit carries "reason" and no "terms".
  EXPECT_EQ(*base::ToJson(fits),
            R"([{"node":"a","eligible":true,"score":9.88,"terms":[{"name":"capacity","value":5},)"
            R"({"name":"compute","value":5},{"name":"thermal","value":-0.13}]},)"
            R"({"node":"b","eligible":false,"reason":"node not healthy","score":0}])");
  Plan p;
  // From is empty and Benefit is zero, and the expected JSON has no "from" or "benefit" member, so
  // both are omitted when empty.
  p.Moves.push_back(Move{"task:x", "", "a", "place", "best eligible node", 0, {}});
  EXPECT_EQ(*base::ToJson(p), R"({"moves":[{"workload":"task:x","to":"a","kind":"place","reason":"best eligible node"}]})");
  Placement at{"a", false, "", base::Time::Unix(0), {}};
  // Only the node and a UTC "since" appear: the unpinned flag, the empty string and the empty last
  // field are all omitted.
  EXPECT_EQ(*base::ToJson(at), R"({"node":"a","since":"1970-01-01T00:00:00Z"})");
}

// The plan's moves and degraded entries, one per line.
std::string show(const Plan& p) {
  std::string out;
  // An unplaced workload has an empty From, so a placement prints as ">b".
  for (const Move& m : p.Moves)
    out += m.Kind + " " + m.Workload + " " + m.From + ">" + m.To + " " + base::JsonNumberText(m.Benefit) + " " +
           m.Reason + "\n";
  // A degraded workload that was never placed prints as "@ " followed by the reason.
  for (const Degraded& d : p.degraded) out += "degraded " + d.Workload + " @" + d.NodeID + " " + d.Reason + "\n";
  return out;
}

TEST(Plan, Table) {
  const base::Time now = base::Time::Unix(1700000000);
  // The cooldown test moves at exactly ten minutes but not at nine. In the table, two moves
  // already in the last hour fill the budget set by the last value, 2.
  const PlannerConfig cfg{std::chrono::minutes(5), std::chrono::minutes(10), 5, 2};
  Node a = node("a"), b = node("b");
  a.CPULoad = 0.6;  // b suits background work better: capacity 30 x 0.4 against 30 x 1
  Node hotA = a;  // pinned here, it would suit b clearly better: 12 against 33
  hotA.Thermal = 1;
  Node downA = a;
  downA.Healthy = false;
  Workload bg = work("BACKGROUND");
  bg.ID = "w1";
  Workload never = bg;
  never.ID = "w2";
  never.Migration = "NEVER";
  Workload lost = bg;
  lost.ID = "w3";
  Workload fresh = bg;
  fresh.ID = "w0";
  fresh.Critical = true;
  // A placement made at now, unpinned unless asked.
  auto on = [&](std::string n, bool pinned = false) { return Placement{std::move(n), pinned, "", now, {}}; };

  struct Case {
    std::string name;
    std::vector<Node> nodes;
    std::vector<Workload> workloads;
    std::map<std::string, Placement> placements;
    std::map<std::string, base::Time> pressure;
    int movesInLastHour;
    std::string want;
  };
  // w0 is listed second but placed first because it is Critical. The sustained-pressure move is
  // worth 16, one more than the table comment's 33 - 12 = 21 minus... see each case's expected
  // text.
  const std::vector<Case> cases = {
      {"unplaced work is placed; critical first", {a, b}, {bg, fresh}, {}, {}, 0,
       "place w0 >b 0 best eligible node\nplace w1 >b 0 best eligible node\n"},
      {"no pressure record: left alone", {a, b}, {bg}, {{"w1", on("a")}}, {}, 0, ""},
      {"pressure younger than Sustain: left alone", {a, b}, {bg}, {{"w1", on("a")}},
       {{"a", now.Add(-std::chrono::minutes(4))}}, 0, ""},
      {"sustained pressure: rebalanced with the extra 15", {a, b}, {bg}, {{"w1", on("a")}},
       {{"a", now.Add(-std::chrono::minutes(5))}}, 0, "rebalance w1 a>b 16 sustained pressure on a\n"},
      {"the hour's budget is spent: no rebalance, placements and failovers still", {a, b}, {bg, fresh, lost},
       {{"w1", on("a")}, {"w3", on("gone")}}, {{"a", now.Add(-std::chrono::hours(1))}}, 2,
       "place w0 >b 0 best eligible node\nfailover w3 gone>b 0 node gone is unavailable\n"},
      {"a pinned workload gets a suggestion, pressure or not", {hotA, b}, {bg}, {{"w1", on("a", true)}}, {}, 2,
       "suggest w1 a>b 21 pinned; another node would suit it clearly better\n"},
      {"failover off an unhealthy node", {downA, b}, {bg}, {{"w1", on("a")}}, {}, 2,
       "failover w1 a>b 0 node a is unavailable\n"},
      {"failover off an unknown node", {b}, {bg}, {{"w1", on("gone")}}, {}, 2,
       "failover w1 gone>b 0 node gone is unavailable\n"},
      {"a workload that never migrates stays degraded", {downA, b}, {never}, {{"w2", on("a")}}, {}, 0,
       "degraded w2 @a its node is unavailable and it cannot run elsewhere\n"},
      {"nowhere to go", {downA}, {bg}, {{"w1", on("a")}}, {}, 0,
       "degraded w1 @a a: node not healthy\n"},
      {"nowhere to start", {downA}, {bg}, {}, {}, 0, "degraded w1 @ a: node not healthy\n"},
      {"one healthy node: nothing moves", {a}, {bg}, {{"w1", on("a")}}, {{"a", now.Add(-std::chrono::hours(1))}}, 0,
       ""},
  };
  for (const Case& c : cases) {
    // A new Planner for each case, so pressure records and move history never carry over from one
    // row to the next.
    Planner pl(cfg);
    pl.pressure = c.pressure;
    // Moves recorded 10, 11, and further minutes back all fall inside the hour, so they count
    // against the budget.
    for (int i = 0; i < c.movesInLastHour; ++i) pl.Moved(now.Add(-std::chrono::minutes(10 + i)));
    pl.Moved(now.Add(-std::chrono::hours(1)));  // an hour old: pruned, never counted
    EXPECT_EQ(show(pl.Plan(now, c.nodes, c.workloads, c.placements)), c.want) << c.name;
  }
}

TEST(Plan, CooldownAndNotAllowedAnyMore) {
  const base::Time now = base::Time::Unix(1700000000);
  Planner pl({std::chrono::minutes(5), std::chrono::minutes(10), 5, 5});
  Node a = node("a"), b = node("b");
  a.policy.Never = true;  // the workload may no longer run on a
  Workload w = work("BACKGROUND");
  w.ID = "w1";
  // The last field is the last move, nine minutes ago, inside the ten-minute cooldown, so nothing
  // moves even though node a now forbids the workload.
  Placement moved{"a", false, "", now, now.Add(-std::chrono::minutes(9))};
  EXPECT_EQ(show(pl.Plan(now, {a, b}, {w}, {{"w1", moved}})), "");
  // At exactly ten minutes the cooldown has passed and the workload leaves a without any pressure
  // record, with a benefit of 33.
  moved.LastMove = now.Add(-std::chrono::minutes(10));
  EXPECT_EQ(show(pl.Plan(now, {a, b}, {w}, {{"w1", moved}})),
            "rebalance w1 a>b 33 not allowed on a any more: owner: never schedule workloads here\n");
}

}  // namespace
}  // namespace tarvel::sched
