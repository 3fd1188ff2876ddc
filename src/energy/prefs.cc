/*
 * Converts Home Assistant's energy preferences JSON to and from the simple form, and reduces it to
 * lists of statistic ids. Every lookup goes through the lenient readers in the anonymous
 * namespace, so a malformed member reads as empty instead of failing. formFromPrefs keeps the
 * first value of each kind and sourcesFromPrefs keeps every one. prefsFromForm rebuilds the
 * sources in the order grid, untouched other sources, solar, and reads the old preferences only
 * for what the form does not hold.
 */
#include "energy/prefs.h"

#include <set>

#include "base/json_record.h"

namespace tarvel::energy {

namespace {

// The member as a list of objects: one object as a list of one, anything else but a list
// as empty, an element that is not an object as an empty object.
std::vector<base::Json> listOf(const base::Json& parent, std::string_view key) {
  const base::Json& v = parent[key];
  std::vector<base::Json> out;
  if (v.is_object()) {
    out.push_back(v);
  } else if (v.is_array()) {
    // A non-object element such as "junk" becomes an empty object. Every later lookup in it then
    // finds nothing, so the callers' own checks skip it.
    for (const base::Json& e : v.items()) out.push_back(e.is_object() ? e : base::Json::Object());
  }
  return out;
}

std::string text(const base::Json& o, std::string_view key) {
  const base::Json& v = o[key];
  // A number or null statistic, such as 7, reads as empty text, and every caller treats that as
  // unset.
  return v.is_string() ? v.string_value() : "";
}

std::optional<double> number(const base::Json& o, std::string_view key) {
  const base::Json& v = o[key];
  return v.is_number() ? v.Double() : std::nullopt;
}

bool isType(const base::Json& source, std::string_view type) {
  const base::Json& v = source["type"];
  return v.is_string() && v.string_value() == type;
}

base::Json orNull(const std::string& s) { return s.empty() ? base::Json() : base::Json(s); }

}  // namespace

// gridSensor and devices are always written, so an empty form serialises as
// {"gridSensor":"","devices":[]}. The other members, the optional price included, are left out
// when empty.
void jsonFields(base::JsonRecord& r, EnergyForm& v) {
  r.Name("energy.EnergyForm")
      .Field("gridSensor", v.GridSensor)
      .Field("returnSensor", v.ReturnSensor, base::kJsonOmitEmpty)
      .Field("price", v.Price, base::kJsonOmitEmpty)
      .Field("priceEntity", v.PriceEntity, base::kJsonOmitEmpty)
      .Field("solarSensor", v.SolarSensor, base::kJsonOmitEmpty)
      .Field("devices", v.Devices);
}

EnergyForm formFromPrefs(const base::Json& prefs) {
  EnergyForm f;
  for (const base::Json& src : listOf(prefs, "energy_sources")) {
    if (isType(src, "grid")) {
      for (const base::Json& in : listOf(src, "flow_from")) {
        // Stops at the first entry that gave a non-empty grid sensor, across all grid sources.
        // Price and PriceEntity come from that same entry, and the next entry overwrites an entry
        // that had no text statistic.
        if (!f.GridSensor.empty()) break;
        f.GridSensor = text(in, "stat_energy_from");
        f.Price = number(in, "number_energy_price");
        f.PriceEntity = text(in, "entity_energy_price");
      }
      for (const base::Json& out : listOf(src, "flow_to"))
        if (f.ReturnSensor.empty()) f.ReturnSensor = text(out, "stat_energy_to");
    } else if (isType(src, "solar") && f.SolarSensor.empty()) {
      f.SolarSensor = text(src, "stat_energy_from");
    }
  }
  for (const base::Json& d : listOf(prefs, "device_consumption"))
    if (d["stat_consumption"].is_string()) f.Devices.push_back(d["stat_consumption"].string_value());
  return f;
}

base::Json prefsFromForm(const base::Json& prefs, const EnergyForm& form) {
  std::optional<base::Json> firstGrid;
  std::vector<base::Json> kept;
  for (base::Json& src : listOf(prefs, "energy_sources")) {
    if (isType(src, "grid")) {
      // Only the first old grid source is copied, and only for its cost_adjustment_day. Every grid
      // and solar source is dropped and rebuilt from the form, while other types keep their old
      // order.
      if (!firstGrid) firstGrid = src;
    } else if (!isType(src, "solar")) {
      kept.push_back(std::move(src));
    }
  }

  base::Json sources = base::Json::Array();
  // With no grid sensor no grid source is written, so a return sensor or price in the form is
  // dropped as well.
  if (!form.GridSensor.empty()) {
    base::Json in = base::Json::Object();
    in.Set("stat_energy_from", form.GridSensor);
    in.Set("stat_cost", base::Json());
    in.Set("entity_energy_price", orNull(form.PriceEntity));
    // With both a price entity and a fixed price, the fixed one is written as null. For example,
    // entity input_number.price with 0.7 gives number_energy_price null.
    in.Set("number_energy_price",
           form.PriceEntity.empty() && form.Price ? base::Json(*form.Price) : base::Json());
    base::Json to = base::Json::Array();
    if (!form.ReturnSensor.empty()) {
      base::Json out = base::Json::Object();
      out.Set("stat_energy_to", form.ReturnSensor);
      out.Set("stat_compensation", base::Json());
      out.Set("entity_energy_price", base::Json());
      out.Set("number_energy_price", base::Json());
      to.Push(std::move(out));
    }
    base::Json grid = base::Json::Object();
    grid.Set("type", "grid");
    base::Json from = base::Json::Array();
    from.Push(std::move(in));
    grid.Set("flow_from", std::move(from));
    grid.Set("flow_to", std::move(to));
    const base::Json* adjust = firstGrid ? firstGrid->Find("cost_adjustment_day") : nullptr;
    // A missing old grid source or member gives 0. Otherwise the old value is copied whatever its
    // JSON kind.
    grid.Set("cost_adjustment_day", adjust ? *adjust : base::Json(0));
    sources.Push(std::move(grid));
  }
  for (base::Json& src : kept) sources.Push(std::move(src));
  if (!form.SolarSensor.empty()) {
    base::Json solar = base::Json::Object();
    solar.Set("type", "solar");
    solar.Set("stat_energy_from", form.SolarSensor);
    solar.Set("config_entry_solar_forecast", base::Json());
    sources.Push(std::move(solar));
  }

  // An old entry keeps its other members (a display name, the meter it is part of).
  const std::vector<base::Json> oldDevices = listOf(prefs, "device_consumption");
  base::Json devices = base::Json::Array();
  std::set<std::string> seen;
  for (const std::string& id : form.Devices) {
    // Empty ids and repeats are skipped, so each id keeps its first place: {tv, "", washer, tv}
    // writes tv, then washer.
    if (id.empty() || !seen.insert(id).second) continue;
    base::Json entry = base::Json::Object();
    for (const base::Json& old : oldDevices) {
      if (text(old, "stat_consumption") == id) {
        // The first old entry with the same statistic is copied whole, so members such as its name
        // survive.
        entry = old;
        break;
      }
    }
    entry.Set("stat_consumption", id);
    devices.Push(std::move(entry));
  }

  base::Json out = base::Json::Object();
  out.Set("energy_sources", std::move(sources));
  out.Set("device_consumption", std::move(devices));
  return out;
}

EnergySources sourcesFromPrefs(const base::Json& prefs) {
  EnergySources s;
  for (const base::Json& src : listOf(prefs, "energy_sources")) {
    if (isType(src, "grid")) {
      for (const base::Json& in : listOf(src, "flow_from")) {
        std::string id = text(in, "stat_energy_from");
        if (id.empty()) continue;
        s.Grid.push_back(std::move(id));
        // The price comes from the first listed entry that has a JSON number, and an entity-priced
        // entry leaves it unset for the next one. With import 0.6 and import2 0.9 the result is
        // 0.6.
        if (!s.Price) s.Price = number(in, "number_energy_price");
      }
      for (const base::Json& out : listOf(src, "flow_to"))
        if (std::string id = text(out, "stat_energy_to"); !id.empty()) s.Export.push_back(std::move(id));
    } else {
      // Types other than grid, solar, gas and water, battery included, give no list and are
      // skipped.
      std::vector<std::string>* list = isType(src, "solar")   ? &s.Solar
                                       : isType(src, "gas")   ? &s.Gas
                                       : isType(src, "water") ? &s.Water
                                                              : nullptr;
      if (list == nullptr) continue;
      if (std::string id = text(src, "stat_energy_from"); !id.empty()) list->push_back(std::move(id));
    }
  }
  for (const base::Json& d : listOf(prefs, "device_consumption"))
    if (std::string id = text(d, "stat_consumption"); !id.empty()) s.Devices.push_back(std::move(id));
  return s;
}

}  // namespace tarvel::energy
