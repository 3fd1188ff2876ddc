/*
 * Answers every plugin condition as failing with a fixed detail, and refuses any spatial rule that
 * has a condition of kind plugin_condition; neither function uses its Server argument.
 */
#include "api/plugin_conditions.h"

#include <algorithm>

namespace tarvel::api {

live::PluginConditionState pluginCondition(Server&, const std::string&, const std::string&) {
  live::PluginConditionState st;
  st.Detail = "the plugin is not running, so the condition fails";
  return st;
}

std::string checkPluginConditions(Server&, const live::SpatialRule& rule) {
  const bool named = std::any_of(rule.Conditions.begin(), rule.Conditions.end(),
                                 [](const live::RuleCondition& c) { return c.Kind == "plugin_condition"; });
  return named ? "plugins are not available" : "";
}

}  // namespace tarvel::api
