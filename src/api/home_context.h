// The home context document: what the hub's features tell each other about the home or
// one room right now ("tarvel.context/1"): the home mode, the room and whether it is
// occupied. Read by the Plugin API's context operation.
//
// Thread-safe: reads the live engine and its home controls through their own locks.
#pragma once

#include <string>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::api {

class Server;

inline constexpr const char kContextSchema[] = "tarvel.context/1";

// The document of room roomID ("" for the whole home) at now: "schema" always; with a
// live engine "home_mode", and for a room "room_id", "room" (its display name) and
// "occupied" (true for occupied and likely_occupied, false for empty and likely_empty,
// absent otherwise).
base::Json homeContext(Server& s, const std::string& roomID, const base::Time& now);

}  // namespace tarvel::api
