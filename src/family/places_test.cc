/*
 * Tests the place helpers: zone body checks on creation and change, notify display names and
 * targets, and zones built from states and then sorted. The cases pin exact messages, inclusive
 * limits and the fallbacks for missing or mistyped attributes.
 */
#include "family/places.h"

#include <gtest/gtest.h>

#include "base/lang.h"

namespace tarvel::family {
namespace {

TEST(Places, ZoneChecks) {
  // Passive is absent and the icon empty, so only the name, coordinates and radius vary between
  // cases.
  auto body = [](std::string name, std::optional<double> lat, std::optional<double> lon, std::optional<double> radius) {
    return ZoneBody{std::move(name), lat, lon, radius, std::nullopt, ""};
  };
  // The range message uses the Unicode minus and ellipsis, which must match byte for byte.
  const std::string range = "latitude is \u221290\u202690 and longitude \u2212180\u2026180";
  struct Case {
    ZoneBody b;
    bool creating;
    std::optional<std::string> want;
  } cases[] = {
      {body("Gym", 1, 2, std::nullopt), true, std::nullopt},
      {body("", std::nullopt, std::nullopt, 10), false, std::nullopt},
      {body("", 1, 2, std::nullopt), true, "a name needs 1 to 60 characters"},
      {body("  ", std::nullopt, std::nullopt, std::nullopt), false, "a name needs 1 to 60 characters"},
      {body(std::string(60, 'n'), -90, 180, 100000), true, std::nullopt},
      {body("Gym", 1, std::nullopt, std::nullopt), true, "a place needs a latitude and a longitude"},
      {body("Gym", -90.5, 0, std::nullopt), false, range},
      {body("", std::nullopt, 180.01, std::nullopt), false, range},
      {body("", std::nullopt, std::nullopt, 9.99), false, "the radius is 10 m to 100 km"},
  };
  // The name is printed to tell failing cases apart.
  for (const Case& c : cases) EXPECT_EQ(checkZone(c.b, c.creating), c.want) << c.b.Name;
}

TEST(Places, NotifyNames) {
  // Only the pixel_7 tracker has a friendly name; any other id falls back to the device name.
  FriendlyName friendly = [](const std::string& id) -> std::optional<std::string> {
    if (id == "device_tracker.pixel_7") return "Anna's Pixel";
    return std::nullopt;
  };
  EXPECT_EQ(notifyName("persistent_notification", base::kLangZh, friendly), "Home Assistant 网页里的通知");
  EXPECT_EQ(notifyName("persistent_notification", base::kLangKo, friendly), "Notification in Home Assistant's web page");
  EXPECT_EQ(notifyName("mobile_app_pixel_7", base::kLangEn, friendly), "Anna's Pixel");
  EXPECT_EQ(notifyName("mobile_app_bo_s_phone", base::kLangEn, friendly), "bo s phone");
  // A null lookup is allowed and a service that is neither kind passes through unchanged.
  EXPECT_EQ(notifyName("family_group", base::kLangEn, nullptr), "family_group");

  // The light domain is ignored and send_message is dropped, leaving b and a.
  base::Json services = base::ParseJson(R"({"notify":{"send_message":{},"b":{},"a":{}},"light":{"turn_on":{}}})").value();
  std::vector<CatalogItem> got = notifyTargets(services, base::kLangEn, friendly);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "notify.a");
  EXPECT_EQ(got[1].ID, "notify.b");
  // A result without a notify domain gives no targets.
  EXPECT_TRUE(notifyTargets(base::Json::Object(), base::kLangEn, friendly).empty());
}

TEST(Places, ZonesFromStates) {
  auto zone = [](std::string id, std::string state, std::string name) {
    ha::State st;
    st.entity_id = std::move(id);
    st.state = std::move(state);
    // Every zone gets a text radius and a numeric passive, so both fall back to their defaults.
    st.attributes = base::ParseJson(R"({"friendly_name":")" + name + R"(","radius":"5","passive":1})").value();
    return zoneOf(st, false);
  };
  // zone.home sorts first despite the name "Z"; B comes before C by name.
  std::vector<Zone> zones = {zone("zone.b", "2", "B"), zone("zone.a", "x", "C"), zone("zone.home", "-1", "Z")};
  sortZones(zones);
  EXPECT_EQ(zones[0].ID, "zone.home");
  EXPECT_EQ(zones[0].People, -1);
  EXPECT_EQ(zones[1].ID, "zone.b");
  EXPECT_EQ(zones[1].People, 2);
  EXPECT_EQ(zones[2].People, 0);
  EXPECT_EQ(zones[2].Radius, 0);
  EXPECT_FALSE(zones[2].Passive);
}

}  // namespace
}  // namespace tarvel::family
