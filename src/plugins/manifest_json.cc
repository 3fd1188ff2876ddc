// Reading and writing manifest.json: the JSON form of every manifest record, declared
// once in the member order of the record, which is also the order members are written in.
#include "plugins/closest.h"
#include "plugins/manifest.h"

namespace tarvel::plugins {

using base::JsonDecoder;
using base::JsonWriter;
using base::Status;

// The tarvel member is always written with both strings, even when they are empty, as the
// round-trip test for {} shows ("minimumVersion": "", "pluginApi": "").
void jsonFields(base::JsonRecord& r, TarvelRequirement& t) {
  r.Name("plugins.TarvelRequirement")
      .Field("minimumVersion", t.MinimumVersion)
      .Field("pluginApi", t.PluginAPI);
}

// Every member is omit-empty, so a default Limits writes as {}. The JSON names differ from the
// member names (callsPerMinute for CallsPerMin), and the quoted name is what the reader matches
// and what manifestFieldNames lists.
void jsonFields(base::JsonRecord& r, Limits& l) {
  r.Name("plugins.Limits")
      .Field("memoryMB", l.MemoryMB, base::kJsonOmitEmpty)
      .Field("cpuSeconds", l.CPUSeconds, base::kJsonOmitEmpty)
      .Field("callsPerMinute", l.CallsPerMin, base::kJsonOmitEmpty)
      .Field("actionsPerMinute", l.ActionsPerMin, base::kJsonOmitEmpty)
      .Field("openFiles", l.OpenFiles, base::kJsonOmitEmpty);
}

// kind, target and limits have no omit flag, so even an empty runtime writes "kind", "target" and
// "limits": {}. The other members drop out when empty.
void jsonFields(base::JsonRecord& r, Runtime& x) {
  r.Name("plugins.Runtime")
      .Field("kind", x.Kind)
      .Field("target", x.Target)
      .Field("background", x.Background, base::kJsonOmitEmpty)
      .Field("entry", x.Entry, base::kJsonOmitEmpty)
      .Field("platforms", x.Platforms, base::kJsonOmitEmpty)
      .Field("limits", x.Limits)
      .Field("startup", x.Startup, base::kJsonOmitEmpty);
}

// required is always written, as [] when empty; optional is left out when empty.
void jsonFields(base::JsonRecord& r, PermissionSet& p) {
  r.Name("plugins.PermissionSet")
      .Field("required", p.Required)
      .Field("optional", p.Optional, base::kJsonOmitEmpty);
}

// Both members are omit-empty, but Manifest writes "network" without the flag, so an empty
// manifest still carries "network": {}.
void jsonFields(base::JsonRecord& r, NetworkAccess& n) {
  r.Name("plugins.NetworkAccess")
      .Field("domains", n.Domains, base::kJsonOmitEmpty)
      .Field("lan", n.LAN, base::kJsonOmitEmpty);
}

// default is generic JSON: any value is kept as it is, and a null default leaves the setting
// without one (HasDefault false). min and max are optional numbers that accept fractions, and null
// leaves them unset.
void jsonFields(base::JsonRecord& r, Setting& s) {
  r.Name("plugins.Setting")
      .Field("key", s.Key)
      .Field("type", s.Type)
      .Field("label", s.Label)
      .Field("help", s.Help, base::kJsonOmitEmpty)
      .Field("default", s.Default, base::kJsonOmitEmpty | base::kJsonGeneric)
      .Field("required", s.Required, base::kJsonOmitEmpty)
      .Field("min", s.Min, base::kJsonOmitEmpty)
      .Field("max", s.Max, base::kJsonOmitEmpty)
      .Field("options", s.Options, base::kJsonOmitEmpty)
      .Field("unit", s.Unit, base::kJsonOmitEmpty);
}

// Like every record here, each quoted key joins the single flat list from manifestFieldNames that
// unknown-field suggestions are drawn from.
void jsonFields(base::JsonRecord& r, Requirements& x) {
  r.Name("plugins.Requirements")
      .Field("capabilities", x.Capabilities, base::kJsonOmitEmpty)
      .Field("optionalCapabilities", x.OptionalCapabilities, base::kJsonOmitEmpty)
      .Field("sameRoom", x.SameRoom, base::kJsonOmitEmpty);
}

// All four members have no omit flag, so a written view always has id, title, file and placement.
void jsonFields(base::JsonRecord& r, View& v) {
  r.Name("plugins.View")
      .Field("id", v.ID)
      .Field("title", v.Title)
      .Field("file", v.File)
      .Field("placement", v.Placement);
}

// The result is true only when Params has a "type" member that is the JSON string "object". A
// schema with no type, or with a type such as ["object"] or 1, gives false.
bool Skill::ParamsAreObjectSchema() const {
  auto it = Params.find("type");
  return it != Params.end() && it->second.is_string() && it->second.string_value() == "object";
}

// Params are any JSON schema, written as generic JSON: nested objects sorted, numbers as
// the nearest double's text.
void jsonFields(base::JsonRecord& r, Skill& s) {
  // params has no omit flag, so it is written for every skill, while op and acts drop out when
  // empty. In the round-trip test, "op":"" and "acts":false vanish and 1.25e2 comes back as 125.
  r.Name("plugins.Skill")
      .Field("name", s.Name)
      .Field("description", s.Description)
      .Field("params", s.Params, base::kJsonGeneric)
      .Field("op", s.Op, base::kJsonOmitEmpty)
      .Field("acts", s.Acts, base::kJsonOmitEmpty)
      .Field("permission", s.Permission, base::kJsonOmitEmpty);
}

// maxAgeSec is omit-empty, so a zero age is not written.
void jsonFields(base::JsonRecord& r, Condition& c) {
  r.Name("plugins.Condition")
      .Field("id", c.ID)
      .Field("title", c.Title)
      .Field("description", c.Description, base::kJsonOmitEmpty)
      .Field("maxAgeSec", c.MaxAgeSec, base::kJsonOmitEmpty);
}

// Both lists are omit-empty, so an Applicability with no device types and no capabilities writes
// as {}.
void jsonFields(base::JsonRecord& r, Applicability& a) {
  r.Name("plugins.Applicability")
      .Field("deviceTypes", a.DeviceTypes, base::kJsonOmitEmpty)
      .Field("capabilities", a.Capabilities, base::kJsonOmitEmpty);
}

// search is a Text, not a list: the refusal test gives ["rooms"] and is told it should be Text.
void jsonFields(base::JsonRecord& r, PageExtension& p) {
  r.Name("plugins.PageExtension")
      .Field("id", p.ID)
      .Field("title", p.Title)
      .Field("view", p.View, base::kJsonOmitEmpty)
      .Field("native", p.Native, base::kJsonOmitEmpty)
      .Field("parent", p.Parent, base::kJsonOmitEmpty)
      .Field("icon", p.Icon, base::kJsonOmitEmpty)
      .Field("kind", p.Kind, base::kJsonOmitEmpty)
      .Field("search", p.Search, base::kJsonOmitEmpty);
}

// A sidebar entry must be an object. The refusal test sends true and is told it should be
// SidebarExtension.
void jsonFields(base::JsonRecord& r, SidebarExtension& s) {
  r.Name("plugins.SidebarExtension")
      .Field("page", s.Page)
      .Field("title", s.Title)
      .Field("icon", s.Icon, base::kJsonOmitEmpty)
      .Field("placement", s.Placement, base::kJsonOmitEmpty)
      .Field("defaultVisible", s.DefaultVisible, base::kJsonOmitEmpty)
      .Field("badge", s.Badge, base::kJsonOmitEmpty);
}

// id, title and view are always written; sizes and page only when set.
void jsonFields(base::JsonRecord& r, WidgetExtension& x) {
  r.Name("plugins.WidgetExtension")
      .Field("id", x.ID)
      .Field("title", x.Title)
      .Field("view", x.View)
      .Field("sizes", x.Sizes, base::kJsonOmitEmpty)
      .Field("page", x.Page, base::kJsonOmitEmpty);
}

// when and applies are optional and left out when empty.
void jsonFields(base::JsonRecord& r, SectionExtension& s) {
  r.Name("plugins.SectionExtension")
      .Field("id", s.ID)
      .Field("title", s.Title)
      .Field("view", s.View)
      .Field("when", s.When, base::kJsonOmitEmpty)
      .Field("applies", s.Applies, base::kJsonOmitEmpty);
}

// applies is optional and is present in the full fixture's first context action, where it lists
// device type "router".
void jsonFields(base::JsonRecord& r, ContextAction& a) {
  r.Name("plugins.ContextAction")
      .Field("id", a.ID)
      .Field("title", a.Title)
      .Field("target", a.Target)
      .Field("page", a.Page, base::kJsonOmitEmpty)
      .Field("command", a.Command, base::kJsonOmitEmpty)
      .Field("applies", a.Applies, base::kJsonOmitEmpty);
}

// The only member is omit-empty, so a present but empty settings extension writes as {}, and the
// round-trip test keeps "uiExtensions":{"settings":{}}.
void jsonFields(base::JsonRecord& r, SettingsExtension& s) {
  r.Name("plugins.SettingsExtension").Field("page", s.Page, base::kJsonOmitEmpty);
}

// domain and page are both always written.
void jsonFields(base::JsonRecord& r, InfrastructureExtension& x) {
  r.Name("plugins.InfrastructureExtension").Field("domain", x.Domain).Field("page", x.Page);
}

// Every member is omit-empty. The whole record is optional in Manifest, so it is written only when
// it was present, even if it is empty.
void jsonFields(base::JsonRecord& r, UIExtensions& u) {
  r.Name("plugins.UIExtensions")
      .Field("pages", u.Pages, base::kJsonOmitEmpty)
      .Field("sidebar", u.Sidebar, base::kJsonOmitEmpty)
      .Field("widgets", u.Widgets, base::kJsonOmitEmpty)
      .Field("deviceSections", u.DeviceSections, base::kJsonOmitEmpty)
      .Field("roomSections", u.RoomSections, base::kJsonOmitEmpty)
      .Field("automationSections", u.AutomationSections, base::kJsonOmitEmpty)
      .Field("contextActions", u.ContextActions, base::kJsonOmitEmpty)
      .Field("settings", u.Settings, base::kJsonOmitEmpty)
      .Field("infrastructure", u.Infrastructure, base::kJsonOmitEmpty);
}

// name, description and permission are always written; acts and automation only when set.
void jsonFields(base::JsonRecord& r, Command& c) {
  r.Name("plugins.Command")
      .Field("name", c.Name)
      .Field("description", c.Description)
      .Field("permission", c.Permission)
      .Field("acts", c.Acts, base::kJsonOmitEmpty)
      .Field("automation", c.Automation, base::kJsonOmitEmpty);
}

// All members are omit-empty, so an empty storage writes as {}. checkMigrationFiles requires the
// last migration to end at schemaVersion.
void jsonFields(base::JsonRecord& r, StorageSpec& s) {
  r.Name("plugins.StorageSpec")
      .Field("quotaKB", s.QuotaKB, base::kJsonOmitEmpty)
      .Field("schemaVersion", s.SchemaVersion, base::kJsonOmitEmpty)
      .Field("backup", s.Backup, base::kJsonOmitEmpty)
      .Field("onUninstall", s.OnUninstall, base::kJsonOmitEmpty);
}

// version is kept as written text, such as "^1.0.0" in the full fixture.
void jsonFields(base::JsonRecord& r, Dependency& x) {
  r.Name("plugins.Dependency")
      .Field("id", x.ID)
      .Field("version", x.Version)
      .Field("optional", x.Optional, base::kJsonOmitEmpty);
}

// runsLocally, cloud, internet and categories are always written, as false, false, "" and [] when
// unset. Only retention can be left out.
void jsonFields(base::JsonRecord& r, DataDisclosure& x) {
  r.Name("plugins.DataDisclosure")
      .Field("runsLocally", x.RunsLocally)
      .Field("cloud", x.Cloud)
      .Field("internet", x.Internet)
      .Field("categories", x.Categories)
      .Field("retention", x.Retention, base::kJsonOmitEmpty);
}

// Both members are always written, so an empty manifest ends with "default": "" and "languages":
// [].
void jsonFields(base::JsonRecord& r, Localization& l) {
  r.Name("plugins.Localization").Field("default", l.Default).Field("languages", l.Languages);
}

// The order of these Field calls is the order in which members are written. Members without
// kJsonOmitEmpty appear even in a manifest decoded from {}. The quoted names, not the C++ ones,
// are the JSON keys: uiExtensions fills UIX and dataDisclosure fills Disclosure.
void jsonFields(base::JsonRecord& r, Manifest& m) {
  r.Name("plugins.Manifest")
      .Field("manifestVersion", m.ManifestVersion)
      .Field("id", m.ID)
      .Field("name", m.Name)
      .Field("description", m.Description)
      .Field("version", m.Version)
      .Field("publisher", m.Publisher)
      .Field("category", m.Category)
      .Field("icon", m.Icon, base::kJsonOmitEmpty)
      .Field("tarvel", m.Tarvel)
      .Field("runtime", m.Runtime)
      .Field("extensions", m.Extensions)
      .Field("permissions", m.Permissions)
      .Field("events", m.Events, base::kJsonOmitEmpty)
      .Field("network", m.Network)
      .Field("settings", m.Settings, base::kJsonOmitEmpty)
      .Field("requires", m.Requires)
      .Field("templates", m.Templates, base::kJsonOmitEmpty)
      .Field("ui", m.UI, base::kJsonOmitEmpty)
      .Field("skills", m.Skills, base::kJsonOmitEmpty)
      .Field("conditions", m.Conditions, base::kJsonOmitEmpty)
      .Field("uiExtensions", m.UIX, base::kJsonOmitEmpty)
      .Field("commands", m.Commands, base::kJsonOmitEmpty)
      .Field("storage", m.Storage)
      .Field("migrations", m.Migrations, base::kJsonOmitEmpty)
      .Field("dependencies", m.Dependencies, base::kJsonOmitEmpty)
      .Field("conflicts", m.Conflicts, base::kJsonOmitEmpty)
      .Field("dataDisclosure", m.Disclosure)
      .Field("releaseNotes", m.ReleaseNotes, base::kJsonOmitEmpty)
      .Field("localization", m.Localization);
}

// strict decoding makes an unknown member an error, and first_value_only stops after the first
// JSON value. So {"manifestVersion":1} followed by junk decodes, and "null" gives a default
// Manifest.
base::Result<Manifest> DecodeManifest(std::string_view bytes) {
  JsonDecoder d(base::JsonDecodeOptions{.strict = true, .first_value_only = true});
  Manifest m;
  Status s = d.Decode(bytes, m);
  if (!s.ok()) {
    // The decoder may have no problem record. In that case a null pointer is passed, and
    // explainDecode works from the error and the flat key list alone, as in the suggestions the
    // tests expect, such as "nmae" getting "max".
    const base::JsonProblem* facts = d.problem() ? &*d.problem() : nullptr;
    return explainDecode(s.error(), manifestFieldNames(), facts);
  }
  return m;
}

std::string ManifestJSON(const Manifest& m) {
  JsonWriter w(base::JsonWriteOptions{.indent = 2, .escape_html = true, .final_newline = false});
  toJson(m, w);
  // Manifests hold no floats that cannot be written (the reader refuses NaN and
  // infinities), so the writer has nothing to refuse.
  auto text = w.Finish();
  // A writer error yields an empty string rather than a Result, so callers cannot tell it from
  // real text except by its being empty.
  return text.ok() ? std::move(text).value() : std::string();
}

// The static local is built once, on the first call; C++ makes that initialisation run once even
// if threads race. Later calls return the same sorted vector, which the tests search with
// binary_search.
const std::vector<std::string>& manifestFieldNames() {
  static const std::vector<std::string> names = base::JsonFieldNames<Manifest>();
  return names;
}

}  // namespace tarvel::plugins
