// The assistant's automation editing tools: edit_automation and delete_automation read
// the automation's stored configuration, show what would change and hold the change for
// the person's confirmation; the confirmation writes it to Home Assistant and leaves an
// undo that writes the old configuration back. Automations kept in YAML files are
// refused.
#include <chrono>

#include "ai/text.h"
#include "api/ai_agent.h"
#include "api/config_writes.h"
#include "api/editor.h"
#include "api/held.h"
#include "api/names.h"
#include "api/scenes.h"
#include "api/server.h"
#include "editor/diff.h"
#include "editor/editor.h"

namespace tarvel::api {

namespace {

// The result of loadAutomation: the id used with the Home Assistant config API, a display name,
// and the stored configuration object.
struct Loaded {
  std::string configID;
  std::string name;
  base::Json config;
};

// A lookup that finds nothing and one that finds an automation with no config id give different
// errors. An empty config id means the automation comes from YAML, which these tools cannot write.
base::Result<Loaded> loadAutomation(Server& s, const base::Context& parent, const std::string& id) {
  AutomationRef ref = automationConfigID(s, id);
  if (!ref.Found) return base::Error("no such automation; call list_automations");
  if (ref.ConfigID.empty())
    return base::Error("this automation is written in YAML: it has to be changed in Home Assistant's files");
  Loaded out;
  out.configID = ref.ConfigID;
  // The GET is bounded to 15 seconds. The context is cancelled before the status is checked, so it
  // is released on failure too.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(15));
  base::Status st = haConfig(s, ctx, "GET", "automation", ref.ConfigID, nullptr, &out.config);
  cancel();
  RETURN_IF_ERROR(st);
  // A non-object reply is replaced with an empty object, so the diff and the later restore always
  // work on an object.
  if (!out.config.is_object()) out.config = base::Json::Object();
  const base::Json* alias = out.config.Find("alias");
  // The name is the alias when it is a non-empty string; otherwise it is the entity from the
  // lookup.
  out.name = alias != nullptr && alias->is_string() && !alias->string_value().empty() ? alias->string_value()
                                                                                    : ref.Entity;
  return out;
}

// Writes config under configID (30 s) and forgets the cached configurations either way.
HeldUndo saver(Server& s, std::string configID, base::Json config) {
  Server* sp = &s;
  // The configuration is captured by value, so each held closure writes the snapshot it was built
  // with.
  return [sp, configID, config](const base::Context& parent) -> base::Status {
    auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(30));
    base::Status st = haConfig(*sp, ctx, "POST", "automation", configID, &config, nullptr);
    cancel();
    forgetAutomationConfigs();
    return st;
  };
}

base::Json status1(std::string_view text) {
  base::Json o = base::Json::Object();
  o.Set("status", text);
  return o;
}

// The steps run in order: the new config must be an object; the automation must load;
// editor::checkAutomation must return an empty problem string; and the diff must be non-empty.
// Only then is anything held.
base::Result<base::Json> editAutomation(Server& s, const base::Context& ctx, const AiCall& call,
                                        const base::Json& args) {
  const base::Json* given = args.Find("config");
  if (given == nullptr || !given->is_object()) return base::Error("config must be an object");
  base::Json config = *given;
  TRY(Loaded old, loadAutomation(s, ctx, argStr(args, "automation_id")));
  if (std::string problem = editor::checkAutomation(config); !problem.empty()) return base::Error(problem);
  std::vector<std::string> changes = editor::automationDiff(old.config, config, langIndex(call.lang));
  // An edit that changes nothing returns without creating a pending entry.
  if (changes.empty()) return status1("nothing would change");
  // The id is forced to the stored config id, whatever the model put in the config.
  config.Set("id", old.configID);
  // When the new config has no mode, the old mode is kept. If the old one is missing or shows as
  // "—", it becomes "single".
  if (config.Find("mode") == nullptr) {
    const base::Json* mode = old.config.Find("mode");
    std::string kept = mode != nullptr ? editor::compactJSON(mode) : "";
    config.Set("mode", kept.empty() || kept == "—" ? "single" : kept);
  }
  std::string text = "✎ " + old.name;
  for (const std::string& line : changes) text += "\n" + line;
  // The shown text is cut to 700 characters; the full list of changes still goes back in the
  // reply.
  text = ai::cutText(text, 700);
  Server* sp = &s;
  // Both writers are built now. save writes the new config; restore writes the config as loaded,
  // before any change.
  HeldUndo save = saver(s, old.configID, config);
  HeldUndo restore = saver(s, old.configID, old.config);
  const std::string configID = old.configID;
  // If saving fails, the error returns and no undo exists. If it succeeds, restore is returned as
  // the undo, writing the old configuration back.
  HeldRun run = [sp, save, restore, configID](const base::Context& c) -> base::Result<HeldUndo> {
    RETURN_IF_ERROR(save(c));
    sp->log.Info("automation changed by AI", {{"config", configID}});
    return restore;
  };
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(call.principal), "", {}, text, std::move(run), nullptr);
  call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({id, text}); });
  base::Json out = status1("waiting for the person to confirm (a button is shown with the changes)");
  base::Json lines = base::Json::Array();
  // The changes are moved into the reply only after the display text has been built from them.
  for (std::string& line : changes) lines.Push(std::move(line));
  out.Set("changes", std::move(lines));
  return out;
}

base::Result<base::Json> deleteAutomation(Server& s, const base::Context& ctx, const AiCall& call,
                                          const base::Json& args) {
  // Deletion shows no diff. The loaded config is the only thing kept, as the undo that writes it
  // back under the same id.
  TRY(Loaded old, loadAutomation(s, ctx, argStr(args, "automation_id")));
  const std::string text = "🗑 " + old.name;
  Server* sp = &s;
  HeldUndo restore = saver(s, old.configID, old.config);
  const std::string configID = old.configID;
  HeldRun run = [sp, restore, configID](const base::Context& parent) -> base::Result<HeldUndo> {
    // The DELETE has its own 30-second deadline. The cached configurations are forgotten before
    // the status is checked, so a failed delete also clears them.
    auto [c, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(30));
    base::Status st = haConfig(*sp, c, "DELETE", "automation", configID, nullptr, nullptr);
    cancel();
    forgetAutomationConfigs();
    RETURN_IF_ERROR(st);
    sp->log.Info("automation removed by AI", {{"config", configID}});
    return restore;
  };
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(call.principal), "", {}, text, std::move(run), nullptr);
  call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({id, text}); });
  return status1("waiting for the person to confirm (a button is shown)");
}

}  // namespace

std::vector<AiTool> automationEditTools(Server& s) {
  Server* sp = &s;
  std::vector<AiTool> out;
  // Both tools are built with scope 2 and the acting flag, above the scope 1 of the device, scene
  // and message tools.
  out.push_back(makeTool(
      "edit_automation",
      "Change an existing automation (fix a trigger, a condition that blocked it, an action, its name): give its id "
      "(list_automations) and the whole new configuration {alias, description, triggers, conditions, actions, mode} "
      "— read it first with get_automation and change only what is needed. The person sees each changed part before "
      "and after, confirms, and can undo it.",
      R"j({"type":"object","properties":{"automation_id":{"type":"string","description":"automation id"},)j"
      R"j("config":{"type":"object","description":"the complete new configuration"}},)j"
      R"j("required":["automation_id","config"]})j",
      2, true, "write",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return editAutomation(*sp, ctx, call, args);
      }));
  out.push_back(makeTool(
      "delete_automation",
      "Remove an automation the person no longer wants (id from list_automations). They confirm first and can undo "
      "it.",
      R"j({"type":"object","properties":{"automation_id":{"type":"string","description":"automation id"}},)j"
      R"j("required":["automation_id"]})j",
      2, true, "write",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return deleteAutomation(*sp, ctx, call, args);
      }));
  return out;
}

}  // namespace tarvel::api
