/*
 * Tests CheckHealth on engines built by the EngineFixture. Each case gives an engine a model home,
 * an identity file, world bindings or a failing event store, and then compares the issues, the OK
 * flag and the check time. The home helper builds a living-room lamp and numbered hall presence
 * sensors. lines flattens each issue into one "code severity subject [detail]" string, so a case
 * checks the order and the content of all its issues in one comparison. Each case also expects
 * that looking at health adds no identity resolution failure, and a last test pins the JSON form.
 */
#include "live/health.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "live/event_store.h"
#include "live/identity.h"
#include "live/test_engine.h"
#include "live/world.h"

namespace tarvel::live {
namespace {

using namespace std::chrono_literals;
using model::testing::Home;

// Passed to State for every hall sensor, so each of them carries the occupancy device class.
constexpr const char* kPresence = R"({"device_class":"occupancy"})";

// A lamp and, in the hall, presence sensors reading as given since the time given.
Home home(std::vector<std::pair<std::string, const char*>> presence = {}, const char* since = "2023-11-14T22:13:20Z") {
  Home h;
  h.Area("living", "Living room").Area("hall", "Hall");
  h.Device("ha_l", "Lamp", "", "", "living").Entity("light.lamp", "ha_l").State("light.lamp", "off");
  // Sensors are numbered from 1 in the order given, giving binary_sensor.hall_1 with device ha_p1,
  // then hall_2 with ha_p2; the second member of each pair is ignored.
  int n = 0;
  for (const auto& [state, _] : presence) {
    std::string id = "binary_sensor.hall_" + std::to_string(++n);
    h.Device("ha_p" + std::to_string(n), "Presence", "", "", "hall").Entity(id, "ha_p" + std::to_string(n));
    h.State(id, state, kPresence, since);
  }
  return h;
}

class HealthTest : public testing::EngineFixture {
 protected:
  // "code severity subject [detail]" per issue; LAMP in a wanted line stands for the
  // lamp's device id.
  static std::vector<std::string> lines(const Health& h) {
    std::vector<std::string> out;
    for (const HealthIssue& i : h.Issues)
      out.push_back(i.Code + " " + i.Severity + " " + i.Subject + (i.Detail.empty() ? "" : " [" + i.Detail + "]"));
    return out;
  }
  // The lamp's device id depends on the engine, so it is looked up through the engine's identities
  // each time it is needed.
  std::string lamp(Engine& e) { return e.ids().Resolve("light.lamp")->ID; }
  void bind(Engine& e, const std::string& entity, const std::string& device) {
    WorldDeviceBinding b;
    b.WorldEntityID = entity;
    b.DeviceID = device;
    b.Source = std::string(kRoomMatch);
    // An ASSERT in a void helper returns only from bind, not from the test; the entity is streamed
    // so a failure shows which binding was refused.
    ASSERT_TRUE(e.world().Bind(b).ok()) << entity;
  }
  base::TempDir tmp = *base::TempDir::Make("health-test-");
};

TEST_F(HealthTest, Issues) {
  struct Case {
    const char* name;
    std::function<EnginePtr()> setup;
    bool ok;
    std::vector<std::string> issues;
  };
  // The detail expected on a binding whose world entity has left the projection.
  const std::string orphanText = "the modelled object is gone; the binding waits for it to come back";
  const std::vector<Case> cases = {
      {"a healthy home",
       [&] {
         EnginePtr e = make();
         install(*e, home({{"on", ""}}));
         return e;
       },
       true,
       {}},
      {"only unresolved aliases",
       [&] {
         // Two aliases are written in the order old_b, old_a, both pointing at "gone"; the
         // expected issues come back as old_a and then old_b.
         std::string path = tmp.Join("identity.json");
         EXPECT_TRUE(base::WriteFileDurable(path, R"({"version":1,"aliases":{"old_b":"gone","old_a":"gone"},)"
                                                  R"("keys":{},"entities":{},"updated":"2024-01-01T00:00:00Z"})")
                         .ok());
         EngineParts parts;
         parts.ids = std::make_shared<Identities>(path, true);
         return make({}, {}, std::move(parts));
       },
       true,
       {"identity_alias_unresolved info old_a", "identity_alias_unresolved info old_b"}},
      {"an orphaned binding and a missing device",
       [&] {
         EnginePtr e = make();
         install(*e, home());
         // Projection 1 holds both world entities so both can be bound; projection 2 keeps only
         // w_x. w_lamp is orphaned and w_x stays modelled but points at a device that does not
         // exist.
         e->world().SetProjection({testing::Entity("w_lamp"), testing::Entity("w_x")}, 1);
         bind(*e, "w_lamp", lamp(*e));
         bind(*e, "w_x", "d_missing");
         e->world().SetProjection({testing::Entity("w_x")}, 2);
         return e;
       },
       false,
       {"binding_missing_device important w_x [d_missing]", "binding_orphan notice w_lamp [" + orphanText + "]"}},
      {"one device bound by three world entities",
       [&] {
         EnginePtr e = make();
         install(*e, home());
         // Three bindings of the lamp, made in the order w3, w1, w2; the expected detail names
         // only w1 and w2, sorted.
         for (const char* w : {"w3", "w1", "w2"}) bind(*e, w, lamp(*e));
         return e;
       },
       false,
       {"device_bound_twice notice LAMP [w1, w2]"}},
      {"two presence sensors stuck on for 13 hours",
       [&] {
         EnginePtr e = make();
         // 09:13:20Z is 13 hours before 22:13:20Z, the check time that the JSON test reports, so
         // both sensors have read "on" for that long.
         install(*e, home({{"on", ""}, {"on", ""}}, "2023-11-14T09:13:20Z"));
         return e;
       },
       false,
       {"sensor_suspect notice hall [binary_sensor.hall_1]", "sensor_suspect notice hall [binary_sensor.hall_2]"}},
      {"presence sensors that disagree",
       [&] {
         EnginePtr e = make();
         // Like the alias case, an info-level issue on its own leaves OK true, while every notice
         // or important case expects false.
         install(*e, home({{"on", ""}, {"off", ""}}));
         return e;
       },
       true,
       {"occupancy_sensors_disagree info hall"}},
      {"an event log that cannot write",
       [&] {
         EngineParts parts;
         // No file can be created under /dev/null, so every write to this event store fails; the
         // lamp change then gives it a write to fail.
         parts.events = std::make_shared<EventStore>("/dev/null/events");
         EnginePtr e = make({}, {}, std::move(parts));
         install(*e, home());
         change(*e, "light.lamp", "on");
         return e;
       },
       false,
       {"event_store_write_failures important events"}},
  };
  // Each case builds its own engine, so no state carries over from one case to the next.
  for (const Case& c : cases) {
    EnginePtr e = c.setup();
    Health h = CheckHealth(*e);
    EXPECT_EQ(h.OK, c.ok) << c.name;
    std::vector<std::string> want = c.issues;
    for (std::string& line : want)
      if (auto at = line.find("LAMP"); at != std::string::npos) line.replace(at, 4, lamp(*e));
    EXPECT_EQ(lines(h), want) << c.name;
    // Without an explicit time, CheckHealth stamps the fixture's now().
    EXPECT_EQ(h.At, now()) << c.name;
    EXPECT_EQ(e->ids().Failures(), 0) << c.name << ": looking is not a failed resolution";
  }
}

// A binding to a device whose state is "unavailable" is a notice with the device id as its detail.
TEST_F(HealthTest, ABindingOfAnUnavailableDevice) {
  EnginePtr e = make();
  Home h = home();
  h.State("light.lamp", "unavailable");
  install(*e, h);
  bind(*e, "w_lamp", lamp(*e));
  EXPECT_EQ(lines(CheckHealth(*e)), (std::vector<std::string>{"binding_device_unavailable notice w_lamp [" + lamp(*e) + "]"}));
}

// CheckHealth is given explicit times relative to startedAt. Before any home is installed, nothing
// is reported. After install, 29 minutes without a change is quiet and 31 minutes raises the
// silent notice and clears OK. Disconnecting the store silences it, and so does a single state
// change.
TEST_F(HealthTest, SilentAfterHalfAnHourOfWallClockWithoutAChange) {
  const std::vector<std::string> silent = {
      "live_state_silent notice home [connected to Home Assistant but no state changed for 30 minutes]"};
  EnginePtr e = make();
  EXPECT_TRUE(lines(CheckHealth(*e, e->startedAt().Add(31min))).empty()) << "not ready";
  install(*e, home());
  EXPECT_TRUE(lines(CheckHealth(*e, e->startedAt().Add(29min))).empty());
  Health h = CheckHealth(*e, e->startedAt().Add(31min));
  EXPECT_EQ(lines(h), silent);
  EXPECT_FALSE(h.OK);
  e->StoreConnected(false);
  EXPECT_TRUE(lines(CheckHealth(*e, e->startedAt().Add(31min))).empty()) << "not connected";
  e->StoreConnected(true);
  change(*e, "light.lamp", "on");
  EXPECT_TRUE(lines(CheckHealth(*e, e->startedAt().Add(31min))).empty()) << "a change came";
}

TEST_F(HealthTest, JSON) {
  EnginePtr e = make();
  install(*e, home());
  // An empty issue list is written as [], and an issue with no detail would omit "detail".
  EXPECT_EQ(*base::ToJson(CheckHealth(*e)), R"({"ok":true,"at":"2023-11-14T22:13:20Z","issues":[]})");
  bind(*e, "w_x", "d_missing");
  EXPECT_EQ(*base::ToJson(CheckHealth(*e)),
            R"({"ok":false,"at":"2023-11-14T22:13:20Z","issues":[{"code":"binding_missing_device",)"
            R"("severity":"important","subject":"w_x","detail":"d_missing"}]})");
}

}  // namespace
}  // namespace tarvel::live
