// Two read-only views over the live engine. RoomContext tells the story of one room for
// people and for the assistant: its occupancy and since when, and the latest door,
// light, temperature and humidity happenings of the last three hours, as a short list of
// dated facts, oldest first. Engine::PreviewRooms (declared with the engine) tells what
// rooms would look like if some entities had other states, without touching the engine.
//
// RoomContext reads the engine and the event log, each under its own read lock, and may
// be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::live {

class Engine;

// How far back RoomContext reads the event log.
inline constexpr base::Duration kContextWindow = std::chrono::hours(3);

struct ContextFact {
  // "occupied_since", "empty_since", "door_opened_at", "door_closed_at",
  // "light_on_since", "light_off_at", "temperature_changed_at",
  // "humidity_rising_since" or "humidity_falling_since"
  std::string Code;
  base::Time At;
  std::optional<base::Json> Value;  // the new temperature or the newest humidity
};
void jsonFields(base::JsonRecord& r, ContextFact& f);

struct Context {
  std::string RoomID;
  std::string Name;       // the room's display name
  std::string Occupancy;  // the belief's state; "" without a belief
  std::vector<ContextFact> Facts;  // oldest first; never absent
  std::optional<base::Time> HistoryFrom;  // the oldest event considered
};
void jsonFields(base::JsonRecord& r, Context& c);

// The room's context at the engine clock's now.
Context RoomContext(const Engine& engine, std::string_view roomID);

}  // namespace tarvel::live
