// The yearly report for the administrator: GET /api/v1/guardian/annual[?year=YYYY]
// (the current year without one). The report is guardian/annual.h; this gathers its
// counts from the parts of the hub that run: the intelligence's year summary
// (Server::yearSummary), the guardian's outage reports, the device cabinet's service
// entries and replaced consumables, the stored incidents and the live world's devices.
// A part of the hub that is not running leaves its figures at 0.
#include <memory>
#include <string>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "guardian/annual.h"
#include "guardian/cabinet.h"
#include "guardian/guardian.h"
#include "guardian/incidents.h"
#include "live/engine.h"
#include "live/identity.h"

namespace tarvel::api {

namespace {

void annual(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string year = req.HasQuery("year") ? req.Query("year") : std::to_string(s.wallNow().ToCivil().year);
  if (!guardian::validYear(year)) {
    writeError(w, 400, "bad_year", "year is YYYY");
    return;
  }
  guardian::AnnualInputs in;
  in.Year = year;
  if (s.yearSummary) in.Home = s.yearSummary(year);
  if (std::shared_ptr<guardian::Guardian> g = s.guardian) {
    for (const guardian::RecoveryReport& r : g->recovery().Reports())
      if (r.Affected > 0) in.Outages.emplace_back(r.Start, r.Restored);
  }
  if (std::shared_ptr<guardian::Cabinet> cab = s.cabinet) {
    for (const guardian::DeviceRecord& d : cab->Records())
      for (const guardian::ServiceEntry& e : d.Service) in.ServiceEntries.push_back(e.At);
    for (const guardian::ConsumableStatus& c : cab->Status())
      for (const guardian::ServiceEntry& e : c.Part.History)
        if (e.What == "replaced") in.ConsumablesReplaced.push_back(e.At);
  }
  if (!s.setupDir.empty())
    for (const guardian::Incident& i : guardian::loadIncidents(guardian::incidentsFile(s.setupDir)))
      in.Incidents.push_back(i.At);
  if (s.Live) in.Devices = static_cast<std::int64_t>(s.Live->ids().All().size());
  writeJSON(w, 200, guardian::annualReport(in));
}

}  // namespace

void routeAnnual(Router& r, Server& s) {
  r.Handle("GET /api/v1/guardian/annual", guardedRoute(s, auth::kScopeAdmin, annual));
}

}  // namespace tarvel::api
