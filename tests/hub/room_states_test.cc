// GET /api/v1/room-states on the whole hub: the live way from the engine, the model way
// with unified live state off or before the engine is ready, Home Assistant gone, and
// the rooms a guest sees.
#include <gtest/gtest.h>

#include "api/guard.h"
#include "api/server.h"
#include "base/json.h"
#include "ha/client.h"
#include "hubkit.h"
#include "live/engine.h"

namespace tarvel::hubkit {
namespace {

// The live_flags.json content that turns unified live state off, so the route answers from the
// store's model instead of the engine; the tests hand it to the hub through its files option.
const char* const kModelWay = R"({"unifiedLiveState":false})";

// A body that is not JSON records a failure showing the body and yields an empty Json, so the
// lookups that follow fail as plain mismatches instead of stopping the test.
base::Json parse(const Reply& r) {
  base::Result<base::Json> j = base::ParseJson(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  return j.ok() ? *j : base::Json();
}

// Joins the member keys in the order the object holds them, so one comparison checks both which
// fields are present and their order: {"a":1,"b":2} gives "a,b", and an empty object gives "".
std::string keys(const base::Json& object) {
  std::string out;
  for (const base::JsonMember& m : object.members()) out += (out.empty() ? "" : ",") + m.key;
  return out;
}

// Joins each room's id in reply order, so comparing against a fixed string checks the sort as well
// as the set.
std::string ids(const base::Json& reply) {
  std::string out;
  for (const base::Json& r : reply["rooms"].items()) out += (out.empty() ? "" : ",") + r["id"].string_value();
  return out;
}

// Home Assistant goes away as the store hears it: the reply and every room say
// "offline", and every room (each has a presence or motion sensor) "unknown" presence.
void expectOfflineAfterHADown(Hub& hub) {
  // The fake client is marked disconnected before the store hears the error, so both agree when
  // the route is read next.
  hub.ha.connected = false;
  hub.store->onDisconnect(base::Error(ha::kNotConnected));
  base::Json reply = parse(hub.Get("/api/v1/room-states"));
  EXPECT_EQ(reply["freshness"].string_value(), "offline");
  // The hub's fixture has four rooms, the same four that TheLiveWay lists by id.
  EXPECT_EQ(reply["rooms"].size(), 4u);
  for (const base::Json& r : reply["rooms"].items()) {
    EXPECT_EQ(r["freshness"].string_value(), "offline") << r["id"].string_value();
    EXPECT_EQ(r["presence"].string_value(), "unknown") << r["id"].string_value();
  }
}

// Default flags: unified live state is on, so the engine answers and the reply carries a source.
TEST(HubRoomStates, TheLiveWay) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  base::Json reply = parse(hub.Get("/api/v1/room-states"));
  EXPECT_EQ(keys(reply), "rooms,freshness,source");
  EXPECT_EQ(reply["freshness"].string_value(), "live");
  EXPECT_EQ(reply["source"].string_value(), "live-world");
  // Alphabetical by room id, which is not necessarily the store's order checked in TheModelWay.
  EXPECT_EQ(ids(reply), "bathroom,bedroom,entrance,living") << "by room id";
  // Presence follows each room's belief.
  base::Json occupancy = parse(hub.Get("/api/v1/live/occupancy"));
  std::map<std::string, std::string> belief;
  // A room missing from the occupancy reply gets "" through the map's operator[], which the
  // mapping below turns into "unknown".
  for (const base::Json& b : occupancy["occupancy"].items()) belief[b["roomId"].string_value()] = b["state"].string_value();
  for (const base::Json& r : reply["rooms"].items()) {
    std::string state = belief[r["id"].string_value()];
    // Four beliefs fold into two answers: "likely_occupied" gives "occupied", "likely_empty" gives
    // "clear", and anything else, including "", gives "unknown".
    std::string want = state == "occupied" || state == "likely_occupied" ? "occupied"
                       : state == "empty" || state == "likely_empty"   ? "clear"
                                                                        : "unknown";
    EXPECT_EQ(r["presence"].string_value(), want) << r["id"].string_value() << " " << state;
  }
  // Index 3 is "living" only because the rooms are sorted by id, as checked above.
  base::Json living = reply["rooms"][3];
  EXPECT_EQ(keys(living),
            "id,lightsOn,lightsTotal,brightness,visualLight,glow,temperature,presence,coverPosition,unavailable,freshness");
  EXPECT_EQ(living["lightsTotal"].Int64(), 2);
  // Double() returns an optional; dereferencing it also asserts that the field is present.
  EXPECT_EQ(*living["temperature"].Double(), 23.5);
  EXPECT_EQ(*living["coverPosition"].Double(), 100);

  expectOfflineAfterHADown(hub);
}

TEST(HubRoomStates, TheModelWay) {
  // The only difference from TheLiveWay is the flags file, which sends the route down the model
  // way.
  Hub hub({.files = {{"live_flags.json", kModelWay}}});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  base::Json reply = parse(hub.Get("/api/v1/room-states"));
  // The model way leaves out "source" entirely instead of sending it with another value.
  EXPECT_EQ(keys(reply), "rooms,freshness") << "no source";
  EXPECT_EQ(reply["freshness"].string_value(), "live");
  base::Json rooms = parse(hub.Get("/api/v1/rooms"));
  std::string storeOrder;
  // Builds the store's own room order from /api/v1/rooms, to show that the model way keeps that
  // order instead of sorting.
  for (const base::Json& r : rooms["rooms"].items()) storeOrder += (storeOrder.empty() ? "" : ",") + r["id"].string_value();
  EXPECT_EQ(ids(reply), storeOrder) << "the store's order";
  for (const base::Json& r : reply["rooms"].items())
    if (r["id"].string_value() == "bedroom") {
      // These bedroom values come from the fixture's model; the live reply has no "hvac" field in
      // its key list.
      EXPECT_EQ(r["hvac"].string_value(), "off");
      EXPECT_EQ(*r["coverPosition"].Double(), 100);
      EXPECT_EQ(r["presence"].string_value(), "clear");
    }

  expectOfflineAfterHADown(hub);
}

TEST(HubRoomStates, BeforeTheFirstSnapshot) {
  // With load off, neither the engine nor the store has a snapshot until Load() is called below.
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_FALSE(hub.server->Live->Ready());
  Reply r = hub.Get("/api/v1/room-states");
  // Both ways answer 503 with the same code while their source is not ready.
  EXPECT_EQ(r.status, 503) << "the live way waits for the engine; the model way for the store";
  EXPECT_EQ(parse(r)["error"]["code"].string_value(), "backend_unavailable");
  // Passing "" sends no session, and the refusal is 401 even while the backend is unavailable.
  EXPECT_EQ(hub.Get("/api/v1/room-states", "").status, 401);
  hub.Load();
  // After Load() the engine is ready, and the live way answers.
  EXPECT_EQ(parse(hub.Get("/api/v1/room-states"))["source"].string_value(), "live-world");
}

// A guest member over HTTP meets the route guard's list of guest routes; the view itself
// gives a guest principal only its rooms.
TEST(HubRoomStates, AGuestSeesOnlyItsRooms) {
  // Runs once with "{}", which keeps the default live way, and once with the model way, so the
  // guest filter is checked on both.
  for (const char* flags : {"{}", kModelWay}) {
    Hub hub({.files = {{"live_flags.json", flags}}});
    ASSERT_EQ(hub.LoginAdmin().status, 200);
    // A guest member limited to the bathroom.
    Reply add = hub.Send("POST", "/api/v1/members",
                         R"({"name":"visitor","password":"visitor-pass","guest":true,)"
                         R"("expiresAt":"2999-01-01T00:00:00Z","rooms":["bathroom"]})");
    ASSERT_EQ(add.status, 201) << add.body;
    ASSERT_EQ(hub.Login("visitor", "visitor-pass").status, 200);
    Reply refused = hub.Get("/api/v1/room-states", "visitor");
    EXPECT_EQ(refused.status, 403) << flags;
    // The exact error body, including its trailing newline.
    EXPECT_EQ(refused.body,
              R"({"error":{"code":"guest","message":"guests can only see and control their own devices"}})" "\n");

    // A request built by hand and passed straight to the handler, past the route guard that
    // refused the guest above.
    base::Request req;
    req.path = req.target = req.raw_path = "/api/v1/room-states";
    req.headers.Set("Cookie", hub.CookieHeader("visitor"));
    // The principal comes from the guest's real cookie, and SeesOnly must report it as limited, or
    // the filter below would not be exercised.
    std::optional<auth::Principal> guest = hub.server->auth->Authenticate(req);
    ASSERT_TRUE(guest && auth::SeesOnly(&*guest));
    // Stores the principal on the request under api::kPrincipalKey before the handler is called
    // directly.
    req.SetValue(api::kPrincipalKey, *guest);
    base::ResponseRecorder w;
    api::roomStates(*hub.server, w, req);
    EXPECT_EQ(w.code(), 200);
    base::Json reply = *base::ParseJson(w.body());
    EXPECT_EQ(ids(reply), "bathroom") << flags;
    // "source" must be present exactly when the live way ran, that is, with the "{}" flags.
    EXPECT_EQ(reply.Find("source") != nullptr, std::string(flags) == "{}") << flags;
  }
}

}  // namespace
}  // namespace tarvel::hubkit
