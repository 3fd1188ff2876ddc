// Plugin-provided conditions of the spatial rules: yes/no facts a plugin declares in its
// manifest and reports (the NAS is online) that a rule's plugin_condition checks. The
// plugin reports values with automation.condition.report (plugin_ops_conditions.cc);
// the hub keeps the last report of each condition (plugin_offers.h). A verdict fails
// closed: a stopped plugin, an undeclared condition, a missing report or one older than
// the condition's maximum age (maxAgeSec, 900 s when not declared) all make the
// condition fail. Reports are stamped and aged on the clock the live engine runs on
// (the hub's live clock, the system clock when it has none), so that a test or the lab
// that moves that clock ages them too.
//
// Thread-safe; nothing here waits.
#pragma once

#include <string>
#include <string_view>

#include "api/router.h"
#include "live/spatial_auto.h"
#include "plugins/manager.h"

namespace tarvel::api {

class Server;

// The condition of that id the session's manifest declares; null when none.
const plugins::Condition* declaredCondition(const plugins::Session& session, std::string_view id);

// Now on the hub's live clock; the system clock when the hub has none.
base::Time liveNow(const Server& s);

// The verdict on one condition of one plugin (the rule engine's PluginCondition hook).
live::PluginConditionState pluginCondition(Server& s, const std::string& plugin, const std::string& condition);

// The first problem with the rule's plugin conditions, as people read it; "" when there
// is none. An installed plugin that is not running passes. The rule route refuses a
// rule with it before the action check.
std::string checkPluginConditions(Server& s, const live::SpatialRule& rule);

// GET /api/v1/live/conditions: every condition the running plugins declare, with its
// verdict and last report.
void routePluginConditions(Router& r, Server& s);

}  // namespace tarvel::api
