// The guardian's HomeView over the home state store, for a hub that has no live engine
// yet and for tests over a real store: raw states, rooms and platforms come from the
// store, the connection from the Home Assistant client, events from an optional event log
// and the home mode from an optional function.
//
// The store, client, clock and event log must outlive the view. Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "guardian/home.h"
#include "ha/client.h"
#include "live/event_store.h"
#include "store/store.h"

namespace tarvel::guardian {

class StoreHomeView : public HomeView {
 public:
  // client, events and mode may be null: then the home is never connected, there are no
  // events and the mode is "home".
  StoreHomeView(const store::Store& store, const ha::Client* client, const base::Clock& clock,
                const live::EventStore* events = nullptr, std::function<std::string()> mode = {});

  base::Time Now() const override;
  base::TimeZone Zone() const override;
  bool Ready() const override;
  bool Connected() const override;
  std::vector<ha::State> RawStates(const std::function<bool(const ha::State&)>& keep = {}) const override;
  std::optional<ha::State> RawState(const std::string& entityID) const override;
  std::string RoomOf(const std::string& entityID) const override;
  std::string RoomName(const std::string& roomID) const override;
  std::string PlatformOf(const std::string& entityID) const override;
  std::vector<live::HomeEvent> Events(const live::EventQuery& q) const override;
  std::string HomeMode() const override;

 private:
  const store::Store& store_;
  const ha::Client* client_;
  const base::Clock& clock_;
  const live::EventStore* events_;
  const std::function<std::string()> mode_;
};

}  // namespace tarvel::guardian
