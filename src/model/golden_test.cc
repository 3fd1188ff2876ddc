// Builds the home in testdata/home.json (a humidifier with a buzzer switch, a kettle, one
// air conditioner integrated twice, a light with diagnostic sensors, a hub controller, a
// disabled registry device, lights in every colour mode, covers, climates, a valve, an
// energy meter, standalone entities and automations) and compares the devices, rooms and
// automations with the golden files byte for byte. TARVEL_UPDATE_GOLDEN=1 rewrites them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "model/device.h"

namespace tarvel::model {
namespace {

struct HomeFile {
  ha::Config config;
  std::vector<ha::Area> areas;
  std::vector<ha::Device> devices;
  std::vector<ha::Entity> entities;
  std::vector<ha::State> states;
};

base::Status fromJson(const ha::Json& j, HomeFile& v, base::JsonDecoder& d) {
  return base::JsonFields(d, "HomeFile")
      .Field("config", v.config)
      .Field("areas", v.areas)
      .Field("devices", v.devices)
      .Field("entities", v.entities)
      .Field("states", v.states)
      .Bind(j);
}

std::string dataPath(const std::string& name) {
  return std::string(TARVEL_SOURCE_DIR) + "/src/model/testdata/" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename T>
void checkGolden(const std::string& name, const T& value) {
  base::JsonWriteOptions opts{2, false, true};
  auto text = base::ToJson(value, opts);
  ASSERT_TRUE(text.ok()) << text.error().message();
  const char* update = std::getenv("TARVEL_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(dataPath(name), std::ios::binary) << *text;
    return;
  }
  EXPECT_EQ(*text, readFile(dataPath(name))) << name << " differs; TARVEL_UPDATE_GOLDEN=1 rewrites it";
}

TEST(Golden, HomeBuildsIntoDevicesRoomsAndAutomations) {
  HomeFile home;
  base::JsonDecoder d;
  ASSERT_TRUE(d.Decode(readFile(dataPath("home.json")), home).ok());
  Snapshot snap;
  snap.Config = home.config;
  for (const auto& a : home.areas) snap.Areas[a.area_id] = a;
  for (const auto& dev : home.devices) snap.Devices[dev.id] = dev;
  for (const auto& e : home.entities) snap.Entities[e.entity_id] = e;
  for (const auto& s : home.states) snap.States[s.entity_id] = s;

  Built built = Build(snap);
  checkGolden("devices.golden.json", built.Devices);
  checkGolden("rooms.golden.json", built.Rooms);
  checkGolden("automations.golden.json", built.Automations);
  checkGolden("entity_devices.golden.json", built.EntityDevice);

  // A rebuild of one device from its group gives the same record.
  for (const auto& [id, g] : built.Groups) {
    auto again = BuildDevice(id, g.HADeviceID, g.HADeviceIDs, g.Entities, snap);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*base::ToJson(again->first), *base::ToJson(built.Devices.at(id))) << id;
  }
}

}  // namespace
}  // namespace tarvel::model
