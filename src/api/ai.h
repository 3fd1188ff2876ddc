// What the hub's assistant offers and how a tool is called: the tool record (AiTool),
// the call context a tool runs in (AiCall), the lenient argument readers the tools share
// and the room names they answer with. The agent loop (ai_agent.h) offers and runs them;
// plugin skills (plugin_skills.h) and the plugin lab build and run tools with the same
// records.
//
// Plain records; a tool's Run is called on the caller's thread and may block up to its
// own deadline.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent.h"
#include "ai/settings.h"
#include "auth/principal.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

// The assistant call a tool runs for: who asks, in which language, under which AI
// settings, and the trail of the run (shared by every tool call of one run).
struct AiCall {
  Server* server = nullptr;
  auth::Principal principal;  // the calling person (its Name is logged)
  std::string lang;           // "en", "zh", ...
  ai::AISettings settings;
  std::shared_ptr<ai::Trail> trail = std::make_shared<ai::Trail>();
};

// One assistant tool.
struct AiTool {
  std::string Name;
  std::string Desc;
  base::Json Params;  // the JSON schema of its arguments
  int Scope = 0;      // the least scope of the caller: 0 read, 1 control, 2 admin
  std::string Data;   // the privacy class of what it reads ("history"), "" for none
  bool Acts = false;  // changes something, so the assistant confirms before running it
  std::string Feature;
  std::function<base::Result<base::Json>(const base::Context& ctx, const AiCall& call, const base::Json& args)> Run;
};

// The member's text trimmed of white space; "" when absent or not a text.
std::string argStr(const base::Json& args, std::string_view key);
// The member when it is a number, the number a text member begins with (leading blanks
// skipped), else def.
double argNum(const base::Json& args, std::string_view key, double def);

// Room id to room name for every room of the home state store; empty without one.
std::map<std::string, std::string> roomNames(Server& s);

}  // namespace tarvel::api
