// What the intelligence routes (routes_intel.cc) share with other route families and
// the hub's in-process callers: the query-parameter readers, the device executor of
// intent plans and the routes' handlers without the route guard.
#pragma once

#include <string>
#include <string_view>

#include "api/guard.h"
#include "auth/principal.h"
#include "base/http.h"
#include "base/timefmt.h"
#include "intel/plans.h"

namespace tarvel::api {

class Server;

// The first value of the query parameter, or "".
std::string q(const base::Request& req, std::string_view name);
// The parameter as an RFC 3339 time with a zone; missing or unparsable gives the zero
// time (no bound).
base::Time qTime(const base::Request& req, std::string_view name);
// The parameter as a decimal integer: missing, not a number or below 1 gives def, above
// max gives max.
int qInt(const base::Request& req, std::string_view name, int def, int max);

// The device executor of intent plans acting for the principal (copied) by the label
// via ("intent" for the plan routes, "ai" for the assistant): an unknown device fails
// with code "no_device" "no such device"; an action aiRisk rates "high" is not done and
// answers the outcome "rejected_by_policy"; any other runs through runActionResult.
intel::StepExecutor planExec(Server& s, const auth::Principal* p, std::string via);

// The live gate (404 "live_world_off"), then the intelligence gate: 404 "intel_off"
// while the hub has no intelligence or its "enabled" switch is off; a reply it lets
// through carries "X-Tarvel-Intel-Version: 1".
base::Handler intelGate(Server& s, RouteFn h);

// The handler of one intelligence route ("GET /api/v1/intel/status") behind its live
// and intelligence gates but without the route guard, for in-process calls made for a
// principal the caller has put into the request; nullptr for a pattern that is none.
base::Handler intelInner(Server& s, std::string_view pattern);

}  // namespace tarvel::api
