// Home Assistant's energy preferences, the hub's only source of which meters measure the
// grid, solar production, gas, water and single devices. The hub keeps no copy: it reads
// them, shows them as a simple form (one grid import meter, an optional return meter, one
// price, one solar meter and the device meters), writes the form back keeping what the
// form does not show, and reduces them to plain lists of statistic ids for the features
// that query the recorder's statistics.
//
// Reading is lenient everywhere: a member read as a list counts a single object as a list
// of one and anything but an object or a list as empty; a text counts only when it is a
// JSON string, a price only when it is a JSON number.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tarvel::energy {

// The simple form of the preferences.
struct EnergyForm {
  std::string GridSensor;    // statistic id of grid import
  std::string ReturnSensor;  // statistic id of energy returned to the grid
  std::optional<double> Price;  // fixed price per kWh
  std::string PriceEntity;   // entity whose state is the price per kWh
  std::string SolarSensor;   // statistic id of solar production
  std::vector<std::string> Devices;  // statistic ids of device meters
};
void jsonFields(base::JsonRecord& r, EnergyForm& v);

// The preferences reduced to statistic ids, each list in the preferences' order.
struct EnergySources {
  std::vector<std::string> Grid;
  std::vector<std::string> Export;
  std::vector<std::string> Solar;
  std::vector<std::string> Gas;
  std::vector<std::string> Water;
  std::vector<std::string> Devices;
  std::optional<double> Price;  // the first grid import's fixed price; an entity price gives none
};

// The form of the preferences: the first grid import entry with a statistic gives the
// grid sensor and its price, the first export entry the return sensor, the first solar
// source the solar sensor, and every device entry with a text statistic a device.
EnergyForm formFromPrefs(const base::Json& prefs);

// New preferences holding exactly "energy_sources" and "device_consumption": one grid
// source built from the form first (none when the grid sensor is empty), carrying the old
// first grid source's "cost_adjustment_day" (else 0), then the old sources of types other
// than grid and solar in their order, then one solar source when the solar sensor is set.
// An entity price wins over a fixed one. Devices are written once each, at their first
// place, an old entry of the same statistic keeping its other members.
base::Json prefsFromForm(const base::Json& prefs, const EnergyForm& form);

// The statistic ids of the preferences; never fails.
EnergySources sourcesFromPrefs(const base::Json& prefs);

}  // namespace tarvel::energy
