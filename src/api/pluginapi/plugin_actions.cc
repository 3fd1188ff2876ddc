/*
 * Resolves a spatial rule's plugin action to a running plugin's offered action and runs it as a
 * command request. findPluginAction is the shared lookup: it needs a running session, an action
 * the plugin offers now in the host's offeredActions, and a manifest command marked for
 * automations that does not act and whose permission the session holds; the first failing step
 * fills Reason. pluginActionState reports that lookup to the rule engine, runPluginAction sends
 * the command through askPlugin and waits up to 20 seconds, and checkPluginActions vets a rule's
 * actions.
 */
#include "api/pluginapi/plugin_actions.h"

#include <chrono>

#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"

namespace tarvel::api {

namespace {

constexpr std::chrono::seconds kActionWait{20};

}  // namespace

// The first manifest command with this name decides; a later duplicate is never looked at, and an
// unknown name is refused.
bool automationCommand(const plugins::Session& session, std::string_view command) {
  for (const plugins::Command& c : session.Manifest().Commands)
    if (c.Name == command) return c.Automation && !c.Acts && session.Can(c.Permission);
  return false;
}

FoundAction findPluginAction(Server& s, std::string_view plugin, std::string_view action) {
  FoundAction f;
  if (s.Plugins != nullptr) f.Session = s.Plugins->Session(plugin);
  if (f.Session == nullptr) {
    f.Reason = "the plugin is not running";
    return f;
  }
  f.Action = s.pluginHost->offeredActions.Find(plugin, action);
  if (!f.Action) {
    f.Reason = "the plugin does not offer this action now";
    return f;
  }
  if (!automationCommand(*f.Session, f.Action->Command))
    f.Reason = "the plugin no longer allows this action in automations";
  return f;
}

live::PluginActionState pluginActionState(Server& s, const std::string& plugin, const std::string& action) {
  FoundAction f = findPluginAction(s, plugin, action);
  live::PluginActionState st;
  st.OK = f.Reason.empty();
  // The title is filled whenever the action was found, even when the command check then failed.
  if (f.Action) st.Title = f.Action->Title.EN;
  st.Detail = std::move(f.Reason);
  return st;
}

base::Status runPluginAction(Server& s, const base::Context& ctx, const std::string& plugin,
                             const std::string& action, const std::string& ruleID) {
  FoundAction f = findPluginAction(s, plugin, action);
  if (!f.Reason.empty()) return base::Error(f.Reason);
  base::Json payload = base::Json::Object();
  payload.Set("command", f.Action->Command);
  payload.Set("args", f.Action->Args.is_object() ? f.Action->Args : base::Json::Object());
  payload.Set("by", "automation " + ruleID);
  payload.Set("confirmed", true);
  base::Result<std::string> reply = askPlugin(s, ctx, f.Session, "command", std::move(payload), kActionWait);
  if (!reply.ok()) {
    // The time-out is an operation error of the request road; the run reads as its sentence.
    if (std::optional<OpError> op = asOpError(reply.error())) return base::Error(op->Message);
    return reply.error();
  }
  // A reply that is not JSON, or whose error is absent or empty, counts as success; only a
  // non-empty error string fails the run.
  base::Result<base::Json> result = base::ParseJson(*reply);
  if (result.ok())
    if (const base::Json& e = (*result)["error"]; e.is_string() && !e.string_value().empty())
      return base::Error(e.string_value());
  return base::Ok();
}

std::string checkPluginActions(Server& s, const live::SpatialRule& rule) {
  for (const live::RuleAction& a : rule.Actions) {
    if (a.Plugin.empty()) continue;
    if (s.Plugins == nullptr) return "plugins are not available";
    if (!s.Plugins->Get(a.Plugin)) return "no installed plugin " + a.Plugin;
    // An installed plugin that is not running passes.
    if (FoundAction f = findPluginAction(s, a.Plugin, a.PluginAction); f.Session != nullptr && !f.Reason.empty())
      return a.Plugin + ": " + f.Reason;
  }
  return "";
}

}  // namespace tarvel::api
