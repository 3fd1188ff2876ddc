// The live routes on the whole hub over the synthetic home, with curl: the status, the
// events with their causes and their bad queries, the device identities, the world
// bindings, the live gate behind the route guard, and the room visibility of guests.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api/live.h"
#include "base/files.h"
#include "hubkit.h"
#include "live/engine.h"
#include "model/test_home.h"

namespace tarvel::hubkit {
namespace {

// Asks the store which device owns the entity and returns the first member of that answer, or an
// empty string when the store has none, so callers can splice the result into paths either way.
std::string idOf(Hub& hub, const std::string& entity) {
  auto d = hub.store->DeviceOf(entity);
  return d ? d->first : "";
}

// A body that fails to parse is recorded as a non-fatal failure with the body shown, and an empty
// Json comes back so the caller's lookups keep running instead of crashing.
base::Json parse(const Reply& r) {
  base::Result<base::Json> j = base::ParseJson(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  return j.ok() ? *j : base::Json();
}

// The entity's state flipped between "on" and "off", stamped now, from the store.
void toggle(Hub& hub, const std::string& entity, std::optional<ha::Context> context = std::nullopt) {
  // The entity must already have a state in the store, because the optional answer is dereferenced
  // directly.
  ha::State now = *hub.store->StateOf(entity);
  // The copy is taken before the flip, so the store receives the true previous state next to the
  // new one.
  ha::State old = now;
  // Any state other than "on", such as "unavailable", becomes "on".
  now.state = now.state == "on" ? "off" : "on";
  now.last_changed = now.last_updated = now.last_reported = base::Time::Now();
  // The given context replaces the old one; with the default empty context, the events test below
  // reads the cause back as "unknown".
  now.context = std::move(context);
  hub.store->applyState(entity, now, old);
}

// Joins the member keys in the order the object keeps them, so each check pins both the set of
// fields and their order; members a and b give "a,b", and an empty object gives "".
std::string keys(const base::Json& object) {
  std::string out;
  for (const base::JsonMember& m : object.members()) out += (out.empty() ? "" : ",") + m.key;
  return out;
}

TEST(HubLive, StatusShowsTheFlagsRevisionsAndMetrics) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  base::Json status = parse(hub.Get("/api/v1/live/status"));
  // The status object's exact field order is part of the route's answer.
  EXPECT_EQ(keys(status), "ready,connected,flags,revisions,metrics,events,identityFailures");
  EXPECT_TRUE(status["ready"].bool_value());
  EXPECT_TRUE(status["connected"].bool_value());
  EXPECT_EQ(keys(status["flags"]),
            "liveWorldV1,unifiedDeviceIdentity,worldDeviceBinding,unifiedLiveState,occupancyBelief,semanticEvents,"
            "possibleShowerSession,spatialAutomation,agentWorldContext,actionVerification");
  EXPECT_EQ(keys(status["revisions"]), "spatial,binding,live,event,identity,rules");
  EXPECT_EQ(status["revisions"]["rules"].Int64(), 0);
  // A positive latency means the engine had already handled an update from the synthetic home
  // before this first status request.
  EXPECT_GT(*status["metrics"]["lastUpdateLatencyNs"].Int64(), 0);
  EXPECT_EQ(keys(status["events"]), "duplicatesSkipped,inMemory,writeFailures,written");
}

TEST(HubLive, EventsCarryTheirCause) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // The first toggle turns the bedroom light on with no context, which is why its LIGHT_TURNED_ON
  // event has cause "unknown".
  toggle(hub, "light.bedroom");
  base::Json events = parse(hub.Get("/api/v1/live/events?type=LIGHT_TURNED_ON&limit=1"));
  ASSERT_EQ(events["events"].size(), 1u);
  EXPECT_EQ(events["events"][0]["payload"]["cause"].string_value(), "unknown");

  // An action of the hub: the client's hook expects the change, which the light reports.
  std::string lamp = idOf(hub, "light.bedroom");
  // The action has to be accepted with 202 before the report arrives, so that the hub is expecting
  // the change when it comes.
  Reply act = hub.Send("POST", "/api/v1/devices/" + lamp + "/actions", R"({"action":"turnOff"})");
  ASSERT_EQ(act.status, 202) << act.body;
  // The light is on at this point, so this toggle turns it off and matches the turnOff that was
  // just sent; the report carries its own context id "c1".
  toggle(hub, "light.bedroom", ha::Context{"c1", std::nullopt, std::nullopt});
  // The entity filter is given the hub's device id here, not the entity name.
  events = parse(hub.Get("/api/v1/live/events?type=LIGHT_TURNED_OFF&entity=" + lamp));
  ASSERT_EQ(events["events"].size(), 1u);
  EXPECT_EQ(events["events"][0]["payload"]["cause"].string_value(), "tarvel_user");

  // Someone at the switch.
  toggle(hub, "light.bedroom", ha::Context{"c2", std::nullopt, std::nullopt});
  events = parse(hub.Get("/api/v1/live/events?room=bedroom&limit=1"));
  EXPECT_EQ(events["events"][0]["payload"]["cause"].string_value(), "device");
}

TEST(HubLive, BadEventQueriesFallBackToTheirDefaults) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // 120 events is more than the default page of 100 and fewer than the largest page of 1000, so
  // each case can show which of the two limits applied.
  for (int i = 0; i < 120; ++i) toggle(hub, "light.living_floor");
  struct Case {
    const char* query;
    std::size_t count;
  };
  // Worked through these cases: a limit outside 1–1000 or not a whole number falls back to 100;
  // "%2B7" arrives as "+7" and is read as 7; 1000 returns all 120; a since value that cannot be
  // parsed is ignored; a since value in the far future and a type never emitted both return
  // nothing.
  const Case cases[] = {
      {"", 100},          {"?limit=0", 100},  {"?limit=1001", 100},
      {"?limit=abc", 100}, {"?limit=5", 5},   {"?limit=1000", 120},
      {"?limit=%2B7", 7},   {"?limit=5x", 100}, {"?since=yesterday&limit=1000", 120},
      {"?since=2999-01-01T00:00:00Z", 0},     {"?type=DOOR_OPENED", 0},
  };
  for (const Case& c : cases) {
    base::Json events = parse(hub.Get(std::string("/api/v1/live/events") + c.query));
    EXPECT_EQ(events["events"].size(), c.count) << c.query;
  }
}

TEST(HubLive, IdentitiesResolveEveryName) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  std::string lamp = idOf(hub, "light.bedroom");
  // Resolving by entity name returns the full identity, and its haDeviceId is reused below as a
  // third way to name the same device.
  base::Json d = parse(hub.Get("/api/v1/live/resolve?ref=light.bedroom"));
  EXPECT_EQ(d["id"].string_value(), lamp);
  EXPECT_EQ(d["primaryEntity"].string_value(), "light.bedroom");
  EXPECT_EQ(d["source"].string_value(), "ha-device");
  EXPECT_EQ(parse(hub.Get("/api/v1/live/resolve?ref=" + lamp))["id"].string_value(), lamp);
  EXPECT_EQ(parse(hub.Get("/api/v1/live/resolve?ref=" + d["haDeviceId"].string_value()))["id"].string_value(), lamp);
  // No ref, an empty ref and an unknown entity all get the same 404 body.
  for (const char* path : {"/api/v1/live/resolve", "/api/v1/live/resolve?ref=", "/api/v1/live/resolve?ref=light.nope"}) {
    Reply r = hub.Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"no device answers to this reference"}})" "\n");
  }
  // Each of the three failed lookups counts once and the successful resolves add nothing, giving
  // 3.
  EXPECT_EQ(parse(hub.Get("/api/v1/live/status"))["identityFailures"].Int64(), 3);
  base::Json all = parse(hub.Get("/api/v1/live/devices"));
  // The synthetic home yields 19 device identities.
  EXPECT_EQ(all["devices"].size(), 19u);
}

TEST(HubLive, Bindings) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  std::string lamp = idOf(hub, "light.bedroom");
  struct Case {
    const char* body;
    int status;
    const char* reply;
  };
  // A missing body, a body that is not JSON and an empty deviceId all get the same "deviceId is
  // required" answer; only a deviceId that names no device gets 404.
  const Case refused[] = {
      {"{}", 400, R"({"error":{"code":"bad_request","message":"deviceId is required"}})"},
      {"not json", 400, R"({"error":{"code":"bad_request","message":"deviceId is required"}})"},
      {R"({"deviceId":""})", 400, R"({"error":{"code":"bad_request","message":"deviceId is required"}})"},
      {R"({"deviceId":"d_nothing"})", 404, R"({"error":{"code":"no_device","message":"no such device"}})"},
  };
  for (const Case& c : refused) {
    Reply r = hub.Send("PUT", "/api/v1/live/bindings/x", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, std::string(c.reply) + "\n") << c.body;
  }

  // A device named by its entity; no source means the user's.
  base::Json b = parse(hub.Send("PUT", "/api/v1/live/bindings/x", R"({"deviceId":"light.bedroom"})"));
  EXPECT_EQ(b["deviceId"].string_value(), lamp);
  EXPECT_EQ(b["entityHint"].string_value(), "light.bedroom");
  EXPECT_EQ(b["source"].string_value(), "user_bound");
  EXPECT_TRUE(b["confirmed"].bool_value());
  // A weaker source cannot replace a user-bound binding; the 409 leaves the single existing
  // binding in place.
  Reply weaker = hub.Send("PUT", "/api/v1/live/bindings/x", R"({"deviceId":"light.bathroom","source":"room_match"})");
  EXPECT_EQ(weaker.status, 409);
  EXPECT_EQ(weaker.body,
            R"({"error":{"code":"weaker_binding","message":"a user-confirmed binding can only be changed by the user"}})"
            "\n");
  EXPECT_EQ(parse(hub.Get("/api/v1/live/bindings"))["bindings"].size(), 1u);

  // Choosing a device that is not among the binding's choices is refused, while choosing the bound
  // lamp resolves it and raises its source to user_confirmed.
  Reply choose = hub.Send("POST", "/api/v1/live/bindings/x/choose", R"({"deviceId":"d_other"})");
  EXPECT_EQ(choose.status, 400);
  EXPECT_EQ(choose.body, R"({"error":{"code":"bad_choice","message":"no such binding choice"}})" "\n");
  EXPECT_EQ(hub.Send("POST", "/api/v1/live/bindings/x/choose", "{\"deviceId\":\"" + lamp + "\"}").body,
            "{\"resolved\":true}\n");
  EXPECT_EQ(parse(hub.Get("/api/v1/live/bindings"))["bindings"][0]["source"].string_value(), "user_confirmed");

  // Unbinding is repeatable: the second delete answers the same as the first.
  EXPECT_EQ(hub.Send("DELETE", "/api/v1/live/bindings/x", "").body, "{\"unbound\":true}\n");
  EXPECT_EQ(hub.Send("DELETE", "/api/v1/live/bindings/x", "").body, "{\"unbound\":true}\n");
  EXPECT_EQ(parse(hub.Get("/api/v1/live/bindings"))["bindings"].size(), 0u);
  EXPECT_EQ(hub.Get("/api/v1/live/suggest/x").body, "{\"suggestions\":[]}\n") << "x is not projected";

  std::string file = *base::ReadFile(hub.dir.Join("world_bindings.json"));
  // 17 is the length of the opening brace, the newline, the one-space indent, "\"version\": 1,"
  // and the next newline, so the file starts with version 1 in its pretty-printed form.
  EXPECT_EQ(file.substr(0, 17), "{\n \"version\": 1,\n");
  // The bindings file is readable and writable only by its owner.
  EXPECT_EQ(base::Stat(hub.dir.Join("world_bindings.json"))->mode, 0600u);
}

TEST(HubLive, RoomsAndLatency) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // Turning the bedroom light on is what gives lighting.on the value 1, the light_on_since fact
  // and a newest event of LIGHT_TURNED_ON below.
  toggle(hub, "light.bedroom");
  base::Json rooms = parse(hub.Get("/api/v1/live/rooms"));
  EXPECT_EQ(keys(rooms), "rooms,connected,liveRevision");
  ASSERT_GT(rooms["rooms"].size(), 3u);
  EXPECT_EQ(keys(rooms["rooms"][0]), "roomId,name,state,occupancy");
  base::Json bedroom = parse(hub.Get("/api/v1/live/rooms/bedroom"));
  EXPECT_EQ(keys(bedroom), "room,observations,worldEntities,events,context");
  EXPECT_EQ(keys(bedroom["context"]), "roomId,name,occupancy,facts,historyFrom");
  // The fact's position in the list is pinned as well as its code.
  EXPECT_EQ(bedroom["context"]["facts"][1]["code"].string_value(), "light_on_since");
  EXPECT_EQ(bedroom["room"]["state"]["lighting"]["on"].Int64(), 1);
  EXPECT_EQ(bedroom["events"][0]["type"].string_value(), "LIGHT_TURNED_ON");
  Reply none = hub.Get("/api/v1/live/rooms/attic");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":{"code":"not_found","message":"no live state for this room"}})" "\n");
  EXPECT_EQ(keys(parse(hub.Get("/api/v1/live/occupancy"))), "occupancy");
  base::Json latency = parse(hub.Get("/api/v1/live/latency"));
  EXPECT_EQ(keys(latency), "summary,recent");
}

TEST(HubLive, TheLiveWorldOffAnswersAfterTheGuard) {
  // The flags file is in place before the hub starts, so the live world is off from the first
  // request.
  Hub hub({.files = {{"live_flags.json", R"({"liveWorldV1":false})"}}});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const std::string off =
      R"({"error":{"code":"live_world_off","message":"Roda Zadov is not enabled on this Tarvel OS"}})" "\n";
  for (const char* path : {"/api/v1/live/status", "/api/v1/live/events", "/api/v1/live/rooms/bedroom"}) {
    Reply r = hub.Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, off) << path;
  }
  // Even with the world off, the engine object is still built; the next checks show that it is not
  // fed.
  ASSERT_TRUE(hub.server->Live) << "the engine is built";
  toggle(hub, "light.bedroom");
  EXPECT_EQ(hub.server->Live->Metrics().StateUpdates, 0) << "but receives nothing";
  // The events directory must exist, since ReadDir's result is dereferenced, yet it stays empty.
  EXPECT_TRUE(base::ReadDir(hub.dir.Join("events"))->empty()) << "no event was written";

  // A member without the administrator's level hears the guard first.
  Reply add = hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})");
  ASSERT_EQ(add.status, 201) << add.body;
  ASSERT_EQ(hub.Login("kid", "kid-password").status, 200);
  // For the write, the role check answers before the live gate, so the member sees 403 and not the
  // live-world-off body.
  Reply put = hub.Send("PUT", "/api/v1/live/bindings/x", R"({"deviceId":"light.bedroom"})", "kid");
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.body, R"({"error":{"code":"forbidden","message":"not allowed for kid"}})" "\n");
  // A member's read passes the guard and reaches the gate, so it gets the same off body as the
  // administrator.
  EXPECT_EQ(hub.Get("/api/v1/live/status", "kid").body, off);
  EXPECT_EQ(hub.Get("/api/v1/live/status", "").status, 401);
}

TEST(HubLive, ADamagedIdentityFileIsSetAside) {
  // The damaged file is written before the hub starts, so it is met when the identities first
  // load.
  Hub hub({.files = {{"identity.json", "this is not JSON"}}});
  std::vector<std::string> aside;
  // rfind with position 0 tests for the prefix only; the rest of the set-aside name is not pinned.
  for (const base::DirEntry& e : *base::ReadDir(hub.dir.path()))
    if (e.name.rfind("identity.json.damaged-", 0) == 0) aside.push_back(e.name);
  ASSERT_EQ(aside.size(), 1u);
  // The set-aside copy keeps the damaged bytes exactly as they were.
  EXPECT_EQ(*base::ReadFile(hub.dir.Join(aside[0])), "this is not JSON");
  // The identities started empty and were filled by the home.
  std::string fresh = *base::ReadFile(hub.dir.Join("identity.json"));
  EXPECT_EQ(fresh.substr(0, 17), "{\n \"version\": 1,\n");
  EXPECT_EQ(base::Stat(hub.dir.Join("identity.json"))->mode, 0600u);
}

TEST(HubLive, EachConnectionTeachesTheHubItsHomeAssistantUser) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // Home Assistant comes back with an empty home and says who the hub is.
  hub.ha.SetResult("get_config", base::Json::Object());
  for (const char* list : {"config/area_registry/list", "config/device_registry/list", "config/entity_registry/list",
                           "get_states"})
    hub.ha.SetResult(list, base::Json::Array());
  hub.ha.SetResult("auth/current_user", *base::ParseJson(R"({"id":"u_hub","name":"Tarvel"})"));
  // Connecting starts the question to Home Assistant about the hub's user, and events on light.new
  // can only be credited to the hub once the answer is in.
  hub.store->onConnect(hub.context());

  ha::State s = model::testing::MakeState("light.new", "off");
  // The context's third field carries the user id u_hub, which is what lets the change be credited
  // to the hub's user.
  s.context = ha::Context{"c", std::nullopt, std::string("u_hub")};
  std::string cause;
  // The question runs on a task of its own: until its answer, the hub's user is unknown.
  for (int i = 0; i < 200 && cause != "tarvel_user"; ++i) {
    ha::State old = s;
    s.state = s.state == "on" ? "off" : "on";
    s.last_changed = s.last_updated = s.last_reported = base::Time::Now();
    hub.store->applyState("light.new", s, old);
    base::Json events = parse(hub.Get("/api/v1/live/events?entity=light.new&limit=1"));
    if (events["events"].size() == 1) cause = events["events"][0]["payload"]["cause"].string_value();
    if (cause != "tarvel_user") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(cause, "tarvel_user");
  bool asked = false;
  // The hub must actually have sent auth/current_user, not merely ended up with the right cause.
  for (const base::Json& c : hub.ha.Commands()) asked |= c["type"].string_value() == "auth/current_user";
  EXPECT_TRUE(asked);
}

TEST(HubLive, GuestsSeeTheRoomsOfTheirDevices) {
  Hub hub;
  // The principal starts with an empty Access, which the next lines turn into a guest allowed only
  // the bedroom lamp.
  auth::Principal guest{"user", "", "visitor", auth::kScopeControl, false, auth::Access{}};
  guest.Access->Guest = true;
  guest.Access->Devices = {idOf(hub, "light.bedroom")};
  // A guest sees a room only when one of its allowed devices is in it: the bedroom holds the lamp
  // and the living room does not.
  EXPECT_TRUE(api::roomVisibleTo(*hub.server, &guest, "bedroom"));
  EXPECT_FALSE(api::roomVisibleTo(*hub.server, &guest, "living"));
  // With no principal, every room is visible.
  EXPECT_TRUE(api::roomVisibleTo(*hub.server, nullptr, "living"));
  auth::Principal member = guest;
  // The same device list does not limit a non-guest, who sees the living room too.
  member.Access->Guest = false;
  EXPECT_TRUE(api::roomVisibleTo(*hub.server, &member, "living"));
}

}  // namespace
}  // namespace tarvel::hubkit
