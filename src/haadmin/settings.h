// Home Assistant's core settings as the owner's settings page reads and writes them,
// and the reload table. Home Assistant keeps the settings; these functions only shape
// what is read ("get_config") and check what is written ("config/core/update") so that
// a refused change sends nothing at all.
#pragma once

#include <array>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::haadmin {

// The settings keys of the reply, in its order.
inline constexpr std::array<std::string_view, 18> kSettingsKeys = {
    "location_name", "latitude", "longitude",    "elevation", "unit_system", "time_zone",
    "currency",      "country",  "language",     "external_url", "internal_url", "radius",
    "config_source", "version",  "config_dir",   "safe_mode", "recovery_mode", "state"};

// Writes the settings page's object from Home Assistant's configuration: the 18 keys as
// Home Assistant gave them (null where it gave none), a `unit_system` object turned into
// "us_customary" when its temperature unit is "°F" and "metric" otherwise, and
// `editable`, false only for a configuration from YAML.
void WriteSettings(const base::Json& config, base::JsonWriter& jw);

// The members of "config/core/update" for a settings change: text keys of 1 to 99
// bytes (`unit_system` only "metric" or "us_customary"), number keys that are JSON
// numbers, and the two addresses, each blank or non-text value as null. A key of
// another kind or value is left out. An address that is not http(s) with a host fails
// with code "bad_url" and the message "<key> must be an http(s) address".
base::Result<base::Json> SettingsUpdate(const std::map<std::string, base::Json>& body);

// One service call of a reload.
struct ReloadCall {
  std::string_view domain;
  std::string_view service;
};
// The calls of a reload by its name ("helpers" gives eight, every other row one); none
// for a name outside the table.
std::optional<std::vector<ReloadCall>> ReloadCalls(std::string_view what);
// Whether the failures of a reload's calls are ignored (only "helpers": a domain that
// Home Assistant does not load is no failure of the reload).
bool ReloadIgnoresFailures(std::string_view what);

}  // namespace tarvel::haadmin
