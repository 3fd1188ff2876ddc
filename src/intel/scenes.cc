/*
 * Plans a dry run of a scene without touching any device. Each target is compared with its
 * entity's current state by description; a step is then marked unavailable, planned with the
 * service call it would need, unchanged, or of unknown target. The planned states are gathered
 * into a hypothetical map and fed to PreviewRooms for room-level previews. Warnings are added for
 * never-automate preferences, for room-empty rules that may switch lights off again, and for
 * scenes whose targets are unknown. Intel::PlanScene copies the rules supplier under mu_ and plans
 * without the lock.
 */
#include "intel/scenes.h"

#include <mutex>

#include <algorithm>
#include <cstdio>

#include "base/gofmt.h"
#include "base/json_record.h"
#include "intel/intel.h"
#include "intel/shared.h"
#include "live/home_controls.h"

namespace tarvel::intel {

void jsonFields(base::JsonRecord& r, SceneTarget& t) {
  r.Name("intel.SceneTarget")
      .Field("entity", t.Entity)
      .Field("state", t.State, base::kJsonOmitEmpty)
      .Field("attrs", t.Attrs, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SceneStep& s) {
  r.Name("intel.SceneStep")
      .Field("entity", s.Entity)
      .Field("name", s.Name)
      .Field("room", s.Room, base::kJsonOmitEmpty)
      .Field("roomName", s.RoomName, base::kJsonOmitEmpty)
      .Field("worldEntity", s.WorldEntity, base::kJsonOmitEmpty)
      .Field("current", s.Current)
      .Field("preview", s.Preview)
      .Field("change", s.Change)
      .Field("status", s.Status)
      .Field("call", s.Call, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, RoomPreview& p) {
  r.Name("intel.RoomPreview")
      .Field("room", p.Room)
      .Field("name", p.Name)
      .Field("current", p.Current)
      .Field("preview", p.Preview);
}

void jsonFields(base::JsonRecord& r, ScenePlan& p) {
  r.Name("intel.ScenePlan")
      .Field("scene", p.Scene)
      .Field("name", p.Name)
      .Field("at", p.At)
      .Field("steps", p.Steps)
      .Field("rooms", p.Rooms)
      .Field("unavailable", p.Unavailable)
      .Field("warnings", p.Warnings)
      .Field("knownTargets", p.KnownTargets);
}

namespace {

// A missing key or a non-number value, including a numeric string, gives nothing.
std::optional<double> number(const std::map<std::string, base::Json>& attrs, const std::string& key) {
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->second.is_number()) return std::nullopt;
  return it->second.Double();
}

// printf's fixed notation, which rounds the exact binary value as the texts people
// already saw from the hub do.
std::string fixed(const char* format, double v) {
  // The buffer holds the short formats used here.
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Anything that is not an object gives an empty map. For a repeated key, the last value wins.
std::map<std::string, base::Json> attrsOf(const base::Json& attributes) {
  std::map<std::string, base::Json> out;
  if (attributes.is_object())
    for (const base::JsonMember& m : attributes.members()) out[m.key] = m.value;
  return out;
}

// Maps the entity to its device, then to the first binding of that device. Either step failing
// gives "".
std::string worldEntityOf(const LiveEngine& live, std::string_view entity) {
  const std::string device = live.DeviceOf(entity);
  if (device.empty()) return "";
  for (const live::WorldDeviceBinding& b : live.Bindings())
    if (b.DeviceID == device) return b.WorldEntityID;
  return "";
}

// An empty target is skipped, because it would otherwise match every step that has no room.
bool neverAutomated(const std::vector<live::Preference>& prefs, const SceneStep& step) {
  for (const live::Preference& p : prefs)
    if (p.Kind == live::kNeverAutomate && !p.Target.empty() && (p.Target == step.Entity || p.Target == step.Room))
      return true;
  return false;
}

}  // namespace

// Brightness is shown only for "on", as a percentage of 255: 128 gives 128*100/255 = 50.2, so "on
// 50%". current_position wins over position, and temperature is shown with one decimal, for
// example " 20.5°C".
std::string describe(std::string_view state, const std::map<std::string, base::Json>& attrs) {
  std::string out(state);
  if (state == "on")
    if (auto b = number(attrs, "brightness")) out += fixed(" %.0f%%", *b * 100 / 255);
  if (auto p = number(attrs, "current_position"))
    out += fixed(" %.0f%%", *p);
  else if (auto p = number(attrs, "position"))
    out += fixed(" %.0f%%", *p);
  if (auto t = number(attrs, "temperature")) out += fixed(" %.1f°C", *t);
  return out;
}

std::optional<live::Call> callFor(const std::string& entityID, std::string_view state,
                                  const std::map<std::string, base::Json>& attrs) {
  live::Call c;
  c.Domain = std::string(domainOf(entityID));
  c.EntityID = entityID;
  // A position that is null or an empty string counts as absent. Any other value is passed through
  // unchanged.
  auto position = attrs.find("position");
  const bool hasPosition = position != attrs.end() && !position->second.is_null() &&
                           !(position->second.is_string() && position->second.string_value().empty());
  // The branch order matters: a cover with a position is always set to that position, even when
  // the state says open or closed.
  if (c.Domain == "cover" && hasPosition) {
    c.Service = "set_cover_position";
    c.Data["position"] = position->second;
  } else if (c.Domain == "cover" && state == "open") {
    c.Service = "open_cover";
  } else if (c.Domain == "cover" && state == "closed") {
    c.Service = "close_cover";
  } else if (c.Domain == "climate" && !state.empty()) {
    // Any non-empty climate state is taken as the HVAC mode itself.
    c.Service = "set_hvac_mode";
    c.Data["hvac_mode"] = base::Json(std::string(state));
  } else if (state == "on") {
    c.Service = "turn_on";
    // Light brightness is converted from 0–255 to a percentage, so 255 gives 100. The value is not
    // rounded.
    if (c.Domain == "light")
      if (auto b = number(attrs, "brightness")) c.Data["brightness_pct"] = base::Json(*b * 100 / 255);
  } else if (state == "off") {
    c.Service = "turn_off";
  } else {
    // Any other state, such as "locked", gives no call, yet the step can still be planned.
    return std::nullopt;
  }
  return c;
}

// The name falls back to the entity ID when there is no string friendly_name. Change is decided by
// comparing description texts, so target attributes that describe() does not show, such as a
// color, never make a step planned on their own.
ScenePlan PlanScene(const LiveEngine& live, const RulesSupplier& rules, const std::string& sceneID,
                    const std::string& name, const std::vector<SceneTarget>& targets, bool known) {
  ScenePlan plan;
  plan.At = live.Now();
  plan.Scene = sceneID;
  plan.Name = name;
  plan.KnownTargets = known;
  std::map<std::string, ha::State> hypothetical;

  for (const SceneTarget& t : targets) {
    SceneStep step;
    step.Entity = t.Entity;
    step.Name = t.Entity;
    step.Room = live.RoomOf(t.Entity);
    if (!step.Room.empty()) step.RoomName = live.RoomName(step.Room);
    std::optional<ha::State> now = live.RawState(t.Entity);
    std::map<std::string, base::Json> currentAttrs;
    if (now) {
      if (const base::Json* fn = now->attributes.Find("friendly_name"); fn != nullptr && fn->is_string())
        step.Name = fn->string_value();
      currentAttrs = attrsOf(now->attributes);
      step.Current = describe(now->state, currentAttrs);
    }
    step.WorldEntity = worldEntityOf(live, t.Entity);

    // A missing state, "unavailable" or "unknown" lists the entity as unavailable and gives no
    // preview.
    if (!now || now->state == "unavailable" || now->state == "unknown") {
      step.Status = kStepUnavailable;
      plan.Unavailable.push_back(t.Entity);
    } else if (known && !t.State.empty()) {
      step.Preview = describe(t.State, t.Attrs);
      step.Change = step.Preview != step.Current;
      step.Status = step.Change ? kStepPlanned : kStepUnchanged;
      if (step.Change) {
        step.Call = callFor(t.Entity, t.State, t.Attrs);
        // The hypothetical state is the current one with the target state and attributes laid over
        // it. Turning a light off removes its old brightness, so the preview does not carry it
        // over.
        ha::State h = *now;
        h.state = t.State;
        for (const auto& [key, value] : t.Attrs) h.attributes.Set(key, value);
        if (t.State == "off" && h.attributes.is_object()) {
          auto& members = h.attributes.members();
          members.erase(std::remove_if(members.begin(), members.end(),
                                       [](const base::JsonMember& m) { return m.key == "brightness"; }),
                        members.end());
        }
        hypothetical[t.Entity] = std::move(h);
      }
    } else {
      // Reached when the scene's targets are unknown or this target names no state.
      step.Status = kStepUnknownTarget;
      step.Preview = "as the scene defines";
    }
    plan.Steps.push_back(std::move(step));
  }
  // Steps are ordered by room, then by entity, so steps with no room come first.
  std::stable_sort(plan.Steps.begin(), plan.Steps.end(), [](const SceneStep& a, const SceneStep& b) {
    return a.Room != b.Room ? a.Room < b.Room : a.Entity < b.Entity;
  });

  // Rooms are previewed only when some step would change. Each previewed room is paired with its
  // current state when one is known.
  if (!hypothetical.empty())
    for (live::RoomLiveState& previewed : live.PreviewRooms(hypothetical)) {
      RoomPreview rp;
      rp.Room = previewed.RoomID;
      rp.Name = live.RoomName(previewed.RoomID);
      if (std::optional<live::RoomLiveState> current = live.RoomState(previewed.RoomID)) rp.Current = *current;
      rp.Preview = std::move(previewed);
      plan.Rooms.push_back(std::move(rp));
    }

  // Only planned steps are checked against the preferences.
  const std::vector<live::Preference> prefs = live.Preferences();
  for (const SceneStep& step : plan.Steps)
    if (step.Status == kStepPlanned && neverAutomated(prefs, step))
      plan.Warnings.push_back(step.Name + ": the owner asked Tarvel never to automate it (running a scene by hand still works)");
  // Each enabled room_empty_for rule warns at most once, and only for a planned light step in its
  // own room whose occupancy belief is "empty" or "likely_empty". The rule is named by its Name,
  // or by its ID when the name is empty.
  if (rules) {
    for (const live::SpatialRule& rule : rules()) {
      if (!rule.Enabled || rule.Trigger.Kind != "room_empty_for") continue;
      for (const SceneStep& step : plan.Steps) {
        if (step.Status != kStepPlanned || step.Room.empty() || step.Room != rule.Trigger.RoomID ||
            domainOf(step.Entity) != "light")
          continue;
        std::optional<live::RoomOccupancyBelief> b = live.Occupancy(step.Room);
        if (!b || (b->State != "empty" && b->State != "likely_empty")) continue;
        plan.Warnings.push_back(step.RoomName + " is believed empty: automation " +
                                base::Quote(rule.Name.empty() ? rule.ID : rule.Name) +
                                " may switch its lights off again");
        break;
      }
    }
  }
  if (!known) plan.Warnings.push_back("Home Assistant did not say what this scene sets: the preview lists its devices only");
  return plan;
}

ScenePlan Intel::PlanScene(const std::string& sceneID, const std::string& name,
                           const std::vector<SceneTarget>& targets, bool known) const {
  // The supplier is copied under mu_, and planning, including the call to rules(), then runs after
  // the lock is released.
  RulesSupplier rules;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rules = rules_;
  }
  return intel::PlanScene(live_, rules, sceneID, name, targets, known);
}

}  // namespace tarvel::intel
