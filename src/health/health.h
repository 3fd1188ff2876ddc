// Device health and the checkups, the parts that need nothing of the hub: which Home
// Assistant states are health sensors and where their thresholds lie, which device
// names nobody recognises, the texts of the new-device checkup and of the maintenance
// predictions in the four languages, and the system checkup's items with the rules that
// rate the disk, the memory, the backup age and the hub's memory growth.
//
// The hub's glue (api/health.h) reads the home state store, the host agent and the
// setup store and hands their figures to these functions. Everything here is pure and
// may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::health {

// The health thresholds: a reading is reported when strictly below its threshold.
inline constexpr double kBatteryLow = 20;  // percent
inline constexpr double kRSSILow = -80;    // dBm; a dB sensor is compared with the same number
inline constexpr double kLQILow = 40;      // link quality units

// The sensor kind of one Home Assistant state from its entity id and attributes:
// "battery", "battery_low", "rssi", "lqi", or "" for no health sensor.
std::string healthKind(std::string_view entityID, const base::Json& attributes);

// Whether the trimmed name is one nobody recognises: a hexadecimal id, a dotted entity
// id, a maker's or radio's word, or a word that mixes letters and digits. An empty name
// is not.
bool unclearName(std::string_view name);

// The language indexes of the texts: 0 Chinese, 1 English, 2 Japanese, 3 Korean; any
// other index is English.
//
// The checkup tip of a new device from its parameters: "device" and the issue keys
// ("name", "room", "battery", "signal", "firmware", "offline").
std::string checkupText(int lang, const std::map<std::string, std::string>& params);
// The text of a maintenance prediction from its parameters ("kind", "name", "days",
// "rise"); any kind but "battery", "filter" and "fridge" renders as id.
std::string predictText(int lang, const std::map<std::string, std::string>& params, std::string_view id);

// One item of the system checkup.
struct CheckItem {
  std::string ID;      // the check, or "integration:"/"rule:" and its subject
  std::string Status;  // "ok", "warn" or "bad"
  std::string Say;     // the message key for the app
  std::map<std::string, base::Json> Args;  // omitted when empty
  std::string Fix;     // a fix name or "link:" and an app page; omitted when empty
  bool Auto = false;   // omitted when false
};
void jsonFields(base::JsonRecord& r, CheckItem& i);

// One memory sample of the hub process.
struct MemPoint {
  base::Time At;
  double HeapMB = 0;
  std::int64_t Tasks = 0;  // tasks running at that moment
};
void jsonFields(base::JsonRecord& r, MemPoint& p);

// The stored part of the system checkup ("system_checkup.json").
struct CheckSettings {
  bool AutoFix = true;
  std::vector<MemPoint> Samples;  // oldest first
  std::map<std::string, base::Time> Fixed;  // fix key to the time it was applied
};
void jsonFields(base::JsonRecord& r, CheckSettings& s);

// The settings of a state file's text: the defaults (automatic fixing on, nothing else)
// overlaid by what the text holds; the defaults alone for text that does not decode.
CheckSettings decodeCheckSettings(std::string_view text);

// The "disk" item at p percent used: warn from 80, bad from 90.
CheckItem diskItem(double p);
// The "memory" item at p percent used: warn from 92.
CheckItem memoryItem(double p);
// The "backup" item for the newest backup's time (none: no backup) at now: warn from 7
// whole days of age, bad from 30 and without any.
CheckItem backupItem(std::optional<base::Time> newest, base::Time now);
// The "core-memory" item for the stored samples and the heap in use now (MiB): warn
// once 48 samples show the smallest of the last 24 above twice and more than 100 MiB
// above the smallest of the first 24.
CheckItem growthItem(const std::vector<MemPoint>& samples, double heapNowMB);
// Sorts the items stably: "bad" first, then "warn", then the rest.
void sortItems(std::vector<CheckItem>& items);

}  // namespace tarvel::health
