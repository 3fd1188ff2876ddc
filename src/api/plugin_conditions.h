// Plugin-provided conditions of the spatial rules: yes/no facts a plugin reports (the NAS
// is online) that a rule's plugin_condition checks. A verdict fails closed: whatever the
// hub cannot vouch for counts as the condition not holding.
//
// This hub has no plugin condition reports yet, so every verdict is "the plugin is not
// running" and a rule that names a plugin condition cannot be saved.
//
// Thread-safe; nothing here holds a lock.
#pragma once

#include <string>

#include "live/spatial_auto.h"

namespace tarvel::api {

class Server;

// The verdict on one condition of one plugin (the rule engine's PluginCondition hook).
live::PluginConditionState pluginCondition(Server& s, const std::string& plugin, const std::string& condition);

// The first problem with the rule's plugin conditions, as people read it; "" when there
// is none. The rule route refuses a rule with it before the action check.
std::string checkPluginConditions(Server& s, const live::SpatialRule& rule);

}  // namespace tarvel::api
