// What the history routes share: the hours of the device history and the activity feed,
// an entity's display information, which entities a guest may see the history of, and
// the one GET of Home Assistant's REST API they make. The routes themselves are in
// routes_extras.cc (device history, activity) and routes_history.cc (history windows);
// the shaping of the answers is editor/history.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "editor/history.h"

namespace tarvel::api {

class Server;

// now minus the request's "hours": a whole number, 24 when missing, not whole or not
// above 0, at most 168.
base::Time hoursParam(const base::Request& req, const base::Time& now);

// The entity's current friendly_name (a non-empty text, else its id) and
// unit_of_measurement (a text, else ""), and whether the home-state store holds it.
editor::EntityInfo entityInfo(Server& s, const std::string& entityID);

// Whether p may see the entity's history: everyone but a guest may; a guest only the
// entities of its visible devices.
bool seesEntity(Server& s, const auth::Principal* p, const std::string& entityID);

// GET of a Home Assistant REST path (query included) into out; fails as not connected
// on a hub without a Home Assistant client.
base::Status haGet(Server& s, const base::Context& ctx, const std::string& path, base::Json* out);

// The items of a list of entity ids separated by ",", each trimmed of spaces, that hold
// exactly one ".", in the order given.
std::vector<std::string> entityIDsParam(std::string_view text);

// The time as a reply writes it: RFC 3339 in UTC with as many fractional digits as it has.
std::string replyTime(const base::Time& t);

}  // namespace tarvel::api
