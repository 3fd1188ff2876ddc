// simulate.whatif: what the hub's own spatial rules would do if the home changed in a
// given way. The scenario becomes a hypothesis of the rule engine, which simulates every
// enabled rule against it; the answer lists the rules that would fire, the device
// changes they would make (sorted by device name), the targets their plans would skip
// and notes on the answer's limits. Nothing is stored, fired or sent: the simulation
// works on copies and the hypothesis lives only for the call.
#include <algorithm>

#include "api/ai.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "live/spatial_auto.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// The first note of every answer, both from whatIf and from runNow: notesOf always pushes it
// before any scenario-specific note.
constexpr const char kOwnRulesOnly[] =
    "Only Tarvel's own automations are evaluated; Home Assistant automations are not simulated.";

// Whether the room's device entities, other than the one going offline, hold another
// presence or motion sensor.
bool otherPresenceSensor(Server& s, const std::string& room, const std::string& offline) {
  // The second filter is left empty. A failed read counts as no other sensor, so the caller then
  // marks the room's occupancy unknown.
  base::Result<std::vector<model::Device>> devices = s.store->Devices(room, "");
  if (!devices.ok()) return false;
  // Only ids starting with "binary_sensor." that contain occupancy, presence or motion count. For
  // example, "binary_sensor.hall_occupancy" counts when "binary_sensor.hall_motion" goes offline,
  // but "sensor.hall_motion" never does.
  for (const model::Device& d : *devices)
    for (const std::string& e : d.BackingEntities)
      if (e != offline && e.starts_with("binary_sensor.") &&
          (e.find("occupancy") != std::string::npos || e.find("presence") != std::string::npos ||
           e.find("motion") != std::string::npos))
        return true;
  return false;
}

// The second note of "sensor_offline", and the room's occupancy turned unknown when no
// other sensor remains; "" when the entity has no device or the device no room.
std::string sensorOffline(Server& s, const std::string& entity, live::Hypothesis& h) {
  // Without a store, or without an owning device or room, no note is made and occupancy is left as
  // it was. The caller has already marked the entity offline in the hypothesis.
  if (s.store == nullptr) return "";
  std::optional<std::pair<std::string, std::string>> owner = s.store->DeviceOf(entity);
  if (!owner) return "";
  auto device = s.store->Device(owner->first);
  if (!device || device->first.Room.empty()) return "";
  const std::string& room = device->first.Room;
  // Falls back to the room id when the room has no name or an empty one.
  const std::map<std::string, std::string> names = roomNames(s);
  auto name = names.find(room);
  const std::string roomName = name != names.end() && !name->second.empty() ? name->second : room;
  if (otherPresenceSensor(s, room, entity))
    return "In " + roomName + " other presence or motion sensors remain, so occupancy can still be judged.";
  // The only change this function makes to the hypothesis: rules that read this room's occupancy
  // are simulated against "unknown".
  h.Occupancy[room] = "unknown";
  return "In " + roomName +
         " no other presence or motion sensor remains: Tarvel's occupancy for that room becomes uncertain and "
         "automations depending on it may stop.";
}

// Returns one note for scenarios without a second note (an empty string), and two otherwise.
base::Json notesOf(const std::string& second) {
  base::Json notes = base::Json::Array();
  notes.Push(std::string(kOwnRulesOnly));
  if (!second.empty()) notes.Push(second);
  return notes;
}

// Evaluates a single rule as if run now, without a hypothesis or any args changes. Its answer has
// no "changes" or "blocked" keys, and an unknown id gives not_found.
base::Result<base::Json> runNow(live::Automations& rules, const std::string& scenario, const std::string& id) {
  std::optional<live::SpatialRule> rule = rules.Get(id);
  if (!rule) return opErr("not_found", "no such automation");
  base::Json result = base::Json::Object();
  result.Set("rule", rule->ID);
  result.Set("name", rule->Name);
  result.Set("triggeredBy", "run now (simulated)");
  result.Set("explanation", recordJson(rules.Explain(*rule)));
  base::Json results = base::Json::Array();
  results.Push(std::move(result));
  base::Json out = base::Json::Object();
  out.Set("scenario", scenario);
  out.Set("results", std::move(results));
  out.Set("notes", notesOf(""));
  out.Set("sideEffects", "none");
  return out;
}

// One row of the answer's "changes". Name is the device name and the sort key; Rule holds the
// rule's name, not its id.
struct Change {
  std::string Device, Name, Action, Rule;
};

// The decoded "changes" are applied first and the scenario's presets are written over them. For
// example, changes with Mode "home" plus scenario "sleep" simulate Mode "sleep".
base::Result<base::Json> whatIf(Server& s, const base::Json& args) {
  live::Automations* running = runningRules(s);
  if (running == nullptr) return opErr("unavailable", "Tarvel automations are not running");
  live::Automations& rules = *running;
  const std::string scenario = textArg(args, "scenario");

  live::Hypothesis h;
  // The changes value is turned back into text and decoded into the Hypothesis. Any decoding error
  // becomes bad_request, prefixed with "changes: ".
  if (const base::Json* changes = args.Find("changes"); changes != nullptr)
    if (base::Status st = base::DecodeJson(jsonText(*changes), h); !st.ok())
      return opErr("bad_request", "changes: " + st.error().message());

  const std::map<std::string, std::string> rooms = roomNames(s);
  std::string second;
  // Empty or "custom": only the caller's decoded changes are simulated.
  if (scenario.empty() || scenario == "custom") {
  } else if (scenario == "sleep") {
    h.Mode = "sleep";
  } else if (scenario == "leave_home") {
    h.Mode = "away";
    // Any per-room occupancy from the changes is dropped, then every room known by name is set
    // empty.
    h.Occupancy.clear();
    for (const auto& [id, name] : rooms) h.Occupancy[id] = "empty";
  } else if (scenario == "room_occupied" || scenario == "room_empty" || scenario == "door_opened") {
    const std::string room = textArg(args, "room");
    auto known = rooms.find(room);
    // The room must be known and carry a non-empty name.
    if (known == rooms.end() || known->second.empty()) return opErr("bad_request", "room: one of Tarvel's rooms");
    live::HomeEvent ev;
    ev.Type = scenario == "room_occupied" ? "ROOM_BECAME_OCCUPIED"
              : scenario == "room_empty"  ? "ROOM_BECAME_EMPTY"
                                          : "DOOR_OPENED";
    ev.RoomID = room;
    // Stamped with the rule engine's own clock, so the event counts as happening now in the
    // simulation.
    ev.At = rules.home()->Now();
    h.Events.push_back(std::move(ev));
    // door_opened adds only the event and leaves occupancy as the changes set it.
    if (scenario == "room_occupied") h.Occupancy[room] = "occupied";
    if (scenario == "room_empty") h.Occupancy[room] = "empty";
  } else if (scenario == "sensor_offline") {
    const std::string entity = textArg(args, "entity");
    if (entity.empty()) return opErr("bad_request", "entity: the sensor's entity id");
    // Set even when sensorOffline finds no room and returns no note.
    h.Offline[entity] = true;
    second = sensorOffline(s, entity, h);
  } else if (scenario == "automation_runs") {
    // Returns before Simulate, so the scenario's hypothesis is never used here.
    return runNow(rules, scenario, textArg(args, "rule"));
  } else {
    return opErr("bad_request",
                 "scenario: leave_home, sleep, room_occupied, room_empty, door_opened, sensor_offline, automation_runs "
                 "or custom");
  }

  const std::vector<live::SimResult> results = rules.Simulate(h);
  std::vector<Change> changes;
  base::Json blocked = base::Json::Array();
  for (const live::SimResult& r : results)
    for (const live::PlannedAction& p : r.Explanation.Plan) {
      // Only targets of rules that would run become changes. Skipped targets are reported for
      // every simulated rule, whether it would run or not.
      if (r.Explanation.WouldRun)
        for (const live::ResolvedTarget& t : p.Targets) changes.push_back({t.DeviceID, t.Name, p.Action, r.Name});
      for (const live::SkippedTarget& skip : p.Skipped) {
        base::Json b = base::Json::Object();
        b.Set("device", skip.Target.DeviceID);
        b.Set("name", skip.Target.Name);
        b.Set("rule", r.Name);
        b.Set("reason", skip.Reason);
        blocked.Push(std::move(b));
      }
    }
  // The stable sort keeps ties in simulation order. For example, two rules that both touch "Lamp"
  // stay in the order their results came back.
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.Name < b.Name; });
  base::Json changeList = base::Json::Array();
  for (const Change& c : changes) {
    base::Json e = base::Json::Object();
    e.Set("device", c.Device);
    e.Set("name", c.Name);
    e.Set("action", c.Action);
    e.Set("rule", c.Rule);
    changeList.Push(std::move(e));
  }

  base::Json out = base::Json::Object();
  out.Set("scenario", scenario);
  // The full simulation records go out next to the flattened changes and blocked lists.
  out.Set("results", recordJson(results));
  out.Set("changes", std::move(changeList));
  out.Set("blocked", std::move(blocked));
  out.Set("notes", notesOf(second));
  out.Set("sideEffects", "none");
  return out;
}

}  // namespace

void whatIfOps(Server& s, OpTable& t) {
  t["simulate.whatif"] = [&s](const base::Context&, plugins::Session&, const base::Json& args) {
    return whatIf(s, args);
  };
}

}  // namespace tarvel::api
