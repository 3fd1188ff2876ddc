// Family members through the whole hub: a member limited to a room and to hours, a
// one-time grant, a guest limited to its own device, and a sensitive action, with the
// service calls the fake Home Assistant received.
#include <gtest/gtest.h>

#include "base/json.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

using namespace std::chrono;

std::string idOf(Hub& hub, const std::string& entity) {
  auto d = hub.store->DeviceOf(entity);
  return d ? d->first : "";
}
std::string nameOf(Hub& hub, const std::string& id) {
  auto d = hub.store->Device(id);
  return d ? d->first.Name : "";
}

// The hub's clock at hh:mm UTC (the synthetic home has no zone of its own) today.
void setTime(Hub& hub, int hh, int mm) {
  auto now = system_clock::now();
  auto day = floor<days>(now);
  hub.clock.Set(day + hours(hh) + minutes(mm));
}

std::string act(Hub& hub, const std::string& who, const std::string& device, const std::string& action) {
  Reply r = hub.Send("POST", "/api/v1/devices/" + device + "/actions", "{\"action\":\"" + action + "\"}", who);
  return std::to_string(r.status) + " " + r.body;
}

TEST(HubFamily, MemberLimitedToARoomAndHours) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  setTime(hub, 12, 0);
  std::string bedroom = idOf(hub, "light.bedroom");
  std::string living = idOf(hub, "light.living_ceiling");
  ASSERT_FALSE(bedroom.empty());
  ASSERT_FALSE(living.empty());

  Reply add = hub.Send("POST", "/api/v1/members",
                       R"({"name":"kid","password":"kid-password","rooms":["bedroom"],)"
                       R"("hours":{"from":"08:00","to":"20:00"}})");
  ASSERT_EQ(add.status, 201) << add.body;
  auto doc = base::ParseJson(add.body);
  ASSERT_TRUE(doc.ok());
  const base::Json& kid = (*doc)["members"][0];
  EXPECT_EQ(kid["name"].string_value(), "kid");
  EXPECT_EQ(kid["rooms"][0].string_value(), "bedroom");
  EXPECT_EQ(kid["hours"]["from"].string_value(), "08:00");
  EXPECT_FALSE(kid["sensitive"].bool_value());

  ASSERT_EQ(hub.Login("kid", "kid-password").status, 200);

  // In the member's room, inside the hours: accepted and sent to Home Assistant.
  EXPECT_EQ(act(hub, "kid", bedroom, "turnOn").substr(0, 3), "202");
  auto calls = hub.ha.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].domain, "light");
  EXPECT_EQ(calls[0].service, "turn_on");
  EXPECT_EQ(calls[0].entities, std::vector<std::string>{"light.bedroom"});

  // Another room.
  EXPECT_EQ(act(hub, "kid", living, "turnOn"),
            "403 {\"error\":{\"code\":\"not_allowed\",\"message\":\"kid may not control " + nameOf(hub, living) +
                "\"}}\n");

  // Outside the hours; winding down still runs.
  setTime(hub, 21, 30);
  EXPECT_EQ(act(hub, "kid", bedroom, "turnOn"),
            "403 {\"error\":{\"code\":\"outside_hours\",\"message\":\"kid may use " + nameOf(hub, bedroom) +
                " only 08:00\u201320:00\"}}\n");
  EXPECT_EQ(act(hub, "kid", bedroom, "turnOff").substr(0, 3), "202");

  // A one-time grant lets exactly one action through.
  Reply g = hub.Send("POST", "/api/v1/members/kid/grants", R"({"device":")" + bedroom + R"(","once":true})");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(act(hub, "kid", bedroom, "turnOn").substr(0, 3), "202");
  EXPECT_EQ(act(hub, "kid", bedroom, "turnOn").substr(0, 3), "403");
  EXPECT_EQ(hub.Get("/api/v1/members/kid/grants").body, "{\"grants\":[]}\n");
  EXPECT_EQ(hub.ha.Calls().size(), 3u);  // on, off, the granted on
}

TEST(HubFamily, GuestSeesOnlyItsDevice) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  std::string tv = idOf(hub, "media_player.living_tv");
  std::string lamp = idOf(hub, "light.living_floor");
  std::string until = base::FormatRFC3339(base::Time::FromSys(hub.clock.Now() + hours(48)));
  Reply add = hub.Send("POST", "/api/v1/members",
                       R"({"name":"visitor","password":"visitor-pass","guest":true,"devices":[")" + tv +
                           R"("],"expiresAt":")" + until + R"("})");
  ASSERT_EQ(add.status, 201) << add.body;
  ASSERT_EQ(hub.Login("visitor", "visitor-pass").status, 200);

  auto list = base::ParseJson(hub.Get("/api/v1/devices", "visitor").body);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ((*list)["devices"].size(), 1u);
  EXPECT_EQ((*list)["devices"][0]["id"].string_value(), tv);
  EXPECT_EQ(hub.Get("/api/v1/devices/" + tv, "visitor").status, 200);
  EXPECT_EQ(hub.Get("/api/v1/devices/" + lamp, "visitor").status, 404);
  auto rooms = base::ParseJson(hub.Get("/api/v1/rooms", "visitor").body);
  ASSERT_TRUE(rooms.ok());
  ASSERT_EQ((*rooms)["rooms"].size(), 1u);
  EXPECT_EQ((*rooms)["rooms"][0]["deviceIds"].size(), 1u);

  Reply sys = hub.Get("/api/v1/system", "visitor");
  EXPECT_EQ(sys.status, 403);
  EXPECT_NE(sys.body.find("\"guest\""), std::string::npos) << sys.body;
  EXPECT_EQ(act(hub, "visitor", lamp, "turnOn").substr(0, 3), "404");
  EXPECT_EQ(act(hub, "visitor", tv, "turnOn").substr(0, 3), "202");
}


// A front door lock with a registry device of its own.
void addLock(replay::Registry& reg) {
  ha::Device d;
  d.id = "d_lock";
  d.name = "Front door";
  d.area_id = "entrance";
  reg.Devices->push_back(d);
  ha::Entity e;
  e.entity_id = "lock.front_door";
  e.platform = "synthetic";
  e.unique_id = "lock.front_door";
  e.device_id = "d_lock";
  reg.Entities->push_back(e);
  ha::State st;
  st.entity_id = "lock.front_door";
  st.state = "locked";
  st.attributes = base::Json::Object();
  st.attributes.Set("friendly_name", "Front door");
  reg.States->push_back(st);
}

TEST(HubFamily, UnlockNeedsTheSensitiveRight) {
  Hub hub({.home = addLock});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  std::string lock = idOf(hub, "lock.front_door");
  ASSERT_FALSE(lock.empty());
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"teen","password":"teen-password"})").status, 201);
  ASSERT_EQ(hub.Login("teen", "teen-password").status, 200);

  // Left out, "sensitive" is stored false: the member may lock but not unlock.
  EXPECT_EQ(act(hub, "teen", lock, "unlock"),
            "403 {\"error\":{\"code\":\"confirmation_required\",\"message\":\"unlock on Front door must be "
            "confirmed by a person in the Tarvel app\"}}\n");
  EXPECT_EQ(act(hub, "teen", lock, "lock").substr(0, 3), "202");
  EXPECT_EQ(act(hub, "admin", lock, "unlock").substr(0, 3), "202");
  auto calls = hub.ha.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].service, "lock");
  EXPECT_EQ(calls[1].service, "unlock");

  // With the right granted, the member unlocks itself.
  ASSERT_EQ(hub.Send("PUT", "/api/v1/members/teen/access", R"({"sensitive":true})").status, 200);
  EXPECT_EQ(act(hub, "teen", lock, "unlock").substr(0, 3), "202");
}

}  // namespace
}  // namespace tarvel::hubkit
