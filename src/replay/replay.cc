/*
 * Binds the replay types to JSON and plays a Case into a Sink. The Player copies the case, sorts
 * its steps by time and keeps the current home in cur_; each Step first moves the replayed clock
 * and sends Tick, then updates cur_ by the step's kind and, while connected, tells the sink with
 * an event or a fresh Install. Changes made while disconnected still land in cur_, so the Install
 * of the next reconnect carries them. StateChangedEvent builds each event's data by writing a
 * StateChanged as JSON text and parsing that text back.
 */
#include "replay/replay.h"

#include <algorithm>

#include "base/gofmt.h"

namespace tarvel::replay {

using base::Error;
using base::Json;
using base::JsonDecoder;
using base::JsonWriter;
using base::Status;

// A duration is a text, not a record: read and written with its own parser and printer.
void toJson(const Duration& v, JsonWriter& w) { w.String(base::FormatDuration(v.value)); }

// Outside binding mode only the type's name is reported; a null leaves the value as it was, any
// kind but a string is refused, and a text ParseDuration rejects returns its error.
Status fromJson(const Json& j, Duration& v, JsonDecoder& d) {
  if (d.mode() != JsonDecoder::Mode::kBind) return d.Name("replay.Duration");
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return d.WrongKind(base::JsonKindName(j.kind()), "replay.Duration");
  TRY(auto parsed, base::ParseDuration(j.string_value()));
  v.value = parsed;
  return base::Ok();
}

namespace {

// A list that is present and holds entries.
template <typename T>
bool filled(const std::optional<std::vector<T>>& v) {
  return v && !v->empty();
}

// Only a state whose last_changed is zero gets times, and then both take t; a state that already
// has them keeps both.
void stamp(ha::State& s, const base::Time& t) {
  if (s.last_changed.IsZero()) {
    s.last_changed = t;
    s.last_updated = t;
  }
}

}  // namespace

// Lists are written only when they hold entries; absent and empty differ on reading.
void jsonFields(base::JsonRecord& r, Registry& v) {
  r.Name("replay.Registry");
  // Because an empty list is written as absent, a registry step whose present empty list would
  // clear a table reads back as one that leaves it alone.
  if (r.reading() || filled(v.Areas)) r.Field("areas", v.Areas);
  if (r.reading() || filled(v.Devices)) r.Field("devices", v.Devices);
  if (r.reading() || filled(v.Entities)) r.Field("entities", v.Entities);
  if (r.reading() || filled(v.States)) r.Field("states", v.States);
}

void jsonFields(base::JsonRecord& r, Step& v) {
  r.Name("replay.Step")
      .Field("at", v.At)
      .Field("kind", v.Kind, base::kJsonOmitEmpty)
      .Field("entity", v.Entity, base::kJsonOmitEmpty)
      .Field("state", v.State, base::kJsonOmitEmpty);
  // An empty attributes object is left out, as an absent one.
  if (r.reading() || (v.Attrs && !v.Attrs->empty())) r.Field("attributes", v.Attrs, base::kJsonGeneric);
  r.Field("raw", v.Raw, base::kJsonOmitEmpty)
      .Field("registry", v.Registry, base::kJsonOmitEmpty)
      .Field("snapshot", v.Snapshot, base::kJsonOmitEmpty)
      .Field("note", v.Note, base::kJsonOmitEmpty);
}

// Reading also refuses attributes that are not an object.
Status fromJson(const Json& j, Step& v, JsonDecoder& d) {
  // The attributes check runs only when binding, after the ordinary fields were bound.
  RETURN_IF_ERROR(base::BindJsonFields(j, v, d));
  if (d.mode() == JsonDecoder::Mode::kBind && v.Attrs && !v.Attrs->is_object())
    return Error::Code(std::string(base::kJsonWrongKind),
                       "json: cannot unmarshal " + std::string(base::JsonKindName(v.Attrs->kind())) +
                           " into field Step.attributes of type map[string]interface {}");
  return base::Ok();
}

void jsonFields(base::JsonRecord& r, Case& v) {
  r.Name("replay.Case")
      .Field("name", v.Name)
      .Field("start", v.Start)
      .Field("initial", v.Initial)
      .Field("steps", v.Steps);
}

// Absent lists leave their tables empty; states are copied as given, without stamping.
model::Snapshot SnapshotOf(const Registry& r) {
  model::Snapshot s;
  if (r.Areas)
    for (const auto& a : *r.Areas) s.Areas[a.area_id] = a;
  if (r.Devices)
    for (const auto& dev : *r.Devices) s.Devices[dev.id] = dev;
  if (r.Entities)
    for (const auto& e : *r.Entities) s.Entities[e.entity_id] = e;
  if (r.States)
    for (const auto& st : *r.States) s.States[st.entity_id] = st;
  return s;
}

std::unique_ptr<Player> NewPlayer(const Case& c, Sink* sink) {
  return std::make_unique<Player>(c, sink);
}

Player::Player(const Case& c, Sink* sink) : c_(c), sink_(sink), now_(c.Start) {
  // The stable sort keeps steps with equal times in the case's order, so a change at 1s listed
  // before a disconnect at 1s is still sent.
  std::stable_sort(c_.Steps.begin(), c_.Steps.end(),
                   [](const replay::Step& a, const replay::Step& b) { return a.At.value < b.At.value; });
  cur_ = SnapshotOf(c_.Initial);
  for (auto& [id, st] : cur_.States) stamp(st, c_.Start);
  sink_->Tick(c_.Start);
  sink_->Connected(true);
  sink_->Install(cur_);  // a copy: the sink never shares a table with the player
}

void Player::sendChange(const std::string& entity, const ha::State* now, const ha::State* prev) {
  sink_->Event(StateChangedEvent(entity, now, prev));
}

ha::Event StateChangedEvent(const std::string& entity, const ha::State* now, const ha::State* prev) {
  ha::StateChanged sc;
  sc.entity_id = entity;
  if (now) sc.new_state = *now;
  if (prev) sc.old_state = *prev;
  ha::Event e;
  e.event_type = "state_changed";
  JsonWriter w;
  w.Write(sc);
  base::Result<std::string> text = w.Finish();
  // If writing or parsing fails, the event goes out with its type set and its data left at the
  // default.
  if (text.ok()) {
    base::Result<Json> data = base::ParseJson(*text);
    if (data.ok()) e.data = std::move(data).value();
  }
  return e;
}

base::Result<replay::Step> Player::Step() {
  if (Done()) return Error("replay " + base::Quote(c_.Name) + ": no more steps");
  // next_ advances before the kind is looked at, so a failing step is not played again by the next
  // call.
  replay::Step s = c_.Steps[next_++];
  base::Time t = c_.Start.Add(s.At.value);
  now_ = t;
  sink_->Tick(t);

  // Example: light.a is "off" from the start; a 1s step to "on" without attributes keeps the old
  // ones and gets last_changed start+1s, while a step repeating "off" would keep the earlier
  // last_changed and move only last_updated.
  if (s.Kind.empty() || s.Kind == "state") {
    std::optional<ha::State> prev;
    if (auto it = cur_.States.find(s.Entity); it != cur_.States.end()) prev = it->second;
    ha::State n;
    n.entity_id = s.Entity;
    n.state = s.State;
    n.attributes = s.Attrs ? *s.Attrs : Json::Object();
    n.last_changed = t;
    n.last_updated = t;
    if (prev) {
      if (!s.Attrs) n.attributes = prev->attributes;
      if (prev->state == n.state) n.last_changed = prev->last_changed;
    }
    cur_.States[s.Entity] = n;
    // cur_ is updated even while disconnected; only the event is held back.
    if (connected_) sendChange(s.Entity, &n, prev ? &*prev : nullptr);
  } else if (s.Kind == "raw") {
    if (!s.Raw) return Error("replay " + base::Quote(c_.Name) + ": raw step without raw state");
    const ha::State& raw = *s.Raw;
    std::optional<ha::State> prev;
    if (auto it = cur_.States.find(raw.entity_id); it != cur_.States.end()) prev = it->second;
    if (connected_) sendChange(raw.entity_id, &raw, prev ? &*prev : nullptr);
    // The event always carries the raw state as given, but cur_ keeps the previous state when that
    // one was updated later than the raw one.
    if (!(prev && prev->last_updated > raw.last_updated)) cur_.States[raw.entity_id] = raw;
  } else if (s.Kind == "remove") {
    std::optional<ha::State> prev;
    if (auto it = cur_.States.find(s.Entity); it != cur_.States.end()) {
      prev = std::move(it->second);
      cur_.States.erase(it);
    }
    // A remove of an entity the player never had still sends an event, with neither state.
    if (connected_) sendChange(s.Entity, nullptr, prev ? &*prev : nullptr);
  } else if (s.Kind == "registry") {
    if (!s.Registry) return Error("replay " + base::Quote(c_.Name) + ": registry step without registry");
    const Registry& r = *s.Registry;
    model::Snapshot part = SnapshotOf(r);
    // Only the tables whose list is present are replaced; states are merged into cur_ one by one,
    // so states not listed stay.
    if (r.Areas) cur_.Areas = std::move(part.Areas);
    if (r.Devices) cur_.Devices = std::move(part.Devices);
    if (r.Entities) cur_.Entities = std::move(part.Entities);
    if (r.States)
      for (ha::State st : *r.States) {
        stamp(st, t);
        cur_.States[st.entity_id] = std::move(st);
      }
    // While disconnected the registry change is kept silently; the next reconnect installs it.
    if (connected_) {
      ha::Event e;
      e.event_type = "entity_registry_updated";
      e.data = Json::Object();
      sink_->Event(e);
      sink_->Install(cur_);
    }
  } else if (s.Kind == "reconnect") {
    // Reconnect merges its states like a registry step, then always signals and installs, whatever
    // connected_ was.
    for (ha::State st : s.Snapshot) {
      stamp(st, t);
      cur_.States[st.entity_id] = std::move(st);
    }
    connected_ = true;
    sink_->Connected(true);
    sink_->Install(cur_);
  } else if (s.Kind == "disconnect") {
    connected_ = false;
    sink_->Connected(false);
  } else {
    return Error("replay " + base::Quote(c_.Name) + ": unknown step kind " + base::Quote(s.Kind));
  }
  return s;
}

Status Player::Run(const std::function<void(const replay::Step&)>& after) {
  while (!Done()) {
    TRY(replay::Step s, Step());
    // after is not called for a failing step; since that step was consumed, a later Run continues
    // with the next one.
    if (after) after(s);
  }
  return base::Ok();
}

}  // namespace tarvel::replay
