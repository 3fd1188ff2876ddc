/*
 * Implements the smart center: the JSON shapes of notes and feed items, the action tables that
 * choose undo steps, the feed builder, and the locked Center store. buildFeed first records, for
 * each entity, the times that notes and acting rule runs touched it. It then drops device actions
 * that fall near one of those times, so this order is what removes duplicates. Center reads its
 * state file lazily, on the first call that takes the lock, and rewrites the file whole after each
 * note or pause change. Undone ids are kept in memory only.
 */
#include "notify/center.h"

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "notify/state_file.h"

namespace tarvel::notify {

// These key strings are the format of smart_center.json; changing one changes how existing files
// map onto the fields.
void jsonFields(base::JsonRecord& r, CenterNote& n) {
  r.Name("notify.CenterNote")
      .Field("id", n.ID)
      .Field("at", n.At)
      .Field("who", n.Who)
      .Field("device", n.Device, base::kJsonOmitEmpty)
      .Field("action", n.Action, base::kJsonOmitEmpty)
      .Field("mode", n.Mode, base::kJsonOmitEmpty)
      .Field("reason", n.Reason, base::kJsonOmitEmpty)
      .Field("person", n.Person, base::kJsonOmitEmpty)
      .Field("text", n.Text, base::kJsonOmitEmpty)
      .Field("whyText", n.WhyText, base::kJsonOmitEmpty)
      .Field("entity", n.Entity, base::kJsonOmitEmpty)
      .Field("undo", n.Undo, base::kJsonOmitEmpty)
      .Field("link", n.Link, base::kJsonOmitEmpty);
}

// CanUndo is always written, so clients can tell false from absent; Undone appears only when true.
void jsonFields(base::JsonRecord& r, CenterItem& i) {
  r.Name("notify.CenterItem")
      .Field("id", i.ID)
      .Field("at", i.At)
      .Field("who", i.Who)
      .Field("title", i.Title, base::kJsonOmitEmpty)
      .Field("device", i.Device, base::kJsonOmitEmpty)
      .Field("room", i.Room, base::kJsonOmitEmpty)
      .Field("action", i.Action, base::kJsonOmitEmpty)
      .Field("mode", i.Mode, base::kJsonOmitEmpty)
      .Field("reason", i.Reason, base::kJsonOmitEmpty)
      .Field("person", i.Person, base::kJsonOmitEmpty)
      .Field("text", i.Text, base::kJsonOmitEmpty)
      .Field("why", i.Why, base::kJsonOmitEmpty)
      .Field("outcome", i.Outcome, base::kJsonOmitEmpty)
      .Field("outcomes", i.Outcomes, base::kJsonOmitEmpty)
      .Field("canUndo", i.CanUndo)
      .Field("undone", i.Undone, base::kJsonOmitEmpty)
      .Field("link", i.Link, base::kJsonOmitEmpty);
}

// Only these four actions have an inverse, so a rule run can be undone only through them.
std::string_view inverseOf(std::string_view action) {
  if (action == "turnOn") return "turnOff";
  if (action == "turnOff") return "turnOn";
  if (action == "open") return "close";
  if (action == "close") return "open";
  return "";
}

// Any other prior state, such as a brightness like "128", gives "", and no undo is offered.
std::string_view restoringAction(std::string_view before) {
  if (before == "on") return "turnOn";
  if (before == "off") return "turnOff";
  if (before == "open") return "open";
  if (before == "closed") return "close";
  return "";
}

// Order matters: "ai:mcp" contains "mcp" and is matched before the "ai" prefix would make it
// "assistant". Unmatched labels, including "" and "automation", give "rule".
std::string whoOf(std::string_view via) {
  if (via == "anticipate") return "anticipate";
  if (via.find("mcp") != std::string_view::npos) return "mcp";
  if (via.starts_with("ai")) return "assistant";
  if (via.starts_with("plugin:")) return "plugin";
  if (via.starts_with("guardian")) return "guardian";
  return "rule";
}

namespace {

// Gives "" both for a missing key and for a non-string value, so callers treat the two alike.
std::string text(const std::map<std::string, base::Json>& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  return it != payload.end() && it->second.is_string() ? it->second.string_value() : std::string();
}

std::string text(const base::Json& j, std::string_view key) {
  const base::Json* v = j.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

// The outcomes of a rule run: the objects of its payload's "outcomes" list.
std::vector<base::Json> outcomesOf(const live::HomeEvent& e) {
  std::vector<base::Json> out;
  auto it = e.Payload.find("outcomes");
  if (it == e.Payload.end()) return out;
  // Entries of the list that are not objects are skipped.
  for (const base::Json& o : it->second.items())
    if (o.is_object()) out.push_back(o);
  return out;
}

// An outcome that changed something: not skipped and not failed.
bool acted(const base::Json& o) {
  // A missing outcome reads as "" and so counts as acted.
  const std::string outcome = text(o, "outcome");
  return outcome != "skipped" && outcome != "failed";
}

// The whole content of the state file: the notes and the pause.
struct StateFile {
  std::vector<CenterNote> notes;
  base::Time pause;
};
void jsonFields(base::JsonRecord& r, StateFile& f) {
  r.Name("notify.CenterState").Field("notes", f.notes).Field("pause", f.pause);
}

}  // namespace

std::vector<CenterItem> buildFeed(const std::vector<CenterNote>& notes, const std::set<std::string>& undone,
                                  const std::vector<live::HomeEvent>& fired, const std::vector<live::HomeEvent>& actions,
                                  const base::Time& since, const FeedHome& home) {
  std::vector<CenterItem> items;
  std::map<std::string, std::vector<base::Time>> handled;  // entity to the times it was shown
  auto roomName = [&](const std::string& room) {
    // An empty room id, or no roomName hook, leaves the raw id as the room.
    return room.empty() || !home.roomName ? room : home.roomName(room);
  };

  for (const CenterNote& n : notes) {
    if (n.At < since) continue;
    CenterItem i;
    i.ID = n.ID;
    i.At = n.At;
    i.Who = n.Who;
    i.Device = n.Device;
    i.Action = n.Action;
    i.Mode = n.Mode;
    i.Reason = n.Reason;
    i.Person = n.Person;
    i.Text = n.Text;
    i.Link = n.Link;
    i.Why = n.WhyText;
    i.Undone = undone.count(n.ID) > 0;
    // A note is undoable only if it has an undo record, is not already undone, and passes the
    // home's gate when one is set.
    i.CanUndo = !n.Undo.empty() && !i.Undone && (!home.noteUndoable || home.noteUndoable(n));
    // Marks the entity as shown at the note's time, so a device action near that time is left out
    // below.
    if (!n.Entity.empty()) handled[n.Entity].push_back(n.At);
    items.push_back(std::move(i));
  }

  for (const live::HomeEvent& e : fired) {
    if (e.At < since) continue;
    CenterItem i;
    i.ID = e.ID;
    i.At = e.At;
    i.Who = "rule";
    i.Link = "#/automations";
    i.Room = roomName(e.RoomID);
    i.Title = text(e.Payload, "name");
    i.Why = text(e.Payload, "reason");
    // Falls back to the summary when the run has no reason, as the test's "dusk" run does.
    if (i.Why.empty()) i.Why = text(e.Payload, "summary");
    i.Outcomes = outcomesOf(e);
    bool undoable = false;
    for (const base::Json& o : i.Outcomes) {
      const std::string entity = text(o, "entity");
      // Skipped or failed outcomes neither hide a later device action nor make the run undoable.
      if (entity.empty() || !acted(o)) continue;
      handled[entity].push_back(e.At);
      if (!inverseOf(text(o, "action")).empty()) undoable = true;
    }
    i.Undone = undone.count(e.ID) > 0;
    i.CanUndo = undoable && !i.Undone;
    items.push_back(std::move(i));
  }

  for (const live::HomeEvent& e : actions) {
    // Actions made by a person, or naming no entity, never appear.
    if (e.At < since || e.Source == "user" || e.EntityIDs.empty()) continue;
    const std::string via = text(e.Payload, "via");
    // For example, an automation action 10 minutes after a rule run touched the same entity is
    // inside its 15-minute window and is dropped. An assistant action 2 minutes after it is
    // outside the 60-second window and stays.
    const base::Duration window = via == "automation" ? base::Duration(std::chrono::minutes(15))
                                                      : base::Duration(std::chrono::seconds(60));
    // Only the first entity is compared against the shown times.
    const std::string& entity = e.EntityIDs.front();
    bool shown = false;
    if (auto h = handled.find(entity); h != handled.end())
      for (const base::Time& t : h->second) {
        base::Duration d = e.At.Sub(t);
        // The difference is taken as an absolute value, so a note or run shortly after the action
        // also hides it.
        if (d < base::Duration(0)) d = -d;
        if (d < window) shown = true;
      }
    if (shown) continue;
    CenterItem i;
    i.ID = e.ID;
    i.At = e.At;
    i.Who = whoOf(via);
    i.Room = roomName(e.RoomID);
    i.Action = text(e.Payload, "action");
    i.Outcome = text(e.Payload, "outcome");
    const std::string device = e.DeviceIDs.empty() ? std::string() : e.DeviceIDs.front();
    if (!device.empty() && home.deviceName)
      if (std::optional<std::string> name = home.deviceName(device)) i.Device = *name;
    if (i.Device.empty() && home.friendlyName) i.Device = home.friendlyName(entity);
    if (i.Device.empty()) i.Device = entity;
    i.Why = text(e.Payload, "reason");
    i.Undone = undone.count(e.ID) > 0;
    // Undo needs a known prior state, a device to send it to, and an action that did not fail and
    // is not already undone.
    i.CanUndo = !restoringAction(text(e.Payload, "before")).empty() && !device.empty() && i.Outcome != "failed" &&
                !i.Undone;
    items.push_back(std::move(i));
  }

  // A stable sort keeps items with equal times in the order they were added: notes, then rule
  // runs, then actions.
  std::stable_sort(items.begin(), items.end(), [](const CenterItem& a, const CenterItem& b) { return a.At > b.At; });
  // Truncation after the sort keeps the newest kItemsShown items.
  if (items.size() > Center::kItemsShown) items.resize(Center::kItemsShown);
  return items;
}

std::vector<std::pair<std::string, std::string>> undoActions(
    const live::HomeEvent& e, const std::function<std::string(const std::string& entityID)>& deviceOf) {
  std::vector<std::pair<std::string, std::string>> out;
  // A device action is put back with one restoring step on its first device; its outcomes list is
  // not read.
  if (e.Type == "ACTION_RESULT") {
    std::string_view action = restoringAction(text(e.Payload, "before"));
    if (!action.empty() && !e.DeviceIDs.empty()) out.emplace_back(e.DeviceIDs.front(), std::string(action));
    return out;
  }
  for (const base::Json& o : outcomesOf(e)) {
    std::string_view inverse = inverseOf(text(o, "action"));
    const std::string entity = text(o, "entity");
    if (!acted(o) || inverse.empty() || entity.empty()) continue;
    // Outcomes whose entity has no owning device are skipped.
    if (std::string device = deviceOf(entity); !device.empty()) out.emplace_back(device, std::string(inverse));
  }
  return out;
}

Center::Center(std::string dir) : path_(dir.empty() ? std::string() : base::JoinPath(dir, std::string(kCenterFile))) {}

void Center::loadLocked() {
  if (loaded_) return;
  // loaded_ is set before reading, so a failed read is not retried; the state then stays empty
  // until the next save overwrites the file.
  loaded_ = true;
  StateFile f;
  if (!readStateFile(path_, f, damaged_)) return;
  notes_ = std::move(f.notes);
  pause_ = f.pause;
}

void Center::saveLocked() { writeStateFile(path_, StateFile{notes_, pause_}, damaged_); }

base::Time Center::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  return pause_;
}

CenterNote Center::AddNote(CenterNote n, const std::string& id, const base::Time& now) {
  // The caller's ID is always replaced; the test passes "mine" and gets "n-" plus the given id
  // back.
  if (n.At.IsZero()) n.At = now;
  n.ID = "n-" + id;
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  notes_.push_back(n);
  // Erases from the front, so the oldest go; for example, 301 notes lose the first one.
  if (notes_.size() > kNotesKept) notes_.erase(notes_.begin(), notes_.end() - static_cast<std::ptrdiff_t>(kNotesKept));
  saveLocked();
  return n;
}

base::Time Center::PausedUntil() {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  return pause_;
}

void Center::SetPause(const base::Time& until) {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  pause_ = until;
  saveLocked();
}

Center::Snapshot Center::Read() {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  Snapshot s;
  s.notes = notes_;
  // Only the ids are copied; the times the items were undone are dropped.
  for (const auto& [id, _] : undone_) s.undone.insert(id);
  return s;
}

std::pair<bool, std::optional<CenterNote>> Center::Find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  std::optional<CenterNote> note;
  // The loop does not stop at a match, so a duplicate id returns the last note.
  for (const CenterNote& n : notes_)
    if (n.ID == id) note = n;
  return {undone_.count(id) > 0, std::move(note)};
}

// Neither loads nor saves, so what was undone is lost when the process restarts.
void Center::MarkUndone(const std::string& id, const base::Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  undone_[id] = now;
}

}  // namespace tarvel::notify
