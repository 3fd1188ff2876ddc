/*
 * Checks the three conversions against one sample that holds every shape the lenient readers must
 * survive. It has a second grid source whose flow_from is a single object, a numeric device
 * statistic and a device entry that is plain text.
 */
#include "energy/prefs.h"

#include <gtest/gtest.h>

namespace tarvel::energy {
namespace {

// A parse failure is recorded as a test failure and yields a default Json, so the test goes on.
base::Json parse(std::string_view text) {
  base::Result<base::Json> j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : base::Json();
}

// Serialises JSON and gives "" when serialising fails, so expectations compare plain strings.
std::string text(const base::Json& j) { return base::ToJson(j).value_or(""); }

const char kPrefs[] = R"({
  "energy_sources": [
    {"type": "grid", "flow_from": [{"stat_energy_from": "sensor.import", "stat_cost": null,
                                    "entity_energy_price": null, "number_energy_price": 0.6}],
     "flow_to": [{"stat_energy_to": "sensor.export"}], "cost_adjustment_day": 0.5},
    {"type": "battery", "stat_energy_from": "sensor.bat_out", "stat_energy_to": "sensor.bat_in"},
    {"type": "solar", "stat_energy_from": "sensor.pv", "config_entry_solar_forecast": ["x"]},
    {"type": "grid", "flow_from": {"stat_energy_from": "sensor.import2", "number_energy_price": 0.9}},
    {"type": "gas", "stat_energy_from": "sensor.gas"},
    {"type": "water", "stat_energy_from": "sensor.water"}
  ],
  "device_consumption": [{"stat_consumption": "sensor.washer", "name": "Washer"},
                         {"stat_consumption": 7}, {"stat_consumption": "sensor.tv"}, "junk"]
})";

TEST(Prefs, FormShowsTheFirstOfEach) {
  EnergyForm f = formFromPrefs(parse(kPrefs));
  // The form's JSON is parsed and serialised again so it compares in the same form text() writes.
  // Only the first grid gives the sensor and price (0.6, not 0.9), priceEntity is left out because
  // it is empty, and 7 and "junk" give no device.
  EXPECT_EQ(text(parse(base::ToJson(f).value_or(""))),
            R"({"gridSensor":"sensor.import","returnSensor":"sensor.export","price":0.6,"solarSensor":"sensor.pv",)"
            R"("devices":["sensor.washer","sensor.tv"]})");
  // Preferences that are a top-level array give the empty form.
  EXPECT_EQ(base::ToJson(formFromPrefs(parse("[1]"))).value_or(""), R"({"gridSensor":"","devices":[]})");
}

TEST(Prefs, SaveKeepsWhatTheFormDoesNotShow) {
  EnergyForm f;
  f.GridSensor = "sensor.import";
  f.PriceEntity = "input_number.price";
  f.Price = 0.7;
  f.SolarSensor = "sensor.pv2";
  f.Devices = {"sensor.tv", "", "sensor.washer", "sensor.tv"};
  // The entity price nulls the fixed 0.7, and flow_to is empty although the old grid had an
  // export. The 0.5 adjustment comes from the first grid. The second grid and the old solar are
  // gone while battery, gas and water keep their order, and tv and washer are written once each,
  // washer keeping its name.
  EXPECT_EQ(text(prefsFromForm(parse(kPrefs), f)),
            R"({"energy_sources":[)"
            R"({"type":"grid","flow_from":[{"stat_energy_from":"sensor.import","stat_cost":null,)"
            R"("entity_energy_price":"input_number.price","number_energy_price":null}],"flow_to":[],)"
            R"("cost_adjustment_day":0.5},)"
            R"({"type":"battery","stat_energy_from":"sensor.bat_out","stat_energy_to":"sensor.bat_in"},)"
            R"({"type":"gas","stat_energy_from":"sensor.gas"},{"type":"water","stat_energy_from":"sensor.water"},)"
            R"({"type":"solar","stat_energy_from":"sensor.pv2","config_entry_solar_forecast":null}],)"
            R"("device_consumption":[{"stat_consumption":"sensor.tv"},)"
            R"({"stat_consumption":"sensor.washer","name":"Washer"}]})");

  // A fixed price with a return meter; no old grid source gives an adjustment of 0.
  EnergyForm g;
  g.GridSensor = "sensor.in";
  g.ReturnSensor = "sensor.out";
  g.Price = 0.3;
  // energy_sources given as one solar object is read as a list of one and then dropped as solar.
  // The absent device_consumption gives an empty list.
  EXPECT_EQ(text(prefsFromForm(parse(R"({"energy_sources":{"type":"solar"}})"), g)),
            R"({"energy_sources":[{"type":"grid","flow_from":[{"stat_energy_from":"sensor.in","stat_cost":null,)"
            R"("entity_energy_price":null,"number_energy_price":0.3}],"flow_to":[{"stat_energy_to":"sensor.out",)"
            R"("stat_compensation":null,"entity_energy_price":null,"number_energy_price":null}],)"
            R"("cost_adjustment_day":0}],"device_consumption":[]})");

  // An empty form removes every grid and solar source.
  EXPECT_EQ(text(prefsFromForm(parse(kPrefs), EnergyForm{})),
            R"({"energy_sources":[)"
            R"({"type":"battery","stat_energy_from":"sensor.bat_out","stat_energy_to":"sensor.bat_in"},)"
            R"({"type":"gas","stat_energy_from":"sensor.gas"},{"type":"water","stat_energy_from":"sensor.water"}],)"
            R"("device_consumption":[]})");
}

TEST(Prefs, SourcesReadLeniently) {
  EnergySources s = sourcesFromPrefs(parse(kPrefs));
  using V = std::vector<std::string>;
  // Unlike in the form, both grid sources count here, the second through its single-object
  // flow_from.
  EXPECT_EQ(s.Grid, (V{"sensor.import", "sensor.import2"}));
  EXPECT_EQ(s.Export, (V{"sensor.export"}));
  EXPECT_EQ(s.Solar, (V{"sensor.pv"}));
  EXPECT_EQ(s.Gas, (V{"sensor.gas"}));
  EXPECT_EQ(s.Water, (V{"sensor.water"}));
  EXPECT_EQ(s.Devices, (V{"sensor.washer", "sensor.tv"}));
  // The first grid entry's price wins over the second's 0.9.
  EXPECT_EQ(s.Price, 0.6);

  // A single object is a list of one; an entity price gives no price.
  s = sourcesFromPrefs(parse(R"({"energy_sources":{"type":"grid","flow_from":{"stat_energy_from":"sensor.a",)"
                             R"("entity_energy_price":"input_number.p"}},"device_consumption":{"stat_consumption":"sensor.d"}})"));
  EXPECT_EQ(s.Grid, (V{"sensor.a"}));
  EXPECT_EQ(s.Devices, (V{"sensor.d"}));
  EXPECT_FALSE(s.Price);
  // Null, an empty array, members of the wrong kind and a source whose type is a number all give
  // empty lists.
  for (const char* broken : {"null", "[]", R"({"energy_sources":"x","device_consumption":3})",
                             R"({"energy_sources":[{"type":1,"stat_energy_from":"sensor.x"}]})"}) {
    s = sourcesFromPrefs(parse(broken));
    EXPECT_TRUE(s.Grid.empty() && s.Solar.empty() && s.Devices.empty()) << broken;
  }
}

}  // namespace
}  // namespace tarvel::energy
