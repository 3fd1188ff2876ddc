// The device check: a short report of one device in Chinese and English (online,
// battery, signal, firmware, name, room, binding to the 3D model, duplicate name and
// whether the hub can control it), built from the device checkup's open issues
// (deviceIssues, health.h) and the home state, and the new devices: those first seen
// (devices_seen.json, kept by the checkup) at most 72 hours ago, listed by
// GET /api/v1/guardian/new-devices and offered to the attention feed as "newdev:" items.
//
// Nothing is kept between calls: the first-seen memory is read afresh on every call.
// The functions read the home state store, the live engine and the setup store through
// their own locks and may run on any request thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "intel/attention.h"
#include "intel/shared.h"

namespace tarvel::model {
struct Device;
}  // namespace tarvel::model

namespace tarvel::api {

class Router;
class Server;

// One line of a check: key "online", "battery", "signal", "firmware", "name", "room",
// "binding", "duplicate" or "capabilities"; status "ok", "warn" or "unknown".
struct CheckResult {
  std::string Key;
  std::string Status;
  intel::Text Text;
};
void jsonFields(base::JsonRecord& r, CheckResult& c);

struct DeviceCheck {
  std::string Device;                  // the device id
  std::string Name;
  bool New = false;                    // first seen at most 72 hours ago
  std::optional<base::Time> FirstSeen;  // left out without a first-seen time
  std::vector<CheckResult> Checks;     // in the fixed order of the keys above
  std::string NameSuggestion;          // left out when empty
  int Warnings = 0;                    // the lines with status "warn"
};
void jsonFields(base::JsonRecord& r, DeviceCheck& c);

// The first-seen memory as devices_seen.json holds it now, read afresh: device id to the
// time it was first seen (the zero time for devices present when the memory began).
// Empty when the file is missing or unreadable, or the hub has no setup store. The
// checkup (health.h) writes the file.
std::map<std::string, base::Time> firstSeen(const Server& s);

// The Chinese noun of a device type used in name suggestions ("light" -> "灯"); "" for
// a type outside the table.
std::string typeNoun(std::string_view type);

// The check of device d first seen at firstSeen (the zero time when unknown), judged at
// now. Changes nothing.
DeviceCheck deviceCheck(Server& s, const model::Device& d, base::Time firstSeen, base::Time now);

// The checks of every device first seen at most 72 hours before now (the zero time
// never counts), latest first; none while the home model is not loaded.
std::vector<DeviceCheck> newDeviceChecks(Server& s, base::Time now);

// One attention item ("newdev:" and the device id) per new device with warnings, in the
// order of newDeviceChecks. Calls run one after another.
std::vector<intel::AttentionItem> newDeviceAttention(Server& s, base::Time now);

// GET /api/v1/devices/{id}/check (read level) and GET /api/v1/guardian/new-devices (read
// level, behind notGuest).
void routeDeviceCheck(Router& r, Server& s);

}  // namespace tarvel::api
