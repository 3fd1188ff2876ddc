// A test fixture shared by the tests of the engine's readers (the shower deriver, the
// health check, the room context and preview): an engine on a manual clock that keeps
// every delivered event, and helpers that install a home and apply changes stamped with
// the clock's now.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "live/engine.h"
#include "live/world.h"
#include "model/test_home.h"

namespace tarvel::live::testing {

// A world entity with an id and, when given, its room and category.
inline WorldEntity Entity(std::string id, std::string room = "", std::string category = "") {
  WorldEntity e;
  e.ID = std::move(id);
  e.RoomID = std::move(room);
  e.Category = std::move(category);
  return e;
}

class EngineFixture : public ::testing::Test {
 protected:
  EnginePtr make(Flags flags = {}, std::vector<DeriverPtr> derivers = {}, EngineParts parts = {}) {
    parts.clock = &clock;
    parts.flags = flags;
    parts.derivers = std::move(derivers);
    EnginePtr e = NewEngine(std::move(parts));
    e->OnEvent([this](const HomeEvent& ev) {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(ev);
    });
    return e;
  }
  static void install(Engine& e, const model::testing::Home& h) {
    e.StoreInstalled(std::make_shared<model::Snapshot>(h.snap), std::make_shared<model::Built>(model::Build(h.snap)));
  }
  base::Time now() const { return base::Time::FromSys(clock.Now()); }
  // A state of the entity stamped now.
  ha::State state(const std::string& entity, const std::string& text, const std::string& attrs = "{}") const {
    ha::State s = model::testing::MakeState(entity, text, attrs);
    s.last_changed = s.last_updated = now();
    return s;
  }
  void change(Engine& e, const std::string& entity, const std::string& text, const std::string& attrs = "{}") {
    e.StoreState(entity, state(entity, text, attrs));
  }
  // The delivered events of a type, in delivery order.
  std::vector<HomeEvent> of(std::string_view type) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<HomeEvent> out;
    for (const HomeEvent& ev : seen)
      if (ev.Type == type) out.push_back(ev);
    return out;
  }

  base::ManualClock clock;
  std::mutex mu;
  std::vector<HomeEvent> seen;  // guarded by mu
};

}  // namespace tarvel::live::testing
