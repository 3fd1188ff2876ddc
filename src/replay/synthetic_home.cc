/*
 * Builds a fixed, in-memory registry for replay. It creates four areas, then one device, one
 * entity and one state for each row of kRows, kept in row order. attributesOf turns a row into its
 * state's attribute object, choosing units or domain fields from the entity id prefix and the
 * device class. SyntheticHome engages each optional list of the Registry before pushing into it.
 */
#include "replay/replay.h"

namespace tarvel::replay {

namespace {

// One entity of the synthetic home, all fields static literals; an empty device_class means the
// entity gets no device_class attribute.
struct Row {
  const char* entity;
  const char* device;
  const char* name;
  const char* area;
  const char* state;
  const char* device_class;
};

constexpr Row kRows[] = {
    {"light.living_ceiling", "d_lc", "客厅吸顶灯", "living", "off", ""},
    {"light.living_floor", "d_lf", "客厅落地灯", "living", "off", ""},
    {"media_player.living_tv", "d_tv", "客厅电视", "living", "off", ""},
    {"binary_sensor.living_presence", "d_lp", "客厅人体传感器", "living", "off", "occupancy"},
    {"sensor.living_temperature", "d_lt", "客厅温度", "living", "23.5", "temperature"},
    {"cover.living_curtain", "d_lcu", "客厅窗帘", "living", "open", ""},
    {"light.bathroom", "d_bl", "卫生间灯", "bathroom", "off", ""},
    {"fan.bathroom_fan", "d_bf", "卫生间排风扇", "bathroom", "off", ""},
    {"sensor.bathroom_humidity", "d_bh", "卫生间湿度", "bathroom", "55", "humidity"},
    {"sensor.bathroom_illuminance", "d_bi", "卫生间照度", "bathroom", "12", "illuminance"},
    {"binary_sensor.bathroom_presence", "d_bp", "卫生间人体传感器", "bathroom", "off", "occupancy"},
    {"binary_sensor.bathroom_door", "d_bd", "卫生间门", "bathroom", "off", "door"},
    {"light.bedroom", "d_bel", "卧室灯", "bedroom", "off", ""},
    {"climate.bedroom_ac", "d_ac", "卧室空调", "bedroom", "off", ""},
    {"cover.bedroom_curtain", "d_bc", "卧室窗帘", "bedroom", "open", ""},
    {"binary_sensor.bedroom_presence", "d_bep", "卧室人体传感器", "bedroom", "off", "occupancy"},
    {"binary_sensor.bedroom_window", "d_bw", "卧室窗户", "bedroom", "on", "window"},
    {"binary_sensor.entrance_door", "d_ed", "入户门", "entrance", "off", "door"},
    {"binary_sensor.entrance_presence", "d_ep", "玄关人体传感器", "entrance", "off", "motion"},
};

// substr clamps at the end of s, so a prefix longer than s compares a shorter piece and yields
// false instead of throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

base::Json attributesOf(const Row& r) {
  using base::Json;
  Json a = Json::Object();
  a.Set("friendly_name", r.name);
  std::string_view dc = r.device_class;
  std::string_view id = r.entity;
  if (!dc.empty()) a.Set("device_class", dc);
  // The branches are exclusive and tried in order: the three measured classes get a unit,
  // otherwise the id prefix picks the domain fields; e.g. "binary_sensor.bathroom_door" (class
  // "door") matches none and keeps only friendly_name and device_class.
  if (startsWith(id, "sensor.") && dc == "temperature") {
    a.Set("unit_of_measurement", "°C");
  } else if (dc == "humidity") {
    a.Set("unit_of_measurement", "%");
  } else if (dc == "illuminance") {
    a.Set("unit_of_measurement", "lx");
  } else if (startsWith(id, "light.")) {
    Json modes = Json::Array();
    modes.Push("brightness");
    a.Set("supported_color_modes", modes);
  } else if (startsWith(id, "fan.")) {
    a.Set("percentage", 0.0);
    a.Set("supported_features", 1.0);
  } else if (startsWith(id, "cover.")) {
    a.Set("current_position", 100.0);
    a.Set("supported_features", 15.0);
  } else if (startsWith(id, "climate.")) {
    Json modes = Json::Array();
    modes.Push("off");
    modes.Push("cool");
    modes.Push("heat");
    a.Set("hvac_modes", modes);
    a.Set("temperature", 24.0);
    a.Set("current_temperature", 25.0);
  }
  return a;
}

}  // namespace

Registry SyntheticHome() {
  Registry r;
  // Each list is emplaced empty first because the loops push through ->, which needs an engaged
  // value.
  r.Areas.emplace();
  for (auto [id, name] : {std::pair{"living", "客厅"}, std::pair{"bathroom", "卫生间"},
                          std::pair{"bedroom", "卧室"}, std::pair{"entrance", "玄关"}}) {
    ha::Area a;
    a.area_id = id;
    a.name = name;
    r.Areas->push_back(a);
  }
  r.Devices.emplace();
  r.Entities.emplace();
  r.States.emplace();
  // One device, one entity and one state per row, linked by the row's device id and entity id;
  // only the device carries the area, and the entity gets no area_id here.
  for (const Row& row : kRows) {
    ha::Device d;
    d.id = row.device;
    d.name = row.name;
    d.area_id = row.area;
    r.Devices->push_back(d);

    ha::Entity e;
    e.entity_id = row.entity;
    e.platform = "synthetic";
    // The entity id doubles as unique_id, which stays unique only while kRows repeats no entity.
    e.unique_id = row.entity;
    e.device_id = row.device;
    r.Entities->push_back(e);

    ha::State s;
    s.entity_id = row.entity;
    s.state = row.state;
    s.attributes = attributesOf(row);
    r.States->push_back(s);
  }
  return r;
}

}  // namespace tarvel::replay
