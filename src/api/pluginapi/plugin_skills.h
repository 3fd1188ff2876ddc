// Plugin skills as assistant tools. A running plugin that holds agent.skill.register
// offers the skills of its manifest to the hub's assistant: each becomes a tool named
// "plugin_" + the last segment of the plugin id ("-" as "_") + "_" + the skill's name. A
// skill either names a Plugin API operation, which the hub runs on the plugin's behalf
// through the gateway's dispatcher (counted against the plugin's budget, correlation
// "agent"), or is answered by the plugin itself through its inbox (askPlugin, kind
// "skill", 10 s).
//
// A tool whose skill declares `acts` or names an operation that writes acts (Acts, scope
// control), so the assistant confirms before running it.
//
// Thread-safe: the list is made on demand from the running sessions; a tool looks its
// plugin's session up again each time it runs, so it survives the plugin's restart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/ai.h"
#include "auth/principal.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/manifest.h"

namespace tarvel::api {

class Server;

// The tools of the running plugins' skills: plugins by id, skills in manifest order.
// None without a plugin runtime.
std::vector<AiTool> pluginTools(Server& s);

// Nothing when args fit the skill's parameter schema (no schema accepts all), else an
// error: "%s is required", "%s is not a parameter", "%s must be a %v" or "%s must be
// one of %v".
base::Status checkSkillArgs(const base::Json& schema, const base::Json& args);

// Whether a skill's tool acts: the skill says so, or its operation writes.
bool skillActs(const plugins::Skill& skill);

// The user the plugin lab runs assistant tools as: "lab-owner", administrator.
auth::Principal labOwner();
// The names of the running plugins' tools, in pluginTools order.
std::vector<std::string> pluginToolNames(Server& s);
// Runs the plugin tool of that name for who (by default the lab's owner): the tool's
// result object {source, result} or its error; not_found "no assistant tool %q" for an
// unknown name; not_permitted "%q needs the control scope" (or admin) when who's scope is
// below the tool's.
base::Result<base::Json> runPluginTool(Server& s, const base::Context& ctx, std::string_view name,
                                       const base::Json& args, const auth::Principal& who = labOwner());

}  // namespace tarvel::api
