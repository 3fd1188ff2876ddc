/*
 * Tests the access rules only through their public functions, using a Hub fixture: a Server with
 * no store (so the home's zone is UTC), a manual clock, and a usageToday hook that reads a
 * per-entity map the test fills. Most tests are tables of cases, each run through the same
 * function and compared as plain strings. Outcome turns a result into "ok" or "code: message". The
 * tests cover guest routes, what each kind of principal sees, winding-down detection, the order in
 * which authorize refuses, sensitive actions, temporary grants, a one-time grant under concurrent
 * use, and authorization by entity.
 */
#include "api/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "api/server.h"
#include "base/clock.h"

namespace tarvel::api {
namespace {

// Each device gets two backing entities, "light.<id>" and "sensor.<id>_power", and the usage map
// is keyed by these names: Dev("tv", ...) gives light.tv and sensor.tv_power.
model::Device Dev(std::string id, std::string name, std::string room, std::string type = "light") {
  model::Device d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Room = std::move(room);
  d.Type = std::move(type);
  d.BackingEntities = {"light." + d.ID, "sensor." + d.ID + "_power"};
  return d;
}

// A "user" principal with control scope and the given access; the other positional fields are
// fixed for every member the tests build.
auth::Principal Member(std::string name, auth::Access a) {
  return auth::Principal{"user", "", std::move(name), auth::kScopeControl, false, std::move(a)};
}

// Guest defaults to false, so Lists without a third argument describes a restricted member, who is
// not narrowed by the guest rule.
auth::Access Lists(std::vector<std::string> rooms, std::vector<std::string> devices, bool guest = false) {
  auth::Access a;
  a.Guest = guest;
  a.Rooms = std::move(rooms);
  a.Devices = std::move(devices);
  return a;
}

// The parse result is dereferenced unchecked, so callers pass only valid JSON literals; "null" is
// one of them and is used by WindingDown.
base::Json Params(std::string_view json) { return *base::ParseJson(json); }

// A hub without a store (so the home's zone is UTC) on a manual clock at 21:00 UTC, and
// with usage minutes that the test sets per entity.
struct Hub {
  // Members are built in declaration order, so clock and usage exist before server. The hook
  // captures this and looks up usage on each call, so a test may change usage after the Hub is
  // built.
  Hub() : server(Config{}, base::Logger(base::DiscardSink())) {
    clock.Set(std::chrono::system_clock::time_point(std::chrono::seconds(1767301200)));  // 2026-01-01T21:00:00Z
    // The server reads this clock, so clock.Set and clock.Advance move what homeNow returns.
    server.clock = &clock;
    // An entity that is not in the map counts as 0 minutes.
    server.usageToday = [this](const std::string& entity) {
      auto it = usage.find(entity);
      return it == usage.end() ? 0 : it->second;
    };
  }
  // Params defaults to an empty object, the usual form for actions without arguments.
  std::optional<AuthzError> Authorize(const auth::Principal* p, const model::Device& d, std::string_view action,
                                      std::string_view params = "{}") {
    return authorize(server, p, d, action, Params(params));
  }
  base::ManualClock clock;
  std::map<std::string, int> usage;
  Server server;
};

std::string Outcome(const std::optional<AuthzError>& e) { return e ? e->Code + ": " + e->Message : "ok"; }

// "devices/hidden" is refused even though "devices/<id>" is allowed. "rooms/kitchen/devices" has
// three parts and is not a history route, so it is refused. HEAD and DELETE fail because only GET
// and POST are checked.
TEST(Access, GuestRoutes) {
  struct Case {
    const char* method;
    const char* path;
    bool want;
  } cases[] = {
      {"GET", "/api/v1/home", true},
      {"GET", "/api/v1/rooms", true},
      {"GET", "/api/v1/devices", true},
      {"GET", "/api/v1/events", true},
      {"GET", "/api/v1/rooms/kitchen", true},
      {"GET", "/api/v1/devices/lamp", true},
      {"GET", "/api/v1/devices/hidden", false},
      {"GET", "/api/v1/auth/session", true},
      {"GET", "/api/v1/family/wifi", true},
      {"POST", "/api/v1/auth/logout", true},
      {"POST", "/api/v1/devices/lamp/actions", true},
      {"GET", "/api/v1/devices/lamp/actions", false},
      {"POST", "/api/v1/devices/lamp", false},
      {"HEAD", "/api/v1/home", false},
      {"GET", "/api/v1/automations", false},
      {"GET", "/api/v1/members", false},
      {"GET", "/api/v1/rooms/kitchen/devices", false},
      {"GET", "/api/v1/system", false},
      {"POST", "/api/v1/auth/password", false},
      {"DELETE", "/api/v1/devices/lamp", false},
  };
  // The stream output names the failing method and path, because every case runs in one test.
  for (const Case& c : cases) EXPECT_EQ(guestMayUse(c.method, c.path), c.want) << c.method << " " << c.path;
}

// plug has no room and appears in no room's deviceIds. A guest that lists it by id sees it among
// the devices, but no room holds it.
TEST(Access, WhatGuestsSee) {
  std::vector<model::Device> devices = {Dev("lamp", "Lamp", "living"), Dev("tv", "TV", "living"),
                                        Dev("fan", "Fan", "bedroom"), Dev("plug", "Plug", "")};
  // The fourth positional field is each room's device id list, which visibleRooms trims.
  std::vector<model::Room> rooms = {{"bedroom", "Bedroom", "", {"fan"}, {}, {}},
                                    {"living", "Living", "", {"lamp", "tv"}, {}, {}}};
  auto ids = [](const std::vector<model::Device>& list) {
    std::string out;
    for (const auto& d : list) out += d.ID + " ";
    return out;
  };
  auto roomIDs = [](const std::vector<model::Room>& list) {
    std::string out;
    for (const auto& r : list) {
      out += r.id + ":";
      for (const auto& id : r.deviceIds) out += id + ",";
      out += " ";
    }
    return out;
  };
  // admin carries no Access at all, so guestAccess yields nullptr and nothing is narrowed.
  auth::Principal admin{"user", "", "admin", auth::kScopeAdmin, false, std::nullopt};
  // Listing "bedroom" without the guest flag does not narrow what mum sees: the lists only matter
  // to authorize.
  auth::Principal member = Member("mum", Lists({"bedroom"}, {}));
  auth::Principal guest = Member("visitor", Lists({}, {"tv", "plug"}, true));
  // A guest listed by room sees fan, the only device whose Room is "bedroom".
  auth::Principal byRoom = Member("visitor", Lists({"bedroom"}, {}, true));
  auth::Principal empty = Member("visitor", Lists({}, {}, true));
  struct Case {
    const auth::Principal* p;
    const char* devices;
    const char* rooms;
  } cases[] = {
      {nullptr, "lamp tv fan plug ", "bedroom:fan, living:lamp,tv, "},
      {&admin, "lamp tv fan plug ", "bedroom:fan, living:lamp,tv, "},
      {&member, "lamp tv fan plug ", "bedroom:fan, living:lamp,tv, "},  // members see everything
      {&guest, "tv plug ", "living:tv, "},
      {&byRoom, "fan ", "bedroom:fan, "},
      {&empty, "", ""},  // a guest that lists nothing sees nothing
  };
  // The expected device string also decides, for each device, whether a "device.updated" event is
  // delivered, so event filtering is held to the same rule as the device list.
  for (const Case& c : cases) {
    std::string who = c.p ? c.p->Name + (c.p->Access && c.p->Access->Guest ? " (guest)" : "") : "nobody";
    EXPECT_EQ(ids(visibleDevices(c.p, devices)), c.devices) << who;
    EXPECT_EQ(roomIDs(visibleRooms(c.p, rooms, devices)), c.rooms) << who;
    for (const auto& d : devices) {
      bool sees = std::string(c.devices).find(d.ID + " ") != std::string::npos;
      EXPECT_EQ(guestSeesEvent(c.p, "device.updated", &d), sees) << who << " " << d.ID;
    }
    EXPECT_TRUE(guestSeesEvent(c.p, "hello", nullptr)) << who;
  }
  // An event with no device, other than "hello", reaches non-guests only.
  EXPECT_FALSE(guestSeesEvent(&guest, "backend.status", nullptr));
  EXPECT_TRUE(guestSeesEvent(&member, "backend.status", nullptr));
}

// "null" params still wind down a plain action such as lock. 0.0 counts as the number zero. A zero
// volume counts even when the brightness beside it is 10. setTemperature fails even with speed 0,
// because the action itself must be one of the listed ones.
TEST(Access, WindingDown) {
  struct Case {
    const char* action;
    const char* params;
    bool want;
  } cases[] = {
      {"turnOff", "{}", true},
      {"lock", "null", true},
      {"returnToBase", "{}", true},
      {"turnOn", "{}", false},
      {"unlock", "{}", false},
      {"setBrightness", "{\"brightness\":0}", true},
      {"setBrightness", "{\"brightness\":0.0}", true},
      {"setBrightness", "{\"brightness\":10}", false},
      {"setBrightness", "{\"brightness\":\"0\"}", false},  // only a number counts
      {"setVolume", "{\"brightness\":10,\"volume\":0}", true},
      {"setFanSpeed", "{\"speed\":0}", true},
      {"setTemperature", "{\"speed\":0}", false},
      {"setBrightness", "{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(windingDown(c.action, Params(c.params)), c.want) << c.action << c.params;
}

// The hub clock stands at 21:00 UTC, after the 08:00–20:00 window, so evening is refused unless
// the action winds down.
TEST(Authorize, RoomsDevicesWindowAndLimit) {
  Hub hub;
  model::Device lamp = Dev("lamp", "Lamp", "living");
  model::Device plug = Dev("plug", "Plug", "");
  model::Device tv = Dev("tv", "TV", "den");

  auth::Principal byRoom = Member("kid", Lists({"living"}, {}));
  auth::Access a = Lists({}, {"plug"});
  auth::Principal byID = Member("kid", a);
  // a is reset between builds so that each principal carries exactly one rule.
  a = {};
  a.Hours = auth::Hours{"08:00", "20:00", {}, false};
  auth::Principal evening = Member("kid", a);
  a = {};
  // tv may be used for 60 minutes a day.
  a.Limits = {{"tv", 60, false}};
  auth::Principal limited = Member("kid", a);
  auth::Principal guestNone = Member("visitor", Lists({}, {}, true));
  // A default Access is not a guest and lists nothing, so memberNone is not restricted.
  auth::Principal memberNone = Member("mum", {});
  // tv's usage is the larger of its entities, max(60, 12) = 60. That reaches the limit of 60, so
  // turnOn is refused with "60 of 60".
  hub.usage["sensor.tv_power"] = 60;  // the largest of the device's entities counts
  hub.usage["light.tv"] = 12;

  struct Case {
    const auth::Principal* p;
    const model::Device* d;
    const char* action;
    const char* params;
    const char* want;
  } cases[] = {
      {nullptr, &lamp, "turnOn", "{}", "not_allowed: no principal"},
      {&byRoom, &lamp, "turnOn", "{}", "ok"},
      {&byRoom, &plug, "turnOn", "{}", "not_allowed: kid may not control Plug"},  // no room is not a listed room
      {&byID, &plug, "turnOn", "{}", "ok"},
      {&byID, &lamp, "turnOn", "{}", "not_allowed: kid may not control Lamp"},
      {&evening, &lamp, "turnOn", "{}", "outside_hours: kid may use Lamp only 08:00\u201320:00"},
      {&evening, &lamp, "turnOff", "{}", "ok"},
      {&evening, &lamp, "setBrightness", "{\"brightness\":0}", "ok"},
      {&evening, &lamp, "setBrightness", "{\"brightness\":10}", "outside_hours: kid may use Lamp only 08:00\u201320:00"},
      {&evening, &lamp, "setBrightness", "{\"brightness\":\"0\"}",
       "outside_hours: kid may use Lamp only 08:00\u201320:00"},
      {&limited, &tv, "turnOn", "{}", "limit_reached: kid has used TV for 60 of 60 minutes today (time it was on)"},
      {&limited, &tv, "turnOff", "{}", "ok"},
      {&limited, &lamp, "turnOn", "{}", "ok"},  // no limit for this device
      {&guestNone, &lamp, "turnOn", "{}", "not_allowed: visitor may not control Lamp"},
      {&memberNone, &lamp, "turnOn", "{}", "ok"},  // a member without lists is not restricted
  };
  for (const Case& c : cases)
    EXPECT_EQ(Outcome(hub.Authorize(c.p, *c.d, c.action, c.params)), c.want)
        << (c.p ? c.p->Name : "nobody") << " " << c.action << " " << c.params << " on " << c.d->ID;

  // At 59 minutes, one below the limit, turnOn passes: the limit refuses only when usage reaches
  // or exceeds it.
  hub.usage["sensor.tv_power"] = 59;
  EXPECT_EQ(Outcome(hub.Authorize(&limited, tv, "turnOn")), "ok");
  // Moving the clock to 09:00 puts it inside 08:00–20:00, so the same turnOn now passes.
  hub.clock.Set(std::chrono::system_clock::time_point(std::chrono::seconds(1767258000)));  // 09:00Z
  EXPECT_EQ(Outcome(hub.Authorize(&evening, lamp, "turnOn")), "ok");
}

// The kid's unlock on a cover, and arm on the alarm, still need confirmation: unlock is sensitive
// on any device, and on a security system every action except "open" is sensitive.
TEST(Authorize, SensitiveActions) {
  Hub hub;
  model::Device door = Dev("door", "Front door", "hall", "lock");
  model::Device garage = Dev("garage", "Garage", "", "garageDoor");
  model::Device cover = Dev("blind", "Blind", "", "cover");
  model::Device alarm = Dev("alarm", "Alarm", "", "securitySystem");

  auth::Principal admin{"user", "", "admin", auth::kScopeAdmin, false, std::nullopt};
  // careful sets Sensitive to false, so the kid needs a person's confirmation for sensitive
  // actions.
  auth::Access careful;
  careful.Sensitive = false;
  auth::Principal kid = Member("kid", careful);
  auth::Principal mum = Member("mum", {});  // an unstated flag reads as true
  // Tokens differ in their fifth field: tokenYes has it true and may unlock. tokenAdmin, with
  // admin scope but the field false, is still refused.
  auth::Principal tokenYes{"token", "t1", "script", auth::kScopeControl, true, std::nullopt};
  auth::Principal tokenRead{"token", "t2", "viewer", auth::kScopeRead, true, std::nullopt};
  auth::Principal tokenAdmin{"token", "t3", "ci", auth::kScopeAdmin, false, std::nullopt};
  // Services differ by scope: the admin-scoped service unlocks, and the control-scoped one needs
  // confirmation.
  auth::Principal service{"service", "lab", "lab owner", auth::kScopeAdmin, false, std::nullopt};
  auth::Principal serviceControl{"service", "", "intelligence", auth::kScopeControl, false, std::nullopt};
  auth::Principal client{"client", "c1", "phone", auth::kScopeControl, false, std::nullopt};

  // Builds the expected refusal text for an action on a named device.
  auto confirm = [](const char* action, const char* device) {
    return std::string("confirmation_required: ") + action + " on " + device +
           " must be confirmed by a person in the Tarvel app";
  };
  struct Case {
    const auth::Principal* p;
    const model::Device* d;
    const char* action;
    std::string want;
  } cases[] = {
      {&kid, &door, "unlock", confirm("unlock", "Front door")},
      {&admin, &door, "unlock", "ok"},
      {&mum, &door, "unlock", "ok"},
      {&kid, &door, "lock", "ok"},
      {&kid, &door, "open", confirm("open", "Front door")},
      {&kid, &garage, "open", confirm("open", "Garage")},
      {&kid, &cover, "open", "ok"},
      {&kid, &cover, "unlock", confirm("unlock", "Blind")},
      {&kid, &alarm, "arm", confirm("arm", "Alarm")},
      {&kid, &alarm, "open", "ok"},
      {&tokenYes, &door, "unlock", "ok"},
      {&tokenRead, &door, "unlock", confirm("unlock", "Front door")},
      {&tokenAdmin, &door, "unlock", confirm("unlock", "Front door")},  // a token needs its own flag
      {&service, &door, "unlock", "ok"},
      {&serviceControl, &door, "unlock", confirm("unlock", "Front door")},
      {&client, &alarm, "disarm", confirm("disarm", "Alarm")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Outcome(hub.Authorize(c.p, *c.d, c.action)), c.want) << c.p->Name << " " << c.action << " " << c.d->ID;
}

// At 21:00, with light.tv at 75 minutes against a limit of 60, turnOn must get past both the
// window and the limit, so one grant may not be enough.
TEST(Authorize, GrantsLiftTheWindowAndTheLimit) {
  Hub hub;
  model::Device tv = Dev("tv", "TV", "den");
  auth::Access a;
  a.Hours = auth::Hours{"08:00", "20:00", {}, false};
  a.Limits = {{"tv", 60, false}};
  auth::Principal kid = Member("kid", a);
  hub.usage["light.tv"] = 75;
  base::Time now = homeNow(hub.server);
  // Each grant lasts until now plus 30 minutes. Without a device it covers tv; one naming "lamp"
  // does not. ASSERT inside a void lambda ends only the lambda.
  auto grant = [&](bool once, std::string device = "") {
    auth::Grant g;
    g.Member = "kid";
    g.Device = std::move(device);
    g.Until = now.Add(std::chrono::minutes(30));
    g.Once = once;
    ASSERT_TRUE(hub.server.grants().Add(g, now).ok());
  };
  const std::string outside = "outside_hours: kid may use TV only 08:00\u201320:00";
  const std::string limit = "limit_reached: kid has used TV for 75 of 60 minutes today (time it was on)";

  // A one-time grant is spent by the window step, so the limit then refuses.
  grant(true);
  // The one-time grant is spent at the window step, and the limit then refuses. The next call has
  // no grant left, so the window, which is checked first, refuses.
  EXPECT_EQ(Outcome(hub.Authorize(&kid, tv, "turnOn")), limit);
  EXPECT_EQ(Outcome(hub.Authorize(&kid, tv, "turnOn")), outside);

  // Two one-time grants cover one action; a winding-down action spends none.
  grant(true);
  // The window and the limit each spend one grant. turnOff winds down and spends none, so List
  // still shows both.
  grant(true, "tv");
  EXPECT_EQ(Outcome(hub.Authorize(&kid, tv, "turnOff")), "ok");
  EXPECT_EQ(hub.server.grants().List("kid", now).size(), 2u);
  EXPECT_EQ(Outcome(hub.Authorize(&kid, tv, "turnOn")), "ok");
  // Both grants were spent by that single turnOn.
  EXPECT_TRUE(hub.server.grants().List("kid", now).empty());
  EXPECT_EQ(Outcome(hub.Authorize(&kid, tv, "turnOn")), outside);

  // A grant for another device does not count; a timed grant covers both steps until its end.
  grant(false, "lamp");
  EXPECT_EQ(Outcome(hub.Authorize(&kid, tv, "turnOn")), outside);
  grant(false);
  EXPECT_EQ(Outcome(hub.Authorize(&kid, tv, "turnOn")), "ok");
  EXPECT_EQ(Outcome(hub.Authorize(&kid, tv, "turnOn")), "ok");
  // After 30 minutes the clock reaches Until, and the grant no longer covers the action.
  hub.clock.Advance(std::chrono::minutes(30));
  EXPECT_EQ(Outcome(hub.Authorize(&kid, tv, "turnOn")), outside);
}

// The lamp has no limit, so only the window step takes the grant. Of 24 concurrent turnOn calls,
// exactly one may succeed.
TEST(Authorize, OneTimeGrantLetsOneOfManyConcurrentActionsThrough) {
  Hub hub;
  model::Device lamp = Dev("lamp", "Lamp", "living");
  auth::Access a;
  a.Hours = auth::Hours{"08:00", "20:00", {}, false};
  auth::Principal kid = Member("kid", a);
  base::Time now = homeNow(hub.server);
  auth::Grant g;
  g.Member = "kid";
  g.Until = now.Add(std::chrono::hours(2));
  g.Once = true;
  ASSERT_TRUE(hub.server.grants().Add(g, now).ok());
  std::atomic<int> through{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i)
    threads.emplace_back([&] {
      if (!hub.Authorize(&kid, lamp, "turnOn")) through++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(through.load(), 1);
}

// A null principal with no entities passes, and so does an unrestricted member running a
// non-sensitive turnOn. A restricted kid is refused for an empty list, and, for entities with no
// known device, the refusal names the first such entity.
TEST(Authorize, Entities) {
  Hub hub;  // no store: no entity has a known device
  auth::Access careful;
  careful.Sensitive = false;
  auth::Principal unrestricted = Member("mum", careful);
  auth::Principal kid = Member("kid", Lists({"living"}, {}));
  EXPECT_EQ(Outcome(authorizeEntities(hub.server, nullptr, {}, "turnOn")), "ok");
  EXPECT_EQ(Outcome(authorizeEntities(hub.server, &unrestricted, {"scene.x"}, "turnOn")), "ok");
  EXPECT_EQ(Outcome(authorizeEntities(hub.server, &kid, {}, "turnOn")),
            "not_allowed: kid may not run this (Tarvel cannot tell which devices it controls)");
  EXPECT_EQ(Outcome(authorizeEntities(hub.server, &kid, {"light.ghost", "light.other"}, "turnOn")),
            "not_allowed: kid may not use light.ghost");
  // With no store, no scene has a state, so the list is empty.
  EXPECT_TRUE(sceneEntities(hub.server, "scene.evening").empty());
  // The hook is set but the map has no entry for light.x or sensor.x_power, so usage is 0.
  EXPECT_EQ(usageMinutes(hub.server, Dev("x", "X", "")), 0);
  hub.server.usageToday = nullptr;
  hub.usage["light.x"] = 30;
  EXPECT_EQ(usageMinutes(hub.server, Dev("x", "X", "")), 0);  // no intelligence, no usage
}

}  // namespace
}  // namespace tarvel::api
