// The smart center: what the home did on its own, who did it and why, with undo and a
// pause of every automatic action.
//
// Center keeps the notes other features leave (CenterNote, the newest kNotesKept), the
// ids put back since the process started and the pause, in smart_center.json (rewritten
// whole when a note is stored or the pause changes; a file that cannot be parsed reads as
// empty and is set aside with base::KeepDamaged before the next write). buildFeed turns
// the notes and the event log's rule runs (AUTOMATION_FIRED) and device actions
// (ACTION_RESULT) into the feed; undoActions says which device actions put an event back.
// The hub's glue (api/notify.h) runs those actions and the routes.
//
// Thread-safe: one lock guards the state; nothing is called while it is held.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "live/event.h"

namespace tarvel::notify {

// One note left by a feature. Undo is {kind "mode", to} (the home mode to go back to)
// or {kind "device", device, action}: for a plugin's note (who "plugin", with the
// plugin's id under "plugin") the action the plugin did, put back with its inverse as
// that plugin; for any other note the action that puts it back.
struct CenterNote {
  std::string ID;   // "id": "n-" and 16 hexadecimal digits, given when stored
  base::Time At;    // "at": the storing time when left zero
  std::string Who;  // "who"
  std::string Device, Action, Mode, Reason, Person, Text, WhyText, Entity;  // each left out when empty
  std::map<std::string, std::string> Undo;                                 // "undo", left out when empty
  std::string Link;                                                        // "link", left out when empty
};
void jsonFields(base::JsonRecord& r, CenterNote& n);

// One line of the feed.
struct CenterItem {
  std::string ID;
  base::Time At;
  std::string Who;
  std::string Title, Device, Room, Action, Mode, Reason, Person, Text, Why, Outcome;  // left out when empty
  std::vector<base::Json> Outcomes;  // a rule run's action outcomes, as the event has them
  bool CanUndo = false;              // always written
  bool Undone = false;               // left out when false
  std::string Link;
};
void jsonFields(base::JsonRecord& r, CenterItem& i);

// "turnOff" for "turnOn" and back, "close" for "open" and back; "" for any other action.
std::string_view inverseOf(std::string_view action);
// The action that restores a device's state before an action: on, off, open, closed give
// turnOn, turnOff, open, close; "" for any other state.
std::string_view restoringAction(std::string_view before);
// Who acted, from an action's via label: "anticipate", "mcp", "assistant" (ai…), "plugin"
// (plugin:…), "guardian" (guardian…), else "rule".
std::string whoOf(std::string_view via);

// What the feed reads of the home. Each member may be unset.
struct FeedHome {
  std::function<std::string(const std::string& roomID)> roomName;
  // The device's name, or none when the home does not know it.
  std::function<std::optional<std::string>(const std::string& deviceID)> deviceName;
  // The entity's friendly name, "" when it has none.
  std::function<std::string(const std::string& entityID)> friendlyName;
  // Whether a note's undo record can run now (for plugin notes: the safety gate).
  std::function<bool(const CenterNote& note)> noteUndoable;
};

// The feed since t, newest first, at most kItemsShown items: the notes, the rule runs and
// the device actions no person made (one already shown by a note or a rule run within its
// window is left out). fired and actions are newest first, as the event log answers.
std::vector<CenterItem> buildFeed(const std::vector<CenterNote>& notes, const std::set<std::string>& undone,
                                  const std::vector<live::HomeEvent>& fired, const std::vector<live::HomeEvent>& actions,
                                  const base::Time& since, const FeedHome& home);

// The device actions (device id, action) that put an event back, in order: for an
// ACTION_RESULT the restoring action of its "before" on its first device; for a rule run
// the inverse of each outcome that was not skipped or failed, on the device that owns
// the outcome's entity (deviceOf gives it, "" for none).
std::vector<std::pair<std::string, std::string>> undoActions(
    const live::HomeEvent& e, const std::function<std::string(const std::string& entityID)>& deviceOf);

inline constexpr std::string_view kCenterFile = "smart_center.json";

class Center {
 public:
  static constexpr std::size_t kNotesKept = 300;
  static constexpr std::size_t kItemsShown = 300;

  // The state in dir's smart_center.json; memory only when dir is "".
  explicit Center(std::string dir);

  // Reads the file on first use; returns the stored pause (zero for none).
  base::Time Load();
  // Stores the note with a fresh id ("n-" + id) and now as its time when it has none;
  // keeps the newest kNotesKept; returns it as stored.
  CenterNote AddNote(CenterNote n, const std::string& id, const base::Time& now);
  base::Time PausedUntil();
  void SetPause(const base::Time& until);

  struct Snapshot {
    std::vector<CenterNote> notes;  // oldest first
    std::set<std::string> undone;
  };
  Snapshot Read();
  // Whether the id was put back, and the last note with that id.
  std::pair<bool, std::optional<CenterNote>> Find(const std::string& id);
  void MarkUndone(const std::string& id, const base::Time& now);

 private:
  void loadLocked();
  void saveLocked();

  const std::string path_;  // "" without a data directory
  std::mutex mu_;
  bool loaded_ = false;                        // guarded by mu_
  bool damaged_ = false;                       // guarded by mu_
  std::vector<CenterNote> notes_;              // guarded by mu_; oldest first
  std::map<std::string, base::Time> undone_;   // guarded by mu_; memory only
  base::Time pause_;                           // guarded by mu_; zero: not paused
};

}  // namespace tarvel::notify
