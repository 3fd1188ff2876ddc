/*
 * Turns the skills declared in running plugins' manifests into assistant tools and runs them.
 * pluginTools builds one AiTool per skill for each session holding agent.skill.register and the
 * skill's own permission, capturing the plugin's ID, version and tier. A tool's Run goes to
 * runSkill, which looks the session up again, repeats the permission check, validates the
 * arguments with checkSkillArgs and then either calls the skill's op through pluginCall or asks
 * the plugin over its inbox with askPlugin. The result is wrapped with its source. runPluginTool
 * rebuilds the tool list on each call, finds the tool by name and checks the caller's scope before
 * running it.
 */
#include "api/pluginapi/plugin_skills.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/gofmt.h"
#include "plugins/manager.h"
#include "plugins/ops.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kSkillPermission = "agent.skill.register";
// The run's overall deadline; it bounds pluginCall, while an inbox question gives up after the
// shorter kSkillAnswerWait.
constexpr std::chrono::seconds kSkillDeadline{12};
constexpr std::chrono::seconds kSkillAnswerWait{10};

// Unknown type names accept any value.
bool fitsType(const std::string& type, const base::Json& v) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (!v.is_number()) return false;
    std::optional<double> d = v.Double();
    // An integer is a number with no fractional part: 3.0 passes, 3.5 fails.
    return d.has_value() && std::trunc(*d) == *d;
  }
  if (type == "boolean") return v.is_bool();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return true;
}

std::string toolName(const std::string& pluginID, const std::string& skill) {
  // Takes the text after the last dot, or the whole ID when it has none: "demo.plugins.other" and
  // skill "x" give "plugin_other_x", with hyphens turned into underscores.
  std::string segment = pluginID.substr(pluginID.rfind('.') + 1);
  std::replace(segment.begin(), segment.end(), '-', '_');
  return "plugin_" + segment + "_" + skill;
}

// The first non-empty text of a multilingual text: English, else any other language.
std::string english(const plugins::Text& t) { return t.In("en"); }

base::Json schemaOf(const plugins::Skill& skill) {
  // A skill without parameters gets a null schema, which checkSkillArgs accepts with any
  // arguments.
  if (skill.Params.empty()) return base::Json();
  base::Json out = base::Json::Object();
  for (const auto& [k, v] : skill.Params) out.Set(k, v);
  return out;
}

bool holdsSkill(const plugins::Session& session, const plugins::Skill& skill) {
  return session.Can(kSkillPermission) && (skill.Permission.empty() || session.Can(skill.Permission));
}

// Runs one skill for the assistant's call.
base::Result<base::Json> runSkill(Server& s, const base::Context& ctx, const AiCall& call, const std::string& pluginID,
                                  const std::string& version, const std::string& tier, const plugins::Skill& skill,
                                  const base::Json& given) {
  plugins::SessionPtr session = s.Plugins != nullptr ? s.Plugins->Session(pluginID) : nullptr;
  // The session is looked up at call time, so a plugin stopped or stripped of a permission after
  // the tool list was built is reported as not running.
  if (session == nullptr || !holdsSkill(*session, skill)) return opErr("unavailable", "the plugin is not running");
  // Non-object arguments become an empty object, so any required parameter is then reported
  // missing.
  const base::Json args = given.is_object() ? given : base::Json::Object();
  if (base::Status st = checkSkillArgs(schemaOf(skill), args); !st.ok())
    return opErr("bad_request", skill.Name + ": " + st.error().message());

  // runCtx derives from ctx, so the caller's cancel also ends the run; release is called once the
  // work is done.
  auto [runCtx, release] = base::Context::WithTimeout(ctx, kSkillDeadline);
  base::Result<base::Json> out = base::Json();
  // A skill naming an op runs that op directly for the "agent"; otherwise the plugin is asked with
  // an inbox request of kind "skill".
  if (!skill.Op.empty()) {
    out = pluginCall(s, runCtx, session, skill.Op, args, "agent");
  } else {
    base::Json payload = base::Json::Object();
    payload.Set("skill", skill.Name);
    payload.Set("args", args);
    base::Result<std::string> raw = askPlugin(s, runCtx, session, "skill", std::move(payload),
                                              std::chrono::duration_cast<std::chrono::milliseconds>(kSkillAnswerWait));
    if (!raw.ok()) {
      out = raw.error();
    } else if (auto parsed = base::ParseJson(*raw); parsed.ok()) {
      out = std::move(parsed).value();
    } else {
      // An answer that does not parse as JSON becomes a failure rather than being passed on as
      // text.
      out = opErr("failed", "the plugin answered with something that is not JSON");
    }
  }
  release();
  // Every use is logged, failed or not, without its arguments or result.
  s.log.Info("plugin skill used", {{"plugin", pluginID},
                                   {"version", version},
                                   {"skill", skill.Name},
                                   {"by", call.principal.Name},
                                   {"ok", out.ok()}});
  if (!out.ok()) return out.error();
  // The value returned is {"source":{"plugin","version","tier"},"result":...}.
  base::Json source = base::Json::Object();
  source.Set("plugin", pluginID);
  source.Set("version", version);
  source.Set("tier", tier);
  base::Json result = base::Json::Object();
  result.Set("source", std::move(source));
  result.Set("result", std::move(out).value());
  return result;
}

}  // namespace

base::Status checkSkillArgs(const base::Json& schema, const base::Json& args) {
  // A schema that is not an object accepts anything.
  if (!schema.is_object()) return base::Ok();
  // Required names are checked before types, so a missing parameter is reported first; non-text
  // and empty entries in the list are ignored.
  if (const base::Json* required = schema.Find("required"); required != nullptr && required->is_array())
    for (const base::Json& name : required->items())
      if (name.is_string() && !name.string_value().empty() && args.Find(name.string_value()) == nullptr)
        return base::Error(name.string_value() + " is required");
  const base::Json* props = schema.Find("properties");
  const base::Json* extra = schema.Find("additionalProperties");
  // Extra arguments are refused only when additionalProperties is exactly false.
  const bool closed = extra != nullptr && extra->is_bool() && !extra->bool_value();
  if (!args.is_object()) return base::Ok();
  for (const base::JsonMember& arg : args.members()) {
    const base::Json* prop = props != nullptr && props->is_object() ? props->Find(arg.key) : nullptr;
    // A property missing from the schema, or not given as an object, counts as unknown and is
    // checked no further.
    if (prop == nullptr || !prop->is_object()) {
      if (closed) return base::Error(arg.key + " is not a parameter");
      continue;
    }
    if (const base::Json* type = prop->Find("type"); type != nullptr && type->is_string())
      if (!fitsType(type->string_value(), arg.value))
        return base::Error(fmt::format("{} must be a {}", arg.key, type->string_value()));
    if (const base::Json* options = prop->Find("enum"); options != nullptr && options->is_array()) {
      // Options are compared with the argument by their base::FormatV text, and the refusal lists
      // them in the same form.
      const std::string given = base::FormatV(arg.value);
      const bool listed = std::any_of(options->items().begin(), options->items().end(),
                                      [&](const base::Json& o) { return base::FormatV(o) == given; });
      if (!listed) return base::Error(fmt::format("{} must be one of {}", arg.key, base::FormatV(*options)));
    }
  }
  return base::Ok();
}

bool skillActs(const plugins::Skill& skill) {
  const plugins::OpSpec* op = skill.Op.empty() ? nullptr : plugins::opCatalog().Find(skill.Op);
  // A skill acts when it says so or when its op is a write operation in the catalog.
  return skill.Acts || (op != nullptr && op->Write);
}

std::vector<AiTool> pluginTools(Server& s) {
  std::vector<AiTool> out;
  if (s.Plugins == nullptr) return out;
  for (const plugins::SessionPtr& session : s.Plugins->Sessions()) {
    if (!session->Can(kSkillPermission)) continue;
    const plugins::Manifest& mf = session->Manifest();
    for (const plugins::Skill& skill : mf.Skills) {
      if (!skill.Permission.empty() && !session->Can(skill.Permission)) continue;
      const plugins::OpSpec* op = skill.Op.empty() ? nullptr : plugins::opCatalog().Find(skill.Op);
      AiTool t;
      t.Name = toolName(session->ID(), skill.Name);
      t.Desc = fmt::format("{} [tool from the plugin {} {}, {}]", english(skill.Description), english(mf.Name),
                           session->Version(), session->Tier());
      t.Params = schemaOf(skill);
      t.Acts = skillActs(skill);
      // Acting tools need the control scope; the others need only read.
      t.Scope = t.Acts ? auth::kScopeControl : auth::kScopeRead;
      t.Data = op != nullptr && op->Data == "history" ? "history" : "";
      // The Server is captured by reference and everything else by value, so the Server must
      // outlive every tool returned.
      t.Run = [&s, id = session->ID(), version = session->Version(), tier = session->Tier(), skill](
                  const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return runSkill(s, ctx, call, id, version, tier, skill, args);
      };
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Builds a fixed user principal named lab-owner with admin scope, freshly on each call.
auth::Principal labOwner() {
  auth::Principal p;
  p.Kind = "user";
  p.ID = "lab-owner";
  p.Name = "lab-owner";
  p.Scope = auth::kScopeAdmin;
  return p;
}

std::vector<std::string> pluginToolNames(Server& s) {
  std::vector<std::string> out;
  // Names come from a full rebuild of the tool list, so they follow the plugins currently running.
  for (const AiTool& t : pluginTools(s)) out.push_back(t.Name);
  return out;
}

base::Result<base::Json> runPluginTool(Server& s, const base::Context& ctx, std::string_view name,
                                       const base::Json& args, const auth::Principal& who) {
  // Rebuilds the tool list on each call and runs the first tool whose name matches.
  for (const AiTool& t : pluginTools(s)) {
    if (t.Name != name) continue;
    // The scope is checked before anything runs, so a refused caller never reaches the plugin.
    if (!auth::Can(&who, t.Scope))
      return opErr("not_permitted", fmt::format("{} needs the {} scope", base::QuoteCut(name), auth::ScopeName(t.Scope)));
    AiCall call;
    call.server = &s;
    call.principal = who;
    call.lang = "en";
    return t.Run(ctx, call, args);
  }
  // A name matching no current tool, including one from a plugin that has since stopped, gives
  // not_found.
  return opErr("not_found", fmt::format("no assistant tool {}", base::QuoteCut(name)));
}

}  // namespace tarvel::api
