// What the guardian's components read of the home and how they act on it.
//
// HomeView is the live home as the guardian sees it: the live clock, the raw Home
// Assistant states, rooms, platforms, the event log and the home mode. In the hub the
// live engine provides it; StoreHomeView (store_home.h) provides it over the home state
// store for a hub without one, and tests fake it.
//
// Executor is the one road by which a component acts on a device: the guardian passes
// one that runs the hub's verified executor as the system principal "recovery", the
// leave-home route one that acts as the calling person. A component counts an action as
// done when the executor returns no error and either no result or a result whose outcome
// is "success_verified" or "success_unverified".
//
// AttentionEntry is one item for the home's attention feed.
//
// RestoreItem is the per-device record of a decision and its outcome, shared by outage
// reports, leave-home steps and weather actions; Text is a text for people in Chinese and
// English.
//
// Every function here is pure and thread-safe; a HomeView must be safe to call from any
// thread and must not call back into the guardian.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "ha/records.h"
#include "live/event.h"
#include "live/event_store.h"

namespace tarvel::guardian {

// A text for people: JSON {"zh": ..., "en": ...}.
struct Text {
  std::string Zh;
  std::string En;

  friend bool operator==(const Text&, const Text&) = default;
};
void jsonFields(base::JsonRecord& r, Text& t);

// The verified outcome of one device action, as far as the guardian reads it.
struct ActionOutcome {
  std::string Outcome;  // "success_verified", "success_unverified", "failed", ...
  std::string Reason;   // a sentence for people; may be empty
};

// What one executor call came to: the verified result when there is one, and an error
// when the action did not happen or was not verified.
struct ExecResult {
  std::optional<ActionOutcome> result;
  base::Status status;
};

// Runs the named action ("turnOff", "close") on the entity's device.
using Executor =
    std::function<ExecResult(const base::Context& ctx, const std::string& entityID, const std::string& action)>;

// How a component records an executor call in a RestoreItem.
struct ExecVerdict {
  bool ok = false;
  std::string outcome;  // the result's outcome; "failed" for an error; "" for no result
  std::string reason;   // the error's text or the result's reason on failure; else ""
};
// An error is a failure with outcome "failed" and its text as reason; a result whose
// outcome is neither success is a failure with that outcome and reason; anything else
// succeeds with the result's outcome (none without a result).
ExecVerdict judge(const ExecResult& r);

// One device in an outage report, a leave-home step or a weather action.
struct RestoreItem {
  std::string Entity;    // "entity"
  std::string Name;      // "name", left out when empty
  std::string Before;    // "before"
  std::string After;     // "after"
  std::string Decision;  // "decision"
  std::string Outcome;   // "outcome", left out when empty
  std::string Reason;    // "reason", left out when empty

  friend bool operator==(const RestoreItem&, const RestoreItem&) = default;
};
void jsonFields(base::JsonRecord& r, RestoreItem& i);

// One item a component adds to the home's attention feed; the guardian hands these to
// the intelligence's feed, which ranks them with its own.
struct AttentionEntry {
  std::string Kind;      // "weather", "leave_home", "recovery", ...
  std::string Severity;  // "info", "notice", "important" or "critical"
  double Score = 0;
  Text Title;
  std::string Key;  // unique in the feed
  std::string Ref;  // the entity or record concerned; may be empty
  base::Time Since;
  std::string Detail;  // the English text
  Text DetailText;     // both texts
  std::string Action;  // what the item opens; may be empty

  friend bool operator==(const AttentionEntry&, const AttentionEntry&) = default;
};

// The live home as the guardian reads it.
class HomeView {
 public:
  virtual ~HomeView() = default;

  // The live clock's now.
  virtual base::Time Now() const = 0;
  // The home's time zone (UTC when unknown).
  virtual base::TimeZone Zone() const = 0;
  // True once the first snapshot of the home is in.
  virtual bool Ready() const = 0;
  // True while the link to Home Assistant is up.
  virtual bool Connected() const = 0;
  // Copies of the raw states that keep accepts (all when keep is empty), by entity id.
  virtual std::vector<ha::State> RawStates(const std::function<bool(const ha::State&)>& keep = {}) const = 0;
  // The entity's last raw state, or none.
  virtual std::optional<ha::State> RawState(const std::string& entityID) const = 0;
  // The entity's room id (its own area, else its device's); "" when none.
  virtual std::string RoomOf(const std::string& entityID) const = 0;
  // The room's display name, or the id itself when no name is known.
  virtual std::string RoomName(const std::string& roomID) const = 0;
  // The integration that provides the entity; "" when unknown.
  virtual std::string PlatformOf(const std::string& entityID) const = 0;
  // The event log's answer to the query, newest first; none without an event log.
  virtual std::vector<live::HomeEvent> Events(const live::EventQuery& q) const = 0;
  // The current home mode ("home", "away", "vacation", ...); "home" when unknown.
  virtual std::string HomeMode() const = 0;
};

// The text before the first "." of an entity id; the whole id when it has none.
std::string domainOf(std::string_view entityID);
// The state's "friendly_name" attribute when it is a text, else the entity id.
std::string nameOf(const ha::State& s);
// Whether s is one of the words.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> words);
// The attribute when it is a text, else "".
std::string textAttr(const ha::State& s, std::string_view key);

}  // namespace tarvel::guardian
