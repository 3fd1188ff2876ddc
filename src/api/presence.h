// Phone presence and the presence simulation on the hub (their logic is presence/).
//
// Phone presence: each phone app, or signed-in person, reports home or away; with
// automatic mode on, the reports switch the home mode between "home" and "away", each
// switch noted in the smart center with an undo.
//   GET /api/v1/presence                 read
//   POST /api/v1/presence/report         read (never a guest)
//   PUT /api/v1/presence/settings        admin, not on the local fallback
//   DELETE /api/v1/presence/phones/{id}  read: one's own phone ("me"), any for the admin
//
// The presence simulation's settings and the preview of its next 24 hours; the run of
// the simulation itself is not here.
//   GET and PUT /api/v1/presence-sim, GET /api/v1/presence-sim/preview   admin
#pragma once

#include <string>

#include "base/context.h"
#include "presence/presence.h"

namespace tarvel::api {

class Router;
class Server;

void routePresence(Router& r, Server& s);
void routeSim(Router& r, Server& s);

// presence.json in the data directory; "" without one (the document lives in memory).
std::string presenceFile(const Server& s);

// The phones of the presence document and whether automatic mode is on.
presence::Doc presenceDoc(Server& s);

// The tank reminder the presence report starts, on a task of its own, when a member comes
// home to an empty home (engine_smart.cc): each dehumidifier whose tank is at least 70 %
// full is named in one "tank" notification.
void tankAtArrival(Server& s, const base::Context& ctx, const std::string& member);

}  // namespace tarvel::api
