// The energy report, the bill split and the drying comparison on hubdev against the
// python3 fake of Home Assistant (tests/fakeha/fakeconfig.py), in a home in Asia/Shanghai
// with hubdev's clock at Sunday 14 December 2025, 12:00 local. The fake answers every
// statistics query with the same rows and records what it was asked.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "config_fake.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Token passed with the home document to ConfigHubTest for this fixture's hub.
constexpr const char kToken[] = "report-token";

// Serialises for comparison, or gives "" when ToJson fails. Equal values must serialise
// identically for these string checks.
std::string text(const base::Json& j) { return base::ToJson(j).value_or(""); }

// Two rooms, each with a plug that meters energy, and loose grid meters. The grid
// imported 20 kWh in the first hour of 9 December (local: a valley hour) and 10 kWh at
// 10:00 on 10 December (peak); the living room used 10, the bedroom 4 and then a meter
// reset of -1.
std::string home() {
  // Comma-separated bodies of the devices, entities and states arrays.
  std::string devices, entities, states;
  auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ",") + item; };
  // Timestamps and context shared by every state.
  const std::string at = R"("last_changed":"2025-12-01T08:00:00+00:00","last_updated":"2025-12-01T08:00:00+00:00",)"
                         R"("context":{"id":"c","parent_id":null,"user_id":null})";
  // Attributes that mark a sensor as an energy meter.
  const std::string meter = R"("device_class":"energy","state_class":"total_increasing","unit_of_measurement":"kWh")";
  // These hold raw pointers, so each attrs string must outlive devs. energyAttrs and the literals
  // do, since they are all locals of this function.
  struct Entity {
    const char *id, *state, *attrs;
  };
  struct Dev {
    const char *id, *name, *area;
    std::vector<Entity> entities;
  };
  const std::string energyAttrs = "{" + meter + "}";
  const char* power = R"({"device_class":"power","unit_of_measurement":"W"})";
  // One device per row with its area and entities. The air conditioner and dehumidifier are in the
  // bedroom, each with a power sensor.
  const std::vector<Dev> devs = {
      {"dev-living", "Living plug", "living", {{"sensor.living_energy", "1", energyAttrs.c_str()}}},
      {"dev-bedroom", "Bedroom plug", "bedroom", {{"sensor.bedroom_energy", "1", energyAttrs.c_str()}}},
      // The bedroom dries with either of these.
      {"dev-ac", "Bedroom AC", "bedroom",
       {{"climate.dry_ac", "dry", R"({"friendly_name":"AC"})"}, {"sensor.ac_power", "0", power}}},
      {"dev-dehum", "Dehumidifier", "bedroom",
       {{"humidifier.dehum", "off", R"({"device_class":"dehumidifier"})"}, {"sensor.dehum_power", "0", power}}},
  };
  // Each device adds one registry device. For each entity it adds a registry entry, using the
  // entity id as unique_id, and a state.
  for (const Dev& d : devs) {
    add(devices, std::string(R"({"id":")") + d.id + R"(","name":")" + d.name + R"(","name_by_user":null,"area_id":")" +
                     d.area + R"(","manufacturer":"Acme","model":"M1","sw_version":"1.0","entry_type":null,)"
                     R"("config_entries":["e1"],"disabled_by":null,"via_device_id":null,"labels":[],"connections":[],)"
                     R"("identifiers":[["acme",")" + d.id + R"("]]})");
    for (const Entity& e : d.entities) {
      add(entities, std::string(R"({"entity_id":")") + e.id + R"(","device_id":")" + d.id +
                        R"(","area_id":null,"platform":"acme","unique_id":")" + e.id +
                        R"(","name":null,"original_name":null,"disabled_by":null,"hidden_by":null,)"
                        R"("entity_category":null,"has_entity_name":false,"icon":null,"labels":[]})");
      add(states, std::string(R"({"entity_id":")") + e.id + R"(","state":")" + e.state + R"(","attributes":)" +
                      e.attrs + "," + at + "}");
    }
  }
  // The grid and solar meters get states only. With no registry entry they have no device and no
  // room.
  for (const char* id : {"sensor.grid_import", "sensor.grid_export", "sensor.solar"})
    add(states, std::string(R"({"entity_id":")") + id + R"(","state":"1","attributes":{)" + meter + "}," + at + "}");
  // Rows per statistic id, with three start formats: offset ISO, Z ISO, and epoch milliseconds.
  // 1765332000000 ms is 2025-12-10T02:00Z, which is 10:00 local. Solar's second change is null,
  // and the bedroom's -1 is the meter reset.
  const std::string statistics = R"({
    "sensor.grid_import": [{"start": "2025-12-08T16:00:00+00:00", "change": 20},
                           {"start": 1765332000000, "change": 10}],
    "sensor.grid_export": [{"start": "2025-12-08T16:00:00Z", "change": 7}],
    "sensor.solar": [{"start": "2025-12-08T16:00:00Z", "change": 9}, {"start": "2025-12-09T16:00:00Z", "change": null}],
    "sensor.living_energy": [{"start": "2025-12-08T16:00:00Z", "change": 10}],
    "sensor.bedroom_energy": [{"start": "2025-12-08T16:00:00Z", "change": 4},
                              {"start": "2025-12-09T16:00:00Z", "change": -1}]})";
  // A fixed grid import price of 0.6, no export compensation, and a solar source.
  // device_consumption repeats sensor.grid_import next to the two plugs.
  const std::string energy = R"({
    "energy_sources": [
      {"type": "grid",
       "flow_from": [{"stat_energy_from": "sensor.grid_import", "stat_cost": null, "entity_energy_price": null,
                      "number_energy_price": 0.6}],
       "flow_to": [{"stat_energy_to": "sensor.grid_export", "stat_compensation": null,
                    "entity_energy_price": null, "number_energy_price": null}],
       "cost_adjustment_day": 0},
      {"type": "solar", "stat_energy_from": "sensor.solar", "config_entry_solar_forecast": null}],
    "device_consumption": [{"stat_consumption": "sensor.living_energy"}, {"stat_consumption": "sensor.bedroom_energy"},
                           {"stat_consumption": "sensor.grid_import"}]})";
  // Asia/Shanghai is UTC+8, so local midnights fall at 16:00Z of the day before.
  return R"({"time_zone": "Asia/Shanghai", "currency": "CNY",)"
         R"( "areas": [{"area_id": "living", "name": "Living room", "floor_id": null, "icon": null},)"
         R"( {"area_id": "bedroom", "name": "Bedroom", "floor_id": null, "icon": null}], "devices": [)" +
         devices + R"(], "entities": [)" + entities + R"(], "states": [)" + states + R"(], "statistics": )" +
         statistics + R"(, "energy": )" + energy + "}";
}

class HubdevEnergyReport : public ConfigHubTest {
 protected:
  // 04:00Z is 12:00 in Shanghai, on Sunday 14 December 2025.
  HubdevEnergyReport() : ConfigHubTest(home(), kToken) { extraArgs_ = {"--clock-at", "2025-12-14T04:00:00Z"}; }

  // Every statistics request the fake received, in order.
  std::vector<base::Json> statsQueries() { return fake_.log("recorder/statistics_during_period"); }
  std::string dataFile(const std::string& name) const { return hub_->data + "/" + name; }
};

TEST_F(HubdevEnergyReport, AWeekAgainstTheOneBeforeWithCostAndTariff) {
  // offset=1 would be a future week, so the reply comes back with offset 0.
  Reply r = call("GET", "/api/v1/energy/report?period=week&offset=1");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["offset"].Int64(), 0);
  // The week runs from local Monday 8 December 00:00 to Monday 15 December 00:00, both given in
  // UTC.
  EXPECT_EQ(r.body["start"].string_value(), "2025-12-07T16:00:00Z");
  EXPECT_EQ(r.body["end"].string_value(), "2025-12-14T16:00:00Z");
  EXPECT_EQ(r.body["step"].string_value(), "day");
  std::vector<base::Json> asked = statsQueries();
  // Two daily queries: this week, then the week before from 2025-11-30T16:00Z.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["start_time"].string_value(), "2025-12-07T16:00:00Z");
  EXPECT_EQ(asked[0]["end_time"].string_value(), "2025-12-14T16:00:00Z");
  EXPECT_EQ(asked[1]["start_time"].string_value(), "2025-11-30T16:00:00Z");
  EXPECT_EQ(text(asked[0]["types"]), R"(["change"])");
  EXPECT_EQ(asked[0]["period"].string_value(), "day");
  // The grid import named again as a device meter is asked for twice.
  EXPECT_EQ(text(asked[0]["statistic_ids"]),
            R"(["sensor.grid_import","sensor.grid_export","sensor.solar","sensor.living_energy",)"
            R"("sensor.bedroom_energy","sensor.grid_import"])");
  // used = 30 + (9 - 7); the cost is the grid import at 0.6.
  EXPECT_EQ(text(r.body["totals"]), R"({"gas":0,"grid":30,"returned":7,"solar":9,"used":32,"water":0})");
  EXPECT_EQ(text(r.body["previousTotals"]), text(r.body["totals"]));
  EXPECT_EQ(r.body["cost"].Double(), 18);
  EXPECT_EQ(r.body["price"].Double(), 0.6);
  EXPECT_EQ(r.body["currency"].string_value(), "CNY");
  EXPECT_EQ(text(r.body["has"]), R"({"grid":true,"returned":true,"solar":true,"gas":false,"water":false})");
  // Bucket 0 is local 9 December. It counts grid_import both as grid and as a device meter.
  EXPECT_EQ(text(r.body["buckets"][0]),
            R"({"start":"2025-12-08T16:00:00Z","grid":20,"returned":7,"solar":9,"gas":0,"water":0,)"
            R"("devices":{"sensor.bedroom_energy":4,"sensor.grid_import":20,"sensor.living_energy":10}})");
  // The rows carry three distinct start times, and there are three buckets.
  EXPECT_EQ(r.body["buckets"].size(), 3u);
  // Devices, heaviest first. grid_import has no registry entry, so its name is its id and it has
  // no room. The bedroom's 4 − 1 gives 3.
  EXPECT_EQ(text(r.body["devices"]),
            R"([{"id":"sensor.grid_import","name":"sensor.grid_import","kWh":30},)"
            R"({"id":"sensor.living_energy","name":"Living plug","kWh":10,"room":"living"},)"
            R"({"id":"sensor.bedroom_energy","name":"Bedroom plug","kWh":3,"room":"bedroom"}])");
  // Without a tariff, the report has no touCost key.
  EXPECT_EQ(r.body.Find("touCost"), nullptr);

  // With the tariff on: the grid import by band, in the order of the bands.
  r = call("PUT", "/api/v1/energy/tou",
           R"({"enabled":true,"periods":[{"name":"谷","from":"22:00","to":"8:00","price":0.3},)"
           R"({"name":"峰","from":"8:00","to":"22:00","price":0.5}]})");
  ASSERT_EQ(r.status, 200) << r.text;
  const std::size_t before = statsQueries().size();
  r = call("GET", "/api/v1/energy/report?period=week");
  ASSERT_EQ(r.status, 200) << r.text;
  asked = statsQueries();
  // The tariff adds two hourly queries for the grid import alone, one per week, after the two
  // daily ones.
  ASSERT_EQ(asked.size(), before + 4);
  EXPECT_EQ(asked[before + 2]["period"].string_value(), "hour");
  EXPECT_EQ(text(asked[before + 2]["statistic_ids"]), R"(["sensor.grid_import"])");
  // The 20 kWh at local 00:00 fall in the valley at 0.3 and cost 6. The 10 kWh at 10:00 fall in
  // the peak at 0.5 and cost 5. That totals 11 for each week.
  EXPECT_EQ(text(r.body["touBands"]),
            R"([{"name":"谷","price":0.3,"kWh":20,"cost":6},{"name":"峰","price":0.5,"kWh":10,"cost":5}])");
  EXPECT_EQ(r.body["touCost"].Double(), 11);
  EXPECT_EQ(r.body["previousTouCost"].Double(), 11);
  // A year has no tariff keys, and monthly buckets.
  r = call("GET", "/api/v1/energy/report?period=year");
  // A year starts at local 1 January 2025.
  EXPECT_EQ(r.body["start"].string_value(), "2024-12-31T16:00:00Z");
  EXPECT_EQ(r.body["step"].string_value(), "month");
  EXPECT_EQ(r.body.Find("touCost"), nullptr);
  EXPECT_EQ(r.body.Find("touBands"), nullptr);
  EXPECT_EQ(r.body.Find("previousTouCost"), nullptr);

  // Home Assistant gone: not configured.
  fake_.Stop();
  r = call("GET", "/api/v1/energy/report?period=day");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text, R"({"configured":false})");
}

TEST_F(HubdevEnergyReport, TheBillSplitFreezesEndedMonths) {
  Reply r = call("GET", "/api/v1/energy/split");
  ASSERT_EQ(r.status, 200) << r.text;
  // With no settings saved yet, only an empty tenant list comes back.
  EXPECT_EQ(r.text, R"({"settings":{"tenants":[]}})");

  const std::string two = R"({"tenants":[{"name":"Ann","rooms":["living"]},)"
                          R"({"name":"Bo","rooms":["living","bedroom"]}]})";
  r = call("PUT", "/api/v1/energy/split", two);
  ASSERT_EQ(r.status, 200) << r.text;
  // Each room's meter is split among the tenants listed for it: living 10 gives 5 each, and
  // bedroom 4 goes to Bo. Shared is 30 − 14 = 16, halved in equal mode to 8. Costs at 0.6 are 13 ×
  // 0.6 = 7.8 and 17 × 0.6 = 10.2.
  EXPECT_EQ(text(r.body["bills"]),
            R"([{"name":"Ann","own":5,"shared":8,"kWh":13,"cost":7.8,"estimated":true},)"
            R"({"name":"Bo","own":9,"shared":8,"kWh":17,"cost":10.2,"estimated":true}])");
  // The month runs from local 1 December up to the hub's current clock.
  EXPECT_EQ(r.body["from"].string_value(), "2025-11-30T16:00:00Z");
  EXPECT_EQ(r.body["to"].string_value().substr(0, 16), "2025-12-14T04:00");
  EXPECT_EQ(r.body["total"].Double(), 30);
  EXPECT_EQ(r.body["shared"].Double(), 16);
  EXPECT_EQ(r.body["month"].string_value(), "2025-12");
  EXPECT_EQ(r.body["priceFrom"].string_value(), "home_assistant");
  EXPECT_EQ(r.body["mode"].string_value(), "equal");
  EXPECT_EQ(r.body["disclaimer"].string_value(),
            "measured kWh come from the meters in each room; the shared part is an estimate by the chosen rule. "
            "This is a household statement, not an official utility bill.");
  // The split asks for the grid import, the room meters and device_consumption's grid import
  // again, but not export or solar.
  const base::Json asked = statsQueries().back();
  EXPECT_EQ(text(asked["statistic_ids"]),
            R"(["sensor.grid_import","sensor.living_energy","sensor.bedroom_energy","sensor.grid_import"])");
  EXPECT_EQ(asked["period"].string_value(), "day");
  // The running month is not written to the statements file.
  EXPECT_FALSE(base::Exists(dataFile("split_statements.json")));

  // Last month is frozen when first shown; a damaged statements file is set aside first.
  ASSERT_TRUE(base::WriteFileDurable(dataFile("split_statements.json"), "{damaged").ok());
  const Reply last = call("GET", "/api/v1/energy/split?offset=-1");
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(last.body["month"].string_value(), "2025-11");
  EXPECT_EQ(last.body["to"].string_value(), "2025-11-30T16:00:00Z");
  // The first showing of a month freezes it but carries no frozen stamp.
  EXPECT_EQ(last.body.Find("frozen"), nullptr);
  base::Result<base::Json> stored = base::ParseJson(base::ReadFile(dataFile("split_statements.json")).value_or(""));
  ASSERT_TRUE(stored.ok());
  // The stored body is exactly the reply text, kept under its month key.
  EXPECT_EQ(text((*stored)["2025-11"]["body"]), last.text);
  EXPECT_EQ((*stored)["2025-11"]["month"].string_value(), "2025-11");
  // The damaged file is kept under a name starting with split_statements.json.damaged-.
  std::vector<std::string> aside;
  for (const base::DirEntry& e : base::ReadDir(hub_->data).value_or(std::vector<base::DirEntry>{}))
    if (e.name.rfind("split_statements.json.damaged-", 0) == 0) aside.push_back(e.name);
  EXPECT_EQ(aside.size(), 1u);

  // New settings: last month stays as it was and says when it was frozen; this month
  // follows them.
  r = call("PUT", "/api/v1/energy/split?offset=-1",
           R"({"tenants":[{"name":"Ann","rooms":[],"weight":1},{"name":"Bo","rooms":[],"weight":3}],)"
           R"("mode":"proportional","price":2})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(text(r.body["bills"]), text(last.body["bills"]));
  EXPECT_EQ(r.body["frozen"].string_value(), (*stored)["2025-11"]["frozenAt"].string_value());
  EXPECT_EQ(r.body["frozen"].string_value().substr(0, 13), "2025-12-14T04");
  r = call("GET", "/api/v1/energy/split");
  // The current month follows the weights 1:3 with no rooms: all 30 kWh are shared, as 7.5 and
  // 22.5. The costs shown are 7.5 × 0.6 and 22.5 × 0.6.
  EXPECT_EQ(text(r.body["bills"]),
            R"([{"name":"Ann","own":0,"shared":7.5,"kWh":7.5,"cost":4.5,"estimated":true},)"
            R"({"name":"Bo","own":0,"shared":22.5,"kWh":22.5,"cost":13.5,"estimated":true}])");
  EXPECT_EQ(r.body.Find("frozen"), nullptr);

  // Refusals, each 400 bad_request, leave the settings as they are.
  std::string many = R"({"tenants":[)";
  // 21 tenants, one over the limit.
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"({"name":"t","rooms":[]})";
  // 31 characters, one over the limit.
  const std::string longName(31, 'n');
  struct Case {
    std::string body, want;
  } cases[] = {
      {many + "]}", "400 bad_request at most 20 tenants"},
      {"{not json", "400 bad_request at most 20 tenants"},
      {R"({"tenants":[],"mode":"x"})", "400 bad_request mode is equal, proportional or manual"},
      {R"({"tenants":[],"price":101})", "400 bad_request price per kWh must be between 0 and 100"},
      {R"({"tenants":[{"name":")" + longName + R"(","rooms":[]}]})",
       "400 bad_request each tenant needs a name of at most 30 characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(call("PUT", "/api/v1/energy/split", c.body)), c.want) << c.body;
  // After every refusal, the mode set by the earlier accepted PUT remains.
  EXPECT_EQ(call("GET", "/api/v1/energy/split").body["mode"].string_value(), "proportional");
}

TEST_F(HubdevEnergyReport, TheDryingVerdictReachesTheRoomContext) {
  // Saved sample averages per room. The bedroom dehumidifier has 19 samples, one short of the 20
  // the reply reports as needed.
  ASSERT_TRUE(base::WriteFileDurable(dataFile("dry_compare.json"),
                                     R"({"living":{"room":"living","dehumidifier":{"w":400,"samples":25},)"
                                     R"("ac":{"w":350,"samples":30}},)"
                                     R"("bedroom":{"room":"bedroom","dehumidifier":{"w":400,"samples":19},)"
                                     R"("ac":{"w":300,"samples":30},"acName":"Bedroom AC"}})")
                  .ok());
  Reply r = call("GET", "/api/v1/energy/dry");
  ASSERT_EQ(r.status, 200) << r.text;
  std::map<std::string, std::string> rooms;
  for (const base::Json& room : r.body["rooms"].items()) rooms[room["room"].string_value()] = text(room);
  // In the living room both sides have at least 20 samples, and the air conditioner's 350 W beats
  // 400, so dryBy is "ac". roomName comes from the areas, and acName is "" because the file gave
  // none.
  EXPECT_EQ(rooms["living"],
            R"({"room":"living","roomName":"Living room","dehumidifier":{"w":400,"samples":25},)"
            R"("ac":{"w":350,"samples":30},"acName":"","dryBy":"ac","needed":20})");
  // The bedroom has too few dehumidifier samples, so it gets no verdict despite 300 W against 400.
  EXPECT_EQ(rooms["bedroom"],
            R"({"room":"bedroom","roomName":"Bedroom","dehumidifier":{"w":400,"samples":19},)"
            R"("ac":{"w":300,"samples":30},"acName":"Bedroom AC","dryBy":"","needed":20})");
  // The room context carries dry_by only where the comparison gave a verdict.
  r = call("GET", "/api/v1/context/rooms/living");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["dry_by"].string_value(), "ac");
  r = call("GET", "/api/v1/context/rooms/bedroom");
  EXPECT_EQ(r.body.Find("dry_by"), nullptr) << r.text;
}

TEST_F(HubdevEnergyReport, PowerReadingsWhileDryingAreSampled) {
  // Pushes a new state for a power sensor to the hub through the fake.
  auto reading = [&](const char* entity, const char* watts) {
    fake_.state(std::string(R"({"entity_id":")") + entity + R"(","state":")" + watts +
                R"(","attributes":{"device_class":"power","unit_of_measurement":"W"}})");
  };
  // The bedroom row of the dry comparison, or an empty Json when there is none.
  auto bedroom = [&] {
    const Reply got = call("GET", "/api/v1/energy/dry");
    for (const base::Json& room : got.body["rooms"].items())
      if (room["room"].string_value() == "bedroom") return room;
    return base::Json();
  };
  // The air conditioner is drying; the dehumidifier is off, so its readings count nowhere.
  reading("sensor.ac_power", "300");
  reading("sensor.dehum_power", "999");
  reading("sensor.ac_power", "400");
  base::Json room;
  // Polls every 100 ms, for up to 100 rounds, until the second sample shows up.
  for (int i = 0; i < 100 && room["ac"]["samples"].Int64() != 2; ++i) {
    usleep(100 * 1000);
    room = bedroom();
  }
  EXPECT_EQ(text(room), R"({"room":"bedroom","roomName":"Bedroom","dehumidifier":{"w":0,"samples":0},)"
                        R"("ac":{"w":350,"samples":2},"acName":"Bedroom AC","dryBy":"","needed":20})");
  // The first sample was written at once; the next save waits ten minutes of the clock.
  EXPECT_EQ(text(*base::ParseJson(base::ReadFile(dataFile("dry_compare.json")).value_or("null"))),
            R"({"bedroom":{"room":"bedroom","dehumidifier":{"w":0,"samples":0},"ac":{"w":300,"samples":1},)"
            R"("acName":"Bedroom AC"}})");

  // Turns the dehumidifier on. Moving the hub clock 11 minutes, past the ten-minute wait, lets the
  // next sample be saved to the file.
  fake_.state(R"({"entity_id":"humidifier.dehum","state":"on","attributes":{"device_class":"dehumidifier"}})");
  ASSERT_EQ(hub_->Command("clock +11m"), "ok");
  reading("sensor.dehum_power", "500");
  for (int i = 0; i < 100 && room["dehumidifier"]["samples"].Int64() != 1; ++i) {
    usleep(100 * 1000);
    room = bedroom();
  }
  EXPECT_EQ(text(room["dehumidifier"]), R"({"w":500,"samples":1})");
  // The file now holds the dehumidifier's single 500 W sample.
  const base::Json saved = base::ParseJson(base::ReadFile(dataFile("dry_compare.json")).value_or("")).value_or(base::Json());
  EXPECT_EQ(text(saved["bedroom"]["dehumidifier"]), R"({"w":500,"samples":1})");
}

}  // namespace
}  // namespace tarvel
