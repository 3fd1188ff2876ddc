/*
 * Turns the change from one observation of an entity to the next into home events, and a room's
 * occupancy belief into room events. Each event's id is hashed from its type, room, entities, time
 * and a discriminator, so the same change derived twice yields the same id. Derivation first
 * reports availability changes, then, for an OK observation, at most one event chosen by kindEvent
 * for the entity's kind. jsonFields gives the JSON field names and omit rules of an event.
 */
#include "live/event.h"

#include <cmath>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "live/occupancy.h"

namespace tarvel::live {
namespace {

using Payload = std::map<std::string, base::Json>;

// The least change of a sensor value that makes an event; none for other kinds.
std::optional<double> threshold(std::string_view kind, double from) {
  // For example, illuminance from 40 needs a change of 8, and from 3 the floor of 10 gives 2.
  if (kind == kKindTemperature) return 0.5;
  if (kind == kKindHumidity) return 3.0;
  if (kind == kKindIlluminance) return 0.2 * std::max(std::abs(from), 10.0);
  return std::nullopt;
}

// Rounds half up at three decimals: 0.12345 gives 0.123 and 0.1237 gives 0.124.
double threeDecimals(double v) { return std::trunc(v * 1000 + 0.5) / 1000; }

// The event of one kind's change, or none (step 5 of the derivation).
std::optional<std::pair<std::string_view, Payload>> kindEvent(const Observation& prev, const Observation& next) {
  // switched needs a known on state on both sides, an OK previous quality and a flip; an unknown
  // previous state never switches.
  bool switched = prev.Quality == kQualityOK && prev.On && next.On && *prev.On != *next.On;
  // With no on state in next, on counts as false.
  bool on = next.On.value_or(false);
  const std::string& k = next.Kind;
  auto pick = [&](std::string_view yes, std::string_view no) { return on ? yes : no; };
  if (k == kKindDoor || k == kKindWindow || k == kKindPresence) {
    if (!switched) return std::nullopt;
    if (k == kKindDoor) return std::make_pair(pick(kDoorOpened, kDoorClosed), Payload{});
    if (k == kKindWindow) return std::make_pair(pick(kWindowOpened, kWindowClosed), Payload{});
    return std::make_pair(pick(kPresenceDetected, kPresenceCleared), Payload{});
  }
  if (k == kKindMotion) {
    // Motion reports only the switch to on; clearing gives nothing.
    if (!switched || !on) return std::nullopt;
    return std::make_pair(kMotionDetected, Payload{});
  }
  if (k == kKindLight) {
    if (!switched) return std::nullopt;
    Payload p;
    if (next.Brightness) p["brightness"] = base::Json(threeDecimals(*next.Brightness));
    return std::make_pair(pick(kLightTurnedOn, kLightTurnedOff), std::move(p));
  }
  if (k == kKindMedia || k == kKindSwitch) {
    if (!switched) return std::nullopt;
    return std::make_pair(kDeviceStateChanged, Payload{{"on", base::Json(on)}});
  }
  if (k == kKindCover) {
    if (!prev.Position || !next.Position || *prev.Position == *next.Position) return std::nullopt;
    double to = *next.Position;
    // Moves to 0 or 100 always report, other moves need at least 20: 30 to 45 gives nothing, 30 to
    // 50 gives an event.
    if (to != 0 && to != 100 && std::abs(to - *prev.Position) < 20) return std::nullopt;
    return std::make_pair(kDeviceStateChanged, Payload{{"position", base::Json(to)}, {"value", base::Json(to)}});
  }
  if (k == kKindClimate) {
    // Climate reports any change of HVAC mode after an OK observation, regardless of on state.
    if (prev.Quality != kQualityOK || prev.HVAC == next.HVAC) return std::nullopt;
    return std::make_pair(kDeviceStateChanged,
                          Payload{{"hvac", base::Json(next.HVAC)}, {"value", base::Json(next.HVAC)}});
  }
  // Every other kind falls back to a value threshold, and kinds without one give no event.
  std::optional<double> limit = prev.Value ? threshold(k, *prev.Value) : std::nullopt;
  // For example, temperature 21.0 to 21.4 is under 0.5 and gives nothing, while 21.0 to 21.5
  // reports.
  if (!limit || prev.Quality != kQualityOK || !next.Value || std::abs(*next.Value - *prev.Value) < *limit)
    return std::nullopt;
  return std::make_pair(kEnvironmentChanged, Payload{{"kind", base::Json(k)},
                                                     {"from", base::Json(*prev.Value)},
                                                     {"to", base::Json(*next.Value)},
                                                     {"value", base::Json(*next.Value)}});
}

}  // namespace

// id, type, at, source and schemaVersion are always written; the other fields are left out when
// empty.
void jsonFields(base::JsonRecord& r, HomeEvent& e) {
  r.Name("live.HomeEvent")
      .Field("id", e.ID)
      .Field("type", e.Type)
      .Field("at", e.At)
      .Field("roomId", e.RoomID, base::kJsonOmitEmpty)
      .Field("entityIds", e.EntityIDs, base::kJsonOmitEmpty)
      .Field("deviceIds", e.DeviceIDs, base::kJsonOmitEmpty)
      .Field("source", e.Source)
      .Field("strength", e.Strength, base::kJsonOmitEmpty)
      .Field("evidence", e.Evidence, base::kJsonOmitEmpty)
      .Field("payload", e.Payload, base::kJsonOmitEmpty)
      .Field("schemaVersion", e.SchemaVersion);
}

// Joins type, room, comma-joined entities, the UTC time in RFC 3339 with nanoseconds and the
// discriminator with bars, then keeps the first 10 bytes of the SHA-256, hex-encoded to 20
// characters after ev_.
std::string eventID(std::string_view type, std::string_view room, const std::vector<std::string>& entities,
                    base::Time at, std::string_view discriminator) {
  std::string text;
  text.append(type).append("|").append(room).append("|");
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (i > 0) text += ',';
    text += entities[i];
  }
  text.append("|").append(base::FormatRFC3339Nano(at.UTC())).append("|").append(discriminator);
  return "ev_" + base::HexEncode(base::Sha256(text).substr(0, 10));
}

// Strings are used as is, bools and numbers formatted, other JSON serialized, and an absent or
// null value gives <nil>, so events without a value share that discriminator.
std::string valueDiscriminator(const Payload& payload) {
  auto it = payload.find("value");
  if (it == payload.end() || it->second.is_null()) return "<nil>";
  const base::Json& v = it->second;
  if (v.is_string()) return v.string_value();
  if (v.is_bool()) return std::string(base::FormatBool(v.bool_value()));
  if (v.is_number()) return base::FormatG(v.Double().value_or(0));
  base::Result<std::string> text = base::ToJson(v);
  return text.ok() ? *text : "";
}

std::vector<HomeEvent> DeriveObservationEvents(const Observation* prev, std::string_view room, base::Time now,
                                               const Observation& next) {
  std::vector<HomeEvent> out;
  // No previous observation means a first sighting, which derives nothing.
  if (prev == nullptr) return out;
  auto add = [&](std::string_view type, Payload payload) {
    HomeEvent e;
    e.Type = std::string(type);
    // The observation's own change time is used, or now when it has none.
    e.At = next.Changed.IsZero() ? now : next.Changed;
    e.RoomID = std::string(room);
    e.EntityIDs = {next.EntityID};
    if (!next.DeviceID.empty()) e.DeviceIDs = {next.DeviceID};
    e.Source = "ha";
    e.Payload = std::move(payload);
    e.SchemaVersion = kEventSchemaVersion;
    e.ID = eventID(e.Type, e.RoomID, e.EntityIDs, e.At, valueDiscriminator(e.Payload));
    out.push_back(std::move(e));
  };
  // Going unavailable reports only that, with no kind event.
  if (prev->Quality != kQualityUnavailable && next.Quality == kQualityUnavailable) {
    add(kDeviceUnavailable, {});
    return out;
  }
  // Cover, which does not check the previous quality, may still add its own event after this one.
  if (prev->Quality == kQualityUnavailable && next.Quality == kQualityOK) add(kDeviceAvailable, {});
  // Any other non-OK quality of next ends derivation here.
  if (next.Quality != kQualityOK) return out;
  if (auto ev = kindEvent(*prev, next)) add(ev->first, std::move(ev->second));
  return out;
}

std::optional<HomeEvent> OccupancyEvent(const RoomOccupancyBelief& b) {
  // An event comes only while the belief's Since equals the last transition's time, that is, right
  // after the belief has entered its state.
  if (!b.LastTransition || b.Since != b.LastTransition->At) return std::nullopt;
  const Transition& t = *b.LastTransition;
  std::string_view type;
  // A transition from unknown never makes an event, in either direction.
  if (OccupiedLike(t.To) && !OccupiedLike(t.From) && t.From != kOccupancyUnknown)
    type = kRoomBecameOccupied;
  else if (EmptyLike(t.To) && !EmptyLike(t.From) && t.From != kOccupancyUnknown)
    type = kRoomBecameEmpty;
  else
    return std::nullopt;
  HomeEvent e;
  // The id carries no entities and uses the new state as its discriminator.
  e.ID = eventID(type, b.RoomID, {}, t.At, t.To);
  e.Type = std::string(type);
  e.At = t.At;
  e.RoomID = b.RoomID;
  e.Source = "inference";
  e.Strength = b.Strength;
  // Evidence is flattened to code:entity strings.
  for (const live::Evidence& ev : b.Evidence) e.Evidence.push_back(ev.Code + ":" + ev.EntityID);
  e.Payload = {{"from", base::Json(t.From)}, {"to", base::Json(t.To)}, {"reason", base::Json(t.Reason)}};
  e.SchemaVersion = kEventSchemaVersion;
  return e;
}

}  // namespace tarvel::live
