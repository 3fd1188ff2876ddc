/*
 * Tests path grouping, the latency statistics, acting over a group's online members, and the
 * merged event relay. Grouping cases check which devices join, where each group is listed, member
 * order, primary choice and the paths' contents. PathStats runs on a manual clock so that the 60 s
 * failure window can be crossed exactly. The actOnPaths test records each try's member, action and
 * remaining time through a fake actor. The merged tests check that a member's event comes out as
 * its group's, and that a reader that falls behind receives "resync" while publishing never
 * blocks.
 */
#include "federation/paths.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "federation/merged.h"

namespace tarvel::federation {
namespace {

// The device's name is its id, and it is online unless told otherwise.
model::Device dev(std::string id, std::string node, std::vector<std::string> keys, bool online = true) {
  model::Device d;
  d.ID = std::move(id);
  d.Name = d.ID;
  d.Node = std::move(node);
  d.Hardware = std::move(keys);
  d.Online = online;
  return d;
}

std::vector<std::string> ids(const std::vector<model::Device>& list) {
  std::vector<std::string> out;
  for (const model::Device& d : list) out.push_back(d.ID);
  return out;
}

using Ids = std::vector<std::string>;

TEST(Grouping, JoinsAcrossNodesOnly) {
  GroupEnv env;
  env.self = "n1";
  struct Case {
    const char* name;
    std::vector<model::Device> in;
    Ids listed;
    std::map<std::string, Ids> groups;
  } cases[] = {
      {"same node stays apart, other node joins the key's first owner",
       {dev("A", "n1", {"k"}), dev("B", "n1", {"k"}), dev("C", "n2", {"k"})},
       {"A", "B"},
       {{"A", {"A", "C"}}}},
      {"chain over two keys, listed where the first stood",
       {dev("X", "n4", {}), dev("A", "n1", {"k1"}), dev("B", "n2", {"k1", "k2"}), dev("C", "n3", {"k2"})},
       {"X", "A"},
       {{"A", {"A", "B", "C"}}}},
      {"no cluster: everything on one node",
       {dev("A", "", {"k"}), dev("B", "", {"k"})},
       {"A", "B"},
       {}},
  };
  for (const Case& c : cases) {
    GroupEnv e = env;
    // The case named "no cluster" clears self, so the devices' empty Nodes all equal it.
    if (std::string(c.name).rfind("no cluster", 0) == 0) e.self = "";
    Grouping g = groupDevices(c.in, e);
    // First case: B shares A's node, so it stays listed alone, while C on n2 joins A and
    // disappears from the list. Second case: B joins A through k1 and C joins B through k2, so one
    // group is listed where A stood, after X.
    EXPECT_EQ(ids(g.devices), c.listed) << c.name;
    std::map<std::string, Ids> got;
    for (const auto& [id, members] : g.members) got[id] = ids(members);
    EXPECT_EQ(got, c.groups) << c.name;
  }
}

TEST(Grouping, MemberOrderPrimaryAndPaths) {
  GroupEnv env;
  env.self = "n1";
  std::map<std::string, double> ms = {{"local", 35}, {"fast", 20}, {"gone", 5}, {"far", 80}};
  // Every id but "far" reports an estimated latency; ids missing from the map read as 0 ms.
  env.latency = [&](const std::string& id, const std::string&) { return std::make_pair(ms[id], id != "far"); };
  env.nodeName = [](const std::string& node) { return "name of " + node; };

  // Online before offline, then by latency; the grouped device is this node's member
  // even though another is faster, with the freshest online member's state.
  model::Device local = dev("local", "n1", {"k"}), fast = dev("fast", "n2", {"k"}), gone = dev("gone", "n3", {"k"}, false);
  local.UpdatedAt = base::Time::Unix(100);
  fast.UpdatedAt = base::Time::Unix(200);
  fast.State.power = true;
  fast.NodeName = "Attic";
  gone.UpdatedAt = base::Time::Unix(300);
  // fast (20 ms) ranks before local (35 ms), and offline gone comes last despite its 5 ms. local
  // is the primary because it is on n1. The state and time come from fast, because gone is newer
  // but offline. Only fast's path is active, and it uses the device's own node name while the
  // others ask env.nodeName.
  Grouping g = groupDevices({local, fast, gone}, env);
  ASSERT_EQ(g.devices.size(), 1u);
  const model::Device& grouped = g.devices[0];
  EXPECT_EQ(grouped.ID, "local");
  EXPECT_EQ(ids(g.members["local"]), (Ids{"fast", "local", "gone"}));
  EXPECT_TRUE(grouped.Online);
  EXPECT_EQ(grouped.State.power, std::optional<bool>(true));
  EXPECT_EQ(grouped.UpdatedAt, base::Time::Unix(200));
  EXPECT_EQ(*base::ToJson(grouped.Paths),
            R"([{"node":"n2","nodeName":"Attic","deviceId":"fast","online":true,"latencyMs":20,"estimated":true,"active":true},)"
            R"({"node":"n1","nodeName":"name of n1","deviceId":"local","online":true,"latencyMs":35,"estimated":true},)"
            R"({"node":"n3","nodeName":"name of n3","deviceId":"gone","online":false,"latencyMs":5,"estimated":true}])");

  // An online member measured at 80 ms comes before an offline one at 5 ms; with no
  // member on this node the first is the primary.
  g = groupDevices({dev("gone", "n3", {"k"}, false), dev("far", "n2", {"k"})}, env);
  EXPECT_EQ(g.devices[0].ID, "far");
  EXPECT_EQ(ids(g.members["far"]), (Ids{"far", "gone"}));

  // All offline: offline, the first member's state, no path active.
  model::Device a = dev("a", "n2", {"k"}, false), b = dev("b", "n3", {"k"}, false);
  a.State.power = false;
  b.UpdatedAt = base::Time::Unix(999);
  // Both members are at 0 ms and offline, so a stays first. Its state is used, because b's later
  // UpdatedAt counts only when b is online.
  g = groupDevices({a, b}, env);
  EXPECT_FALSE(g.devices[0].Online);
  EXPECT_EQ(g.devices[0].State.power, std::optional<bool>(false));
  for (const model::DevicePath& p : g.devices[0].Paths) EXPECT_FALSE(p.active);
}

TEST(Paths, ShownLatencyAndMovingAverage) {
  // 0.05 * 10 is 0.5, which truncates to 0; 12.3 survives thanks to the offset in shownLatency.
  EXPECT_DOUBLE_EQ(shownLatency(12.349), 12.3);
  EXPECT_DOUBLE_EQ(shownLatency(0.05), 0);
  EXPECT_DOUBLE_EQ(shownLatency(12.3), 12.3);

  base::ManualClock clock;
  PathStats stats(&clock);
  auto estimate = [] { return 70.0; };
  // With nothing recorded, the estimate is returned and marked as an estimate.
  EXPECT_EQ(stats.latency("d", estimate), std::make_pair(70.0, true));
  stats.note("d", std::chrono::milliseconds(100));
  stats.note("d", std::chrono::milliseconds(200));
  EXPECT_EQ(stats.latency("d", estimate), std::make_pair(130.0, false));

  // A failure: 5000 ms for a minute, then an estimate until the next success starts a
  // new average.
  stats.failed("d");
  clock.Advance(std::chrono::seconds(59));
  // 59 s is inside the 60 s window, so the failed latency applies.
  EXPECT_EQ(stats.latency("d", estimate), std::make_pair(5000.0, false));
  clock.Advance(std::chrono::seconds(2));
  // At 61 s the failure is past the window but still recorded, so the old 130 ms average stays
  // unused and the estimate comes back.
  EXPECT_EQ(stats.latency("d", estimate), std::make_pair(70.0, true));
  // This success clears the failure and starts a new average at 40.5 ms.
  stats.note("d", std::chrono::microseconds(40500));
  EXPECT_EQ(stats.latency("d", estimate), std::make_pair(40.5, false));
}

TEST(Paths, ActOverTheOnlineMembers) {
  struct Try {
    std::string member, action;
    std::optional<base::Context::Clock::duration> left;
  };
  std::vector<Try> tries;
  std::function<base::Status(const model::Device&)> answer;
  PathStats stats;
  PathActor actor;
  // Records the member, action and remaining time of each try, then answers as the current case
  // decides.
  actor.act = [&](const base::Context& ctx, const model::Device& m, const std::string& action) {
    tries.push_back({m.ID, action, ctx.Remaining()});
    return answer(m);
  };
  // Only "unsupported_action" ends the tries at once.
  actor.final = [](const base::Error& e) { return e.code() == "unsupported_action"; };
  actor.stats = &stats;

  model::Device on1 = dev("p1", "n1", {}), on2 = dev("p2", "n2", {}), on3 = dev("p3", "n3", {});
  on1.State.power = true;
  model::Device off = dev("p0", "n4", {}, false);

  // No online member.
  PathResult r = actOnPaths(base::Context::Background(), {off}, "turnOn", actor);
  EXPECT_EQ(r.status.error().message(), "no path to this device is online");
  EXPECT_TRUE(tries.empty());

  // "toggle" over two online paths whose first is on; over one it stays.
  answer = [](const model::Device&) { return base::Ok(); };
  // p1 is the first online member and is on, so "toggle" becomes "turnOff", and p1 answers.
  r = actOnPaths(base::Context::Background(), {off, on1, on2}, "toggle", actor);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.member->ID, "p1");
  EXPECT_EQ(tries.back().action, "turnOff");
  r = actOnPaths(base::Context::Background(), {on1}, "toggle", actor);
  EXPECT_EQ(tries.back().action, "toggle");

  // Every path times out: 4 s for each but the last, which has the caller's limit; all
  // are marked failed and the last error comes back.
  tries.clear();
  // A timeout is not final, so every member is tried and each is marked failed.
  answer = [](const model::Device& m) { return base::Error::Code("deadline_exceeded", "timed out at " + m.ID); };
  auto [caller, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  r = actOnPaths(caller, {on1, on2, on3}, "turnOn", actor);
  cancel();
  EXPECT_EQ(r.status.error().message(), "timed out at p3");
  EXPECT_FALSE(r.member.has_value());
  ASSERT_EQ(tries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tries[i].left.has_value());
    // Adding 500 ms before cutting to whole seconds absorbs the time already spent. The first two
    // tries see about 4 s, the last about the caller's 60 s.
    auto s = std::chrono::duration_cast<std::chrono::seconds>(*tries[i].left + std::chrono::milliseconds(500)).count();
    EXPECT_EQ(s, i < 2 ? 4 : 60) << i;
  }
  // The PathStats here uses the wall clock, so the three failures are well inside the window. With
  // a null estimate, each of them reports the failed latency.
  for (const char* id : {"p1", "p2", "p3"}) EXPECT_EQ(stats.latency(id, nullptr).first, kFailedLatencyMs) << id;

  // A refusal of the device ends the tries at once, without marking the path.
  tries.clear();
  answer = [](const model::Device&) { return base::Error::Code("unsupported_action", "no"); };
  model::Device fresh = dev("p9", "n9", {});
  // The refusal comes from the first online member, so only one try happens. p9 is returned with
  // the error, and nothing is noted for it.
  r = actOnPaths(base::Context::Background(), {fresh, on2}, "turnOn", actor);
  EXPECT_EQ(r.member->ID, "p9");
  EXPECT_EQ(tries.size(), 1u);
  // Nothing was noted for p9, so its latency is still an estimate.
  EXPECT_TRUE(stats.latency("p9", [] { return 20.0; }).second);
}

TEST(MergedEvents, MembersComeOutAsTheirGroup) {
  int rebuilds = 0;
  std::vector<model::Device> home = {dev("g", "n1", {"k"}), dev("solo", "n1", {})};
  // The builder counts its calls and always returns one group, g, with members g and m2.
  GroupIndex index([&]() -> base::Result<Grouping> {
    ++rebuilds;
    Grouping g;
    g.members["g"] = {dev("g", "n1", {"k"}), dev("m2", "n2", {"k"})};
    return g;
  });
  auto devices = [&]() -> base::Result<std::vector<model::Device>> { return home; };

  store::Event removed{"device.removed", base::Time::Unix(5), std::nullopt, "m2", {}, {}};
  // A removal of member m2 comes out as an update of its group g. It keeps the event's time and
  // carries g's device, which is taken from the home list.
  store::Event out = mergedEvent(removed, index, devices);
  EXPECT_EQ(out.Type, "device.updated");
  EXPECT_EQ(out.ID, "g");
  EXPECT_EQ(out.Time, base::Time::Unix(5));
  ASSERT_TRUE(out.Device.has_value());
  EXPECT_EQ(out.Device->ID, "g");

  // Not a member, or not a device event: unchanged.
  store::Event solo{"device.updated", {}, dev("solo", "n1", {}), "solo", {}, {}};
  EXPECT_EQ(mergedEvent(solo, index, devices).ID, "solo");
  store::Event room{"room.updated", {}, std::nullopt, "m2", {}, {}};
  EXPECT_EQ(mergedEvent(room, index, devices).Type, "room.updated");
  // The test expects the index to have run its builder at least twice over these calls.
  EXPECT_GE(rebuilds, 2);
}

TEST(MergedEvents, KeepsOrderAndASlowReaderGetsResync) {
  std::unique_ptr<store::Store> st = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  std::pair<store::EventQueuePtr, std::function<void()>> sub = st->Subscribe();
  const store::EventQueuePtr in = sub.first;
  std::vector<std::thread> threads;
  // Relays the store subscription into a merged queue with an identity mapping. The runner starts
  // each task on a thread that the test keeps, so the threads can be joined at the end.
  std::pair<MergedQueuePtr, std::function<void()>> merged = mergedEvents(
      base::Context::Background(), in, sub.second, [](store::Event e) { return e; },
      [&](std::function<void()> fn) { threads.emplace_back(std::move(fn)); });
  const MergedQueuePtr out = merged.first;
  const std::function<void()> stop = merged.second;

  // Nobody reads: the relay fills its queue and holds one more event, the
  // subscription fills behind it, and then the store drops the oldest events and marks
  // the gap; publishing never waits.
  const int cap = static_cast<int>(MergedQueue::kCapacity);
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      st->Publish(store::Event{"device.updated", {}, std::nullopt, std::to_string(i), {}, {}});
  };
  // Waits up to 500 × 10 ms for the relay to take everything from the subscription.
  auto drained = [&] {
    for (int i = 0; i < 500 && in->Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  publish(0, cap);
  drained();
  // One more event beyond a full merged queue; the relay takes it and holds it.
  publish(cap, cap + 1);
  drained();
  ASSERT_EQ(out->Size(), MergedQueue::kCapacity);
  // Publishing far beyond both capacities leaves the subscription at its capacity; the surplus is
  // dropped.
  publish(cap + 1, 2 * cap + 50);
  EXPECT_EQ(in->Size(), MergedQueue::kCapacity);

  std::vector<std::string> got;
  // Reads until a 2 s wait yields nothing.
  for (std::optional<store::Event> e; (e = out->Pop(base::Context::Background(), std::chrono::seconds(2)));)
    got.push_back(e->Type == "resync" ? "resync" : e->ID);
  ASSERT_GT(got.size(), static_cast<std::size_t>(cap + 1));
  // Events 0 through cap come through intact and in order. Later ids only increase, with gaps
  // marked by "resync", and the stream ends with a "resync".
  for (int i = 0; i <= cap; ++i) ASSERT_EQ(got[i], std::to_string(i));
  int last = cap;
  for (std::size_t i = cap + 1; i < got.size(); ++i)
    if (got[i] != "resync") {
      EXPECT_GT(std::stoi(got[i]), last);
      last = std::stoi(got[i]);
    }
  EXPECT_GE(std::count(got.begin(), got.end(), "resync"), 1);
  EXPECT_EQ(got.back(), "resync");

  // A second stop() must be harmless. Once stopped, the store has no subscribers left, and the
  // relay's threads can be joined.
  stop();
  stop();
  EXPECT_EQ(st->Subscribers(), 0);
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace tarvel::federation
