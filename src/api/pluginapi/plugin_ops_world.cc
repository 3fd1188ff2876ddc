// World operations of the Plugin API: the read side through which a plugin sees the
// home (time zone and mode, rooms with their live summary, the things of the 3D home,
// scenes, devices and their states, capability matches, occupancy, recent events).
// Every operation only reads; all but scene.preview and events.recent (which plan and
// read the event log) read memory alone and are reads of the handler table. rooms.list
// and devices.list are written straight into the reply; their values, and the room and
// device records, are parsed back from the same writer, so both forms are the same bytes.
// Each network thread keeps the last bytes of both lists and hands them out again while
// every revision they were made from stays.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include "api/ai.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/pluginapi.h"
#include "api/scenes.h"
#include "api/server.h"
#include "base/gofmt.h"
#include "intel/intel.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "live/home_controls.h"
#include "live/identity.h"
#include "live/world.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Caps the events.recent reply. It is counted after the class filter, so only kept events count
// towards it.
constexpr int kRecentEventsMax = 200;

// Missing or non-array values give an empty list, and non-string items are dropped silently.
std::vector<std::string> listArg(const base::Json& args, std::string_view key) {
  std::vector<std::string> out;
  const base::Json* v = args.Find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const base::Json& item : v->items())
    if (item.is_string()) out.push_back(item.string_value());
  return out;
}

// The setIf overloads leave a key out when the value is absent (or, for text, empty) rather than
// writing null or "".
void setIf(base::Json& o, std::string_view key, const std::optional<double>& v) {
  if (v.has_value()) o.Set(key, *v);
}
void setIf(base::Json& o, std::string_view key, const std::optional<bool>& v) {
  if (v.has_value()) o.Set(key, *v);
}
void setIf(base::Json& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

// A number as a Json value holds it: null when it has no JSON form.
void writeNumber(base::JsonWriter& w, double v) {
  // NaN and the infinities have no JSON number form, so they are written as null.
  if (std::isfinite(v)) {
    w.Double(v);
  } else {
    w.Null();
  }
}
// A present value always writes its key, which can then hold null when the number is not finite.
void writeIf(base::JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  if (!v.has_value()) return;
  w.Key(key);
  writeNumber(w, *v);
}
// Empty text leaves the key out altogether.
void writeIf(base::JsonWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}
void writeText(base::JsonWriter& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}

// What write writes, as a value.
base::Json valueOf(const std::function<void(base::JsonWriter&)>& write) {
  // Uses the same compact options as writeKept, so a value parsed here and the bytes a list writes
  // come from the same output. If parsing fails, the default Json is returned.
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  write(w);
  return base::ParseJson(w.text()).value_or(base::Json());
}

// A room with its live state, st (null when the engine has none for it).
void writeRoom(base::JsonWriter& w, Server& s, const std::string& roomID, const std::map<std::string, std::string>& rooms,
               bool occupancy, const live::RoomLiveState* st) {
  w.BeginObject();
  writeText(w, "id", roomID);
  auto n = rooms.find(roomID);
  // An unknown room id gets an empty name rather than an error.
  writeText(w, "name", n != rooms.end() ? n->second : std::string());
  if (s.Live != nullptr) {
    if (st != nullptr) {
      w.Key("lighting");
      w.BeginObject();
      w.Key("on");
      w.Int(static_cast<std::int64_t>(st->Lighting.On));
      w.Key("total");
      w.Int(static_cast<std::int64_t>(st->Lighting.Total));
      w.Key("brightness");
      writeNumber(w, st->Lighting.Brightness);
      w.EndObject();
      w.Key("environment");
      w.BeginObject();
      writeIf(w, "temperature", st->Environment.Temperature);
      writeIf(w, "humidity", st->Environment.Humidity);
      writeIf(w, "illuminance", st->Environment.Illuminance);
      w.EndObject();
      w.Key("climate");
      w.BeginObject();
      writeIf(w, "hvac", st->Climate.HVAC);
      writeIf(w, "target", st->Climate.Target);
      w.EndObject();
      w.Key("access");
      w.BeginObject();
      w.Key("openDoors");
      w.Int(static_cast<std::int64_t>(st->Access.OpenDoors));
      w.Key("openWindows");
      w.Int(static_cast<std::int64_t>(st->Access.OpenWindows));
      w.EndObject();
      w.Key("unavailable");
      w.Int(static_cast<std::int64_t>(st->Unavailable));
      writeText(w, "freshness", st->Freshness);
      // The summary is built from the same lighting and temperature written above.
      writeText(w, "summary", roomSummary(st->Lighting.On > 0, st->Environment.Temperature));
    }
    // The occupancy flag comes from the session's presence.read permission in both callers.
    if (occupancy)
      if (auto b = s.Live->Occupancy(roomID)) {
        writeText(w, "occupancy", b->State);
        w.Key("occupancyStrength");
        writeNumber(w, b->Strength);
        writeText(w, "occupancyFreshness", b->Freshness);
      }
  }
  w.EndObject();
}

void writeRoom(base::JsonWriter& w, Server& s, const std::string& roomID, const std::map<std::string, std::string>& rooms,
               bool occupancy) {
  // A single-room read queries the engine once for this room; rooms.list instead reads every state
  // in one call.
  std::optional<live::RoomLiveState> st = s.Live != nullptr ? s.Live->RoomState(roomID) : std::nullopt;
  writeRoom(w, s, roomID, rooms, occupancy, st ? &*st : nullptr);
}

// Writes the room name, or "" for a room missing from the map, and capabilities in deviceCaps'
// sorted order. The one writer serves both devices.list and device.get.
void writeDevice(base::JsonWriter& w, const model::Device& d, const std::map<std::string, std::string>& rooms) {
  w.BeginObject();
  writeText(w, "id", d.ID);
  writeText(w, "name", d.Name);
  writeText(w, "room", d.Room);
  auto n = rooms.find(d.Room);
  writeText(w, "roomName", n != rooms.end() ? n->second : std::string());
  writeText(w, "type", d.Type);
  w.Key("online");
  w.Bool(d.Online);
  w.Key("capabilities");
  w.BeginArray();
  for (const std::string& c : deviceCaps(d)) w.String(c);
  w.EndArray();
  w.Key("actions");
  w.BeginArray();
  for (const std::string& a : d.Actions) w.String(a);
  w.EndArray();
  w.EndObject();
}

base::Json timeJSON(const base::Time& t) { return base::Json(base::FormatRFC3339Nano(t)); }

// No store and a failed read give the same unavailable error, so callers cannot tell them apart.
base::Result<std::vector<model::Device>> storeDevices(Server& s, std::string_view room) {
  if (s.store == nullptr) return opErr("unavailable", "devices are not loaded yet");
  auto devices = s.store->Devices(room, "");
  if (!devices.ok()) return opErr("unavailable", "devices are not loaded yet");
  return devices;
}

// timeZone falls back to "UTC" without a store. The mode is serialized and parsed back; it is left
// out when there is no engine or either step fails.
base::Json homeGet(Server& s) {
  base::Json out = base::Json::Object();
  out.Set("timeZone", s.store != nullptr ? s.store->TimeZone().name() : std::string("UTC"));
  out.Set("rooms", static_cast<std::int64_t>(roomIDs(s).size()));
  out.Set("pluginApi", std::string(kPluginAPIVersion));
  if (s.Live != nullptr) {
    auto text = base::ToJson(s.Live->controls()->Mode());
    if (text.ok())
      if (auto mode = base::ParseJson(*text); mode.ok()) out.Set("mode", std::move(mode).value());
  }
  return out;
}

// The last value of one read that a thread wrote, with the key it was made under.
template <typename Key>
struct KeptValue {
  // Empty until the first successful write, so the first call on each thread always builds the
  // value.
  std::optional<Key> key;
  std::string text;
};

// Writes what make writes, or the kept bytes while the key stays. The key names
// everything the value is made from (the revisions of what it reads, the arguments) and
// is taken before make reads anything, so kept bytes are never older than their key.
template <typename Key, typename Make>
base::Status writeKept(KeptValue<Key>& kept, Key key, base::JsonWriter& w, Make&& make) {
  // Matches only once a key is held and equals the new one.
  if (kept.key == key) {
    w.Raw(kept.text);
    return base::Ok();
  }
  base::JsonWriter own(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  // On a failed make nothing reaches w and the kept value is left as it was, so the next call
  // tries again instead of replaying an error.
  RETURN_IF_ERROR(make(own));
  TRY(std::string text, own.Finish());
  w.Raw(text);
  // The key is stored only together with the bytes it describes.
  kept.key = std::move(key);
  kept.text = std::move(text);
  return base::Ok();
}

base::Status writeRoomsList(Server& s, plugins::Session& session, base::JsonWriter& w) {
  const bool occupancy = session.Can("presence.read");
  // The room names (and the ids without an engine) follow the store's model revision;
  // the ids, live states and beliefs the engine's rooms revision.
  using Key = std::tuple<const store::Store*, std::uint64_t, const live::Engine*, std::uint64_t>;
  // The key does not include the permission, so the two slots keep occupancy bytes from being
  // replayed to a session without presence.read. Sessions of both kinds can then alternate without
  // rebuilding.
  thread_local KeptValue<Key> kept[2];  // without and with the occupancy members
  // The store and engine pointers are part of the key, so a replaced store or engine misses the
  // kept bytes even when its revision numbers happen to match. A missing side counts as revision
  // 0.
  Key key{s.store, s.store != nullptr ? s.store->ModelRevision() : 0, s.Live.get(),
          s.Live != nullptr ? s.Live->RoomsRevision() : 0};
  return writeKept(kept[occupancy ? 1 : 0], std::move(key), w, [&](base::JsonWriter& own) {
    const std::map<std::string, std::string> names = roomNames(s);
    own.BeginObject();
    own.Key("rooms");
    own.BeginArray();
    // Every room's live state in one read of the engine, by room id as the ids are.
    const std::vector<live::RoomLiveState> states =
        s.Live != nullptr ? s.Live->RoomStates() : std::vector<live::RoomLiveState>{};
    auto state = states.begin();
    for (const std::string& id : roomIDs(s)) {
      while (state != states.end() && state->RoomID < id) ++state;
      writeRoom(own, s, id, names, occupancy, state != states.end() && state->RoomID == id ? &*state : nullptr);
    }
    own.EndArray();
    own.EndObject();
    return base::Ok();
  });
}

// The room must be in the name map, otherwise not_found quotes the asked-for room. This read is
// built fresh on each call, with no kept bytes.
base::Result<base::Json> roomGet(Server& s, plugins::Session& session, const base::Json& args) {
  const std::string room = textArg(args, "room");
  const std::map<std::string, std::string> names = roomNames(s);
  if (names.count(room) == 0) return opErr("not_found", "no room " + base::QuoteCut(room));
  return roomDTO(s, room, names, session.Can("presence.read"));
}

// Maps each resolved identity id back to the store's device id, so entity bindings, which hold
// identity ids, can be reported as store device ids.
base::Result<base::Json> entitiesList(Server& s, plugins::Session& session, const base::Json& args) {
  if (s.Live == nullptr) return opErr("unavailable", "the home model is not running");
  std::map<std::string, std::string> byIdentity;
  if (s.store != nullptr)
    if (auto devices = s.store->Devices("", ""); devices.ok())
      for (const model::Device& d : *devices)
        if (auto id = s.Live->ids().Resolve(d.ID)) byIdentity[id->ID] = d.ID;
  const bool showDevices = session.Can("device.read");
  base::Json list = base::Json::Array();
  // The "room" argument goes to the world unchanged, including when it is empty.
  for (const live::WorldEntity& e : s.Live->world().Entities(textArg(args, "room"))) {
    base::Json o = base::Json::Object();
    o.Set("id", e.ID);
    o.Set("kind", e.Kind);
    o.Set("room", e.RoomID);
    o.Set("category", e.Category);
    o.Set("label", e.Label);
    base::Json pos = base::Json::Array(), size = base::Json::Array();
    for (double v : {e.Position.X, e.Position.Y, e.Position.Z}) pos.Push(v);
    for (double v : {e.Size.X, e.Size.Y, e.Size.Z}) size.Push(v);
    o.Set("position", std::move(pos));
    o.Set("size", std::move(size));
    o.Set("level", static_cast<std::int64_t>(e.Level));
    // The device is shown only with device.read, and only when the binding's device resolves
    // through the map built above.
    if (showDevices)
      if (auto b = s.Live->world().Binding(e.ID))
        if (auto it = byIdentity.find(b->DeviceID); it != byIdentity.end()) o.Set("device", it->second);
    list.Push(std::move(o));
  }
  base::Json out = base::Json::Object();
  out.Set("entities", std::move(list));
  return out;
}

base::Json scenesList(Server& s) {
  base::Json list = base::Json::Array();
  if (s.store != nullptr)
    for (const ha::State& st : s.store->StatesWithPrefix({"scene."})) {
      std::string name = st.entity_id;
      // Falls back to the entity id when friendly_name is missing, not a string or empty.
      if (const base::Json* f = st.attributes.Find("friendly_name"); f != nullptr && f->is_string() && !f->string_value().empty())
        name = f->string_value();
      // Searches from the start each time; the replacement contains no " * ", so the loop ends.
      // For example, "Evening * Relax" becomes "Evening · Relax".
      for (std::size_t at; (at = name.find(" * ")) != std::string::npos;) name.replace(at, 3, " · ");
      base::Json o = base::Json::Object();
      o.Set("id", st.entity_id);
      o.Set("name", name);
      list.Push(std::move(o));
    }
  base::Json out = base::Json::Object();
  out.Set("scenes", std::move(list));
  return out;
}

base::Status writeDevicesList(Server& s, const base::Json& args, base::JsonWriter& w) {
  // The store's model revision moves with every device and room change.
  using Key = std::tuple<const store::Store*, std::uint64_t, std::string, std::string>;
  // One slot per thread. The key holds both filters, so calls alternating between filters rebuild
  // the list each time.
  thread_local KeptValue<Key> kept;
  const std::string room = textArg(args, "room");
  const std::string cap = textArg(args, "capability");
  Key key{s.store, s.store != nullptr ? s.store->ModelRevision() : 0, room, cap};
  return writeKept(kept, std::move(key), w, [&](base::JsonWriter& own) -> base::Status {
    // Without a store or devices, the error is returned and nothing is kept.
    TRY(std::vector<model::Device> devices, storeDevices(s, room));
    const std::map<std::string, std::string> names = roomNames(s);
    own.BeginObject();
    own.Key("devices");
    own.BeginArray();
    for (const model::Device& d : devices)
      if (cap.empty() || hasCap(d, cap)) writeDevice(own, d, names);
    own.EndArray();
    own.EndObject();
    return base::Ok();
  });
}

// A read's value from its writer: the writer's error, or what it wrote.
base::Result<base::Json> writtenValue(const std::function<base::Status(base::JsonWriter&)>& write) {
  base::Status st = base::Ok();
  base::Json value = valueOf([&](base::JsonWriter& w) { st = write(w); });
  if (!st.ok()) return std::move(st).error();
  return value;
}

// An empty id or a missing store gives the same not_found as an unknown device.
base::Result<model::Device> oneDevice(Server& s, const base::Json& args) {
  const std::string id = textArg(args, "device");
  if (s.store == nullptr || id.empty()) return opErr("not_found", "no such device");
  auto found = s.store->Device(id);
  if (!found.has_value()) return opErr("not_found", "no such device");
  return found->first;
}

// Lists only rooms for which the engine holds a belief, in room id order; without an engine the
// list is empty.
base::Json presenceRooms(Server& s) {
  base::Json list = base::Json::Array();
  if (s.Live != nullptr)
    for (const std::string& id : roomIDs(s))
      if (auto b = s.Live->Occupancy(id)) {
        base::Json o = base::Json::Object();
        o.Set("room", id);
        o.Set("state", b->State);
        o.Set("strength", b->Strength);
        o.Set("freshness", b->Freshness);
        o.Set("since", timeJSON(b->Since));
        list.Push(std::move(o));
      }
  base::Json out = base::Json::Object();
  out.Set("rooms", std::move(list));
  return out;
}

base::Result<base::Json> eventsRecent(Server& s, plugins::Session& session, const base::Json& args) {
  base::Json list = base::Json::Array();
  base::Json out = base::Json::Object();
  // Without an engine the reply is an empty list, and minutes is not checked at all.
  if (s.Live == nullptr) {
    out.Set("events", std::move(list));
    return out;
  }
  const double minutes = argNum(args, "minutes", 15);
  // The negated range test also rejects NaN.
  if (!(minutes >= 1 && minutes <= 60))
    return opErr("bad_request", "minutes must be 1–60 (longer history needs history.read)");
  live::EventQuery q;
  // Fractional minutes are truncated toward zero, so 2.9 gives a two-minute window.
  q.Since = s.Live->Now().Add(-std::chrono::minutes(static_cast<int>(std::trunc(minutes))));
  // Only event classes listed in the plugin's manifest pass the filter.
  const std::set<std::string, std::less<>> classes(session.Manifest().Events.begin(), session.Manifest().Events.end());
  const bool showDevices = session.Can("device.read");
  int kept = 0;
  // Events keep the order Query returns them in; the cap stops the loop after 200 kept events.
  for (const live::HomeEvent& e : s.Live->events().Query(q)) {
    if (classes.count(eventClass(e.Type)) == 0) continue;
    list.Push(pluginEventDTO(showDevices, e));
    if (++kept >= kRecentEventsMax) break;
  }
  out.Set("events", std::move(list));
  return out;
}

// The intelligence's daily summaries of the last `days` dates before today in the home's
// zone, oldest first; a date whose summary cannot be read is left out.
base::Result<base::Json> historyDaily(Server& s, const base::Json& args) {
  if (!s.Intel || s.Live == nullptr) return opErr("unavailable", "home intelligence is not running");
  // Truncated before the range check, so 0.5 becomes 0 and is rejected, while 60.9 becomes 60 and
  // passes.
  const double days = std::trunc(argNum(args, "days", 7));
  if (!(days >= 1 && days <= 60)) return opErr("bad_request", "days must be 1–60");
  const base::Time today = s.Intel->zone().In(s.Live->Now());
  base::Json list = base::Json::Array();
  // Counting k down gives oldest first: days = 3 asks for today−3, today−2, then today−1.
  for (int k = static_cast<int>(days); k >= 1; --k) {
    base::Result<intel::DailySummary> d = s.Intel->Daily(intel::dateTextPlusDays(today, -k));
    if (!d.ok()) continue;
    base::Json o = base::Json::Object();
    o.Set("date", d->Date);
    o.Set("complete", d->Complete);
    o.Set("automationRuns", d->AutomationRuns);
    o.Set("actionsVerified", d->ActionsVerified);
    o.Set("actionsNotVerified", d->ActionsNotVerified);
    o.Set("manualLightChanges", d->ManualLightChanges);
    // Only the number of anomalies raised is reported, not their contents.
    o.Set("anomalies", static_cast<std::int64_t>(d->AnomaliesRaised.size()));
    o.Set("awayMinutes", d->AwayMinutes);
    list.Push(std::move(o));
  }
  base::Json out = base::Json::Object();
  out.Set("days", std::move(list));
  return out;
}

}  // namespace

namespace {

// Calls fn once with each capability of a device, in no particular order.
template <typename F>
void eachCap(const model::Device& d, F&& fn) {
  const model::Capabilities& c = d.Caps;
  const std::string& t = d.Type;
  auto add = [&](bool when, std::string_view cap) {
    if (when) fn(cap);
  };
  add(c.power || t == "light" || t == "switch" || t == "fan", "power");
  add(c.brightness, "brightness");
  add(c.color, "color");
  add(c.colorTemperature, "colorTemperature");
  add(c.temperature, "temperature");
  add(c.humidity, "humidity");
  add(c.occupancy, "presence");
  add(c.motion, "motion");
  add(c.illuminance, "illuminance");
  add(c.fanSpeed, "fanSpeed");
  add(c.position, "position");
  add(c.openClose, "openClose");
  add(c.media, "mediaPlayback");
  add(c.volume, "volume");
  add(c.energyMeter, "energy");
  add(c.powerMeter, "powerConsumption");
  add(c.battery, "battery");
  add(c.contact && (t == "door" || t == "binarySensor" || t == "sensor" || t == "contact"), "door");
  add(c.hvacMode || c.targetTemperature, "climate");
  add(c.lock, "lock");
  add(t == "leakSensor", "leak");
  add(t == "smokeSensor", "smoke");
  add(t == "window", "window");
}

}  // namespace

// Sorted so replies list capabilities in a stable order. Each name is added by one line only, so
// none repeats.
std::vector<std::string> deviceCaps(const model::Device& d) {
  std::vector<std::string> caps;
  eachCap(d, [&](std::string_view cap) { caps.emplace_back(cap); });
  std::sort(caps.begin(), caps.end());
  return caps;
}

// Walks every capability with no early exit; a device without the capability gives false.
bool hasCap(const model::Device& d, std::string_view cap) {
  bool found = false;
  eachCap(d, [&](std::string_view c) { found = found || c == cap; });
  return found;
}

// A missing store or failed device read becomes unavailable before any matching is done.
base::Result<base::Json> capabilityMatch(Server& s, const std::vector<std::string>& required,
                                         const std::vector<std::string>& optional) {
  TRY(std::vector<model::Device> devices, storeDevices(s, ""));
  return matchCapabilities(devices, roomNames(s), required, optional);
}

base::Json matchCapabilities(const std::vector<model::Device>& devices, const std::map<std::string, std::string>& names,
                             const std::vector<std::string>& required, const std::vector<std::string>& optional) {
  // Room id to capability to the devices that supply it.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> rooms;
  for (const model::Device& d : devices) {
    // Devices without a room take no part in matching.
    if (d.Room.empty()) continue;
    auto& room = rooms[d.Room];
    for (const std::string& cap : deviceCaps(d)) room[cap].push_back(d.ID);
  }
  base::Json fit = base::Json::Array(), partial = base::Json::Array();
  auto ids = [](const std::vector<std::string>& v) {
    base::Json a = base::Json::Array();
    for (const std::string& x : v) a.Push(x);
    return a;
  };
  // Rooms come out in room id order (map order), and each capability's device ids in store order.
  for (const auto& [room, caps] : rooms) {
    base::Json have = base::Json::Object(), opt = base::Json::Object(), missing = base::Json::Array();
    for (const std::string& cap : required) {
      if (auto it = caps.find(cap); it != caps.end()) {
        have.Set(cap, ids(it->second));
      } else {
        missing.Push(cap);
      }
    }
    for (const std::string& cap : optional)
      if (auto it = caps.find(cap); it != caps.end()) opt.Set(cap, ids(it->second));
    // A room with none of the required capabilities is skipped; with some it is partial, with all
    // it is fit. For example, with requires [power, motion], a room with only power has missing
    // [motion], size 1 < 2, so it is partial. An empty requires list makes every room with a
    // device fit.
    if (!missing.empty() && missing.size() >= required.size()) continue;
    base::Json o = base::Json::Object();
    o.Set("room", room);
    auto n = names.find(room);
    o.Set("roomName", n != names.end() ? n->second : std::string());
    o.Set("devices", std::move(have));
    o.Set("optional", std::move(opt));
    if (missing.empty()) {
      fit.Push(std::move(o));
    } else {
      o.Set("missing", std::move(missing));
      partial.Push(std::move(o));
    }
  }
  base::Json out = base::Json::Object();
  out.Set("fit", std::move(fit));
  out.Set("partial", std::move(partial));
  return out;
}

// Produced by the same writer as the devices.list entries, so both forms match.
base::Json deviceDTO(const model::Device& d, const std::map<std::string, std::string>& rooms) {
  return valueOf([&](base::JsonWriter& w) { writeDevice(w, d, rooms); });
}

base::Json stateDTO(const model::Device& d, const base::Time& now) {
  const model::DeviceState& st = d.State;
  base::Json state = base::Json::Object();
  setIf(state, "power", st.power);
  setIf(state, "brightness", st.brightness);
  setIf(state, "colorTemperature", st.colorTemperature);
  setIf(state, "temperature", st.temperature);
  setIf(state, "humidity", st.humidity);
  setIf(state, "illuminance", st.illuminance);
  setIf(state, "motion", st.motion);
  setIf(state, "presence", st.occupancy);
  setIf(state, "open", st.contactOpen);
  setIf(state, "position", st.position);
  setIf(state, "fanSpeed", st.fanSpeed);
  setIf(state, "battery", st.battery);
  setIf(state, "powerW", st.powerW);
  setIf(state, "energyKWh", st.energyKWh);
  setIf(state, "targetTemperature", st.targetTemperature);
  setIf(state, "hvacMode", st.hvacMode);
  setIf(state, "mediaState", st.mediaState);
  setIf(state, "volume", st.volume);
  setIf(state, "locked", st.locked);
  // Offline devices are "offline". Online devices are "stale" when their last change is over 24
  // hours old and they report a temperature, humidity or illuminance reading; otherwise they are
  // "live".
  std::string freshness = d.Online ? "live" : "offline";
  if (d.Online && st.lastChanged.has_value() && now.Sub(*st.lastChanged) > std::chrono::hours(24) &&
      (st.temperature || st.humidity || st.illuminance))
    freshness = "stale";
  base::Json o = base::Json::Object();
  o.Set("device", d.ID);
  o.Set("online", d.Online);
  o.Set("state", std::move(state));
  o.Set("quality", d.Online ? "ok" : "unavailable");
  o.Set("freshness", freshness);
  if (st.lastChanged.has_value()) {
    o.Set("lastChanged", timeJSON(*st.lastChanged));
    // duration_cast truncates, so a change 90.7 s ago gives 90.
    o.Set("ageSeconds", static_cast<std::int64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(now.Sub(*st.lastChanged)).count()));
  }
  return o;
}

// The engine's rooms are preferred over the store's, and a failed store read gives no ids. They
// are sorted, which writeRoomsList's merge depends on.
std::vector<std::string> roomIDs(Server& s) {
  std::vector<std::string> ids;
  if (s.Live != nullptr) {
    ids = s.Live->RoomIDs();
  } else if (s.store != nullptr) {
    if (auto rooms = s.store->Rooms(); rooms.ok())
      for (const model::Room& r : *rooms) ids.push_back(r.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string roomSummary(bool lit, std::optional<double> temperature) {
  std::string out = lit ? "lit" : "";
  if (temperature.has_value()) {
    // Rounds to one decimal before formatting: lit with 21.46 becomes 21.5, joined as "lit · "
    // plus the number and "°". Unlit with no temperature gives "".
    const double rounded = std::round(*temperature * 10) / 10;  // half away from zero
    if (!out.empty()) out += " · ";
    out += base::FormatG(rounded) + "°";
  }
  return out;
}

base::Json roomDTO(Server& s, const std::string& roomID, const std::map<std::string, std::string>& rooms,
                   bool occupancy) {
  return valueOf([&](base::JsonWriter& w) { writeRoom(w, s, roomID, rooms, occupancy); });
}

// rooms.list and devices.list each get two handlers: one returns a parsed value through
// writtenValue, the other writes straight into the reply. Both call the same writer, so their
// bytes agree.
void worldOps(Server& s, OpTable& t) {
  using Args = const base::Json&;
  using Ctx = const base::Context&;
  using Sess = plugins::Session&;
  t["home.get"] = readOp([&s](Ctx, Sess, Args) -> base::Result<base::Json> { return homeGet(s); });
  t["rooms.list"] = readOp(
      [&s](Ctx, Sess session, Args) {
        return writtenValue([&](base::JsonWriter& w) { return writeRoomsList(s, session, w); });
      },
      [&s](Sess session, Args, base::JsonWriter& w) { return writeRoomsList(s, session, w); });
  t["room.get"] = readOp([&s](Ctx, Sess session, Args args) { return roomGet(s, session, args); });
  t["entities.list"] = readOp([&s](Ctx, Sess session, Args args) { return entitiesList(s, session, args); });
  t["relations.list"] = readOp([&s](Ctx, Sess, Args) -> base::Result<base::Json> {
    // The room adjacency of the intelligence's relation graph; none without it.
    base::Json adjacent = base::Json::Array();
    // Without the intelligence, adjacency is an empty list.
    if (s.Intel)
      for (const intel::Relation& r : s.Intel->Relations("", "ADJACENT_TO", "")) {
        base::Json pair = base::Json::Object();
        pair.Set("a", r.Subject);
        pair.Set("b", r.Object);
        pair.Set("source", r.Source);
        adjacent.Push(std::move(pair));
      }
    base::Json out = base::Json::Object();
    out.Set("adjacent", std::move(adjacent));
    return out;
  });
  t["scenes.list"] = readOp([&s](Ctx, Sess, Args) -> base::Result<base::Json> { return scenesList(s); });
  t["scene.preview"] = [&s](Ctx ctx, Sess, Args args) -> base::Result<base::Json> {
    const std::string id = textArg(args, "scene");
    // A wrong prefix, an unknown scene, or intelligence that is missing or disabled all give the
    // same not_found.
    if (id.rfind("scene.", 0) != 0 || s.store == nullptr || !s.store->StateOf(id) || !s.Intel ||
        !s.Intel->flags().Enabled)
      return opErr("not_found", "no such scene (or home intelligence is off)");
    auto [targets, known] = sceneTargets(s, ctx, id);
    // The plan is serialized and parsed back into the reply value.
    TRY(std::string text, base::ToJson(s.Intel->PlanScene(id, sceneName(s, id), targets, known)));
    return base::ParseJson(text);
  };
  t["devices.list"] = readOp(
      [&s](Ctx, Sess, Args args) {
        return writtenValue([&](base::JsonWriter& w) { return writeDevicesList(s, args, w); });
      },
      [&s](Sess, Args args, base::JsonWriter& w) { return writeDevicesList(s, args, w); });
  t["device.get"] = readOp([&s](Ctx, Sess, Args args) -> base::Result<base::Json> {
    TRY(model::Device d, oneDevice(s, args));
    return deviceDTO(d, roomNames(s));
  });
  t["state.get"] = readOp([&s](Ctx, Sess, Args args) -> base::Result<base::Json> {
    TRY(model::Device d, oneDevice(s, args));
    // Uses the engine's clock when it runs, so ages and freshness agree with the engine's time;
    // otherwise the wall clock is used.
    return stateDTO(d, s.Live != nullptr ? s.Live->Now() : base::Time::Now());
  });
  t["capabilities.match"] = readOp([&s](Ctx, Sess, Args args) {
    return capabilityMatch(s, listArg(args, "requires"), listArg(args, "optional"));
  });
  t["presence.rooms"] = readOp([&s](Ctx, Sess, Args) -> base::Result<base::Json> { return presenceRooms(s); });
  t["events.recent"] = [&s](Ctx, Sess session, Args args) { return eventsRecent(s, session, args); };
  t["history.daily"] = [&s](Ctx, Sess, Args args) { return historyDaily(s, args); };
}

}  // namespace tarvel::api
