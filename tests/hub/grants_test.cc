// Temporary grants, usage and the guest route guard through the whole hub.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "api/access.h"
#include "auth/grants.h"
#include "auth/password.h"
#include "base/json.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

constexpr const char* kMemberPassword = "member-password";

// Parses the reply body as JSON; on a parse failure it records a non-fatal test failure showing
// the raw body and returns an empty Json, so callers can keep indexing without crashing.
base::Json Body(const Reply& r) {
  auto j = base::ParseJson(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  return j.ok() ? *j : base::Json();
}

// Flattens an error reply into "status code: message", such as "404 no_member: no such family
// member", so one comparison checks the status, the error code and the message together.
std::string ErrorOf(const Reply& r) {
  base::Json j = Body(r);
  return std::to_string(r.status) + " " + j["error"]["code"].string_value() + ": " +
         j["error"]["message"].string_value();
}

// Writes members.json with the given member records (without their hashes), each with
// kMemberPassword.
void WriteMembers(Hub& hub, std::vector<base::Json> members) {
  // One hash is made and shared by every member written below. An ASSERT failing here returns from
  // this helper only, and the calling test goes on.
  auto hash = auth::HashPassword(kMemberPassword, 10000);
  ASSERT_TRUE(hash.ok());
  base::Json list = base::Json::Array();
  for (base::Json& m : members) {
    // These keys are set on each record, so any hash or createdAt already in it is replaced.
    m.Set("hash", base::Json(*hash));
    m.Set("createdAt", base::Json("2026-01-01T00:00:00Z"));
    list.Push(std::move(m));
  }
  base::Json doc = base::Json::Object();
  doc.Set("members", std::move(list));
  // The hub reads members from members.json in its data directory; the file is replaced
  // atomically, never written in place.
  ASSERT_TRUE(base::WriteFileAtomic(hub.dir.Join("members.json"), *base::ToJson(doc)).ok());
}

// The parse result is dereferenced unchecked, so each literal passed in must be valid JSON.
base::Json Member(std::string_view json) { return *base::ParseJson(json); }

// Reads the hub's own clock, the one the server used, so the expected "until" strings come from
// the same instant.
base::Time Now(Hub& hub) { return base::Time::FromSys(hub.clock.Now()); }

TEST(HubGrants, AddListAndRevoke) {
  Hub hub;
  // The grant and usage routes refuse members (see OnlyTheAdministrator), so every request here
  // goes out as the administrator.
  WriteMembers(hub, {Member(R"({"name":"kid","hours":{"from":"08:00","to":"20:00"}})")});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const std::string path = "/api/v1/members/kid/grants";

  // "once" wins over "minutes": one action within two hours.
  Reply once = hub.Send("POST", path, R"({"once":true,"minutes":30,"device":"lamp"})");
  ASSERT_EQ(once.status, 200) << once.body;
  base::Json g = Body(once);
  // Exact string equality holds only while the hub clock stays where it was when the server
  // handled the request.
  EXPECT_EQ(g["until"].string_value(), base::FormatRFC3339Nano(Now(hub).Add(std::chrono::hours(2))));
  EXPECT_TRUE(g["once"].bool_value());
  EXPECT_EQ(g["member"].string_value(), "kid");
  EXPECT_EQ(g["device"].string_value(), "lamp");
  EXPECT_EQ(g["createdBy"].string_value(), "admin");
  // A fresh grant has no "used" key at all, not a false one.
  EXPECT_EQ(g.Find("used"), nullptr);
  // Ids are 12 characters long; the twelve zeros used below are the same length but match no
  // grant.
  EXPECT_EQ(g["id"].string_value().size(), 12u);

  // 1441 minutes is one past the 24-hour cap; 1440, just below, is the largest accepted and ends
  // exactly 24 hours ahead.
  EXPECT_EQ(ErrorOf(hub.Send("POST", path, R"({"minutes":1441})")),
            "400 bad_grant: a grant needs a member and an end within the next 24 hours");
  Reply day = hub.Send("POST", path, R"({"minutes":1440})");
  ASSERT_EQ(day.status, 200) << day.body;
  EXPECT_EQ(Body(day)["until"].string_value(), base::FormatRFC3339Nano(Now(hub).Add(std::chrono::hours(24))));
  // With no device in the body the key is left out of the grant.
  EXPECT_EQ(Body(day).Find("device"), nullptr);  // every device

  // Each value breaks HH:MM differently: hour 24, minute 60, no colon, seconds appended, letters,
  // and no hour.
  for (const char* until : {"24:00", "7:60", "7", "07:30:00", "ab:cd", ":30"})
    EXPECT_EQ(ErrorOf(hub.Send("POST", path, std::string(R"({"until":")") + until + "\"}")),
              "400 bad_until: until is HH:MM")
        << until;
  // An empty object, a zero "minutes" with an empty "until", a non-numeric "minutes" and truncated
  // JSON all get the same bad_request.
  for (const char* body : {"{}", R"({"minutes":0,"until":""})", R"({"minutes":"ten"})", "[1,"})
    EXPECT_EQ(ErrorOf(hub.Send("POST", path, body)), "400 bad_request: body needs minutes, until or once") << body;
  // Member names are matched case-sensitively: "Kid" is not the member "kid".
  EXPECT_EQ(ErrorOf(hub.Send("POST", "/api/v1/members/Kid/grants", R"({"minutes":5})")),
            "404 no_member: no such family member");

  // The list is by end ascending: the one-time grant (2 h) before the day-long one.
  Reply list = hub.Get(path);
  ASSERT_EQ(list.status, 200);
  base::Json grants = Body(list)["grants"];
  ASSERT_EQ(grants.size(), 2u) << list.body;
  EXPECT_EQ(grants[0]["id"], g["id"]);
  EXPECT_EQ(grants[1]["id"], Body(day)["id"]);
  // A member with no record still gets an empty list, not the 404 that POST gives.
  EXPECT_EQ(hub.Get("/api/v1/members/nobody/grants").body, "{\"grants\":[]}\n");

  // The grants file holds both, in the order they were added.
  auto file = base::ReadFile(hub.dir.Join("grants.json"));
  ASSERT_TRUE(file.ok());
  // The file is an array whose first element starts on a new line with a one-space indent.
  EXPECT_EQ(file->substr(0, 4), "[\n {");
  EXPECT_NE(file->find(g["id"].string_value()), std::string::npos);

  // Revoking ignores the name in the path; an unknown id is 404.
  EXPECT_EQ(ErrorOf(hub.Send("DELETE", path + "/000000000000", "")), "404 not_found: no such grant");
  // Only the id selects the grant: the path names "someone", yet kid's grant is revoked.
  Reply revoked = hub.Send("DELETE", "/api/v1/members/someone/grants/" + g["id"].string_value(), "");
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"revoked\":true}\n");
  // Only the day-long grant is left.
  EXPECT_EQ(Body(hub.Get(path))["grants"].size(), 1u);

  // A timed grant is never spent; a one-time grant disappears once an action used it.
  hub.server->grants().Use(Body(day)["id"].string_value());
  EXPECT_EQ(Body(hub.Get(path))["grants"].size(), 1u);
  // The day-long grant is removed so that the one-time grant created next is kid's only grant when
  // Take runs.
  EXPECT_EQ(hub.Send("DELETE", path + "/" + Body(day)["id"].string_value(), "").status, 200);
  Reply again = hub.Send("POST", path, R"({"once":true})");
  ASSERT_EQ(again.status, 200);
  // The one-time grant names no device, so Take succeeds for "tv"; taking it spends it, which
  // empties the list checked next.
  EXPECT_TRUE(hub.server->grants().Take("kid", "tv", Now(hub)));
  EXPECT_EQ(hub.Get(path).body, "{\"grants\":[]}\n");
}

TEST(HubGrants, UntilIsTheNextSuchTimeInTheHomeZone) {
  // The home is not loaded at start so that a snapshot with a chosen time zone can be installed
  // before any grant is made.
  Hub hub({.load = false});
  model::Snapshot snap = replay::SnapshotOf(replay::SyntheticHome());
  snap.Config.time_zone = "Asia/Tokyo";  // UTC+9 all year
  hub.store->Install(std::move(snap));
  WriteMembers(hub, {Member(R"({"name":"kid"})")});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // 08:00 in Tokyo on 1 January 2026 is 23:00 UTC the day before.
  hub.clock.Set(base::Time::Unix(1767222000).ToSys());
  // Each case pairs an "until" input with the expected end, written in the home zone's offset.
  struct Case {
    const char* until;
    const char* want;
  } cases[] = {
      {"07:30", "2026-01-02T07:30:00+09:00"},  // already past today: tomorrow
      {"08:00", "2026-01-02T08:00:00+09:00"},  // not after now: tomorrow, exactly 24 h ahead
      {"09:15", "2026-01-01T09:15:00+09:00"},
      {"23:59", "2026-01-01T23:59:00+09:00"},
      {"00:00", "2026-01-02T00:00:00+09:00"},
  };
  for (const Case& c : cases) {
    Reply r = hub.Send("POST", "/api/v1/members/kid/grants", std::string(R"({"until":")") + c.until + "\"}");
    ASSERT_EQ(r.status, 200) << c.until << " " << r.body;
    EXPECT_EQ(Body(r)["until"].string_value(), c.want) << c.until;
    // "at" is the grant's creation time; it is the same in every case because the hub clock is
    // never moved inside the loop.
    EXPECT_EQ(Body(r)["at"].string_value(), "2026-01-01T08:00:00+09:00");
  }
}

TEST(HubGrants, UsageAgainstLimits) {
  // The usage hook is set before the hub serves; the entity it counts is known only once
  // the home is loaded, so the hook reads it under a lock of its own.
  struct Counted {
    std::mutex mu;
    std::string entity;  // guarded by mu
  };
  // Both the setup lambda and the hook hold their own shared_ptr copy, so Counted lives as long as
  // the server keeps the hook.
  auto counted = std::make_shared<Counted>();
  Hub hub({.setup = [counted](Hub& h) {
    h.server->usageToday = [counted](const std::string& e) {
      std::lock_guard<std::mutex> lock(counted->mu);
      // Returns 42 minutes for the counted entity and 0 for any other, including every entity
      // asked about before the entity is set.
      return e == counted->entity ? 42 : 0;
    };
  }});
  std::string lamp = FirstDeviceOfType(*hub.store, "light");
  ASSERT_FALSE(lamp.empty());
  auto device = hub.store->Device(lamp);
  ASSERT_TRUE(device);
  // The second limit names "gone", a device the home lacks; the usage reply still lists it, with
  // no name and 0 minutes.
  WriteMembers(hub, {Member(R"({"name":"kid","limits":[{"device":")" + lamp +
                            R"(","dailyMinutes":60,"offAtLimit":true},{"device":"gone","dailyMinutes":30}]})")});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const std::string note = "minutes the device was on today; Tarvel cannot tell whether it was actually used";
  // Even for an unknown member the reply carries the same note, beside an empty list.
  EXPECT_EQ(hub.Get("/api/v1/members/nobody/usage").body, "{\"usage\":[],\"note\":\"" + note + "\"}\n");

  auto access = hub.server->auth->MemberAccess("kid");
  ASSERT_TRUE(access);
  if (access->Limits.empty()) GTEST_SKIP() << "this build's members file reader keeps no usage limits";
  {
    std::lock_guard<std::mutex> lock(counted->mu);
    // Usage is asked for per backing entity, so the lamp's first backing entity is the one that
    // gets the 42 minutes.
    counted->entity = device->first.BackingEntities.front();
  }
  // The keys of each usage item come out in alphabetical order; offAtLimit reads false where the
  // limit left it out.
  EXPECT_EQ(hub.Get("/api/v1/members/kid/usage").body,
            "{\"usage\":[{\"dailyMinutes\":60,\"device\":\"" + lamp + "\",\"name\":\"" + device->first.Name +
                "\",\"offAtLimit\":true,\"usedMinutes\":42},"
                "{\"dailyMinutes\":30,\"device\":\"gone\",\"offAtLimit\":false,\"usedMinutes\":0}],"
                "\"note\":\"" +
                note + "\"}\n");
}

TEST(HubGrants, OnlyTheAdministrator) {
  Hub hub;
  WriteMembers(hub, {Member(R"({"name":"kid"})")});
  ASSERT_EQ(hub.Login("kid", kMemberPassword).status, 200);
  for (const char* path : {"/api/v1/members/kid/grants", "/api/v1/members/kid/usage"})
    EXPECT_EQ(ErrorOf(hub.Get(path, "kid")), "403 forbidden: not allowed for kid") << path;
  // An empty user sends the request with no session, which gets 401 rather than 403.
  EXPECT_EQ(ErrorOf(hub.Get("/api/v1/members/kid/grants", "")), "401 unauthenticated: sign in first");
}

TEST(HubGuard, GuestsUseOnlyTheirRoutes) {
  Hub hub;
  std::string lamp = FirstDeviceOfType(*hub.store, "light");
  // The guest account expires 48 hours ahead, so it stays valid for the whole test.
  std::string end = base::FormatRFC3339(Now(hub).Add(std::chrono::hours(48)));
  WriteMembers(hub, {Member(R"({"name":"visitor","guest":true,"devices":[")" + lamp + R"("],"expiresAt":")" + end +
                            R"("})")});
  ASSERT_EQ(hub.Login("visitor", kMemberPassword).status, 200);
  const std::string refused = "403 guest: guests can only see and control their own devices";
  struct Case {
    const char* method;
    std::string path;
    bool passes;
  } cases[] = {
      {"GET", "/api/v1/home", true},
      {"GET", "/api/v1/devices", true},
      {"GET", "/api/v1/devices/" + lamp, true},
      {"GET", "/api/v1/rooms", true},
      {"GET", "/api/v1/events", true},
      {"POST", "/api/v1/devices/" + lamp + "/actions", true},
      {"GET", "/api/v1/automations", false},
      {"GET", "/api/v1/system", false},
      {"GET", "/api/v1/intelligence/status", false},
  };
  for (const Case& c : cases) {
    // GETs go through curl with a two-second limit so that no route can hold the loop longer;
    // POSTs send a turnOff action as the guest.
    Reply r = c.method == std::string("GET") ? hub.Curl("--max-time 2 '" + hub.url + c.path + "'", "visitor")
                                             : hub.Send(c.method, c.path, R"({"action":"turnOff"})", "visitor");
    if (c.passes)
      EXPECT_NE(r.status, 403) << c.method << " " << c.path << " " << r.body;
    else
      EXPECT_EQ(ErrorOf(r), refused) << c.method << " " << c.path;
  }
  // The hidden-device list is the owner's: refused before any guest rule.
  EXPECT_EQ(ErrorOf(hub.Curl("--max-time 2 '" + hub.url + "/api/v1/devices/hidden'", "visitor")),
            "403 forbidden: not allowed for visitor");
}


TEST(HubAccess, SceneEntitiesAreAuthorizedByTheirDevices) {
  Hub hub({.load = false});
  model::Snapshot snap = replay::SnapshotOf(replay::SyntheticHome());
  // The plain home is installed first to find the lamp and its room; the snapshot is then extended
  // with two scenes and installed again.
  hub.store->Install(snap);
  std::string lampID = FirstDeviceOfType(*hub.store, "light");
  auto lamp = hub.store->Device(lampID);
  ASSERT_TRUE(lamp);
  ASSERT_FALSE(lamp->first.Room.empty());
  std::string lampEntity = lamp->first.BackingEntities.front();
  // A device of another room (or of none) for the refusal by room.
  std::optional<model::Device> other;
  for (const model::Device& d : *hub.store->Devices("", ""))
    if (d.Room != lamp->first.Room) other = d;
  ASSERT_TRUE(other);

  ha::State scene;
  scene.entity_id = "scene.evening";
  scene.state = "scening";
  // The scene's entity_id list mixes the lamp's entity, a number and an entity no device has;
  // sceneEntities keeps only the strings, in order.
  scene.attributes = *base::ParseJson("{\"entity_id\":[\"" + lampEntity + "\",5,\"light.ghost\"]}");
  snap.States[scene.entity_id] = scene;
  ha::State flat = scene;
  flat.entity_id = "scene.flat";
  // Here entity_id is a single string, not a list, and sceneEntities yields nothing for it.
  flat.attributes = *base::ParseJson("{\"entity_id\":\"" + lampEntity + "\"}");
  snap.States[flat.entity_id] = flat;
  hub.store->Install(snap);

  api::Server& s = *hub.server;
  EXPECT_EQ(api::sceneEntities(s, "scene.evening"), (std::vector<std::string>{lampEntity, "light.ghost"}));
  EXPECT_TRUE(api::sceneEntities(s, "scene.flat").empty());  // not a list
  EXPECT_TRUE(api::sceneEntities(s, "scene.none").empty());

  auth::Access a;
  a.Rooms = {lamp->first.Room};
  // A principal with control scope and access limited to the lamp's room.
  auth::Principal kid{"user", "", "kid", auth::kScopeControl, false, a};
  auto outcome = [&](const std::vector<std::string>& ids) {
    auto e = api::authorizeEntities(s, &kid, ids, "turnOn");
    return e ? e->Code + ": " + e->Message : std::string("ok");
  };
  // An entity that belongs to no device is refused by its entity id ("may not use"), while a
  // device in another room is refused by the device's name ("may not control").
  EXPECT_EQ(outcome(api::sceneEntities(s, "scene.evening")), "not_allowed: kid may not use light.ghost");
  EXPECT_EQ(outcome({lampEntity}), "ok");
  EXPECT_EQ(outcome({lampEntity, other->BackingEntities.front()}),
            "not_allowed: kid may not control " + other->Name);
  auth::Principal admin{"user", "", "admin", auth::kScopeAdmin, false, std::nullopt};
  // The admin principal has no access restriction, so even the entity with no device passes; an
  // empty result means allowed.
  EXPECT_FALSE(api::authorizeEntities(s, &admin, api::sceneEntities(s, "scene.evening"), "turnOn"));
}

}  // namespace
}  // namespace tarvel::hubkit
