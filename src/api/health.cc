// The device health report, the new-device checkup and the prediction tips over the
// home state store (see health.h).
#include "api/health.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <set>

#include "api/device_check.h"
#include "api/server.h"
#include "base/files.h"
#include "base/text.h"
#include "model/device.h"
#include "model/state_mapping.h"
#include "setup/store.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// The first-seen record's file name; checkupFile joins it to the setup directory.
constexpr const char kSeenFile[] = "devices_seen.json";
// Upper bound on how much of the first-seen file is read; a failed read is treated as no record.
constexpr std::size_t kSeenFileMax = 8 << 20;
// A device gets checkup tips only within 72 hours of when it was first seen.
constexpr auto kCheckupWindow = std::chrono::hours(72);


// Lowers ASCII letters. The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A missing or non-text attribute yields "".
std::string textAttr(const base::Json& attrs, std::string_view key) { return model::attrText(attrs, key).value_or(""); }

// The device id and name a health sensor is shown with.
std::pair<std::string, std::string> sensorOwner(const store::Store& st, const ha::State& state) {
  // Tries, in order: the hub device that owns the entity; then the entity's Home Assistant device,
  // taken as a hub device where one is bound to it; then that device's user-given name over its
  // own name. The id stays empty unless a hub device is found.
  std::string id, name;
  if (auto dev = st.DeviceOf(state.entity_id)) {
    id = dev->first;
    name = dev->second;
  } else if (auto reg = st.EntityReg(state.entity_id); reg && reg->device_id && !reg->device_id->empty()) {
    std::optional<std::pair<model::Device, model::Binding>> hub;
    if (auto hubID = st.DeviceOfHA(*reg->device_id)) hub = st.Device(*hubID);
    if (hub) {
      id = hub->first.ID;
      name = hub->first.Name;
    } else if (auto had = st.HADevice(*reg->device_id)) {
      name = had->name_by_user && !had->name_by_user->empty() ? *had->name_by_user : had->name;
    }
  }
  // Final fallback: an entity with no device name and no friendly_name, such as
  // "sensor.x_battery", is shown under its entity id.
  if (name.empty()) {
    name = textAttr(state.attributes, "friendly_name");
    if (name.empty()) name = state.entity_id;
  }
  return {id, name};
}

// Ascending and stable. Items without a value (battery_low ones) count as 0, so values {none, 15,
// 8} come out none, 8, 15, with valueless items keeping their order.
void sortByValue(std::vector<HealthItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const HealthItem& a, const HealthItem& b) { return a.Value.value_or(0) < b.Value.value_or(0); });
}

// Yields an empty map for an empty path, an unreadable file or bad JSON. A failed decode clears
// partial results, so the map is either whole or empty.
std::map<std::string, base::Time> readSeen(const std::string& path) {
  std::map<std::string, base::Time> read;
  if (path.empty()) return read;
  base::Result<std::string> text = base::ReadFileLimited(path, kSeenFileMax);
  if (!text.ok()) return read;
  base::JsonDecoder d;
  if (!d.Decode(*text, read).ok()) read.clear();
  return read;
}

// Truncates toward zero: 14.9 gives "14" and -3.7 gives "-3". NaN, infinities and magnitudes above
// 9e15 give "0", which keeps the cast inside the int64 range.
std::string integerText(double v) {
  const double cut = std::trunc(v);
  if (!std::isfinite(cut) || std::fabs(cut) > 9e15) return "0";
  return std::to_string(static_cast<std::int64_t>(cut));
}

}  // namespace

// The name is always written; every other empty field is left out of the JSON.
void jsonFields(base::JsonRecord& r, HealthItem& i) {
  r.Name("api.HealthItem")
      .Field("deviceId", i.DeviceID, base::kJsonOmitEmpty)
      .Field("name", i.Name)
      .Field("entity", i.Entity, base::kJsonOmitEmpty)
      .Field("value", i.Value, base::kJsonOmitEmpty)
      .Field("unit", i.Unit, base::kJsonOmitEmpty)
      .Field("since", i.Since, base::kJsonOmitEmpty);
}

// Sends the cutoffs as integers along with the lists, so a reader can see which thresholds
// produced them.
void toJson(const HealthReport& r, base::JsonWriter& jw) {
  jw.BeginObject();
  jw.Field("lowBattery", r.LowBattery).Field("offline", r.Offline);
  jw.Key("thresholds");
  jw.BeginObject();
  jw.Field("battery", static_cast<std::int64_t>(health::kBatteryLow))
      .Field("lqi", static_cast<std::int64_t>(health::kLQILow))
      .Field("rssi", static_cast<std::int64_t>(health::kRSSILow));
  jw.EndObject();
  jw.Field("weakSignal", r.WeakSignal);
  jw.EndObject();
}

// Two passes. Sensor states are sorted into weak signal and low battery, skipping unknown,
// unavailable and registry-disabled entities. Then every device that is not online is listed with
// its latest change time. Values must parse as numbers and fall strictly below the threshold.
base::Result<HealthReport> healthReport(const store::Store& st) {
  TRY(std::vector<model::Device> devices, st.Devices("", ""));
  HealthReport rep;
  // Keyed by owner: a device with both a percentage sensor and a battery_low sensor gets one item,
  // from whichever state the store yields first.
  std::set<std::string> lowDone;  // devices (or lone sensors) with a low-battery item
  for (const ha::State& state : st.StatesWithPrefix({"sensor.", "binary_sensor."})) {
    const std::string kind = health::healthKind(state.entity_id, state.attributes);
    if (kind.empty() || state.state == "unavailable" || state.state == "unknown") continue;
    if (auto reg = st.EntityReg(state.entity_id); reg && reg->disabled_by) continue;
    auto [id, name] = sensorOwner(st, state);
    const std::optional<double> value = model::parseDecimal(state.state);
    // A sensor with no hub device is its own owner, so lone sensors each get an item.
    const std::string owner = id.empty() ? state.entity_id : id;
    if (kind == "lqi" && value && *value < health::kLQILow) {
      rep.WeakSignal.push_back({id, name, state.entity_id, value, "LQI", std::nullopt});
    } else if (kind == "rssi" && value && *value < health::kRSSILow) {
      rep.WeakSignal.push_back({id, name, state.entity_id, value, "dBm", std::nullopt});
    } else if (kind == "battery" && value && *value < health::kBatteryLow) {
      if (lowDone.insert(owner).second) rep.LowBattery.push_back({id, name, state.entity_id, value, "%", std::nullopt});
    } else if (kind == "battery_low" && state.state == "on") {
      if (lowDone.insert(owner).second)
        rep.LowBattery.push_back({id, name, state.entity_id, std::nullopt, "", std::nullopt});
    }
  }
  for (const model::Device& d : devices) {
    if (d.Online) continue;
    HealthItem item{d.ID, d.Name, "", std::nullopt, "", std::nullopt};
    for (const std::string& e : st.DeviceEntities(d.ID)) {
      std::optional<ha::State> state = st.StateOf(e);
      // States without a change time are skipped; if none has one, Since stays unset and is left
      // out of the JSON.
      if (!state || state->last_changed.IsZero()) continue;
      if (!item.Since || state->last_changed > *item.Since) item.Since = state->last_changed;
    }
    rep.Offline.push_back(std::move(item));
  }
  sortByValue(rep.LowBattery);
  sortByValue(rep.WeakSignal);
  // Offline devices sort by name in byte order, after both value sorts put the weakest first.
  std::stable_sort(rep.Offline.begin(), rep.Offline.end(),
                   [](const HealthItem& a, const HealthItem& b) { return a.Name < b.Name; });
  return rep;
}

// Empty when there is no setup store or it has no directory; then nothing is read or written.
std::string checkupFile(const Server& s) {
  if (!s.Setup || s.Setup->Dir().empty()) return "";
  return base::JoinPath(s.Setup->Dir(), kSeenFile);
}

// Reads the file on every call, unlike checkups, which loads it once into CheckupState.
std::map<std::string, base::Time> firstSeen(const Server& s) { return readSeen(checkupFile(s)); }

// Collects update entities whose registry device is one of the registration's Home Assistant
// devices; there are none without a registration or its device ids.
std::vector<std::string> updateEntities(const store::Store& st, std::string_view deviceID) {
  std::vector<std::string> out;
  std::optional<store::Registration> reg = st.Registration(deviceID);
  if (!reg || reg->HADeviceIDs.empty()) return out;
  for (const ha::State& state : st.StatesWithPrefix({"update."})) {
    std::optional<ha::Entity> entry = st.EntityReg(state.entity_id);
    if (entry && entry->device_id &&
        std::find(reg->HADeviceIDs.begin(), reg->HADeviceIDs.end(), *entry->device_id) != reg->HADeviceIDs.end())
      out.push_back(state.entity_id);
  }
  return out;
}

// Each issue maps to the parameter its text uses, with "1" as a bare flag. A later entity
// overwrites an earlier one, so "signal" holds the last weak reading seen.
std::map<std::string, std::string> deviceIssues(const store::Store& st, const model::Device& d) {
  std::map<std::string, std::string> issues;
  if (health::unclearName(d.Name)) issues["name"] = d.Name;
  if (d.Room.empty()) issues["room"] = "1";
  // A battery at 12.7 is reported as "12".
  if (d.State.battery && *d.State.battery < health::kBatteryLow) issues["battery"] = integerText(*d.State.battery);
  std::vector<std::string> entities = st.DeviceEntities(d.ID);
  // Update entities are added only if not already among the device's entities, so none is checked
  // twice.
  for (std::string& e : updateEntities(st, d.ID))
    if (std::find(entities.begin(), entities.end(), e) == entities.end()) entities.push_back(std::move(e));
  for (const std::string& e : entities) {
    std::optional<ha::State> state = st.StateOf(e);
    if (!state) continue;
    // A pending update reports its latest version, possibly "", and skips the signal checks.
    if (e.starts_with("update.") && state->state == "on") {
      issues["firmware"] = textAttr(state->attributes, "latest_version");
      continue;
    }
    // Matching is on the lowercased id, so "sensor.Door_LinkQuality" counts as LQI. The LQI test
    // comes first, so such an id is never also judged as RSSI.
    const std::string id = lower(e);
    const std::optional<double> value = model::parseDecimal(state->state);
    if (id.find("linkquality") != std::string::npos || id.ends_with("_lqi")) {
      if (value && *value < health::kLQILow) issues["signal"] = state->state;
    } else if (id.find("rssi") != std::string::npos || textAttr(state->attributes, "device_class") == "signal_strength") {
      if (value && *value < health::kRSSILow) issues["signal"] = state->state;
    }
  }
  if (!d.Online) issues["offline"] = "1";
  return issues;
}

// The first-seen map is loaded once per CheckupState. If it starts out empty, every device found
// is stored with a zero time and never gets tips; only devices appearing after that are stamped
// with now.
std::vector<Insight> checkups(Server& s, CheckupState& cs, base::Time now) {
  const std::string path = checkupFile(s);
  if (!cs.loaded) {
    cs.first = readSeen(path);
    cs.loaded = true;
  }
  std::vector<Insight> out;
  if (s.store == nullptr) return out;
  base::Result<std::vector<model::Device>> devices = s.store->Devices("", "");
  if (!devices.ok() || devices->empty()) return out;
  const bool recording = !cs.first.empty();
  for (const model::Device& d : *devices) {
    auto it = cs.first.find(d.ID);
    if (it == cs.first.end()) {
      it = cs.first.emplace(d.ID, recording ? now : base::Time{}).first;
      cs.dirty = true;
    }
    // Example: first seen at 10:00, checked 73 hours later, is past the window and skipped.
    if (it->second.IsZero() || now.Sub(it->second) > kCheckupWindow) continue;
    std::map<std::string, std::string> issues = deviceIssues(*s.store, d);
    if (issues.empty()) continue;
    // Added only after the empty check, so a device with no issues yields no insight.
    issues["device"] = d.Name;
    Insight in;
    in.ID = "checkup|" + d.ID;
    in.Rule = "offline";
    in.Level = "tip";
    in.Device = d.ID;
    in.Params = std::move(issues);
    out.push_back(std::move(in));
  }
  // dirty is cleared only after a successful durable write, so a failed write is tried again on
  // the next call.
  if (cs.dirty && !path.empty()) {
    base::Result<std::string> text = base::ToJson(cs.first);
    if (text.ok() && base::WriteFileDurable(path, *text).ok()) cs.dirty = false;
  }
  return out;
}

std::string checkupText(int lang, const Insight& in) { return health::checkupText(lang, in.Params); }

// The ID is "predict|" + kind + "|" + entity, so each kind and entity pair gives one insight; days
// and rise are stored as decimal text.
Insight healthInsight(const std::string& kind, const std::string& entity, const std::string& name, int days,
                      double /*level*/, int rise) {
  Insight in;
  in.ID = "predict|" + kind + "|" + entity;
  in.Rule = "battery";
  in.Level = "tip";
  in.Entity = entity;
  in.Params = {{"name", name}, {"days", std::to_string(days)}, {"rise", std::to_string(rise)}, {"kind", kind}};
  return in;
}

// The insight's ID is passed along with its parameters.
std::string predictText(int lang, const Insight& in) { return health::predictText(lang, in.Params, in.ID); }

}  // namespace tarvel::api
