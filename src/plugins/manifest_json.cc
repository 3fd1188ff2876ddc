// Reading and writing manifest.json: the binding of every manifest record, in the
// member order of the record, which is also the order members are written in.
#include "plugins/closest.h"
#include "plugins/manifest.h"

namespace tarvel::plugins {

using base::Json;
using base::JsonDecoder;
using base::JsonFields;
using base::JsonWriter;
using base::Status;

namespace {

// Members of an object of arbitrary JSON (skill params), keys in byte order, values as
// generic JSON: nested objects sorted, numbers as the nearest double's text.
void writeObject(const std::map<std::string, Json>& members, JsonWriter& w) {
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key);
    w.Value(value, base::JsonStyle::kGeneric);
  }
  w.EndObject();
}

}  // namespace

Status fromJson(const Json& j, TarvelRequirement& t, JsonDecoder& d) {
  return JsonFields(d, "plugins.TarvelRequirement")
      .Field("minimumVersion", t.MinimumVersion)
      .Field("pluginApi", t.PluginAPI)
      .Bind(j);
}
void toJson(const TarvelRequirement& t, JsonWriter& w) {
  w.BeginObject();
  w.Field("minimumVersion", t.MinimumVersion).Field("pluginApi", t.PluginAPI);
  w.EndObject();
}

Status fromJson(const Json& j, Limits& l, JsonDecoder& d) {
  return JsonFields(d, "plugins.Limits")
      .Field("memoryMB", l.MemoryMB)
      .Field("cpuSeconds", l.CPUSeconds)
      .Field("callsPerMinute", l.CallsPerMin)
      .Field("actionsPerMinute", l.ActionsPerMin)
      .Field("openFiles", l.OpenFiles)
      .Bind(j);
}
void toJson(const Limits& l, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("memoryMB", l.MemoryMB)
      .FieldOmitEmpty("cpuSeconds", l.CPUSeconds)
      .FieldOmitEmpty("callsPerMinute", l.CallsPerMin)
      .FieldOmitEmpty("actionsPerMinute", l.ActionsPerMin)
      .FieldOmitEmpty("openFiles", l.OpenFiles);
  w.EndObject();
}

Status fromJson(const Json& j, Runtime& r, JsonDecoder& d) {
  return JsonFields(d, "plugins.Runtime")
      .Field("kind", r.Kind)
      .Field("target", r.Target)
      .Field("background", r.Background)
      .Field("entry", r.Entry)
      .Field("platforms", r.Platforms)
      .Field("limits", r.Limits)
      .Field("startup", r.Startup)
      .Bind(j);
}
void toJson(const Runtime& r, JsonWriter& w) {
  w.BeginObject();
  w.Field("kind", r.Kind)
      .Field("target", r.Target)
      .FieldOmitEmpty("background", r.Background)
      .FieldOmitEmpty("entry", r.Entry)
      .FieldOmitEmpty("platforms", r.Platforms)
      .Field("limits", r.Limits)
      .FieldOmitEmpty("startup", r.Startup);
  w.EndObject();
}

Status fromJson(const Json& j, PermissionSet& p, JsonDecoder& d) {
  return JsonFields(d, "plugins.PermissionSet")
      .Field("required", p.Required)
      .Field("optional", p.Optional)
      .Bind(j);
}
void toJson(const PermissionSet& p, JsonWriter& w) {
  w.BeginObject();
  w.Field("required", p.Required).FieldOmitEmpty("optional", p.Optional);
  w.EndObject();
}

Status fromJson(const Json& j, NetworkAccess& n, JsonDecoder& d) {
  return JsonFields(d, "plugins.NetworkAccess").Field("domains", n.Domains).Field("lan", n.LAN).Bind(j);
}
void toJson(const NetworkAccess& n, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("domains", n.Domains).FieldOmitEmpty("lan", n.LAN);
  w.EndObject();
}

Status fromJson(const Json& j, Setting& s, JsonDecoder& d) {
  return JsonFields(d, "plugins.Setting")
      .Field("key", s.Key)
      .Field("type", s.Type)
      .Field("label", s.Label)
      .Field("help", s.Help)
      .Field("default", s.Default)
      .Field("required", s.Required)
      .Field("min", s.Min)
      .Field("max", s.Max)
      .Field("options", s.Options)
      .Field("unit", s.Unit)
      .Bind(j);
}
void toJson(const Setting& s, JsonWriter& w) {
  w.BeginObject();
  w.Field("key", s.Key).Field("type", s.Type).Field("label", s.Label).FieldOmitEmpty("help", s.Help);
  if (s.HasDefault()) {
    w.Key("default");
    w.Value(s.Default, base::JsonStyle::kGeneric);
  }
  w.FieldOmitEmpty("required", s.Required)
      .FieldOmitEmpty("min", s.Min)
      .FieldOmitEmpty("max", s.Max)
      .FieldOmitEmpty("options", s.Options)
      .FieldOmitEmpty("unit", s.Unit);
  w.EndObject();
}

Status fromJson(const Json& j, Requirements& r, JsonDecoder& d) {
  return JsonFields(d, "plugins.Requirements")
      .Field("capabilities", r.Capabilities)
      .Field("optionalCapabilities", r.OptionalCapabilities)
      .Field("sameRoom", r.SameRoom)
      .Bind(j);
}
void toJson(const Requirements& r, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("capabilities", r.Capabilities)
      .FieldOmitEmpty("optionalCapabilities", r.OptionalCapabilities)
      .FieldOmitEmpty("sameRoom", r.SameRoom);
  w.EndObject();
}

Status fromJson(const Json& j, View& v, JsonDecoder& d) {
  return JsonFields(d, "plugins.View")
      .Field("id", v.ID)
      .Field("title", v.Title)
      .Field("file", v.File)
      .Field("placement", v.Placement)
      .Bind(j);
}
void toJson(const View& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", v.ID).Field("title", v.Title).Field("file", v.File).Field("placement", v.Placement);
  w.EndObject();
}

bool Skill::ParamsAreObjectSchema() const {
  auto it = Params.find("type");
  return it != Params.end() && it->second.is_string() && it->second.string_value() == "object";
}

Status fromJson(const Json& j, Skill& s, JsonDecoder& d) {
  return JsonFields(d, "plugins.Skill")
      .Field("name", s.Name)
      .Field("description", s.Description)
      .Field("params", s.Params)
      .Field("op", s.Op)
      .Field("acts", s.Acts)
      .Field("permission", s.Permission)
      .Bind(j);
}
void toJson(const Skill& s, JsonWriter& w) {
  w.BeginObject();
  w.Field("name", s.Name).Field("description", s.Description);
  w.Key("params");
  writeObject(s.Params, w);
  w.FieldOmitEmpty("op", s.Op).FieldOmitEmpty("acts", s.Acts).FieldOmitEmpty("permission", s.Permission);
  w.EndObject();
}

Status fromJson(const Json& j, Condition& c, JsonDecoder& d) {
  return JsonFields(d, "plugins.Condition")
      .Field("id", c.ID)
      .Field("title", c.Title)
      .Field("description", c.Description)
      .Field("maxAgeSec", c.MaxAgeSec)
      .Bind(j);
}
void toJson(const Condition& c, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", c.ID)
      .Field("title", c.Title)
      .FieldOmitEmpty("description", c.Description)
      .FieldOmitEmpty("maxAgeSec", c.MaxAgeSec);
  w.EndObject();
}

Status fromJson(const Json& j, Applicability& a, JsonDecoder& d) {
  return JsonFields(d, "plugins.Applicability")
      .Field("deviceTypes", a.DeviceTypes)
      .Field("capabilities", a.Capabilities)
      .Bind(j);
}
void toJson(const Applicability& a, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("deviceTypes", a.DeviceTypes).FieldOmitEmpty("capabilities", a.Capabilities);
  w.EndObject();
}

Status fromJson(const Json& j, PageExtension& p, JsonDecoder& d) {
  return JsonFields(d, "plugins.PageExtension")
      .Field("id", p.ID)
      .Field("title", p.Title)
      .Field("view", p.View)
      .Field("native", p.Native)
      .Field("parent", p.Parent)
      .Field("icon", p.Icon)
      .Field("kind", p.Kind)
      .Field("search", p.Search)
      .Bind(j);
}
void toJson(const PageExtension& p, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", p.ID)
      .Field("title", p.Title)
      .FieldOmitEmpty("view", p.View)
      .FieldOmitEmpty("native", p.Native)
      .FieldOmitEmpty("parent", p.Parent)
      .FieldOmitEmpty("icon", p.Icon)
      .FieldOmitEmpty("kind", p.Kind)
      .FieldOmitEmpty("search", p.Search);
  w.EndObject();
}

Status fromJson(const Json& j, SidebarExtension& s, JsonDecoder& d) {
  return JsonFields(d, "plugins.SidebarExtension")
      .Field("page", s.Page)
      .Field("title", s.Title)
      .Field("icon", s.Icon)
      .Field("placement", s.Placement)
      .Field("defaultVisible", s.DefaultVisible)
      .Field("badge", s.Badge)
      .Bind(j);
}
void toJson(const SidebarExtension& s, JsonWriter& w) {
  w.BeginObject();
  w.Field("page", s.Page)
      .Field("title", s.Title)
      .FieldOmitEmpty("icon", s.Icon)
      .FieldOmitEmpty("placement", s.Placement)
      .FieldOmitEmpty("defaultVisible", s.DefaultVisible)
      .FieldOmitEmpty("badge", s.Badge);
  w.EndObject();
}

Status fromJson(const Json& j, WidgetExtension& x, JsonDecoder& d) {
  return JsonFields(d, "plugins.WidgetExtension")
      .Field("id", x.ID)
      .Field("title", x.Title)
      .Field("view", x.View)
      .Field("sizes", x.Sizes)
      .Field("page", x.Page)
      .Bind(j);
}
void toJson(const WidgetExtension& x, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", x.ID)
      .Field("title", x.Title)
      .Field("view", x.View)
      .FieldOmitEmpty("sizes", x.Sizes)
      .FieldOmitEmpty("page", x.Page);
  w.EndObject();
}

Status fromJson(const Json& j, SectionExtension& s, JsonDecoder& d) {
  return JsonFields(d, "plugins.SectionExtension")
      .Field("id", s.ID)
      .Field("title", s.Title)
      .Field("view", s.View)
      .Field("when", s.When)
      .Field("applies", s.Applies)
      .Bind(j);
}
void toJson(const SectionExtension& s, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", s.ID)
      .Field("title", s.Title)
      .Field("view", s.View)
      .FieldOmitEmpty("when", s.When)
      .FieldOmitEmpty("applies", s.Applies);
  w.EndObject();
}

Status fromJson(const Json& j, ContextAction& a, JsonDecoder& d) {
  return JsonFields(d, "plugins.ContextAction")
      .Field("id", a.ID)
      .Field("title", a.Title)
      .Field("target", a.Target)
      .Field("page", a.Page)
      .Field("command", a.Command)
      .Field("applies", a.Applies)
      .Bind(j);
}
void toJson(const ContextAction& a, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", a.ID)
      .Field("title", a.Title)
      .Field("target", a.Target)
      .FieldOmitEmpty("page", a.Page)
      .FieldOmitEmpty("command", a.Command)
      .FieldOmitEmpty("applies", a.Applies);
  w.EndObject();
}

Status fromJson(const Json& j, SettingsExtension& s, JsonDecoder& d) {
  return JsonFields(d, "plugins.SettingsExtension").Field("page", s.Page).Bind(j);
}
void toJson(const SettingsExtension& s, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("page", s.Page);
  w.EndObject();
}

Status fromJson(const Json& j, InfrastructureExtension& x, JsonDecoder& d) {
  return JsonFields(d, "plugins.InfrastructureExtension")
      .Field("domain", x.Domain)
      .Field("page", x.Page)
      .Bind(j);
}
void toJson(const InfrastructureExtension& x, JsonWriter& w) {
  w.BeginObject();
  w.Field("domain", x.Domain).Field("page", x.Page);
  w.EndObject();
}

Status fromJson(const Json& j, UIExtensions& u, JsonDecoder& d) {
  return JsonFields(d, "plugins.UIExtensions")
      .Field("pages", u.Pages)
      .Field("sidebar", u.Sidebar)
      .Field("widgets", u.Widgets)
      .Field("deviceSections", u.DeviceSections)
      .Field("roomSections", u.RoomSections)
      .Field("automationSections", u.AutomationSections)
      .Field("contextActions", u.ContextActions)
      .Field("settings", u.Settings)
      .Field("infrastructure", u.Infrastructure)
      .Bind(j);
}
void toJson(const UIExtensions& u, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("pages", u.Pages)
      .FieldOmitEmpty("sidebar", u.Sidebar)
      .FieldOmitEmpty("widgets", u.Widgets)
      .FieldOmitEmpty("deviceSections", u.DeviceSections)
      .FieldOmitEmpty("roomSections", u.RoomSections)
      .FieldOmitEmpty("automationSections", u.AutomationSections)
      .FieldOmitEmpty("contextActions", u.ContextActions)
      .FieldOmitEmpty("settings", u.Settings)
      .FieldOmitEmpty("infrastructure", u.Infrastructure);
  w.EndObject();
}

Status fromJson(const Json& j, Command& c, JsonDecoder& d) {
  return JsonFields(d, "plugins.Command")
      .Field("name", c.Name)
      .Field("description", c.Description)
      .Field("permission", c.Permission)
      .Field("acts", c.Acts)
      .Field("automation", c.Automation)
      .Bind(j);
}
void toJson(const Command& c, JsonWriter& w) {
  w.BeginObject();
  w.Field("name", c.Name)
      .Field("description", c.Description)
      .Field("permission", c.Permission)
      .FieldOmitEmpty("acts", c.Acts)
      .FieldOmitEmpty("automation", c.Automation);
  w.EndObject();
}

Status fromJson(const Json& j, StorageSpec& s, JsonDecoder& d) {
  return JsonFields(d, "plugins.StorageSpec")
      .Field("quotaKB", s.QuotaKB)
      .Field("schemaVersion", s.SchemaVersion)
      .Field("backup", s.Backup)
      .Field("onUninstall", s.OnUninstall)
      .Bind(j);
}
void toJson(const StorageSpec& s, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("quotaKB", s.QuotaKB)
      .FieldOmitEmpty("schemaVersion", s.SchemaVersion)
      .FieldOmitEmpty("backup", s.Backup)
      .FieldOmitEmpty("onUninstall", s.OnUninstall);
  w.EndObject();
}

Status fromJson(const Json& j, Dependency& x, JsonDecoder& d) {
  return JsonFields(d, "plugins.Dependency")
      .Field("id", x.ID)
      .Field("version", x.Version)
      .Field("optional", x.Optional)
      .Bind(j);
}
void toJson(const Dependency& x, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", x.ID).Field("version", x.Version).FieldOmitEmpty("optional", x.Optional);
  w.EndObject();
}

Status fromJson(const Json& j, DataDisclosure& x, JsonDecoder& d) {
  return JsonFields(d, "plugins.DataDisclosure")
      .Field("runsLocally", x.RunsLocally)
      .Field("cloud", x.Cloud)
      .Field("internet", x.Internet)
      .Field("categories", x.Categories)
      .Field("retention", x.Retention)
      .Bind(j);
}
void toJson(const DataDisclosure& x, JsonWriter& w) {
  w.BeginObject();
  w.Field("runsLocally", x.RunsLocally)
      .Field("cloud", x.Cloud)
      .Field("internet", x.Internet)
      .Field("categories", x.Categories)
      .FieldOmitEmpty("retention", x.Retention);
  w.EndObject();
}

Status fromJson(const Json& j, Localization& l, JsonDecoder& d) {
  return JsonFields(d, "plugins.Localization")
      .Field("default", l.Default)
      .Field("languages", l.Languages)
      .Bind(j);
}
void toJson(const Localization& l, JsonWriter& w) {
  w.BeginObject();
  w.Field("default", l.Default).Field("languages", l.Languages);
  w.EndObject();
}

Status fromJson(const Json& j, Manifest& m, JsonDecoder& d) {
  return JsonFields(d, "plugins.Manifest")
      .Field("manifestVersion", m.ManifestVersion)
      .Field("id", m.ID)
      .Field("name", m.Name)
      .Field("description", m.Description)
      .Field("version", m.Version)
      .Field("publisher", m.Publisher)
      .Field("category", m.Category)
      .Field("icon", m.Icon)
      .Field("tarvel", m.Tarvel)
      .Field("runtime", m.Runtime)
      .Field("extensions", m.Extensions)
      .Field("permissions", m.Permissions)
      .Field("events", m.Events)
      .Field("network", m.Network)
      .Field("settings", m.Settings)
      .Field("requires", m.Requires)
      .Field("templates", m.Templates)
      .Field("ui", m.UI)
      .Field("skills", m.Skills)
      .Field("conditions", m.Conditions)
      .Field("uiExtensions", m.UIX)
      .Field("commands", m.Commands)
      .Field("storage", m.Storage)
      .Field("migrations", m.Migrations)
      .Field("dependencies", m.Dependencies)
      .Field("conflicts", m.Conflicts)
      .Field("dataDisclosure", m.Disclosure)
      .Field("releaseNotes", m.ReleaseNotes)
      .Field("localization", m.Localization)
      .Bind(j);
}
void toJson(const Manifest& m, JsonWriter& w) {
  w.BeginObject();
  w.Field("manifestVersion", m.ManifestVersion)
      .Field("id", m.ID)
      .Field("name", m.Name)
      .Field("description", m.Description)
      .Field("version", m.Version)
      .Field("publisher", m.Publisher)
      .Field("category", m.Category)
      .FieldOmitEmpty("icon", m.Icon)
      .Field("tarvel", m.Tarvel)
      .Field("runtime", m.Runtime)
      .Field("extensions", m.Extensions)
      .Field("permissions", m.Permissions)
      .FieldOmitEmpty("events", m.Events)
      .Field("network", m.Network)
      .FieldOmitEmpty("settings", m.Settings)
      .Field("requires", m.Requires)
      .FieldOmitEmpty("templates", m.Templates)
      .FieldOmitEmpty("ui", m.UI)
      .FieldOmitEmpty("skills", m.Skills)
      .FieldOmitEmpty("conditions", m.Conditions)
      .FieldOmitEmpty("uiExtensions", m.UIX)
      .FieldOmitEmpty("commands", m.Commands)
      .Field("storage", m.Storage)
      .FieldOmitEmpty("migrations", m.Migrations)
      .FieldOmitEmpty("dependencies", m.Dependencies)
      .FieldOmitEmpty("conflicts", m.Conflicts)
      .Field("dataDisclosure", m.Disclosure)
      .FieldOmitEmpty("releaseNotes", m.ReleaseNotes)
      .Field("localization", m.Localization);
  w.EndObject();
}

base::Result<Manifest> DecodeManifest(std::string_view bytes) {
  JsonDecoder d(base::JsonDecodeOptions{.strict = true, .first_value_only = true});
  Manifest m;
  Status s = d.Decode(bytes, m);
  if (!s.ok()) {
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
  return text.ok() ? std::move(text).value() : std::string();
}

const std::vector<std::string>& manifestFieldNames() {
  static const std::vector<std::string> names = base::JsonFieldNames<Manifest>();
  return names;
}

}  // namespace tarvel::plugins
