/*
 * Gives the rule engine its verdicts on plugin conditions and vets rules that name them.
 * pluginCondition looks up the running session, the manifest's declaration and the host's last
 * report, then checks the report's age on the live clock. Known is true only when all three exist
 * and the report is not too old. Every earlier exit leaves Known false with the reason in Detail.
 * checkPluginConditions checks only installation and, for running plugins, the declaration.
 */
#include "api/pluginapi/plugin_conditions.h"

#include "api/pluginapi/plugin_host.h"
#include "api/server.h"
#include "base/timefmt.h"

namespace tarvel::api {

base::Time liveNow(const Server& s) {
  return s.liveClock != nullptr ? base::Time::FromSys(s.liveClock->Now()) : base::Time::Now();
}

const plugins::Condition* declaredCondition(const plugins::Session& session, std::string_view id) {
  for (const plugins::Condition& c : session.Manifest().Conditions)
    if (c.ID == id) return &c;
  return nullptr;
}

live::PluginConditionState pluginCondition(Server& s, const std::string& plugin, const std::string& condition) {
  live::PluginConditionState st;
  // A hub without a plugin manager is treated like a stopped plugin.
  plugins::SessionPtr session = s.Plugins != nullptr ? s.Plugins->Session(plugin) : nullptr;
  if (session == nullptr) {
    st.Detail = "the plugin is not running, so the condition fails";
    return st;
  }
  const plugins::Condition* declared = declaredCondition(*session, condition);
  if (declared == nullptr) {
    st.Detail = "the plugin no longer provides this condition, so it fails";
    return st;
  }
  // The English title as declared, without falling back to another language.
  if (auto en = declared->Title.entries.find("en"); en != declared->Title.entries.end()) st.Title = en->second;
  std::optional<ConditionReport> report = s.pluginHost->conditionReports.Find(plugin, condition);
  if (!report) {
    st.Detail = "not reported yet, so the condition fails";
    return st;
  }
  // A report exactly MaxAge seconds old still counts, and one second more fails. The age is
  // measured with liveNow, so moving the live clock ages reports.
  if (liveNow(s).Sub(report->At) > std::chrono::seconds(declared->MaxAge())) {
    st.Detail = "last reported " + base::FormatRFC3339(report->At) + " (too old), so the condition fails";
    return st;
  }
  st.Known = true;
  st.Value = report->Value;
  // Without a report detail, Detail stays empty.
  if (report->Detail) st.Detail = report->Detail->EN;
  return st;
}

std::string checkPluginConditions(Server& s, const live::SpatialRule& rule) {
  for (const live::RuleCondition& c : rule.Conditions) {
    if (c.Kind != "plugin_condition") continue;
    if (s.Plugins == nullptr) return "plugins are not available";
    // Get checks installation and Session checks running. An installed but stopped plugin
    // therefore passes without its condition id being checked.
    if (!s.Plugins->Get(c.Plugin)) return "no installed plugin " + c.Plugin;
    plugins::SessionPtr session = s.Plugins->Session(c.Plugin);
    if (session != nullptr && declaredCondition(*session, c.Condition) == nullptr)
      return c.Plugin + " does not provide the condition " + c.Condition;
  }
  return "";
}

}  // namespace tarvel::api
