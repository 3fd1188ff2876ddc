// Live events reaching process plugins on hubdev: the Go fixture subscribed to door
// events prints each event it polls from its inbox, with or without "device.read"; quit
// leaves no plugin process behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "hubdev_client.h"
#include "proc_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The fixture of a mode subscribed to door events with the given required permissions.
Fixture doorWatcher(const std::string& mode, const std::string& required) {
  // A Fixture describes one Go plugin: mode picks its behaviour and names it in Logs, Record and
  // WorkDir.
  Fixture f;
  f.mode = mode;
  // The caller's array is wrapped as the manifest's {"required": ...} object.
  f.permissions = R"({"required": )" + required + "}";
  // Subscribes to the door class only, so the light change in the test must not reach either
  // plugin.
  f.extra = R"("events": ["door"],)";
  f.categories = R"(["household_state", "home_metadata"])";
  return f;
}

// The events the plugin printed, in order.
std::vector<base::Json> printedEvents(ProcHub& h, const std::string& mode) {
  std::vector<base::Json> out;
  // Only lines the plugin wrote to stdout that start with "event " count; other log lines are
  // skipped.
  const base::Json logs = h.Logs(mode);
  for (const base::Json& line : logs.items()) {
    const std::string& text = line["message"].string_value();
    if (line["op"].string_value() != "stdout" || !text.starts_with("event ")) continue;
    // substr(6) drops the six characters of "event ", leaving the event's JSON.
    base::Result<base::Json> ev = base::ParseJson(text.substr(6));
    // A line that fails to parse fails the test, but it is skipped so the remaining events are
    // still collected.
    EXPECT_TRUE(ev.ok()) << text;
    if (ev.ok()) out.push_back(std::move(ev).value());
  }
  return out;
}

// Keys in the order members() yields them; the test compares the first six in order, so it relies
// on that order matching the printed event.
std::vector<std::string> keysOf(const base::Json& j) {
  std::vector<std::string> out;
  for (const base::JsonMember& m : j.members()) out.push_back(m.key);
  return out;
}

TEST(HubdevPluginEvents, ADoorEventReachesTheSubscribersInTheirOwnForm) {
  ProcHub h;
  ASSERT_TRUE(h.ready());
  // Both plugins get the same subscription; only "seer" also holds "device.read", which changes
  // the form of the event it receives.
  for (const auto& [mode, required] : {std::pair{"doors", R"(["events.subscribe"])"},
                                       std::pair{"seer", R"(["events.subscribe", "device.read"])"}}) {
    std::string got = h.Install(doorWatcher(mode, required));
    // Install's answer ends in the HTTP status; anything other than 200 stops the test.
    ASSERT_TRUE(got.ends_with(" 200")) << got;
    ASSERT_TRUE(eventually([&] { return h.Record(mode)["state"].string_value() == "RUNNING"; })) << mode;
  }

  // The light changes first, so exactly one printed event later shows that non-door changes are
  // filtered out.
  ASSERT_EQ(h.hub().Command("state light.bedroom on"), "ok");
  ASSERT_EQ(h.hub().Command("state binary_sensor.entrance_door on"), "ok");
  // Both subscribers must print before the checks run; on timeout the doors plugin's logs are
  // dumped.
  ASSERT_TRUE(eventually([&] { return !printedEvents(h, "doors").empty() && !printedEvents(h, "seer").empty(); }))
      << *base::ToJson(h.Logs("doors"));

  std::vector<base::Json> doors = printedEvents(h, "doors");
  ASSERT_EQ(doors.size(), 1u) << "the light's change is not a door event";
  const base::Json& ev = doors[0];
  EXPECT_EQ(ev["type"].string_value(), "DOOR_OPENED");
  EXPECT_EQ(ev["class"].string_value(), "door");
  EXPECT_TRUE(ev["id"].string_value().starts_with("ev_")) << *base::ToJson(ev);
  std::vector<std::string> keys = keysOf(ev);
  ASSERT_GE(keys.size(), 6u) << *base::ToJson(ev);
  // The first six keys must come in exactly this order; further keys may follow.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"id", "type", "class", "at", "room", "source"}));
  // Without "device.read", none of these fields may appear at all.
  for (const char* hidden : {"devices", "entityIds", "evidence", "strength", "payload"})
    EXPECT_EQ(ev.Find(hidden), nullptr) << hidden;

  std::vector<base::Json> seen = printedEvents(h, "seer");
  ASSERT_EQ(seen.size(), 1u);
  // Both subscribers receive the same event, with the same id.
  EXPECT_EQ(seen[0]["id"], ev["id"]);
  // "device.read" adds the devices list, but entityIds stays hidden even then.
  EXPECT_FALSE(seen[0]["devices"].empty()) << *base::ToJson(seen[0]);
  EXPECT_EQ(seen[0].Find("entityIds"), nullptr);

  // quit stops every plugin: no process is left.
  const std::string doorsWork = h.WorkDir("doors"), seerWork = h.WorkDir("seer");
  // Exactly one process runs in the doors work dir before quit, so the empty checks afterwards
  // show a real change.
  ASSERT_EQ(processesIn(doorsWork).size(), 1u);
  EXPECT_EQ(h.hub().Command("quit"), "ok");
  EXPECT_EQ(h.hub().Wait().code, 0);
  // Checked after Wait has returned, so the hub had finished stopping its plugins.
  EXPECT_TRUE(processesIn(doorsWork).empty());
  EXPECT_TRUE(processesIn(seerWork).empty());
}

}  // namespace
}  // namespace tarvel
