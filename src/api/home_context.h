// The home context document: a small, flat summary of the home's situation for features
// and plugins that adapt to it, under the schema "tarvel.context/1". The home document
// holds the home mode; a room document adds the room's id and name, whether a window is
// open, what its climate device does and whether it is occupied. A key whose facts are
// unknown is left out; without the live engine a document holds its schema alone. It is
// built on every call from the live engine's own readers; nothing is kept.
#pragma once

#include <string>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::api {

class Server;

inline constexpr const char kContextSchema[] = "tarvel.context/1";

// The document of the room (of the whole home when roomID is empty) at now, with its
// keys in this order: schema, home_mode, room_id, room, window_open, hvac, occupied.
// Thread-safe.
base::Json homeContext(Server& s, const std::string& roomID, const base::Time& now);

}  // namespace tarvel::api
