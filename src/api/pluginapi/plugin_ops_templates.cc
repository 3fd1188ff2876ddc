// Automation templates of the Plugin API: a plugin lists its templates with the rooms
// where they fit, lists the rules made from them and proposes one to the owner as an
// attention item. Nothing is created by the plugin alone: the owner instantiates a
// template through the store routes, which call instantiateTemplate.
#include <fmt/format.h>

#include <algorithm>

#include "api/pluginapi/plugin_actions.h"
#include "api/pluginapi/plugin_conditions.h"
#include "api/ai.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/plugin_templates.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/gofmt.h"
#include "live/spatial_auto.h"
#include "plugins/settings.h"

namespace tarvel::api {

// Maps a TemplateEntry to its JSON member names, as recordJson writes them in
// automation.templates.
void jsonFields(base::JsonRecord& r, TemplateEntry& x) {
  r.Name("api.TemplateEntry")
      .Field("id", x.ID)
      .Field("name", x.Name)
      .Field("description", x.Description)
      .Field("slots", x.Slots)
      .Field("requires", x.Requires)
      .Field("optional", x.Optional)
      .Field("rooms", x.Rooms);
}

namespace {

// The last template of that id.
const plugins::Template* findTemplate(const std::vector<plugins::Template>& all, std::string_view id) {
  // Later entries overwrite earlier ones; the pointer is into all, so it is valid only while the
  // caller's vector lives.
  const plugins::Template* found = nullptr;
  for (const plugins::Template& t : all)
    if (t.ID == id) found = &t;
  return found;
}

// A slot value as people read it in a message: a text as it is, anything else as its
// JSON; "<nil>" for no value.
std::string plainValue(const base::Json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->string_value();
  return jsonText(*v);
}

// An absent value, null or an empty string counts as missing; 0, false and [] do not.
bool missing(const base::Json* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->string_value().empty());
}

base::Result<base::Json> templatesOp(Server& s, const plugins::Session& session) {
  base::Json out = base::Json::Object();
  out.Set("templates", recordJson(pluginTemplates(s, session)));
  return out;
}

base::Result<base::Json> ownedOp(Server& s, const plugins::Session& session) {
  base::Json list = base::Json::Array();
  // With automations off or not running, the list is empty; only rules whose owner is this plugin
  // are listed.
  if (live::Automations* rules = runningRules(s))
    for (const live::SpatialRule& r : rules->List().first) {
      if (r.Owner != session.ID()) continue;
      base::Json e = base::Json::Object();
      e.Set("id", r.ID);
      e.Set("name", r.Name);
      e.Set("enabled", r.Enabled);
      list.Push(std::move(e));
    }
  base::Json out = base::Json::Object();
  out.Set("automations", std::move(list));
  return out;
}

base::Result<base::Json> proposeOp(Server& s, const plugins::Session& session, const base::Json& args) {
  const std::string id = textArg(args, "template");
  const std::vector<plugins::Template> all = loadTemplates(session);
  const plugins::Template* t = findTemplate(all, id);
  if (t == nullptr) return opErr("not_found", fmt::format("no template {}", base::QuoteCut(id)));
  const base::Json* slots = args.Find("slots");
  // The room is read only from an object "slots"; otherwise it stays empty.
  const std::string room = slots != nullptr && slots->is_object() ? textArg(*slots, "room") : std::string();

  const plugins::Text& name = session.Manifest().Name;
  PluginAttention item;
  // Template "night-light" in room "hall" gives "propose:night-light:hall", so proposing the same
  // pair again uses the same key.
  item.Key = "propose:" + t->ID + ":" + room;
  item.Title = intel::Text{name.In("zh") + " 建议：" + t->Name.In("zh"),
                           name.In("en") + " suggests: " + t->Name.In("en")};
  item.Detail = intel::Text{t->Description.In("zh") + " 需要你确认后才会创建。",
                            t->Description.In("en") + " Nothing is created until you confirm."};
  item.Severity = "info";
  item.Room = room;
  item.Action = "open_plugin";
  item.Ref = session.ID();
  TRY(PluginAttention stored, putPluginAttention(s, session, std::move(item)));
  base::Json out = base::Json::Object();
  out.Set("proposed", true);
  out.Set("key", stored.Key);
  return out;
}

}  // namespace

// Null both when there is no automations engine and when it is disabled.
live::Automations* runningRules(Server& s) { return s.Rules && s.Rules->Enabled() ? s.Rules.get() : nullptr; }

// Follows the manifest's order; a listed path missing from the plugin's files, or a file that does
// not decode, is skipped without an error.
std::vector<plugins::Template> loadTemplates(const plugins::Session& session) {
  std::vector<plugins::Template> out;
  for (const std::string& path : session.Manifest().Templates) {
    auto file = session.Files().find(path);
    if (file == session.Files().end()) continue;
    plugins::Template t;
    if (base::DecodeJson(file->second, t).ok()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<TemplateEntry> pluginTemplates(Server& s, const plugins::Session& session) {
  std::vector<TemplateEntry> out;
  for (plugins::Template& t : loadTemplates(session)) {
    TemplateEntry e;
    e.ID = std::move(t.ID);
    e.Name = std::move(t.Name);
    e.Description = std::move(t.Description);
    e.Slots = std::move(t.Slots);
    // A template that lists no capabilities inherits the manifest's. When room matching fails,
    // Rooms keeps its default value.
    e.Requires = t.Requires.Capabilities.empty() ? session.Manifest().Requires.Capabilities
                                                 : std::move(t.Requires.Capabilities);
    e.Optional = std::move(t.Requires.OptionalCapabilities);
    base::Result<base::Json> rooms = capabilityMatch(s, e.Requires, e.Optional);
    if (rooms.ok()) e.Rooms = std::move(*rooms);
    out.push_back(std::move(e));
  }
  return out;
}

// Checks, in order: the template exists, automations are running, and every given slot is known.
// Then each slot is filled or defaulted and checked, and the rule is filled, validated, and its
// conditions and actions are checked. Finally, ownership of the rule id is checked before Put; an
// unknown template is not_found even when automations are off.
base::Result<Instantiated> instantiateTemplate(Server& s, const plugins::Session& session, std::string_view templateID,
                                               const base::Json& slots, bool enable) {
  const std::vector<plugins::Template> all = loadTemplates(session);
  const plugins::Template* t = findTemplate(all, templateID);
  if (t == nullptr) return opErr("not_found", fmt::format("no template {}", base::QuoteCut(templateID)));
  if (runningRules(s) == nullptr) return opErr("unavailable", "Tarvel automations are not running");
  live::Automations& rules = *runningRules(s);

  // Keys in byte order, so that the first offending key is the same on every call.
  std::map<std::string, base::Json> values;
  if (slots.is_object())
    for (const base::JsonMember& m : slots.members()) values[m.key] = m.value;
  // Every given key must name a slot of the template; values.insert_or_assign below adds defaults
  // so that Fill sees them.
  for (const auto& [key, value] : values) {
    const bool known = std::any_of(t->Slots.begin(), t->Slots.end(),
                                   [&key = key](const plugins::Setting& slot) { return slot.Key == key; });
    if (!known) return opErr("bad_request", fmt::format("template {} has no slot {}", t->ID, base::QuoteCut(key)));
  }

  const bool loopback = s.Plugins && s.Plugins->AllowLoopbackLAN.load();
  const std::map<std::string, std::string> rooms = roomNames(s);
  for (const plugins::Setting& slot : t->Slots) {
    auto it = values.find(slot.Key);
    // A missing value takes the slot's default, and a slot without a default makes the call fail.
    if (missing(it == values.end() ? nullptr : &it->second)) {
      if (!slot.HasDefault()) return opErr("bad_request", fmt::format("slot {} is required", slot.Key));
      it = values.insert_or_assign(slot.Key, slot.Default).first;
    }
    const base::Json& v = it->second;
    // Room, device and entity slots skip checkSettingValue; a room slot must instead name a key of
    // roomNames.
    if (slot.Type != "room" && slot.Type != "device" && slot.Type != "entity") {
      if (base::Status st = plugins::checkSettingValue(slot, v, loopback); !st.ok())
        return opErr("bad_request", fmt::format("slot {}: {}", slot.Key, st.error().message()));
    }
    if (slot.Type == "room" && !rooms.count(plainValue(&v)))
      return opErr("bad_request", fmt::format("room {} does not exist", plainValue(&v)));
  }

  auto room = values.find("room");
  // The suffix is the room value without spaces; with no room, "<nil>" is replaced by randHex(3).
  std::string suffix = plainValue(room == values.end() ? nullptr : &room->second);
  std::erase(suffix, ' ');
  if (suffix.empty() || suffix == "<nil>") suffix = randHex(3);

  base::Result<live::SpatialRule> filled = t->Fill(values, suffix, session.ID());
  if (!filled.ok()) return opErr("bad_request", filled.error().message());
  live::SpatialRule rule = std::move(filled).value();
  if (base::Status st = rule.Validate(); !st.ok()) return opErr("bad_request", st.error().message());
  if (std::string problem = checkPluginConditions(s, rule); !problem.empty()) return opErr("bad_request", problem);
  if (std::string problem = checkPluginActions(s, rule); !problem.empty()) return opErr("bad_request", problem);
  rule.Enabled = enable;
  // An existing rule with this id that belongs to another owner is refused, and an empty owner is
  // named "the owner"; a rule this plugin already owns is replaced through Put.
  if (std::optional<live::SpatialRule> held = rules.Get(rule.ID); held && held->Owner != session.ID())
    return opErr("refused", fmt::format("an automation with this id belongs to someone else ({})",
                                        held->Owner.empty() ? "the owner" : held->Owner));

  Instantiated out;
  // Explained before Put, because rule is moved into it.
  out.Explanation = rules.Explain(rule);
  base::Result<live::SpatialRule> stored = rules.Put(std::move(rule));
  if (!stored.ok()) return opErr("refused", stored.error().message());
  out.Rule = std::move(stored).value();
  return out;
}

void templateOps(Server& s, OpTable& t) {
  using Args = const base::Json&;
  using Ctx = const base::Context&;
  using Sess = plugins::Session&;
  t["automation.templates"] = [&s](Ctx, Sess session, Args) { return templatesOp(s, session); };
  t["automation.owned"] = [&s](Ctx, Sess session, Args) { return ownedOp(s, session); };
  t["automation.propose"] = [&s](Ctx, Sess session, Args args) { return proposeOp(s, session, args); };
}

}  // namespace tarvel::api
