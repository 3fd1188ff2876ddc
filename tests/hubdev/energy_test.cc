// The energy features on hubdev against the python3 fake of Home Assistant
// (tests/fakeha/fakeconfig.py) behind --ha-ws and --ha-rest, in a home in Asia/Shanghai:
// the preferences form and its save, the time-of-use tariff with its advice, and the
// energy page with today's use from the fake's history.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "config_fake.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Drives the hub's energy endpoints over HTTP against a configuration fake whose whole contents
// home() builds as one JSON document: registry devices and entities, states, a history reply,
// hourly statistics and the stored energy preferences. Each test gets a HubdevEnergy fixture,
// which starts the fake and the hub with that document and kToken. It then calls endpoints through
// call() and checks both the hub's replies and what the fake logged receiving: save_prefs
// messages, statistics queries and REST history requests. Expected values are worked out from the
// fixture's numbers, so changing a reading or a statistic in home() changes the assertions below.
constexpr const char kToken[] = "energy-token";

// Serialises a JSON value for comparison; a failed serialisation yields an empty string, so the
// comparing assertion fails instead of dereferencing an empty optional.
std::string text(const base::Json& j) { return base::ToJson(j).value_or(""); }

// Formats a time in UTC as RFC 3339, the form written into the history readings and the form the
// expected history request URL starts with in the overview test.
std::string haTime(const base::Time& t) { return base::FormatRFC3339(t.UTC()); }

// A device of the registry with one entity per (entity id, attributes, state).
struct Entity {
  // attrs holds a raw JSON object spliced unquoted into the state, so it must be valid JSON by
  // itself.
  std::string id, state, attrs;
};
struct Dev {
  std::string id, name;
  std::vector<Entity> entities;
};

// The home: a washing machine with an energy meter and a power sensor, two meters A (kWh)
// and B (Wh), the grid's import and export, solar and a price helper. Today's
// readings of A and B lie in the last few seconds.
std::string home() {
  const std::vector<Dev> devs = {
      {"dev-washer",
       "Washing machine",
       {{"sensor.washer_energy", "12",
         R"({"friendly_name":"Washer energy","device_class":"energy","state_class":"total_increasing","unit_of_measurement":"kWh"})"},
        {"sensor.washer_power", "500",
         R"({"friendly_name":"Washer power","device_class":"power","unit_of_measurement":"W"})"}}},
      {"dev-a",
       "Meter A",
       {{"sensor.a", "0.7",
         R"({"friendly_name":"Meter A","device_class":"energy","state_class":"total","unit_of_measurement":"kWh"})"}}},
      {"dev-b",
       "Meter B",
       {{"sensor.b", "3000",
         R"({"friendly_name":"Meter B","device_class":"energy","state_class":"total_increasing","unit_of_measurement":"Wh"})"}}},
  };
  std::string devices, entities, states;
  // Joins JSON items with commas, putting none before the first, so each list can be wrapped in
  // brackets afterwards.
  auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ",") + item; };
  // Shared tail of every state, appended after the attributes and a comma, so it starts with a
  // field and carries no leading comma.
  const std::string at = R"("last_changed":"2024-05-01T08:00:00+00:00","last_updated":"2024-05-01T08:00:00+00:00",)"
                         R"("context":{"id":"c","parent_id":null,"user_id":null})";
  // Each device yields one registry device whose id also fills its identifiers, plus, per entity,
  // a registry entry linked through device_id and a state.
  for (const Dev& d : devs) {
    add(devices, R"({"id":")" + d.id + R"(","name":")" + d.name +
                     R"(","name_by_user":null,"area_id":null,"manufacturer":"Acme","model":"M1","sw_version":"1.0",)"
                     R"("entry_type":null,"config_entries":["e1"],"disabled_by":null,"via_device_id":null,)"
                     R"("labels":[],"connections":[],"identifiers":[["acme",")" + d.id + R"("]]})");
    for (const Entity& e : d.entities) {
      add(entities, R"({"entity_id":")" + e.id + R"(","device_id":")" + d.id +
                        R"(","area_id":null,"platform":"acme","unique_id":")" + e.id +
                        R"(","name":null,"original_name":null,"disabled_by":null,"hidden_by":null,)"
                        R"("entity_category":null,"has_entity_name":false,"icon":null,"labels":[]})");
      add(states, R"({"entity_id":")" + e.id + R"(","state":")" + e.state + R"(","attributes":)" + e.attrs + "," +
                      at + "}");
    }
  }
  // The grid's meters belong to no device.
  const std::vector<Entity> loose = {
      {"sensor.grid_import", "900",
       R"({"friendly_name":"Grid import","device_class":"energy","state_class":"total_increasing","unit_of_measurement":"kWh"})"},
      {"sensor.grid_export", "90",
       R"({"friendly_name":"Grid export","device_class":"energy","state_class":"total_increasing","unit_of_measurement":"kWh"})"},
      {"sensor.solar", "300",
       R"({"friendly_name":"Solar","device_class":"energy","state_class":"total_increasing","unit_of_measurement":"kWh"})"}};
  // These get states but no registry entries, so no device owns them.
  for (const Entity& e : loose)
    add(states, R"({"entity_id":")" + e.id + R"(","state":")" + e.state + R"(","attributes":)" + e.attrs + "," + at + "}");
  // The price helper is a state only; the settings test expects it among the candidates with
  // neither a unit nor a device id.
  add(states, R"({"entity_id":"input_number.price","state":"0.6","attributes":{"friendly_name":"Price"},)" + at +
                  "}");

  const base::Time now = base::Time::Now();
  // Builds one history reading secondsAgo before the real clock, so all readings fall in the last
  // few seconds; only the first reading of each list names its entity, the later ones leave
  // entity_id out.
  auto reading = [&](int secondsAgo, const std::string& value, const std::string& id = "") {
    return std::string("{") + (id.empty() ? "" : R"("entity_id":")" + id + R"(",)") + R"("state":")" + value +
           R"(","last_changed":")" + haTime(now.Add(-std::chrono::seconds(secondsAgo))) + R"("})";
  };
  // Meter A goes 100, 100.5, 0.2, unavailable, 0.7, and the overview test expects 1.2 kWh today:
  // 0.5 for the first rise, 0.2 after the drop counted from zero, the unavailable reading skipped,
  // and 0.5 from 0.2 to 0.7. Meter B, in Wh, goes 1000 to 3000, which the test expects as 2 kWh.
  const std::string history = "[[" + reading(5, "100", "sensor.a") + "," + reading(4, "100.5") + "," +
                              reading(3, "0.2") + "," + reading(2, "unavailable") + "," + reading(1, "0.7") +
                              "],[" + reading(4, "1000", "sensor.b") + "," + reading(2, "3000") + "]]";
  // 02:00 and 12:00 UTC are 10:00 and 20:00 in Shanghai (peak), 16:00 UTC is midnight (valley).
  const std::string statistics = R"({
    "sensor.grid_import": [{"start": "2024-05-01T02:00:00+00:00", "change": 2},
                           {"start": 1714579200000, "change": 3}, {"start": "x", "change": 9}],
    "sensor.washer_energy": [{"start": "2024-05-01T02:00:00+00:00", "change": 6},
                             {"start": "2024-05-01T12:00:00+00:00", "change": 4},
                             {"start": "2024-05-01T13:00:00+00:00", "change": -1}],
    "sensor.a": [{"start": "2024-05-01T16:00:00+00:00", "change": 3}],
    "sensor.b": [{"start": "2024-05-01T17:00:00+00:00", "change": 5}]})";
  // Stored preferences the form reads and the save must keep: cost_adjustment_day and the battery
  // source have no field in the form, yet the saved preferences still carry them.
  const std::string energy = R"({
    "energy_sources": [
      {"type": "grid",
       "flow_from": [{"stat_energy_from": "sensor.grid_import", "stat_cost": null, "entity_energy_price": null,
                      "number_energy_price": 0.6}],
       "flow_to": [{"stat_energy_to": "sensor.grid_export", "stat_compensation": null,
                    "entity_energy_price": null, "number_energy_price": null}],
       "cost_adjustment_day": 0.5},
      {"type": "solar", "stat_energy_from": "sensor.solar", "config_entry_solar_forecast": null},
      {"type": "battery", "stat_energy_from": "sensor.bat_out", "stat_energy_to": "sensor.bat_in"}],
    "device_consumption": [{"stat_consumption": "sensor.washer_energy", "name": "Washer"},
                           {"stat_consumption": "sensor.a"}, {"stat_consumption": "sensor.b"}]})";
  // The time zone sets the local day and the tariff's hours; the currency is echoed by the
  // settings reply.
  return R"({"time_zone": "Asia/Shanghai", "currency": "CNY", "areas": [], "devices": [)" + devices +
         R"(], "entities": [)" + entities + R"(], "states": [)" + states + R"(], "history": )" + history +
         R"(, "statistics": )" + statistics + R"(, "energy": )" + energy + "}";
}

// Fixture whose ConfigHubTest base is constructed with home() and kToken; fake_, hub_, call and
// errorOf used below belong to that base.
class HubdevEnergy : public ConfigHubTest {
 protected:
  HubdevEnergy() : ConfigHubTest(home(), kToken) {}

  // Number of messages of that type the fake has logged so far; tests compare it across calls to
  // see whether the hub asked again.
  std::size_t count(const std::string& type) { return fake_.log(type).size(); }
  // The hub's id of the device with that name.
  std::string idOf(const std::string& name) {
    // Looks the name up in the hub's own device list, so expectations use whatever id the hub
    // reports; a missing name records a failure and returns an empty string, making the comparison
    // that uses it fail too.
    const base::Json all = hub_->GetJSON("/api/v1/devices");
    for (const base::Json& d : all["devices"].items())
      if (d["name"].string_value() == name) return d["id"].string_value();
    ADD_FAILURE() << "no device named " << name;
    return "";
  }
};

TEST_F(HubdevEnergy, TheFormShowsAndSavesThePreferences) {
  // The form mirrors the stored preferences: grid import and export, the fixed price 0.6, solar,
  // and the three consumption sensors in stored order.
  Reply r = call("GET", "/api/v1/energy/settings");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(text(r.body["form"]),
            R"({"gridSensor":"sensor.grid_import","returnSensor":"sensor.grid_export","price":0.6,)"
            R"("solarSensor":"sensor.solar","devices":["sensor.washer_energy","sensor.a","sensor.b"]})");
  EXPECT_EQ(r.body["currency"].string_value(), "CNY");
  // Candidates come sorted by name; the expected seven include the energy meters and the price
  // helper but not the washer's power sensor in W.
  std::vector<std::string> names;
  for (const base::Json& c : r.body["candidates"].items()) names.push_back(c["name"].string_value());
  EXPECT_EQ(names, (std::vector<std::string>{"Grid export", "Grid import", "Meter A", "Meter B", "Price", "Solar",
                                             "Washer energy"}));
  // Index 6 is the last name alphabetically; a candidate on a registry device carries its unit and
  // the hub's device id.
  EXPECT_EQ(text(r.body["candidates"][6]), R"({"id":"sensor.washer_energy","name":"Washer energy","unit":"kWh",)"
                                           R"("deviceId":")" + idOf("Washing machine") + R"("})");
  EXPECT_EQ(text(r.body["candidates"][4]), R"({"id":"input_number.price","name":"Price"})");

  // The save omits returnSensor, sends both a priceEntity and a price, and lists the washer twice.
  r = call("PUT", "/api/v1/energy/settings",
           R"({"gridSensor":"sensor.grid_import","price":0.7,"priceEntity":"input_number.price",)"
           R"("solarSensor":"sensor.solar","devices":["sensor.washer_energy","sensor.a","sensor.washer_energy"]})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.text, R"({"saved":true})");
  std::vector<base::Json> saves = fake_.log("energy/save_prefs");
  ASSERT_EQ(saves.size(), 1u);
  const base::Json& sent = saves[0];
  // Expected merge: no returnSensor gives an empty flow_to; the priceEntity wins, so
  // number_energy_price becomes null despite price 0.7; cost_adjustment_day 0.5 and the battery
  // source survive from the stored preferences, with solar now after battery.
  EXPECT_EQ(text(sent["energy_sources"]),
            R"([{"type":"grid","flow_from":[{"stat_energy_from":"sensor.grid_import","stat_cost":null,)"
            R"("entity_energy_price":"input_number.price","number_energy_price":null}],"flow_to":[],)"
            R"("cost_adjustment_day":0.5},)"
            R"({"type":"battery","stat_energy_from":"sensor.bat_out","stat_energy_to":"sensor.bat_in"},)"
            R"({"type":"solar","stat_energy_from":"sensor.solar","config_entry_solar_forecast":null}])");
  // The duplicate washer is kept once with its stored name Washer, and sensor.b, left out of the
  // form, is dropped.
  EXPECT_EQ(text(sent["device_consumption"]),
            R"([{"stat_consumption":"sensor.washer_energy","name":"Washer"},{"stat_consumption":"sensor.a"}])");

  // Refused forms write nothing, in the order of the checks.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"gridSensor":"sensor.x","price":100.5})", "400 not_found no such sensor: sensor.x"},
      {R"({"gridSensor":"sensor.grid_import","price":100.5})", "400 bad_price the price per kWh is 0 to 100"},
      {R"({"price":-1})", "400 bad_price the price per kWh is 0 to 100"},
      {"[1", "400 bad_request "},
  };
  // The first case has both an unknown sensor and a bad price and expects the sensor's error, so
  // the sensor check comes first. Only the prefix of each error is compared, leaving the decoder's
  // own text after bad_request free.
  for (const Case& c : cases) {
    r = call("PUT", "/api/v1/energy/settings", c.body);
    EXPECT_EQ(errorOf(r).substr(0, std::string(c.want).size()), c.want) << c.body;
  }
  // 201 copies of one sensor are refused although they would collapse to one, so the limit of 200
  // is checked on the list as sent, before duplicates are removed.
  std::string many = R"({"devices":[)";
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + R"("sensor.a")";
  EXPECT_EQ(errorOf(call("PUT", "/api/v1/energy/settings", many + "]}")), "400 too_many at most 200 devices");
  // A price of exactly 100 is accepted, so the range is inclusive; with the earlier save this
  // makes two, showing every refused form wrote nothing.
  EXPECT_EQ(call("PUT", "/api/v1/energy/settings", R"({"gridSensor":"sensor.grid_import","price":100})").status, 200);
  EXPECT_EQ(count("energy/save_prefs"), 2u);
}

TEST_F(HubdevEnergy, TheTariffGivesAdviceCachedForAnHour) {
  // Before any save the hub serves a default two-band tariff, disabled.
  Reply r = call("GET", "/api/v1/energy/tou");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.text, R"({"settings":{"enabled":false,"periods":[{"name":"峰","from":"08:00","to":"22:00","price":0.568},)"
                    R"({"name":"谷","from":"22:00","to":"08:00","price":0.288}]}})");

  // Hours written without a leading zero are accepted.
  const std::string on = R"({"enabled":true,"periods":[{"name":"峰","from":"8:00","to":"22:00","price":0.568},)"
                         R"({"name":"谷","from":"22:00","to":"8:00","price":0.288}]})";
  r = call("PUT", "/api/v1/energy/tou", on);
  ASSERT_EQ(r.status, 200) << r.text;
  // The reply adds advice computed from 30 days of hourly statistics.
  EXPECT_TRUE(r.body["configured"].bool_value()) << r.text;
  const base::Json advice = r.body["advice"];
  EXPECT_EQ(advice["days"].Int64(), 30);
  EXPECT_EQ(advice["cheapest"].string_value(), "谷");
  // byBand counts grid import only: the 2 at 10:00 local in peak, the 3 in the valley, the
  // unparseable start ignored.
  EXPECT_EQ(text(advice["byBand"]), R"({"峰":2,"谷":3})");
  EXPECT_EQ(advice["cost"].Double(), 2.0);  // 2 × 0.568 + 3 × 0.288 = 2 (1.136 + 0.864)
  // The saving is the washer's: 10 peak kWh moved to the valley save 0.568 − 0.288 = 0.28 each, so
  // 2.8. Meters A and B already sit in the valley, their changes being at local 00:00 and 01:00.
  EXPECT_EQ(advice["save"].Double(), 2.8);
  ASSERT_EQ(advice["devices"].size(), 3u) << r.text;
  // Washer: 10 kWh, all peak, cost 10 × 0.568 = 5.68, named after its device, not the Washer name
  // in the preferences.
  EXPECT_EQ(text(advice["devices"][0]),
            R"({"id":"sensor.washer_energy","name":"Washing machine","kWh":10,"cost":5.68,"byBand":{"峰":10},)"
            R"("movable":true,"save":2.8})");
  // Meters B and A both save nothing; B's recorded change of 5 exceeds A's 3.
  EXPECT_EQ(advice["devices"][1]["id"].string_value(), "sensor.b");  // equal saves: more kWh first
  EXPECT_EQ(advice["devices"][2]["id"].string_value(), "sensor.a");
  // The tariff is persisted as tou.json in the hub's data directory, identical to the settings the
  // reply returns.
  EXPECT_EQ(text(base::ParseJson(base::ReadFile(hub_->data + "/tou.json").value_or("")).value_or(base::Json())),
            text(r.body["settings"]));

  std::vector<base::Json> stats = fake_.log("recorder/statistics_during_period");
  ASSERT_EQ(stats.size(), 1u);
  // One statistics query: grid import first, then the consumption sensors in stored order, hourly,
  // asking only for change.
  EXPECT_EQ(text(stats[0]["statistic_ids"]), R"(["sensor.grid_import","sensor.washer_energy","sensor.a","sensor.b"])");
  EXPECT_EQ(stats[0]["period"].string_value(), "hour");
  EXPECT_EQ(text(stats[0]["types"]), R"(["change"])");

  // Within the hour the same tariff is served from memory; a changed band asks again.
  r = call("GET", "/api/v1/energy/tou");
  // The same tariff within the hour gives the same advice without a second query.
  EXPECT_EQ(text(r.body["advice"]), text(advice));
  EXPECT_EQ(count("recorder/statistics_during_period"), 1u);
  r = call("PUT", "/api/v1/energy/tou",
           R"({"enabled":true,"periods":[{"name":"峰","from":"08:00","to":"23:00","price":0.568},)"
           R"({"name":"谷","from":"23:00","to":"08:00","price":0.288}]})");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(count("recorder/statistics_during_period"), 2u);

  // The home context names the band of now.
  const base::Json context = hub_->GetJSON("/api/v1/context");
  const std::string band = context["home"]["price_band"].string_value();
  EXPECT_TRUE(band == "valley" || band == "flat") << text(context);

  // Seven bands exceed the limit of six; the other two refused bodies have a price above 20 and a
  // name of eleven characters, and all three share one message.
  std::string seven = R"({"enabled":true,"periods":[)";
  for (int i = 0; i < 7; ++i) seven += std::string(i ? "," : "") + R"({"name":"a","from":"0:00","to":"0:00","price":1})";
  for (const std::string& bad : {seven + "]}", std::string(R"({"periods":[{"name":"a","from":"0:00","to":"0:00","price":20.01}]})"),
                                 std::string(R"({"periods":[{"name":"abcdefghijk","from":"0:00","to":"0:00","price":1}]})")})
    EXPECT_EQ(errorOf(call("PUT", "/api/v1/energy/tou", bad)),
              "400 bad_tariff every time of day needs a price (up to 6 bands, prices 0–20)")
        << bad;
  // A single band from 0:00 to 0:00 covers the whole day at the top price 20; without enabled the
  // settings come back disabled and the reply carries no advice.
  r = call("PUT", "/api/v1/energy/tou", R"({"periods":[{"name":"all","from":"0:00","to":"0:00","price":20}]})");
  EXPECT_EQ(r.text, R"({"settings":{"enabled":false,"periods":[{"name":"all","from":"0:00","to":"0:00","price":20}]}})");
}

TEST_F(HubdevEnergy, TheOverviewCountsTodayFromOneHistoryRequest) {
  // The overview of today and now, from a single history request.
  Reply r = call("GET", "/api/v1/energy");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_FALSE(r.body["partial"].bool_value());
  // Only the washer's power sensor reports watts, so the live figure is its 500 W from one meter.
  EXPECT_EQ(text(r.body["now"]), R"({"powerW":500,"meters":1})");
  EXPECT_NEAR(*r.body["today"]["kWh"].Double(), 1.2 + 2, 1e-9) << r.text;
  // All three consumption sensors count as meters today, the washer included though its history
  // list is absent.
  EXPECT_EQ(r.body["today"]["meters"].Int64(), 3);
  const std::string since = r.body["today"]["since"].string_value();
  // Local midnight in Asia/Shanghai, UTC+8, is 16:00 UTC of the previous day.
  EXPECT_EQ(since.substr(10), "T16:00:00Z");
  ASSERT_EQ(r.body["hours"].size(), 24u);

  std::vector<std::string> order;
  for (const base::Json& d : r.body["devices"].items()) order.push_back(d["id"].string_value());
  ASSERT_EQ(order.size(), 3u) << r.text;
  // Devices are ordered by today's kWh, highest first.
  EXPECT_EQ(order[0], idOf("Meter B"));  // 2 kWh today
  EXPECT_EQ(order[1], idOf("Meter A"));  // 1.2 kWh
  EXPECT_EQ(order[2], idOf("Washing machine"));
  EXPECT_NEAR(*r.body["devices"][1]["todayKWh"].Double(), 1.2, 1e-9);
  // totalKWh is the meter's current state, 0.7, not today's use.
  EXPECT_EQ(r.body["devices"][1]["totalKWh"].Double(), 0.7);

  // Keeps the last REST history request the fake logged, found by its path prefix.
  std::string history;
  const base::Json log = fake_.get("/fake/log");
  for (const base::Json& e : log.items())
    if (e["rest"].string_value().rfind("GET /api/history/period/", 0) == 0) history = e["rest"].string_value();
  const std::int64_t first = *r.body["hours"][std::size_t{0}]["t"].Int64();
  // The one request starts at the earlier of midnight and the first hour of the 24-hour chart, so
  // it covers both.
  const base::Time start = std::min(*base::ParseRFC3339(since), base::Time::UnixMilli(first));
  const std::string prefix = "GET /api/history/period/" + haTime(start) + "?end_time=";
  EXPECT_EQ(history.substr(0, prefix.size()), prefix) << history;
  // Entities in the filter are sorted alphabetically, not in the preferences' order, with commas
  // encoded as %2C.
  const std::string tail = "&filter_entity_id=sensor.a%2Csensor.b%2Csensor.washer_energy&minimal_response&no_attributes";
  ASSERT_GT(history.size(), tail.size());
  EXPECT_EQ(history.substr(history.size() - tail.size()), tail) << history;
}

TEST_F(HubdevEnergy, WithoutHomeAssistantTheFormIsEmptyAndTheOverviewPartial) {
  // The first overview runs while the fake is still up; everything after runs with it stopped.
  ASSERT_EQ(call("GET", "/api/v1/energy").status, 200);
  fake_.Stop();
  Reply r = call("GET", "/api/v1/energy/settings");
  ASSERT_EQ(r.status, 200) << r.text;
  // Without Home Assistant the form falls back to an empty grid sensor, no devices and no
  // currency.
  EXPECT_EQ(text(r.body["form"]), R"({"gridSensor":"","devices":[]})");
  EXPECT_EQ(r.body["currency"].string_value(), "");
  r = call("GET", "/api/v1/energy");
  ASSERT_EQ(r.status, 200) << r.text;
  // The overview still answers 200 but is marked partial, with a zero-filled 24-hour chart and no
  // todayKWh on any device.
  EXPECT_TRUE(r.body["partial"].bool_value());
  EXPECT_EQ(r.body["today"]["kWh"].Double(), 0.0);
  ASSERT_EQ(r.body["hours"].size(), 24u);
  for (const base::Json& h : r.body["hours"].items()) EXPECT_EQ(h["kWh"].Double(), 0.0);
  for (const base::Json& d : r.body["devices"].items()) EXPECT_EQ(d.Find("todayKWh"), nullptr);
  // A save without the current preferences would lose what the form does not show.
  r = call("PUT", "/api/v1/energy/settings", R"({"gridSensor":"sensor.grid_import"})");
  // The save is refused with 502 backend_error rather than written from the form alone.
  EXPECT_EQ(r.status, 502) << r.text;
  EXPECT_EQ(r.body["error"]["code"].string_value(), "backend_error");
}

}  // namespace
}  // namespace tarvel
