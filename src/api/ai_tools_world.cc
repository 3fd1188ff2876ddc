// The assistant's home-world tools: the live rooms with their state and occupancy
// belief, why a room is as it is, the recent semantic events, the things of the home
// model in a room, and the resolver from a spoken reference ("the lamp near the sofa")
// to a world entity and its bound device. A room a guest may not see does not exist for
// these tools.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "api/ai_agent.h"
#include "api/live.h"
#include "api/server.h"
#include "api/world_tools.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "live/identity.h"
#include "live/preview.h"

namespace tarvel::api {

namespace {

// Answers the assistant's questions about the home from the live engine and its world model,
// turning rooms, readings, events and modelled things into JSON replies. resolveRoom turns spoken
// room text into a room id and is the first step of every per-room tool. matchEntity, dist and
// resolveWorldEntity rank modelled things against a spoken reference. roomBrief and
// worldEntityView build the shared reply pieces. worldTools registers each tool behind a closure
// holding the server. Every tool checks rooms through a RoomsVisible built from the caller's
// principal, and skips any room it rejects.
double round1(double v) { return std::round(v * 10) / 10; }

// Used both as the reply for empty room text and as the pointer the model follows to learn valid
// names.
std::string noRoom() { return "room is required; call get_home_world_summary for room names"; }

// Comma-joins names for ambiguity messages, e.g. {"Kitchen","Hall"} gives "Kitchen, Hall"; an
// empty list gives "".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// The name of the entity's bound device (binding, then identity); "" without one.
std::string boundName(Server& s, const live::WorldEntity& e) {
  // Returns "" when there is no binding, when the binding has no device id, or when that id no
  // longer resolves to an identity, so callers can pass the result straight to matchEntity as an
  // optional field.
  std::optional<live::WorldDeviceBinding> b = s.Live->world().Binding(e.ID);
  if (!b || b->DeviceID.empty()) return "";
  std::shared_ptr<const live::DeviceIdentity> id = s.Live->ids().Resolve(b->DeviceID);
  return id ? id->Name : "";
}

// Formats an instant in the hub's local zone as "HH:MM" or "HH:MM:SS"; the 16-byte buffer fits
// either form with room to spare.
std::string localClock(base::Time t, bool seconds) {
  // Loaded once per process; if the "Local" zone cannot be loaded, a default-constructed zone is
  // used instead.
  static const base::TimeZone local = base::TimeZone::Load("Local").value_or(base::TimeZone());
  base::Time::Civil c = local.In(t).ToCivil();
  char buf[16];
  if (seconds)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

}  // namespace

// Trims the text and fails on empty input. Three match tiers follow, and the first tier with any
// hit decides.
base::Result<std::string> resolveRoom(Server& s, const auth::Principal* p, std::string_view text) {
  const std::string t(base::TrimSpace(text));
  if (t.empty()) return base::Error(noRoom());
  const std::string lower = base::ToLower(t);
  RoomsVisible visible(s, p);
  // Index 0 holds exact id or name matches, 1 holds case-insensitive name matches, and 2 holds
  // substring matches in either direction. names runs parallel to tiers so the error can list the
  // rooms.
  std::vector<std::string> tiers[3], names[3];
  for (const std::string& id : s.Live->RoomIDs()) {
    if (!visible(id)) continue;
    const std::string name = s.Live->RoomName(id);
    const std::string ln = base::ToLower(name);
    int tier = -1;
    // Example: with rooms "Bedroom" and "Guest Bedroom", the text "bedroom" puts Bedroom in tier 1
    // and Guest Bedroom in tier 2, so Bedroom wins; "bed" puts both in tier 2 and returns an
    // ambiguity error. Ids match only exactly, and an empty name is kept out of tier 2 because ""
    // is found in any string.
    if (id == t || name == t)
      tier = 0;
    else if (base::EqualFold(name, t))
      tier = 1;
    else if (!name.empty() && (ln.find(lower) != std::string::npos || lower.find(ln) != std::string::npos))
      tier = 2;
    if (tier < 0) continue;
    tiers[tier].push_back(id);
    names[tier].push_back(name);
  }
  for (int i = 0; i < 3; ++i) {
    if (tiers[i].size() == 1) return tiers[i][0];
    if (tiers[i].size() > 1)
      return base::Error(base::Quote(t) + " matches several rooms (" + joined(names[i]) + "); ask which one");
  }
  return base::Error("no room called " + base::Quote(t) + "; call get_home_world_summary for room names");
}

// Scores a thing against a query: 3 for a case-insensitive exact match of id, label, category or
// bound device name; 2 when either string contains the other; 0 otherwise. An exact hit returns at
// once. Example: "lamp" against category "lamp" gives 3, and against label "Floor Lamp" gives 2.
int matchEntity(std::string_view query, std::string_view deviceName, const live::WorldEntity& e) {
  const std::string q = base::ToLower(base::TrimSpace(query));
  if (q.empty()) return 0;
  int best = 0;
  for (std::string_view field : {std::string_view(e.ID), std::string_view(e.Label), std::string_view(e.Category),
                                 deviceName}) {
    if (field.empty()) continue;
    const std::string f = base::ToLower(field);
    if (f == q) return 3;
    if (f.find(q) != std::string::npos || q.find(f) != std::string::npos) best = 2;
  }
  return best;
}

// Distance on the floor plane from X and Z only, ignoring height; positions (0,0) and (3,4) are 5
// apart.
double dist(const live::WorldEntity& a, const live::WorldEntity& b) {
  return std::hypot(a.Position.X - b.Position.X, a.Position.Z - b.Position.Z);
}

// Returns matching things, best first. A room is optional; an invalid one ends the call with
// resolveRoom's error. Without a room, the empty id goes to Entities unchanged. Things in rooms
// the caller may not see are skipped.
base::Result<std::vector<live::WorldEntity>> resolveWorldEntity(Server& s, const auth::Principal* p,
                                                                std::string_view object, std::string_view near,
                                                                std::string_view room) {
  std::string roomID;
  if (!base::TrimSpace(room).empty()) {
    TRY(roomID, resolveRoom(s, p, room));
  }
  const std::vector<live::WorldEntity> pool = s.Live->world().Entities(roomID);
  RoomsVisible visible(s, p);
  struct Candidate {
    live::WorldEntity e;
    int score;
    double distance;
  };
  std::vector<Candidate> found;
  for (const live::WorldEntity& e : pool) {
    if (!e.RoomID.empty() && !visible(e.RoomID)) continue;
    int score = matchEntity(object, boundName(s, e), e);
    // Distance starts at infinity so candidates with no anchor beside them can be told apart
    // later.
    if (score > 0) found.push_back({e, score, std::numeric_limits<double>::infinity()});
  }
  const std::string n(base::TrimSpace(near));
  // With a "near" reference, each candidate's distance becomes the nearest matching anchor in the
  // same room, other than itself. No anchor at all is an error rather than an empty result.
  if (!n.empty()) {
    std::vector<const live::WorldEntity*> anchors;
    for (const live::WorldEntity& e : pool)
      if (matchEntity(n, boundName(s, e), e) > 0) anchors.push_back(&e);
    if (anchors.empty()) return base::Error("found nothing called " + base::Quote(n) + " to measure from");
    for (Candidate& c : found)
      for (const live::WorldEntity* a : anchors)
        if (a->ID != c.e.ID && a->RoomID == c.e.RoomID) c.distance = std::min(c.distance, dist(c.e, *a));
  }
  // Higher score first, then nearer; stable, so ties keep the engine's order.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.distance < b.distance;
  });
  std::vector<live::WorldEntity> out;
  // When "near" was given, candidates with no anchor in their room keep infinite distance and are
  // dropped.
  for (Candidate& c : found)
    if (n.empty() || std::isfinite(c.distance)) out.push_back(std::move(c.e));
  return out;
}

// Builds a room summary with only the fields the room's state has. Without any state, freshness is
// "" and only the id and name remain.
base::Json roomBrief(Server& s, std::string_view roomID) {
  base::Json b = base::Json::Object();
  b.Set("room_id", std::string(roomID));
  b.Set("name", s.Live->RoomName(roomID));
  std::optional<live::RoomLiveState> st = s.Live->RoomState(roomID);
  b.Set("freshness", st ? st->Freshness : std::string());
  if (st) {
    if (st->Lighting.Total > 0)
      b.Set("lights_on", std::to_string(st->Lighting.On) + "/" + std::to_string(st->Lighting.Total));
    // Readings are rounded to one decimal, e.g. 21.46 becomes 21.5.
    if (st->Environment.Temperature) b.Set("temperature_c", round1(*st->Environment.Temperature));
    if (st->Environment.Humidity) b.Set("humidity_pct", round1(*st->Environment.Humidity));
    if (!st->Climate.HVAC.empty()) b.Set("climate", st->Climate.HVAC);
    // Both counts are sent together whenever either is non-zero, so an open window also reports
    // zero open doors.
    if (st->Access.OpenDoors + st->Access.OpenWindows > 0) {
      b.Set("open_doors", st->Access.OpenDoors);
      b.Set("open_windows", st->Access.OpenWindows);
    }
    if (st->Unavailable > 0) b.Set("unavailable_devices", st->Unavailable);
  }
  // Occupancy is reported only when the belief feature is switched on and the room has a belief.
  if (s.Live->Flags().OccupancyBelief)
    if (std::optional<live::RoomOccupancyBelief> occ = s.Live->Occupancy(roomID)) {
      b.Set("occupancy", occ->State);
      if (occ->Heuristic) b.Set("occupancy_note", "a belief from sensors, not certainty");
    }
  return b;
}

// Describes one modelled thing and its binding as one of three cases: conflict, orphan, or a
// resolved device with its source and confirmation. The device object is left out when the bound
// id no longer resolves, but source and confirmation are still sent.
base::Json worldEntityView(Server& s, const live::WorldEntity& e) {
  base::Json v = base::Json::Object();
  v.Set("id", e.ID);
  v.Set("kind", e.Kind);
  v.Set("category", e.Category);
  v.Set("room", e.RoomID.empty() ? std::string() : s.Live->RoomName(e.RoomID));
  v.Set("room_id", e.RoomID);
  if (!e.Label.empty()) v.Set("label", e.Label);
  std::optional<live::WorldDeviceBinding> b = s.Live->world().Binding(e.ID);
  if (!b) return v;
  if (!b->Conflict.empty()) {
    v.Set("binding", "conflict: the owner must choose which device this is");
  } else if (b->Orphan) {
    v.Set("binding", "orphan");
  } else {
    if (std::shared_ptr<const live::DeviceIdentity> id = s.Live->ids().Resolve(b->DeviceID)) {
      base::Json d = base::Json::Object();
      d.Set("device_id", id->ID);
      d.Set("name", id->Name);
      d.Set("type", id->Type);
      d.Set("available", id->Available);
      v.Set("device", std::move(d));
    }
    v.Set("binding_source", b->Source);
    v.Set("binding_confirmed", b->Confirmed);
  }
  return v;
}

namespace {

using Run = std::function<base::Result<base::Json>(Server&, const AiCall&, const base::Json&)>;

// JSON schema shared by the per-room tools: a single required "room" string.
constexpr const char kRoomParam[] =
    R"j({"type":"object","properties":{"room":{"type":"string","description":"room name or id"}},"required":["room"]})j";

// Lists a brief of each visible room. When the engine is disconnected, a warning tells the model
// the values are last known rather than live.
base::Json summary(Server& s, const AiCall& call) {
  base::Json rooms = base::Json::Array();
  RoomsVisible visible(s, &call.principal);
  for (const std::string& id : s.Live->RoomIDs())
    if (visible(id)) rooms.Push(roomBrief(s, id));
  base::Json out = base::Json::Object();
  out.Set("rooms", std::move(rooms));
  const bool connected = s.Live->Connected();
  out.Set("connected_to_home_assistant", connected);
  if (!connected) out.Set("warning", "Tarvel is not connected to Home Assistant; everything above is last known, not live");
  return out;
}

// One room's brief plus each raw observation behind it; "on" and value/unit appear only when the
// observation carries them.
base::Result<base::Json> roomState(Server& s, const AiCall& call, const base::Json& args) {
  TRY(std::string room, resolveRoom(s, &call.principal, argStr(args, "room")));
  base::Json readings = base::Json::Array();
  for (const live::Observation& o : s.Live->Observations(room)) {
    base::Json r = base::Json::Object();
    r.Set("entity", o.EntityID);
    r.Set("kind", o.Kind);
    r.Set("quality", o.Quality);
    if (o.On) r.Set("on", *o.On);
    if (o.Value) {
      r.Set("value", round1(*o.Value));
      r.Set("unit", o.Unit);
    }
    readings.Push(std::move(r));
  }
  base::Json out = base::Json::Object();
  out.Set("room", roomBrief(s, room));
  out.Set("readings", std::move(readings));
  return out;
}

base::Result<base::Json> roomOccupancy(Server& s, const AiCall& call, const base::Json& args) {
  TRY(std::string room, resolveRoom(s, &call.principal, argStr(args, "room")));
  base::Json out = base::Json::Object();
  // With belief switched off, the reply says so instead of claiming the room is empty.
  if (!s.Live->Flags().OccupancyBelief) {
    out.Set("unknown", "occupancy belief is switched off on this Tarvel");
    return out;
  }
  if (std::optional<live::RoomOccupancyBelief> occ = s.Live->Occupancy(room)) {
    out.Set("room", s.Live->RoomName(room));
    out.Set("belief", recordJson(*occ));
    return out;
  }
  // No belief for the room means it has no sensor the belief can use, which is different from
  // being empty.
  out.Set("state", "unknown");
  out.Set("why", "this room has no presence, motion or door sensor Tarvel can use");
  return out;
}

// Combines the brief, the room's recent context, and, when a belief exists, its evidence,
// contradictions and any suspect sensors.
base::Result<base::Json> explainRoom(Server& s, const AiCall& call, const base::Json& args) {
  TRY(std::string room, resolveRoom(s, &call.principal, argStr(args, "room")));
  base::Json out = base::Json::Object();
  out.Set("room", roomBrief(s, room));
  out.Set("recent", recordJson(live::RoomContext(*s.Live, room)));
  if (std::optional<live::RoomOccupancyBelief> occ = s.Live->Occupancy(room)) {
    out.Set("occupancy_evidence", recordJson(occ->Evidence));
    out.Set("occupancy_contradictions", recordJson(occ->Contradictions));
    if (!occ->Suspect.empty()) out.Set("suspect_sensors", recordJson(occ->Suspect));
  }
  return out;
}

base::Result<base::Json> recentEvents(Server& s, const AiCall& call, const base::Json& args) {
  live::EventQuery q;
  q.Type = argStr(args, "type");
  if (std::string room = argStr(args, "room"); !room.empty()) {
    TRY(q.RoomID, resolveRoom(s, &call.principal, room));
  }
  // since_minutes defaults to 60 and is clamped to 1..1440, so 5000 becomes 1440 and 0 becomes 1;
  // the fraction is dropped by the int cast.
  const int minutes = static_cast<int>(std::clamp(argNum(args, "since_minutes", 60), 1.0, 1440.0));
  q.Since = s.Live->Now().Add(-std::chrono::minutes(minutes));
  // At most 60 events come from the store. Events in hidden rooms are removed afterwards, so a
  // guest may get fewer than 60 even when more visible ones exist. Events with no room are always
  // kept.
  q.Limit = 60;
  RoomsVisible visible(s, &call.principal);
  base::Json events = base::Json::Array();
  for (const live::HomeEvent& ev : s.Live->events().Query(q)) {
    if (!ev.RoomID.empty() && !visible(ev.RoomID)) continue;
    base::Json e = base::Json::Object();
    e.Set("type", ev.Type);
    e.Set("at", localClock(ev.At, true));
    e.Set("source", ev.Source);
    if (!ev.RoomID.empty()) e.Set("room", s.Live->RoomName(ev.RoomID));
    if (!ev.Payload.empty()) e.Set("details", recordJson(ev.Payload));
    if (ev.Strength) e.Set("strength", *ev.Strength);
    events.Push(std::move(e));
  }
  base::Json out = base::Json::Object();
  out.Set("events", std::move(events));
  out.Set("since", localClock(q.Since, false));
  return out;
}

// Returns two separate lists: modelled things in the room with their bindings, and device
// identities whose area id equals the resolved room id.
base::Result<base::Json> devicesInRoom(Server& s, const AiCall& call, const base::Json& args) {
  TRY(std::string room, resolveRoom(s, &call.principal, argStr(args, "room")));
  base::Json things = base::Json::Array();
  for (const live::WorldEntity& e : s.Live->world().Entities(room)) things.Push(worldEntityView(s, e));
  base::Json devices = base::Json::Array();
  for (const live::DeviceIdentity& id : s.Live->ids().All()) {
    if (id.AreaID != room) continue;
    base::Json d = base::Json::Object();
    d.Set("device_id", id.ID);
    d.Set("name", id.Name);
    d.Set("type", id.Type);
    d.Set("available", id.Available);
    devices.Push(std::move(d));
  }
  base::Json out = base::Json::Object();
  out.Set("room", s.Live->RoomName(room));
  out.Set("modelled_things", std::move(things));
  out.Set("devices_assigned_to_room", std::move(devices));
  return out;
}

// found reports the full match count, but at most the first five matches are described. The
// ambiguity hint is added only when several match and no "near" reference was given to narrow
// them.
base::Result<base::Json> boundDevice(Server& s, const AiCall& call, const base::Json& args) {
  const std::string near = argStr(args, "near");
  TRY(std::vector<live::WorldEntity> found,
      resolveWorldEntity(s, &call.principal, argStr(args, "object"), near, argStr(args, "room")));
  base::Json out = base::Json::Object();
  out.Set("found", static_cast<int>(found.size()));
  if (found.empty()) {
    out.Set("hint", "nothing in the home model matches; try find_devices");
    return out;
  }
  base::Json matches = base::Json::Array();
  for (std::size_t i = 0; i < found.size() && i < 5; ++i) matches.Push(worldEntityView(s, found[i]));
  out.Set("matches", std::move(matches));
  if (found.size() > 1 && near.empty())
    out.Set("hint", "several match; ask the person which one (by room or what it is next to)");
  return out;
}

// A thing in a hidden room gets the same error as a missing one, so its existence is not revealed.
base::Result<base::Json> worldEntity(Server& s, const AiCall& call, const base::Json& args) {
  std::optional<live::WorldEntity> e = s.Live->world().Entity(argStr(args, "id"));
  RoomsVisible visible(s, &call.principal);
  if (!e || (!e->RoomID.empty() && !visible(e->RoomID))) return base::Error("no such thing in the home model");
  struct Near {
    const live::WorldEntity* e;
    double d;
  };
  // others outlives near, which keeps pointers into it. Neighbours come from the same room's list,
  // lie within 2 m, and are rounded before sorting, so near-equal distances keep list order.
  const std::vector<live::WorldEntity> others = s.Live->world().Entities(e->RoomID);
  std::vector<Near> near;
  for (const live::WorldEntity& o : others) {
    if (o.ID == e->ID || (!o.RoomID.empty() && !visible(o.RoomID))) continue;
    double d = dist(*e, o);
    if (d <= 2.0) near.push_back({&o, round1(d)});
  }
  std::stable_sort(near.begin(), near.end(), [](const Near& a, const Near& b) { return a.d < b.d; });
  base::Json list = base::Json::Array();
  for (const Near& n : near) {
    base::Json j = base::Json::Object();
    j.Set("id", n.e->ID);
    // Falls back to the category when the thing has no label.
    j.Set("name", n.e->Label.empty() ? n.e->Category : n.e->Label);
    j.Set("distance_m", n.d);
    list.Push(std::move(j));
  }
  base::Json out = worldEntityView(s, *e);
  out.Set("near", std::move(list));
  return out;
}

// Wraps a tool body so it receives the server through a captured pointer; the server must outlive
// the returned tool. data is stored on the tool unchanged.
AiTool worldTool(Server& s, std::string name, std::string desc, std::string_view params, std::string data, Run run) {
  Server* sp = &s;
  AiTool t = makeTool(std::move(name), std::move(desc), params, 0, false, "",
                      [sp, run = std::move(run)](const base::Context&, const AiCall& call, const base::Json& args) {
                        return run(*sp, call, args);
                      });
  t.Data = std::move(data);
  return t;
}

}  // namespace

std::vector<AiTool> worldTools(Server& s) {
  // No tools at all unless the live engine exists and both world flags are on.
  if (!s.Live || !s.Live->Flags().LiveWorldV1 || !s.Live->Flags().AgentWorldContext) return {};
  std::vector<AiTool> out;
  out.push_back(worldTool(s, "get_home_world_summary",
                          "The whole home right now, room by room: lights, temperature, humidity, open doors/windows, "
                          "and occupancy belief (a sensor-based belief, never certainty). Start here for questions "
                          "about the home's current state.",
                          R"j({"type":"object","properties":{},"required":[]})j", "",
                          [](Server& sv, const AiCall& call, const base::Json&) -> base::Result<base::Json> {
                            return summary(sv, call);
                          }));
  out.push_back(worldTool(s, "get_room_state", "One room's live state with the individual readings behind it.",
                          kRoomParam, "", roomState));
  out.push_back(worldTool(s, "get_room_occupancy",
                          "Whether a room is believed occupied, how strongly, the evidence for and against, and "
                          "suspect sensors. Occupancy is a heuristic belief: say 'probably' unless the state is "
                          "occupied/empty with fresh evidence.",
                          kRoomParam, "", roomOccupancy));
  out.push_back(worldTool(s, "explain_room_state",
                          "Why a room is in its current state: recent facts (occupied since, door closed at, humidity "
                          "rising since, light on since) and the occupancy evidence. Use to answer 'why' questions; "
                          "never invent facts beyond these.",
                          kRoomParam, "history", explainRoom));
  out.push_back(worldTool(
      s, "get_recent_home_events",
      "Recent semantic home events (ROOM_BECAME_OCCUPIED/EMPTY, DOOR_OPENED/CLOSED, LIGHT_TURNED_ON/OFF, "
      "ENVIRONMENT_CHANGED, ACTION_RESULT for device actions and their verified outcome…). Optional room, type and "
      "since_minutes (default 60).",
      R"j({"type":"object","properties":{"room":{"type":"string","description":"optional room"},)j"
      R"j("type":{"type":"string","description":"optional event type, e.g. ROOM_BECAME_OCCUPIED, ACTION_RESULT"},)j"
      R"j("since_minutes":{"type":"number","description":"how far back (default 60, max 1440)"}},"required":[]})j",
      "history", recentEvents));
  out.push_back(worldTool(s, "find_devices_in_room", "Things in a room from the home model and the devices bound to them.",
                          kRoomParam, "", devicesInRoom));
  out.push_back(worldTool(
      s, "find_bound_device",
      "Resolve a spoken reference to a thing in the home model (e.g. 'lamp', 'lamp near the sofa', 'bedroom ceiling "
      "light') and return its bound device id for control_device. If several match, ask which one.",
      R"j({"type":"object","properties":{"object":{"type":"string","description":"what the person called it"},)j"
      R"j("near":{"type":"string","description":"optional: another thing it is next to"},)j"
      R"j("room":{"type":"string","description":"optional room"}},"required":["object"]})j",
      "", boundDevice));
  out.push_back(worldTool(s, "get_world_entity",
                          "One thing in the home model by id: category, room, bound device, and what is near it "
                          "(within 2 m).",
                          R"j({"type":"object","properties":{"id":{"type":"string","description":"world entity id"}},"required":["id"]})j",
                          "", worldEntity));
  return out;
}

}  // namespace tarvel::api
