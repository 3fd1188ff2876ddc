// The rules about what a plugin declares it offers (capabilities, files, views, commands,
// conditions, skills), its storage, its dependencies and conflicts, and its data
// disclosure.
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/text.h"
#include "plugins/permissions.h"
#include "plugins/validate.h"
#include "plugins/version.h"

namespace tarvel::plugins {
namespace {

// A whole-text pattern for command names: a lower-case letter, then 2 to 40 lower-case letters,
// digits, "_" or ".", so 3 to 41 bytes in all. "do_it" and "lights.off" match, while "Do" fails
// both on its capital and on its length.
bool commandName(std::string_view s) {
  static const RE2 re(R"(^[a-z][a-z0-9_.]{2,40}$)");
  return RE2::FullMatch(s, re);
}

// Has the same shape as commandName but without ".", and serves condition ids and skill names:
// "a_b" matches, "ab" is one byte short, and "RoomStatus" fails on its capitals.
bool snakeCaseName(std::string_view s) {
  static const RE2 re(R"(^[a-z][a-z0-9_]{2,40}$)");
  return RE2::FullMatch(s, re);
}

}  // namespace

// Required and optional capabilities are checked against one vocabulary, byte for byte with no
// case folding.
void validateCapabilitiesAndFiles(const Manifest& m, const RuleContext&, Problems& out) {
  for (const auto* list : {&m.Requires.Capabilities, &m.Requires.OptionalCapabilities})
    for (const std::string& c : *list)
      if (!contains(DeviceCapabilities(), c)) out.Add(fmt::format("capability {} is unknown", base::QuoteCut(c)));
  // safePackagePath rejects a leading "/" and capitals. Its pattern allows "." and "/", though, so
  // "automations/../x.json" passes it, and only the separate ".." test stops that path.
  for (const auto* list : {&m.Templates, &m.Migrations})
    for (const std::string& f : *list)
      if (!safePackagePath(f) || f.find("..") != std::string::npos)
        out.Add(fmt::format("file {} is not a safe package path", base::QuoteCut(f)));
  // Only templates need an extension here. Migrations are tied to storage.schemaVersion in
  // validateStorage.
  if (!m.Templates.empty() && !contains(m.Extensions, "automation"))
    out.Add("automation templates need the automation extension");
}

void validateViews(const Manifest& m, const RuleContext&, Problems& out) {
  // Holds views into the ids of m.UI, which stays alive and unchanged for the whole call.
  std::set<std::string_view> seen;
  for (const View& v : m.UI) {
    // The id is inserted before it is judged, so a malformed id still counts as seen. Of two equal
    // ids the first passes if it is camelCase, and only the later one is reported.
    bool fresh = seen.insert(v.ID).second;
    if (!camelCaseKey(v.ID) || !fresh)
      out.Add(fmt::format("ui view id {} must be unique, camelCase", base::QuoteCut(v.ID)));
    // A bare "ui" fails the prefix test. "ui/../secret.json" passes both the prefix and the
    // pattern, but not the ".." test.
    if (!safePackagePath(v.File) || !v.File.starts_with("ui/") ||
        v.File.find("..") != std::string::npos)
      out.Add(fmt::format("ui view {}: file must be under ui/", v.ID));
    if (!contains(ViewPlacements(), v.Placement))
      out.Add(fmt::format("ui view {}: placement must be plugin, room, device or dashboard", v.ID));
    if (!v.Title.Has("en")) out.Add(fmt::format("ui view {}: title.en is required", v.ID));
  }
  if (!m.UI.empty() && !contains(m.Extensions, "ui")) out.Add("ui views need the ui extension");
}

void validateCommandsAndConditions(const Manifest& m, const RuleContext& ctx, Problems& out) {
  // Read once. Every command and every condition of a plugin without code gets its own problem.
  bool code = m.Runtime.RunsCode();
  for (const Command& c : m.Commands) {
    if (!commandName(c.Name)) out.Add(fmt::format("command name {}", base::QuoteCut(c.Name)));
    if (!c.Description.Has("en"))
      out.Add(fmt::format("command {}: description.en is required", c.Name));
    if (!code)
      out.Add(fmt::format("command {}: only plugins with code (process or wasm) have commands", c.Name));
    // Both tests are needed: a permission the catalog lacks and a known one the plugin never
    // declared fail alike. The acts comparison sits on the else branch, so a command with a bad
    // permission gets no second problem about acting.
    const PermissionDef* def = permissionCatalog().Find(c.Permission);
    if (def == nullptr || !ctx.Declares(c.Permission))
      out.Add(fmt::format("command {}: permission {} must be one the plugin declares", c.Name,
                          base::QuoteCut(c.Permission)));
    else if (c.Acts && !def->Acts)
      out.Add(fmt::format("command {}: a command that acts needs a permission that acts", c.Name));
  }

  // Too many conditions give one problem, and every condition is still checked below.
  if (m.Conditions.size() > 16) out.Add("at most 16 conditions");
  std::set<std::string_view> seen;
  bool provides = ctx.Declares("automation.condition.provide");
  for (const Condition& c : m.Conditions) {
    bool fresh = seen.insert(c.ID).second;
    if (!snakeCaseName(c.ID) || !fresh)
      out.Add(fmt::format("condition id {} must be unique snake_case", base::QuoteCut(c.ID)));
    if (!c.Title.Has("en")) out.Add(fmt::format("condition {}: title.en is required", c.ID));
    // Zero means no maximum age and is skipped. Otherwise the bounds are inclusive: 60 and 86400
    // pass, while 59, 86401 and -5 fail.
    if (c.MaxAgeSec != 0 && (c.MaxAgeSec < 60 || c.MaxAgeSec > 86400))
      out.Add(fmt::format("condition {}: maxAgeSec must be between 60 and 86400", c.ID));
    if (!code)
      out.Add(fmt::format("condition {}: only plugins with code (process or wasm) report conditions",
                          c.ID));
    if (!provides)
      out.Add(fmt::format(
          "condition {}: the plugin must declare the automation.condition.provide permission", c.ID));
  }

  bool actions = ctx.Declares("automation.action.provide");
  // A second pass over the commands. It runs after the conditions, but that order does not change
  // the result, because Validate sorts the problems.
  for (const Command& c : m.Commands) {
    if (c.Automation && !actions)
      out.Add(fmt::format(
          "command {}: automation commands need the automation.action.provide permission", c.Name));
    // Does not depend on the permission, so one command can get both automation problems.
    if (c.Acts && c.Automation)
      out.Add(fmt::format("command {}: a reviewed (acts) command cannot be an automation action",
                          c.Name));
  }
}

void validateSkills(const Manifest& m, const RuleContext& ctx, Problems& out) {
  for (const Skill& s : m.Skills) {
    if (!snakeCaseName(s.Name)) out.Add(fmt::format("skill name {} must be snake_case", base::QuoteCut(s.Name)));
    if (!s.Description.Has("en"))
      out.Add(fmt::format("skill {}: description.en is required", s.Name));
    if (!s.ParamsAreObjectSchema())
      out.Add(fmt::format("skill {}: params must be a JSON schema of type object", s.Name));
    // An empty permission means the skill names none. A named one need only be in the declared
    // list; unlike commands, skills do not consult the catalog.
    if (!s.Permission.empty() && !ctx.Declares(s.Permission))
      out.Add(fmt::format("skill {}: permission {} must be one the plugin declares", s.Name,
                          base::QuoteCut(s.Permission)));
    if (m.Runtime.Kind == "declarative" && s.Op.empty())
      out.Add(fmt::format("skill {}: a declarative plugin answers skills with an op", s.Name));
    // Every skill that acts is refused. PluginAPIVersion only fills in the message.
    if (s.Acts)
      out.Add(fmt::format(
          "skill {}: plugin skills that act are not allowed in Plugin API {} (they propose; the "
          "person confirms in Tarvel)",
          s.Name, PluginAPIVersion));
  }
  // Gives one problem for the whole list, whether the extension, the permission or both are
  // missing.
  if (!m.Skills.empty() &&
      (!contains(m.Extensions, "agent") || !ctx.Declares("agent.skill.register")))
    out.Add("skills need the agent extension and the agent.skill.register permission");
}

void validateStorage(const Manifest& m, const RuleContext&, Problems& out) {
  const StorageSpec& st = m.Storage;
  // The valid range is 0 to 51200 inclusive, and a negative quota gets the same "at most" text.
  if (st.QuotaKB < 0 || st.QuotaKB > 51200) out.Add("storage.quotaKB must be at most 51200");
  // An empty value means unset and passes; any other value must be in its vocabulary.
  if (!st.Backup.empty() && !contains(StorageBackups(), st.Backup))
    out.Add("storage.backup must be include or exclude");
  if (!st.OnUninstall.empty() && !contains(StorageOnUninstall(), st.OnUninstall))
    out.Add("storage.onUninstall must be delete or ask");
  if (!m.Migrations.empty() && st.SchemaVersion < 2)
    out.Add("migrations need storage.schemaVersion ≥ 2");
}

void validateDependencies(const Manifest& m, const RuleContext&, Problems& out) {
  if (m.Dependencies.size() > 3)
    out.Add("at most 3 dependencies (plugins should depend on the Tarvel API, not on each other)");
  for (const Dependency& d : m.Dependencies) {
    // Rejects a malformed id and the plugin's own id with the same text.
    if (!ValidID(d.ID) || d.ID == m.ID)
      out.Add(fmt::format("dependency {} is not a valid other plugin id", base::QuoteCut(d.ID)));
    // The parser's message follows the id, as in "dependency demo.plugins.clock: empty version
    // range".
    if (auto r = ParseRange(d.Version); !r.ok())
      out.Add(fmt::format("dependency {}: {}", d.ID, r.error().message()));
  }
  for (const std::string& c : m.Conflicts)
    if (!ValidID(c)) out.Add(fmt::format("conflict {} is not a plugin id", base::QuoteCut(c)));
}

void validateDisclosure(const Manifest& m, const RuleContext& ctx, Problems& out) {
  const DataDisclosure& d = m.Disclosure;
  if (!contains(InternetUses(), d.Internet))
    out.Add("dataDisclosure.internet must be none, optional or required");
  if (d.Internet == "none" && !m.Network.Domains.empty())
    out.Add("dataDisclosure.internet says none but the plugin lists Internet domains");
  if (m.Runtime.Target == "LOCAL_REQUIRED" && !d.RunsLocally)
    out.Add("a LOCAL_REQUIRED plugin must disclose runsLocally");
  for (const std::string& c : d.Categories)
    if (!contains(DataCategories(), c))
      out.Add(fmt::format("dataDisclosure category {} is unknown", base::QuoteCut(c)));
  // ctx.declared keeps duplicates, so a permission listed both as required and as optional adds
  // this problem twice. Skipped here: ids the catalog lacks, which are left to the permission
  // rules; permissions with no data class; and home_metadata, which needs no category.
  for (const std::string& id : ctx.declared) {
    const PermissionDef* def = permissionCatalog().Find(id);
    if (def == nullptr || def->Data.empty() || def->Data == "home_metadata") continue;
    if (!contains(d.Categories, def->Data))
      out.Add(fmt::format("permission {} reads {} data: list it in dataDisclosure.categories", id,
                          def->Data));
  }
}

}  // namespace tarvel::plugins
