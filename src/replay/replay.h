// The replay player: runs the hub on a scripted home instead of a live Home Assistant.
//
// A Case is a home at a starting moment (Registry) and a list of timed Steps. NewPlayer
// installs the starting home into a Sink; Step and Run then play the steps in time order
// and turn each into what the sink would have received from a live connection: a
// complete Snapshot when the registries change or the connection comes back, a
// "state_changed" event for each state change, and connection up or down signals. The
// player keeps its own raw copy of the home, so the events it sends carry both the new
// and the previous state. The store's ReplaySink (store/store.h) is the sink of the hub.
//
// A Player is used by one thread at a time and has no lock; the sink is called
// synchronously on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "ha/records.h"
#include "model/device.h"

namespace tarvel::replay {

// A signed span with nanosecond resolution. In JSON always a duration text ("1h30m",
// "250ms", "1.5µs", "0s"); reading refuses a number, a text without a unit ("5", only "0"
// is allowed) and anything beyond the 64-bit range.
struct Duration {
  base::Duration value{0};
};
void toJson(const Duration& v, base::JsonWriter& w);
base::Status fromJson(const base::Json& j, Duration& v, base::JsonDecoder& d);

// A home or part of one. A list that is absent differs from one that is present and
// empty: a registry step replaces only the tables whose list is present. Lists are
// written only when they hold entries.
struct Registry {
  std::optional<std::vector<ha::Area>> Areas;
  std::optional<std::vector<ha::Device>> Devices;
  std::optional<std::vector<ha::Entity>> Entities;
  std::optional<std::vector<ha::State>> States;
};
void jsonFields(base::JsonRecord& r, Registry& v);

// One timed change. Kind is "state" (also when empty), "raw", "remove", "registry",
// "reconnect" or "disconnect".
struct Step {
  Duration At;  // counted from the case's start
  std::string Kind;
  std::string Entity;  // "state" and "remove"
  std::string State;   // "state"
  // "state": the new attributes (an object); absent keeps the previous ones, an empty
  // object clears them.
  std::optional<base::Json> Attrs;
  std::optional<ha::State> Raw;          // "raw"
  std::optional<replay::Registry> Registry;  // "registry"
  std::vector<ha::State> Snapshot;       // "reconnect"
  std::string Note;                      // carried along, never read by the player
};
void jsonFields(base::JsonRecord& r, Step& v);
// Reading also refuses attributes that are not an object.
base::Status fromJson(const base::Json& j, Step& v, base::JsonDecoder& d);

struct Case {
  std::string Name;  // used in every error message
  base::Time Start;
  Registry Initial;
  std::vector<Step> Steps;  // any order
};
void jsonFields(base::JsonRecord& r, Case& v);

// What the player feeds. Each call has taken effect when it returns.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Connected(bool up) = 0;
  virtual void Event(const ha::Event& e) = 0;  // "state_changed", "entity_registry_updated"
  virtual void Install(model::Snapshot snap) = 0;  // a table set of its own, never shared
  virtual void Tick(base::Time t) = 0;
};

// The keyed snapshot of a Registry; a later entry with the same key wins.
model::Snapshot SnapshotOf(const Registry& r);

class Player;
// The player over *sink with the starting home installed; see Player::Player.
std::unique_ptr<Player> NewPlayer(const Case& c, Sink* sink);

class Player {
 public:
  // Installs the case's starting home into *sink: Tick(start), Connected(true), Install.
  // Initial states with a zero last_changed carry the start as both times. *sink must
  // outlive the player.
  Player(const Case& c, Sink* sink);

  // Plays the next step and returns it. Errors (the step is consumed, Tick was sent):
  //   replay "NAME": no more steps
  //   replay "NAME": raw step without raw state
  //   replay "NAME": registry step without registry
  //   replay "NAME": unknown step kind "KIND"
  base::Result<replay::Step> Step();

  // Plays every remaining step, calling after (when given) with each played step. Stops
  // at the first error and returns it.
  base::Status Run(const std::function<void(const replay::Step&)>& after = nullptr);

  // Whether every step has been played.
  bool Done() const { return next_ >= c_.Steps.size(); }
  // The replayed moment of the last played step (the start before any).
  base::Time Now() const { return now_; }
  // When the next step happens, from the start; zero when none is left.
  base::Duration PeekAt() const { return Done() ? base::Duration(0) : c_.Steps[next_].At.value; }

 private:
  void sendChange(const std::string& entity, const ha::State* now, const ha::State* prev);

  Case c_;  // steps sorted by time
  Sink* sink_;
  std::size_t next_ = 0;
  bool connected_ = true;
  model::Snapshot cur_;
  base::Time now_;
};

// The "state_changed" event of one change as Home Assistant sends it: the entity, its
// new state (none when removed) and its previous one (none when new), with a zero
// receive time.
ha::Event StateChangedEvent(const std::string& entity, const ha::State* now, const ha::State* prev);

// The synthetic home of the plugin lab: four areas and nineteen entities, each with a
// registry device of its own, states without times (the player stamps them).
Registry SyntheticHome();

}  // namespace tarvel::replay
