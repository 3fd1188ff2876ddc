// Plugin-provided actions of the spatial rules: actions a plugin offers (restore the
// normal Internet route) that a rule may run; the hub runs one by sending the plugin a
// command request.
//
// This hub has no offered plugin actions yet: no action can run now, so a firing rule
// records its plugin actions as skipped, and a rule that names one cannot be saved.
//
// Thread-safe; nothing here holds a lock.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "live/spatial_auto.h"

namespace tarvel::api {

class Server;

// Whether a plugin's action can run now (the rule engine's PluginActionState hook).
live::PluginActionState pluginActionState(Server& s, const std::string& plugin, const std::string& action);

// Runs the action for the rule (the rule engine's RunPluginAction hook); the error's text
// is the reason it did not run.
base::Status runPluginAction(Server& s, const base::Context& ctx, const std::string& plugin,
                             const std::string& action, const std::string& ruleID);

// The first problem with the rule's plugin actions, as people read it; "" when there is
// none. The rule route refuses a rule with it after the condition check.
std::string checkPluginActions(Server& s, const live::SpatialRule& rule);

}  // namespace tarvel::api
