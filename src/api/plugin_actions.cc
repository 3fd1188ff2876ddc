#include "api/plugin_actions.h"

#include <algorithm>

namespace tarvel::api {
namespace {

constexpr const char kNotRunning[] = "the plugin is not running";

}  // namespace

live::PluginActionState pluginActionState(Server&, const std::string&, const std::string&) {
  live::PluginActionState st;
  st.Detail = kNotRunning;
  return st;
}

base::Status runPluginAction(Server&, const base::Context&, const std::string&, const std::string&,
                             const std::string&) {
  return base::Error(kNotRunning);
}

std::string checkPluginActions(Server&, const live::SpatialRule& rule) {
  const bool named = std::any_of(rule.Actions.begin(), rule.Actions.end(),
                                 [](const live::RuleAction& a) { return !a.Plugin.empty(); });
  return named ? "plugins are not available" : "";
}

}  // namespace tarvel::api
