// The energy features on the hub: the quick energy page (routeEnergy), the time-of-use
// tariff with its advice (routeTou), Home Assistant's energy preferences as a form
// (routeEnergyPrefs), the energy report (routeEnergyReport), the bill split between
// tenants (routeSplit) and the drying comparison (routeDry). Their logic is src/energy; this is the glue to the home-state
// store, Home Assistant and the tariff file.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/router.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "energy/energy.h"
#include "energy/report.h"
#include "energy/tou.h"

namespace tarvel::store {
class Listener;
}
namespace tarvel::ha {
struct State;
}

namespace tarvel::api {

class Server;

// tou.json in the setup store's directory; "" without one.
std::string touFile(Server& s);
// The default tariff overlaid by tou.json, read on every call; the default when the file
// is absent or unreadable. Thread-safe.
energy::TouSettings touSettings(Server& s);

// Home Assistant's energy preferences ("energy/get_prefs") within limit.
base::Result<base::Json> energyPrefs(Server& s, const base::Context& ctx, std::chrono::seconds limit);

// The changes of the statistics over start..end per period ("hour", "day", "month") from
// Home Assistant's recorder ("recorder/statistics_during_period" with types ["change"]),
// within limit.
base::Result<energy::StatChanges> energyStatistics(Server& s, const base::Context& ctx, const base::Time& start,
                                                   const base::Time& end, const std::vector<std::string>& ids,
                                                   const std::string& period, std::chrono::seconds limit);

// GET /api/v1/energy (read).
void routeEnergy(Router& r, Server& s);
// GET /api/v1/energy/tou (read) and PUT /api/v1/energy/tou (admin).
void routeTou(Router& r, Server& s);
// GET and PUT /api/v1/energy/settings (admin).
void routeEnergyPrefs(Router& r, Server& s);
// GET /api/v1/energy/report (read).
void routeEnergyReport(Router& r, Server& s);
// GET and PUT /api/v1/energy/split (admin).
void routeSplit(Router& r, Server& s);

// dry_compare.json in the setup store's directory; "" without one.
std::string dryFile(Server& s);
// "ac" or "dehumidifier", whichever dries the room more cheaply; "" without enough
// samples of both. Thread-safe.
std::string dryByRoom(Server& s, const std::string& roomID);
// One sample of drying: a power sensor's reading in watts ("W" or "kW") while one of the
// states of the same device dries (a climate entity in mode "dry", an "on" humidifier of
// class "dehumidifier"), with that state's friendly name; none otherwise.
struct DrySample {
  energy::DryWay way;
  double watts = 0;
  std::string name;
};
std::optional<DrySample> drySample(const ha::State& power, const std::vector<ha::State>& driers);
// The listener of the home-state store that records the drying samples; it reads the
// server's live engine and must not outlive the server.
std::shared_ptr<store::Listener> dryRecorder(Server& s);
// GET /api/v1/energy/dry (read); registered with the component routes.
void routeDry(Router& r, Server& s);

}  // namespace tarvel::api
