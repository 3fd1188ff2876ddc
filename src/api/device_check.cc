// The device check and the new devices (see device_check.h).
#include "api/device_check.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "api/ai.h"
#include "api/guard.h"
#include "api/guardian.h"
#include "api/health.h"
#include "api/insights.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "live/engine.h"
#include "live/identity.h"
#include "live/world.h"
#include "model/device.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// A device counts as new for 72 hours after it was first seen.
constexpr auto kNewWindow = std::chrono::hours(72);

bool isNew(base::Time firstSeen, base::Time now) {
  // A zero time means never seen, which is never new. The bound is inclusive: exactly 72 hours
  // after first sight still counts.
  return !firstSeen.IsZero() && now.Sub(firstSeen) <= kNewWindow;
}

// Appends a check line and counts its warning, so Warnings always equals the number of "warn"
// lines added through it.
struct Lines {
  DeviceCheck& c;
  void add(std::string key, std::string status, std::string zh, std::string en) {
    if (status == "warn") c.Warnings++;
    c.Checks.push_back({std::move(key), std::move(status), intel::Text{std::move(zh), std::move(en)}});
  }
};

// An unknown room id gives "", which then appears as an empty name in texts and suggestions.
std::string nameOf(const std::map<std::string, std::string>& rooms, const std::string& id) {
  auto it = rooms.find(id);
  return it == rooms.end() ? "" : it->second;
}

// The room of the thing bound to the device in the 3D model; "" without a live engine,
// a binding or a room.
std::string boundRoom(Server& s, const model::Device& d) {
  if (!s.Live) return "";
  // The device id is first resolved to a live identity, and that identity's id is what the world
  // binds to an entity.
  std::shared_ptr<const live::DeviceIdentity> id = s.Live->ids().Resolve(d.ID);
  if (!id) return "";
  auto bound = s.Live->world().EntityOfDevice(id->ID);
  return bound ? bound->first.RoomID : "";
}

}  // namespace

void jsonFields(base::JsonRecord& r, CheckResult& c) {
  r.Name("api.CheckResult").Field("key", c.Key).Field("status", c.Status).Field("text", c.Text);
}

void jsonFields(base::JsonRecord& r, DeviceCheck& c) {
  r.Name("api.DeviceCheck")
      .Field("device", c.Device)
      .Field("name", c.Name)
      .Field("new", c.New)
      .Field("firstSeen", c.FirstSeen, base::kJsonOmitEmpty)
      .Field("checks", c.Checks)
      .Field("nameSuggestion", c.NameSuggestion, base::kJsonOmitEmpty)
      .Field("warnings", c.Warnings);
}

// Maps a device type to a Chinese noun used in name suggestions; several types share one noun
// ("outlet" and "plug"), and an unlisted type gives "".
std::string typeNoun(std::string_view type) {
  static const std::map<std::string_view, std::string_view> nouns = {
      {"light", "灯"},       {"switch", "开关"},   {"outlet", "插座"},     {"plug", "插座"},
      {"sensor", "传感器"},  {"climate", "空调"},  {"cover", "窗帘"},      {"fan", "风扇"},
      {"lock", "门锁"},      {"tv", "电视"},       {"mediaPlayer", "音箱"}, {"speaker", "音箱"},
      {"vacuum", "扫地机"},  {"humidifier", "加湿器"}, {"camera", "摄像头"},
  };
  auto it = nouns.find(type);
  return it == nouns.end() ? "" : std::string(it->second);
}

// Lines are added in a fixed order: online, battery, signal, firmware, name, room, binding,
// duplicate, capabilities. Battery, signal, binding, duplicate and capabilities appear only when
// their case applies. issues is keyed by check name and stays empty without a store, so every
// issue-driven line then reads as fine.
DeviceCheck deviceCheck(Server& s, const model::Device& d, base::Time firstSeen, base::Time now) {
  DeviceCheck c;
  c.Device = d.ID;
  c.Name = d.Name;
  // A zero first-seen time leaves FirstSeen unset, so it is omitted from the JSON, and New false.
  if (!firstSeen.IsZero()) {
    c.FirstSeen = firstSeen;
    c.New = isNew(firstSeen, now);
  }
  std::map<std::string, std::string> issues;
  if (s.store != nullptr) issues = deviceIssues(*s.store, d);
  const std::map<std::string, std::string> rooms = roomNames(s);
  auto issue = [&](const char* key) -> const std::string* {
    auto it = issues.find(key);
    return it == issues.end() ? nullptr : &it->second;
  };
  Lines out{c};

  if (issue("offline"))
    out.add("online", "warn", "离线：检查电源或网络", "Offline: check its power or network");
  else
    out.add("online", "ok", "在线", "Online");

  if (d.State.battery) {
    // Warns only below health::kBatteryLow; a level equal to it counts as healthy.
    if (*d.State.battery < health::kBatteryLow)
      out.add("battery", "warn", "电量偏低，先换电池", "Battery low: replace it");
    else
      out.add("battery", "ok", "电量正常", "Battery healthy");
  }

  // The issue's value is quoted in both texts.
  if (const std::string* signal = issue("signal"))
    out.add("signal", "warn", "信号偏弱（" + *signal + "），挪近网关或加中继",
            "Weak signal (" + *signal + "): move it closer or add a repeater");

  if (const std::string* version = issue("firmware")) {
    out.add("firmware", "warn", "有固件更新（" + *version + "）", "A firmware update is available (" + *version + ")");
  } else {
    // With no firmware issue, "ok" needs the store to list update entities for the device;
    // otherwise, including without a store, the status is "unknown".
    const bool updatable = s.store != nullptr && !updateEntities(*s.store, d.ID).empty();
    if (updatable)
      out.add("firmware", "ok", "固件是最新的", "Firmware up to date");
    else
      out.add("firmware", "unknown", "无法查看固件状态", "Firmware status unavailable");
  }

  if (issue("name")) {
    out.add("name", "warn", "名字像型号，不好认", "The name looks like a model number");
    // The suggestion is the room's name followed by the noun, e.g. a light in a room named "客厅"
    // gives "客厅灯". An unknown room leaves the noun alone, and a type without a noun gives no
    // suggestion.
    if (std::string noun = typeNoun(d.Type); !noun.empty()) c.NameSuggestion = nameOf(rooms, d.Room) + noun;
  } else {
    out.add("name", "ok", "名字清楚", "Clear name");
  }

  const std::string bound = boundRoom(s, d);
  if (d.Room.empty()) {
    out.add("room", "warn", "还没放到房间里", "Not in a room yet");
  } else {
    const std::string room = nameOf(rooms, d.Room);
    // Room ids are compared, not names. No binding, or a binding in the same room, is consistent;
    // a mismatch warns with both room names.
    if (bound.empty() || bound == d.Room) {
      out.add("room", "ok", "房间一致（" + room + "）", "Room consistent (" + room + ")");
    } else {
      const std::string other = nameOf(rooms, bound);
      out.add("room", "warn", "Home Assistant 里在“" + room + "”，3D 户型里绑定的物体在“" + other + "”",
              "Home Assistant says " + room + "; the bound thing in the 3D model is in " + other);
    }
  }

  // Only meaningful with a live engine; without one no binding line is added at all.
  if (bound.empty() && s.Live)
    out.add("binding", "unknown", "还没在 3D 户型里绑定物体（可选）", "Not bound to a thing in the 3D model (optional)");

  if (s.store != nullptr) {
    // If listing devices fails, the duplicate check is skipped without a line.
    if (base::Result<std::vector<model::Device>> all = s.store->Devices("", ""); all.ok()) {
      const std::string_view mine = base::TrimSpace(d.Name);
      bool twin = std::any_of(all->begin(), all->end(), [&](const model::Device& o) {
        // Names are compared after trimming and without regard to case, and the device itself is
        // excluded by id. Two devices with blank names therefore count as twins.
        return o.ID != d.ID && base::EqualFold(base::TrimSpace(o.Name), mine);
      });
      if (twin)
        out.add("duplicate", "warn", "和另一个设备同名，可能是重复添加",
                "Same name as another device: possibly added twice");
    }
  }

  // A device without actions is flagged, except the two sensor types.
  if (d.Actions.empty() && d.Type != "sensor" && d.Type != "binarySensor")
    out.add("capabilities", "unknown", "Tarvel 还不能控制它（只能查看）", "Tarvel cannot control it yet (view only)");
  return c;
}

std::vector<DeviceCheck> newDeviceChecks(Server& s, base::Time now) {
  std::vector<DeviceCheck> out;
  // Without a store, or when listing fails, there are no new devices.
  if (s.store == nullptr) return out;
  base::Result<std::vector<model::Device>> devices = s.store->Devices("", "");
  if (!devices.ok()) return out;
  const std::map<std::string, base::Time> seen = firstSeen(s);
  for (const model::Device& d : *devices) {
    auto it = seen.find(d.ID);
    // Only devices with a first-seen time inside the window are checked, so every result has
    // FirstSeen set and the sort below may dereference it.
    if (it == seen.end() || !isNew(it->second, now)) continue;
    out.push_back(deviceCheck(s, d, it->second, now));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DeviceCheck& a, const DeviceCheck& b) { return *a.FirstSeen > *b.FirstSeen; });
  return out;
}

std::vector<intel::AttentionItem> newDeviceAttention(Server& s, base::Time now) {
  static std::mutex mu;  // feed requests that arrive together compute this one after another
  std::lock_guard<std::mutex> lock(mu);
  std::vector<intel::AttentionItem> items;
  for (const DeviceCheck& c : newDeviceChecks(s, now)) {
    // A new device with nothing to warn about yields no attention item.
    if (c.Warnings == 0) continue;
    std::string zh, en;
    for (const CheckResult& line : c.Checks) {
      if (line.Status != "warn") continue;
      // Warning texts are joined in check order, with a full-width semicolon for Chinese and "; "
      // for English.
      zh += (zh.empty() ? "" : "；") + line.Text.ZH;
      en += (en.empty() ? "" : "; ") + line.Text.EN;
    }
    intel::AttentionItem a;
    // The key is one per device, so the same device yields the same key on every feed.
    a.Key = "newdev:" + c.Device;
    a.Kind = "new_device";
    a.Severity = "info";
    a.Title = intel::Text{"新设备体检", "New device check"};
    a.DetailText = intel::Text{"新设备“" + c.Name + "”：" + zh, "New device “" + c.Name + "”: " + en};
    // Detail carries the English text of DetailText.
    a.Detail = a.DetailText->EN;
    a.Since = *c.FirstSeen;
    a.Score = 1.6;
    a.Action = "open_device";
    a.Ref = c.Device;
    items.push_back(std::move(a));
  }
  return items;
}

namespace {

void deviceCheckRoute(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::pair<model::Device, model::Binding>> d =
      s.store != nullptr ? s.store->Device(req.PathValue("id")) : std::nullopt;
  // Answers 404 both when there is no store and when the id is unknown.
  if (!d) return writeError(w, 404, "not_found", "no such device");
  const std::map<std::string, base::Time> seen = firstSeen(s);
  auto it = seen.find(d->first.ID);
  // A device with no first-seen record gets a zero time, so it is reported as not new and without
  // firstSeen.
  DeviceCheck c = deviceCheck(s, d->first, it == seen.end() ? base::Time{} : it->second, lightNow(s));
  writeJSON(w, 200, c);
}

void newDevicesRoute(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<DeviceCheck> checks = newDeviceChecks(s, lightNow(s));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("devices", checks);
    jw.EndObject();
  });
}

}  // namespace

void routeDeviceCheck(Router& r, Server& s) {
  r.Handle("GET /api/v1/devices/{id}/check", guardedRoute(s, auth::kScopeRead, deviceCheckRoute));
  // Both routes need read scope; the new-devices list is additionally wrapped in notGuest.
  r.Handle("GET /api/v1/guardian/new-devices",
           s.need(auth::kScopeRead, notGuest(s, [&s](base::ResponseWriter& w, base::Request& req) {
                    newDevicesRoute(s, w, req);
                  })));
}

}  // namespace tarvel::api
