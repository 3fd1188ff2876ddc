/*
 * Answers HomeView questions by passing them on to the state store, the Home Assistant client, an
 * optional event log and an optional mode function. It keeps no state of its own beyond references
 * to these.
 */
#include "guardian/store_home.h"

namespace tarvel::guardian {

StoreHomeView::StoreHomeView(const store::Store& store, const ha::Client* client, const base::Clock& clock,
                             const live::EventStore* events, std::function<std::string()> mode)
    : store_(store), client_(client), clock_(clock), events_(events), mode_(std::move(mode)) {}

base::Time StoreHomeView::Now() const { return base::Time::FromSys(clock_.Now()); }

base::TimeZone StoreHomeView::Zone() const { return store_.TimeZone(); }

bool StoreHomeView::Ready() const { return store_.Ready(); }

// A null client counts as disconnected.
bool StoreHomeView::Connected() const { return client_ != nullptr && client_->Connected(); }

std::vector<ha::State> StoreHomeView::RawStates(const std::function<bool(const ha::State&)>& keep) const {
  // The single empty prefix takes every entity's state; the keep filter, when given, is applied
  // afterwards and kept states are moved out.
  std::vector<ha::State> all = store_.StatesWithPrefix({""});
  if (!keep) return all;
  std::vector<ha::State> out;
  for (ha::State& s : all)
    if (keep(s)) out.push_back(std::move(s));
  return out;
}

std::optional<ha::State> StoreHomeView::RawState(const std::string& entityID) const {
  return store_.StateOf(entityID);
}

// The entity's own area wins. An empty area falls back to its device's area, and an entity without
// a registry entry or device gives "".
std::string StoreHomeView::RoomOf(const std::string& entityID) const {
  std::optional<ha::Entity> e = store_.EntityReg(entityID);
  if (!e) return "";
  if (e->area_id && !e->area_id->empty()) return *e->area_id;
  if (!e->device_id) return "";
  std::optional<ha::Device> d = store_.HADevice(*e->device_id);
  return d && d->area_id ? *d->area_id : "";
}

std::string StoreHomeView::RoomName(const std::string& roomID) const {
  base::Result<std::vector<model::Room>> rooms = store_.Rooms();
  if (rooms.ok())
    for (const model::Room& r : *rooms)
      if (r.id == roomID && !r.name.empty()) return r.name;
  // When the rooms fail to load or no room with that id has a name, the id itself is the name.
  return roomID;
}

std::string StoreHomeView::PlatformOf(const std::string& entityID) const {
  std::optional<ha::Entity> e = store_.EntityReg(entityID);
  return e ? e->platform : "";
}

std::vector<live::HomeEvent> StoreHomeView::Events(const live::EventQuery& q) const {
  return events_ != nullptr ? events_->Query(q) : std::vector<live::HomeEvent>{};
}

std::string StoreHomeView::HomeMode() const {
  std::string m = mode_ ? mode_() : "";
  // An empty answer from the mode function also counts as "home".
  return m.empty() ? "home" : m;
}

}  // namespace tarvel::guardian
