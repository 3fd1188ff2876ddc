// Plugin-provided actions of the spatial rules: actions a plugin offers (restore the
// normal Internet route) that a rule may run. An offered action points at one of the
// plugin's manifest commands with fixed arguments; the command must be declared for
// automations, must not be a reviewed acting command, and the plugin must hold its
// permission. That is checked when the plugin publishes its list
// (automation.actions.publish, plugin_ops_action_offers.cc) and again every time an
// action is listed, checked or run, so a permission the owner withdraws counts at once.
// Running one sends the plugin a command request through its inbox (askPlugin).
//
// The table of offered actions is the plugin host's (plugin_offers.h).
//
// Thread-safe. runPluginAction blocks its caller while the plugin answers (20 s at most)
// and holds no lock meanwhile; nothing else here waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/pluginapi/plugin_offers.h"
#include "api/router.h"
#include "base/context.h"
#include "base/result.h"
#include "live/spatial_auto.h"
#include "plugins/manager.h"

namespace tarvel::api {

class Server;

// Whether the session's manifest declares the command with automation true and acts
// false, and the session holds the command's permission (an empty one counts as held).
bool automationCommand(const plugins::Session& session, std::string_view command);

// An offered action as a rule would run it now. Reason is empty exactly when the action
// can run: "the plugin is not running", "the plugin does not offer this action now" or
// "the plugin no longer allows this action in automations" (the action is still given).
struct FoundAction {
  plugins::SessionPtr Session;
  std::optional<PublishedAction> Action;
  std::string Reason;
};
FoundAction findPluginAction(Server& s, std::string_view plugin, std::string_view action);

// Whether a plugin's action can run now (the rule engine's PluginActionState hook): the
// action's English title (empty when the plugin does not publish it) and, when it
// cannot run, the reason.
live::PluginActionState pluginActionState(Server& s, const std::string& plugin, const std::string& action);

// Runs the action for the rule (the rule engine's RunPluginAction hook): a command
// request by "automation RULE", confirmed, answered within 20 s or before ctx ends. The
// error is the reason it could not run, the context's error, "the plugin did not answer
// in time", the plugin's error text, or the text of an "error" member of its result.
base::Status runPluginAction(Server& s, const base::Context& ctx, const std::string& plugin,
                             const std::string& action, const std::string& ruleID);

// The first problem with the rule's plugin actions, as people read it; "" when there is
// none. An installed plugin that is not running passes. The rule route refuses a rule
// with it after the condition check.
std::string checkPluginActions(Server& s, const live::SpatialRule& rule);

// GET /api/v1/live/actions: the offered actions of the running plugins.
void routePluginActions(Router& r, Server& s);

}  // namespace tarvel::api
