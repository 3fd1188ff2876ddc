#include "replay/replay.h"

#include <algorithm>

#include "base/gofmt.h"

namespace tarvel::replay {

using base::Error;
using base::Json;
using base::JsonDecoder;
using base::JsonFields;
using base::JsonWriter;
using base::Status;

void toJson(const Duration& v, JsonWriter& w) { w.String(base::FormatDuration(v.value)); }

Status fromJson(const Json& j, Duration& v, JsonDecoder& d) {
  if (d.mode() != JsonDecoder::Mode::kBind) return d.Name("replay.Duration");
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return d.WrongKind(base::JsonKindName(j.kind()), "replay.Duration");
  TRY(auto parsed, base::ParseDuration(j.string_value()));
  v.value = parsed;
  return base::Ok();
}

namespace {

template <typename T>
void listOmitEmpty(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& v) {
  if (v && !v->empty()) w.Field(key, *v);
}

void stamp(ha::State& s, const base::Time& t) {
  if (s.last_changed.IsZero()) {
    s.last_changed = t;
    s.last_updated = t;
  }
}

}  // namespace

void toJson(const Registry& v, JsonWriter& w) {
  w.BeginObject();
  listOmitEmpty(w, "areas", v.Areas);
  listOmitEmpty(w, "devices", v.Devices);
  listOmitEmpty(w, "entities", v.Entities);
  listOmitEmpty(w, "states", v.States);
  w.EndObject();
}

Status fromJson(const Json& j, Registry& v, JsonDecoder& d) {
  return JsonFields(d, "replay.Registry")
      .Field("areas", v.Areas)
      .Field("devices", v.Devices)
      .Field("entities", v.Entities)
      .Field("states", v.States)
      .Bind(j);
}

void toJson(const Step& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("at", v.At);
  w.FieldOmitEmpty("kind", v.Kind).FieldOmitEmpty("entity", v.Entity).FieldOmitEmpty("state", v.State);
  if (v.Attrs && !v.Attrs->empty()) {
    w.Key("attributes");
    w.Value(*v.Attrs, base::JsonStyle::kGeneric);
  }
  if (v.Raw) w.Field("raw", *v.Raw);
  if (v.Registry) w.Field("registry", *v.Registry);
  if (!v.Snapshot.empty()) w.Field("snapshot", v.Snapshot);
  w.FieldOmitEmpty("note", v.Note);
  w.EndObject();
}

Status fromJson(const Json& j, Step& v, JsonDecoder& d) {
  RETURN_IF_ERROR(JsonFields(d, "replay.Step")
                      .Field("at", v.At)
                      .Field("kind", v.Kind)
                      .Field("entity", v.Entity)
                      .Field("state", v.State)
                      .Field("attributes", v.Attrs)
                      .Field("raw", v.Raw)
                      .Field("registry", v.Registry)
                      .Field("snapshot", v.Snapshot)
                      .Field("note", v.Note)
                      .Bind(j));
  if (d.mode() == JsonDecoder::Mode::kBind && v.Attrs && !v.Attrs->is_object())
    return Error::Code(std::string(base::kJsonWrongKind),
                       "json: cannot unmarshal " + std::string(base::JsonKindName(v.Attrs->kind())) +
                           " into field Step.attributes of type map[string]interface {}");
  return base::Ok();
}

void toJson(const Case& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("name", v.Name).Field("start", v.Start).Field("initial", v.Initial).Field("steps", v.Steps);
  w.EndObject();
}

Status fromJson(const Json& j, Case& v, JsonDecoder& d) {
  return JsonFields(d, "replay.Case")
      .Field("name", v.Name)
      .Field("start", v.Start)
      .Field("initial", v.Initial)
      .Field("steps", v.Steps)
      .Bind(j);
}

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
  if (text.ok()) {
    base::Result<Json> data = base::ParseJson(*text);
    if (data.ok()) e.data = std::move(data).value();
  }
  return e;
}

base::Result<replay::Step> Player::Step() {
  if (Done()) return Error("replay " + base::Quote(c_.Name) + ": no more steps");
  replay::Step s = c_.Steps[next_++];
  base::Time t = c_.Start.Add(s.At.value);
  now_ = t;
  sink_->Tick(t);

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
    if (connected_) sendChange(s.Entity, &n, prev ? &*prev : nullptr);
  } else if (s.Kind == "raw") {
    if (!s.Raw) return Error("replay " + base::Quote(c_.Name) + ": raw step without raw state");
    const ha::State& raw = *s.Raw;
    std::optional<ha::State> prev;
    if (auto it = cur_.States.find(raw.entity_id); it != cur_.States.end()) prev = it->second;
    if (connected_) sendChange(raw.entity_id, &raw, prev ? &*prev : nullptr);
    if (!(prev && prev->last_updated > raw.last_updated)) cur_.States[raw.entity_id] = raw;
  } else if (s.Kind == "remove") {
    std::optional<ha::State> prev;
    if (auto it = cur_.States.find(s.Entity); it != cur_.States.end()) {
      prev = std::move(it->second);
      cur_.States.erase(it);
    }
    if (connected_) sendChange(s.Entity, nullptr, prev ? &*prev : nullptr);
  } else if (s.Kind == "registry") {
    if (!s.Registry) return Error("replay " + base::Quote(c_.Name) + ": registry step without registry");
    const Registry& r = *s.Registry;
    model::Snapshot part = SnapshotOf(r);
    if (r.Areas) cur_.Areas = std::move(part.Areas);
    if (r.Devices) cur_.Devices = std::move(part.Devices);
    if (r.Entities) cur_.Entities = std::move(part.Entities);
    if (r.States)
      for (ha::State st : *r.States) {
        stamp(st, t);
        cur_.States[st.entity_id] = std::move(st);
      }
    if (connected_) {
      ha::Event e;
      e.event_type = "entity_registry_updated";
      e.data = Json::Object();
      sink_->Event(e);
      sink_->Install(cur_);
    }
  } else if (s.Kind == "reconnect") {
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
    if (after) after(s);
  }
  return base::Ok();
}

}  // namespace tarvel::replay
