// The energy features on the hub: the quick energy page (routeEnergy), the time-of-use
// tariff with its advice (routeTou) and Home Assistant's energy preferences as a form
// (routeEnergyPrefs). Their logic is src/energy; this is the glue to the home-state
// store, Home Assistant and the tariff file.
#pragma once

#include <chrono>
#include <string>

#include "api/router.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "energy/tou.h"

namespace tarvel::api {

class Server;

// tou.json in the setup store's directory; "" without one.
std::string touFile(Server& s);
// The default tariff overlaid by tou.json, read on every call; the default when the file
// is absent or unreadable. Thread-safe.
energy::TouSettings touSettings(Server& s);

// Home Assistant's energy preferences ("energy/get_prefs") within limit.
base::Result<base::Json> energyPrefs(Server& s, const base::Context& ctx, std::chrono::seconds limit);

// GET /api/v1/energy (read).
void routeEnergy(Router& r, Server& s);
// GET /api/v1/energy/tou (read) and PUT /api/v1/energy/tou (admin).
void routeTou(Router& r, Server& s);
// GET and PUT /api/v1/energy/settings (admin).
void routeEnergyPrefs(Router& r, Server& s);

}  // namespace tarvel::api
