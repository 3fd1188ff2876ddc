// The hub's side of the assistant's turn: which tools a person may use under the AI
// settings (usableTools over the tool sets, in their join order), how a tool reads the
// hub through its own routes in process (inner, innerJSON), one tool call of the model
// (callTool), the system text (askSystem), the run itself (runAgent, planWithoutTools)
// and the single request without tools (oneShot). The loop's own rules are ai/agent.h.
//
// Nothing here keeps state; every function may run on many request tasks at once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent.h"
#include "ai/settings.h"
#include "api/ai.h"
#include "auth/principal.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "model/device.h"

namespace tarvel::api {

class Server;

struct UsableTools {
  std::vector<AiTool> tools;       // sorted by name
  std::vector<std::string> notes;  // withheld tools, in join order
};

// The eighteen tool sets joined in their order.
std::vector<AiTool> allTools(Server& s);
// The selection over a joined list: allow-list (empty: no restriction), scope, feature,
// acting, camera, privacy and picture tests, in this order.
UsableTools selectTools(std::vector<AiTool> joined, const auth::Principal* p, const ai::AISettings& a,
                        const std::vector<std::string>& allow);
UsableTools usableTools(Server& s, const auth::Principal* p, const ai::AISettings& a,
                        const std::vector<std::string>& allow);

struct InnerReply {
  int status = 0;
  std::string body;
};
// Serves method and path in process as principal p. Each "{name}" of path is filled with
// the path-escaped value of that name. Content-Type is always "application/json"; a body
// value is written as JSON (an empty body when it cannot be).
InnerReply inner(Server& s, const base::Context& ctx, const auth::Principal& p, std::string_view method,
                 std::string_view path, const std::map<std::string, std::string>& values,
                 const std::optional<base::Json>& body);
// inner as the call's principal, the reply decoded (empty when not JSON). From status
// 400 on an error: the reply's error message, else the body, cut at 300 bytes.
base::Result<base::Json> innerJSON(const AiCall& call, const base::Context& ctx, std::string_view method,
                                   std::string_view path, const std::map<std::string, std::string>& values = {},
                                   const std::optional<base::Json>& body = std::nullopt);

// The error of an in-process reply: none below status 400, else the reply's error
// message (or the whole body when it has none), cut at 300 bytes.
base::Status innerErr(int status, std::string_view body);

// The tools of a run by name.
using ToolsByName = std::map<std::string, const AiTool*, std::less<>>;
// One tool call: the text that goes back to the model.
std::string callTool(const base::Context& ctx, const AiCall& call, const ToolsByName& tools, std::string_view name,
                     std::string_view args);

// 16 lower-case hexadecimal digits from the secure random source.
std::string newID();

// The system text of the assistant for p in language lang, with what the person looks at.
std::string askSystem(Server& s, const auth::Principal& p, std::string_view lang,
                      const std::map<std::string, std::string>* context);

struct AgentAnswer {
  base::Result<std::string> reply;
  std::shared_ptr<ai::Trail> trail;
};
// One run of the model with the person's tools; the trail also comes with an error.
AgentAnswer runAgent(Server& s, const base::Context& ctx, const auth::Principal& p, std::string_view feature,
                     std::string_view lang, std::string system, const std::vector<ai::LlmMsg>& messages,
                     const std::optional<std::vector<std::string>>& allow, const ai::AISettings& a, int rounds);

// One model call with a system and a user message and no tools.
base::Result<std::string> oneShot(Server& s, const base::Context& ctx, const auth::Principal& p,
                                  std::string_view feature, std::string system, std::string user, int maxTokens,
                                  bool json, const ai::AISettings& a);

// The base tool set (ai_tools.cc): the reading tools, then the acting tools.
std::vector<AiTool> aiTools(Server& s);
// control_device, run_scene and send_message (ai_tools_act.cc).
std::vector<AiTool> actingTools(Server& s);
// remember, forget and save_scene (ai_tools_life.cc).
std::vector<AiTool> moreTools(Server& s);
// To-do lists, calendar events and speakers (ai_tools_life.cc).
std::vector<AiTool> lifeTools(Server& s);
// list_rooms, organize_home, automation_switch, create_automation (ai_tools_organize.cc).
std::vector<AiTool> organizeTools(Server& s);
// edit_automation and delete_automation (ai_tools_automation.cc).
std::vector<AiTool> automationEditTools(Server& s);
// A tool record: params is the JSON schema of its arguments as text.
AiTool makeTool(std::string name, std::string desc, std::string_view params, int scope, bool acts,
                std::string feature,
                std::function<base::Result<base::Json>(const base::Context&, const AiCall&, const base::Json&)> run);
// Integration first aid (ai_tools_repair.cc): find_problems, fix_integration,
// hide_entities, setup_integration.
std::vector<AiTool> repairTools(Server& s);
// Integration diagnosis and repair (ai_tools_repair_pro.cc): diagnose_integration,
// find_broken_references, check_ha_config, set_entities_enabled, rename_entities,
// fix_references, restart_home_assistant.
std::vector<AiTool> repairProTools(Server& s);
// xiaomi_home_repair_plan and xiaomi_home_repair_apply (routes_repairs.cc).
std::vector<AiTool> xiaomiRepairTools(Server& s);
// schedule_once, list_scheduled and cancel_scheduled (ai_tools_once.cc).
std::vector<AiTool> onceTools(Server& s);
// The live home's reading tools (ai_tools_world.cc); none unless the live engine exists
// with liveWorldV1 and agentWorldContext on.
std::vector<AiTool> worldTools(Server& s);
// What the home intelligence learned and plans (ai_tools_intel.cc); none unless the
// world tools are offered and the intelligence is enabled.
std::vector<AiTool> intelTools(Server& s);
// The separator of a list of names in the language: "、" for Chinese and Japanese, else ", ".
std::string listSeparator(std::string_view lang);
// A list of texts from an array's non-empty texts or a text's comma-separated pieces.
std::vector<std::string> argList(const base::Json& args, std::string_view key);
// The one-line state of a device.
std::string deviceLine(const model::Device& d);
// The home's devices as p may see them, as the model sees them: at most `most` entries
// {id, name, room, type, state, actions} passing the room, type and query filters.
base::Json aiDevices(Server& s, const auth::Principal* p, std::string_view query, std::string_view room,
                     std::string_view type, std::size_t most);

}  // namespace tarvel::api
