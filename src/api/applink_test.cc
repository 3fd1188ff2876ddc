// The app link's pure parts: the command filter, the registry document, its digest and
// the home configuration, the state rows and the rev query value.
#include "api/applink.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvel::api {
namespace {

// Each case pairs a command type with its verdict: "subscribe" is refused anywhere in the name and
// in any letter case, while "auth" and "config/auth" count only as prefixes, so "x_auth" passes
// and "config/authx" does not.
TEST(AppLink, CommandFilter) {
  struct Case {
    const char* type;
    bool allowed;
  } cases[] = {
      {"", false},
      {"subscribe_events", false},
      {"SUBSCRIBE_trigger", false},
      {"unsubscribe_events", false},
      {"render_template/Subscribe", false},
      {"auth/current_user", false},
      {"AUTH/x", false},
      {"authorize", false},
      {"config/auth/list", false},
      {"Config/Auth_provider/homeassistant/create", false},
      {"config/area_registry/list", true},
      {"call_service", true},
      {"get_states", true},
      {"no_such_command", true},
      {"config/authx", false},  // begins with "config/auth"
      {"x_auth", true},         // "auth" only counts at the start
  };
  // The type goes into the failure message, so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(linkCommandAllowed(c.type), c.allowed) << c.type;
}

// Leading zeros are accepted ("007" is 7), and any sign, dot, space or other character gives 0. An
// all-digit value past 18446744073709551615 is clamped to that maximum, but a trailing letter wins
// over the overflow and gives 0.
TEST(AppLink, RevQueryValue) {
  struct Case {
    const char* text;
    std::uint64_t rev;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"-1", 0},
      {"+1", 0},
      {"1.5", 0},
      {"12x", 0},
      {" 1", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::numeric_limits<std::uint64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<std::uint64_t>::max()},
      {"99999999999999999999999x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(linkRevOf(c.text), c.rev) << c.text;
}

// The four Home Assistant record sets that linkHomeOf takes, kept together so a test can change
// one of them and derive the document again.
struct Records {
  ha::Config cfg;
  std::map<std::string, ha::Area> areas;
  std::map<std::string, ha::Device> devices;
  std::map<std::string, ha::Entity> entities;
};

// A small home covering the cases the registry document tells apart: a device with a user-given
// name, one with an empty user-given name, an entity with only an area and a device, and one with
// a category, hidden_by and disabled_by set.
Records sampleHome() {
  Records r;
  r.cfg.location_name = "Home";
  r.cfg.version = "2024.5.1";
  r.cfg.time_zone = "Europe/Zurich";
  // A latitude of 0 with a longitude of 8.5: only both at zero drops the coordinates, so "lat":0
  // stays in the configuration.
  r.cfg.latitude = 0;
  r.cfg.longitude = 8.5;
  ha::Area kitchen;
  kitchen.area_id = "kitchen";
  kitchen.name = "Kitchen";
  r.areas["kitchen"] = kitchen;
  ha::Device d1;
  d1.id = "dev1";
  d1.name = "Lamp";
  d1.name_by_user = "Ceiling";
  d1.area_id = "kitchen";
  d1.manufacturer = "Acme";
  d1.model = "L1";
  r.devices["dev1"] = d1;
  // dev2 sets no area, manufacturer or model, so its row is four texts with only the name filled
  // in.
  ha::Device d2;
  d2.id = "dev2";
  d2.name = "Plug";
  d2.name_by_user = "";  // an empty user-given name lists the device's own name
  r.devices["dev2"] = d2;
  ha::Entity e1;
  e1.entity_id = "light.ceiling";
  e1.device_id = "dev1";
  e1.area_id = "kitchen";
  r.entities["light.ceiling"] = e1;
  ha::Entity e2;
  e2.entity_id = "sensor.plug_power";
  e2.device_id = "dev2";
  e2.entity_category = "diagnostic";
  // The hidden_by and disabled_by values set here show as 1,1 in the entity row; e1 leaves them
  // unset and gets 0,0.
  e2.hidden_by = "integration";
  e2.disabled_by = "user";
  r.entities["sensor.plug_power"] = e2;
  return r;
}

// The document text is checked byte for byte, with members in ascending name order, because the
// digest covers exactly this text.
TEST(AppLink, RegistryDocumentAndDigest) {
  Records r = sampleHome();
  LinkHome h = linkHomeOf(r.cfg, r.areas, r.devices, r.entities);
  // A latitude of 0 with a longitude of 8.5 keeps both.
  EXPECT_EQ(linkDigestText(h.registry, h.cfg),
            R"([{"areas":{"kitchen":"Kitchen"},"devices":{"dev1":["kitchen","Ceiling","Acme","L1"],)"
            R"("dev2":["","Plug","",""]},"entities":{"light.ceiling":["kitchen","dev1","",0,0],)"
            R"("sensor.plug_power":["","dev2","diagnostic",1,1]}},)"
            R"({"lat":0,"lon":8.5,"name":"Home","tz":"Europe/Zurich","version":"2024.5.1"}])");
  // The value Python's hashlib gives for that text.
  EXPECT_EQ(linkDigest(h.registry, h.cfg), "b0bc18e329b3ddec");

  // Any field of the document or the configuration moves the digest.
  std::string before = linkDigest(h.registry, h.cfg);
  // One device field is changed and the document derived again; with the configuration unchanged,
  // the digest must still differ.
  r.devices["dev2"].model = "P2";
  EXPECT_NE(linkDigest(linkHomeOf(r.cfg, r.areas, r.devices, r.entities).registry, h.cfg), before);
  LinkConfig moved = h.cfg;
  // Only the configuration changes here and the registry stays the same, which shows the digest
  // also covers cfg.
  moved.tz = "UTC";
  EXPECT_NE(linkDigest(h.registry, moved), before);
}

TEST(AppLink, CoordinatesAtZeroAreLeftOut) {
  Records r;
  r.cfg.location_name = "Home";
  r.cfg.version = "2024.5.1";
  r.cfg.time_zone = "UTC";
  struct Case {
    double lat, lon;
    const char* cfg;
  } cases[] = {
      {0, 0, R"({"name":"Home","tz":"UTC","version":"2024.5.1"})"},
      {0, 8.5, R"({"lat":0,"lon":8.5,"name":"Home","tz":"UTC","version":"2024.5.1"})"},
      {47.25, 0, R"({"lat":47.25,"lon":0,"name":"Home","tz":"UTC","version":"2024.5.1"})"},
  };
  // Each case sets both coordinates on the same records. As the expected texts show, the
  // configuration's keys come out in name order.
  for (const Case& c : cases) {
    r.cfg.latitude = c.lat;
    r.cfg.longitude = c.lon;
    LinkHome h = linkHomeOf(r.cfg, r.areas, r.devices, r.entities);
    EXPECT_EQ(*base::ToJson(h.cfg), c.cfg);
  }
  // Nothing at all: the empty document, digested.
  LinkHome empty = linkHomeOf(ha::Config{}, {}, {}, {});
  EXPECT_EQ(linkDigestText(empty.registry, empty.cfg),
            R"([{"areas":{},"devices":{},"entities":{}},{"name":"","tz":"","version":""}])");
  EXPECT_EQ(linkDigest(empty.registry, empty.cfg), "13f2b068b42319e2");
}

TEST(AppLink, StateRows) {
  ha::State a;
  a.entity_id = "light.a";
  a.state = "on";
  // The attributes are given unsorted and with 1.0, so the row shows nested members sorted by name
  // and the number written as 1.
  a.attributes = *base::ParseJson(R"({"z":1.0,"a":{"y":[1,2],"b":null},"friendly_name":"A"})");
  a.last_changed = base::Time::UnixMilli(1700000000123);
  ha::State b;
  b.entity_id = "sensor.b";
  b.state = "21.5";
  // A null attributes value is written as {} rather than null.
  b.attributes = base::Json();  // none at all
  // Whole seconds become milliseconds: 1700000001 is written as 1700000001000.
  b.last_changed = base::Time::Unix(1700000001);
  base::JsonWriter w;
  linkStates({a, b}, w);
  EXPECT_EQ(*w.Finish(), R"([["light.a","on",{"a":{"b":null,"y":[1,2]},"friendly_name":"A","z":1},1700000000123],)"
                         R"(["sensor.b","21.5",{},1700000001000]])");
}

}  // namespace
}  // namespace tarvel::api
