// The plugin manifest: the record a plugin declares itself with in manifest.json, the
// vocabularies its members draw from, the strict reader DecodeManifest and the writer.
//
// Every member may be absent on reading; what must be present is Validate's business
// (validate.h). DecodeManifest refuses members the records do not have and values of the
// wrong JSON kind, and explains the refusal with the closest known key. toJson writes
// the members in declaration order and leaves out the optional ones when they are empty,
// so that a manifest read and written again keeps its shape.
//
// The records are plain values; nothing here holds state besides the key list of
// manifestFieldNames, computed once and then only read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plugins/text.h"

namespace tarvel::plugins {

struct TarvelRequirement {
  std::string MinimumVersion;  // oldest system version the plugin runs on; may be empty
  std::string PluginAPI;       // "major.minor"
  friend bool operator==(const TarvelRequirement&, const TarvelRequirement&) = default;
};

// Resource limits of a plugin process; 0 means the runtime's default.
struct Limits {
  std::int64_t MemoryMB = 0;
  std::int64_t CPUSeconds = 0;
  std::int64_t CallsPerMin = 0;
  std::int64_t ActionsPerMin = 0;
  std::int64_t OpenFiles = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct Runtime {
  std::string Kind;    // declarative, process or wasm
  std::string Target;  // LOCAL_REQUIRED, LOCAL_PREFERRED, CLOUD_ALLOWED or CLIENT_ONLY
  bool Background = false;
  std::string Entry;                   // file name of the executable or module under runtime/
  std::vector<std::string> Platforms;  // "os-arch" pairs of a process plugin
  plugins::Limits Limits;
  std::string Startup;  // start-up class

  // True for the kinds that ship code: process and wasm.
  bool RunsCode() const { return Kind == "process" || Kind == "wasm"; }
  friend bool operator==(const Runtime&, const Runtime&) = default;
};

struct PermissionSet {
  std::vector<std::string> Required;
  std::vector<std::string> Optional;

  // The required permissions followed by the optional ones, duplicates kept.
  std::vector<std::string> All() const;
  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

struct NetworkAccess {
  std::vector<std::string> Domains;  // Internet host names
  bool LAN = false;                  // access to the home network
  friend bool operator==(const NetworkAccess&, const NetworkAccess&) = default;
};

// A setting the owner fills in; the same record describes a template slot.
struct Setting {
  std::string Key;
  std::string Type;  // a setting type
  Text Label;
  Text Help;
  base::Json Default;  // any JSON value; null when absent
  bool Required = false;
  std::optional<double> Min;
  std::optional<double> Max;
  std::vector<std::string> Options;  // the choices of an enum
  std::string Unit;

  // True when a default is given (absent and null are the same).
  bool HasDefault() const { return !Default.is_null(); }
  friend bool operator==(const Setting&, const Setting&) = default;
};

struct Requirements {
  std::vector<std::string> Capabilities;
  std::vector<std::string> OptionalCapabilities;
  bool SameRoom = false;
  friend bool operator==(const Requirements&, const Requirements&) = default;
};

struct View {
  std::string ID;
  Text Title;
  std::string File;       // package path of the view file
  std::string Placement;  // plugin, room, device or dashboard
  friend bool operator==(const View&, const View&) = default;
};

struct Skill {
  std::string Name;
  Text Description;
  std::map<std::string, base::Json> Params;  // a JSON schema of the skill's parameters
  std::string Op;     // the Plugin API operation that answers the skill
  bool Acts = false;
  std::string Permission;

  // True when Params is an object whose member "type" is the string "object".
  bool ParamsAreObjectSchema() const;
  friend bool operator==(const Skill&, const Skill&) = default;
};

struct Condition {
  std::string ID;
  Text Title;
  Text Description;
  std::int64_t MaxAgeSec = 0;

  // Seconds after which a reported value no longer counts: MaxAgeSec, or 900 when 0.
  std::int64_t MaxAge() const { return MaxAgeSec == 0 ? 900 : MaxAgeSec; }
  friend bool operator==(const Condition&, const Condition&) = default;
};

struct Applicability {
  std::vector<std::string> DeviceTypes;
  std::vector<std::string> Capabilities;
  friend bool operator==(const Applicability&, const Applicability&) = default;
};

struct PageExtension {
  std::string ID;
  Text Title;
  std::string View;
  std::string Native;
  std::string Parent;
  std::string Icon;
  std::string Kind;
  std::vector<Text> Search;  // search phrases
  friend bool operator==(const PageExtension&, const PageExtension&) = default;
};

struct SidebarExtension {
  std::string Page;
  Text Title;
  std::string Icon;
  std::string Placement;
  bool DefaultVisible = false;
  std::string Badge;
  friend bool operator==(const SidebarExtension&, const SidebarExtension&) = default;
};

struct WidgetExtension {
  std::string ID;
  Text Title;
  std::string View;
  std::vector<std::string> Sizes;
  std::string Page;
  friend bool operator==(const WidgetExtension&, const WidgetExtension&) = default;
};

struct SectionExtension {
  std::string ID;
  Text Title;
  std::string View;
  std::string When;  // handed to the apps as it is
  std::optional<Applicability> Applies;
  friend bool operator==(const SectionExtension&, const SectionExtension&) = default;
};

struct ContextAction {
  std::string ID;
  Text Title;
  std::string Target;
  std::string Page;
  std::string Command;
  std::optional<Applicability> Applies;
  friend bool operator==(const ContextAction&, const ContextAction&) = default;
};

struct SettingsExtension {
  std::string Page;
  friend bool operator==(const SettingsExtension&, const SettingsExtension&) = default;
};

struct InfrastructureExtension {
  std::string Domain;
  std::string Page;
  friend bool operator==(const InfrastructureExtension&, const InfrastructureExtension&) = default;
};

struct UIExtensions {
  std::vector<PageExtension> Pages;
  std::optional<SidebarExtension> Sidebar;
  std::vector<WidgetExtension> Widgets;
  std::vector<SectionExtension> DeviceSections;
  std::vector<SectionExtension> RoomSections;
  std::vector<SectionExtension> AutomationSections;
  std::vector<ContextAction> ContextActions;
  std::optional<SettingsExtension> Settings;
  std::optional<InfrastructureExtension> Infrastructure;
  friend bool operator==(const UIExtensions&, const UIExtensions&) = default;
};

struct Command {
  std::string Name;
  Text Description;
  std::string Permission;
  bool Acts = false;        // the command changes something and is reviewed
  bool Automation = false;  // offered as an automation action
  friend bool operator==(const Command&, const Command&) = default;
};

struct StorageSpec {
  std::int64_t QuotaKB = 0;
  std::int64_t SchemaVersion = 0;
  std::string Backup;       // include or exclude
  std::string OnUninstall;  // delete or ask
  friend bool operator==(const StorageSpec&, const StorageSpec&) = default;
};

struct Dependency {
  std::string ID;
  std::string Version;  // a version range
  bool Optional = false;
  friend bool operator==(const Dependency&, const Dependency&) = default;
};

struct DataDisclosure {
  bool RunsLocally = false;
  bool Cloud = false;
  std::string Internet;  // none, optional or required
  std::vector<std::string> Categories;
  Text Retention;
  friend bool operator==(const DataDisclosure&, const DataDisclosure&) = default;
};

struct Localization {
  std::string Default;  // Validate sets an empty default to "en"
  std::vector<std::string> Languages;
  friend bool operator==(const Localization&, const Localization&) = default;
};

struct Manifest {
  std::int64_t ManifestVersion = 0;
  std::string ID;
  Text Name;
  Text Description;
  std::string Version;
  std::string Publisher;
  std::string Category;
  std::string Icon;
  TarvelRequirement Tarvel;
  plugins::Runtime Runtime;
  std::vector<std::string> Extensions;
  PermissionSet Permissions;
  std::vector<std::string> Events;
  NetworkAccess Network;
  std::vector<Setting> Settings;
  Requirements Requires;
  std::vector<std::string> Templates;
  std::vector<View> UI;
  std::vector<Skill> Skills;
  std::vector<Condition> Conditions;
  std::optional<UIExtensions> UIX;
  std::vector<Command> Commands;
  StorageSpec Storage;
  std::vector<std::string> Migrations;
  std::vector<Dependency> Dependencies;
  std::vector<std::string> Conflicts;
  DataDisclosure Disclosure;
  Text ReleaseNotes;
  plugins::Localization Localization;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The refusal of Validate: every problem found, sorted in byte order.
struct ManifestError {
  std::vector<std::string> Problems;

  // "invalid manifest: " and the problems joined by "; ".
  std::string Error() const;
  // The same text as an error value with the code "bad_manifest", the code a refused
  // package carries.
  base::Error ToError() const;
};

// The JSON form of every record (manifest_json.cc); DecodeManifest and ManifestJSON are
// the entry points.
#define TARVEL_MANIFEST_JSON(T) void jsonFields(base::JsonRecord& r, T& v);
TARVEL_MANIFEST_JSON(TarvelRequirement)
TARVEL_MANIFEST_JSON(Limits)
TARVEL_MANIFEST_JSON(Runtime)
TARVEL_MANIFEST_JSON(PermissionSet)
TARVEL_MANIFEST_JSON(NetworkAccess)
TARVEL_MANIFEST_JSON(Setting)
TARVEL_MANIFEST_JSON(Requirements)
TARVEL_MANIFEST_JSON(View)
TARVEL_MANIFEST_JSON(Skill)
TARVEL_MANIFEST_JSON(Condition)
TARVEL_MANIFEST_JSON(Applicability)
TARVEL_MANIFEST_JSON(PageExtension)
TARVEL_MANIFEST_JSON(SidebarExtension)
TARVEL_MANIFEST_JSON(WidgetExtension)
TARVEL_MANIFEST_JSON(SectionExtension)
TARVEL_MANIFEST_JSON(ContextAction)
TARVEL_MANIFEST_JSON(SettingsExtension)
TARVEL_MANIFEST_JSON(InfrastructureExtension)
TARVEL_MANIFEST_JSON(UIExtensions)
TARVEL_MANIFEST_JSON(Command)
TARVEL_MANIFEST_JSON(StorageSpec)
TARVEL_MANIFEST_JSON(Dependency)
TARVEL_MANIFEST_JSON(DataDisclosure)
TARVEL_MANIFEST_JSON(Localization)
TARVEL_MANIFEST_JSON(Manifest)
#undef TARVEL_MANIFEST_JSON

// Reads manifest.json strictly: only the first JSON value is read; member names match
// the record's keys regardless of letter case; a member given twice keeps the last
// value; null leaves a field empty. Unknown members and values of the wrong kind are
// refused with explainDecode's message; malformed JSON with the reader's own words.
// Never fails abnormally, whatever the bytes.
base::Result<Manifest> DecodeManifest(std::string_view bytes);

// toJson of Manifest writes one JSON object, members in declaration order, optional
// members left out when empty, Text members and skill params with their keys in byte
// order. ManifestJSON is that object as text: two-space indentation, "<", ">" and "&"
// escaped, no final line break.
std::string ManifestJSON(const Manifest& m);

// The sorted, flat list of every JSON key of Manifest and the records nested in it
// (99 keys), the candidates of "did you mean".
const std::vector<std::string>& manifestFieldNames();

// Vocabularies, each in its fixed order.
const std::vector<std::string>& RuntimeKinds();
const std::vector<std::string>& RuntimeTargets();
const std::vector<std::string>& StartupClasses();
const std::vector<std::string>& ProcessPlatforms();
const std::vector<std::string>& StoreCategories();
const std::vector<std::string>& ExtensionTypes();
const std::vector<std::string>& EventClasses();
const std::vector<std::string>& DeviceCapabilities();
const std::vector<std::string>& DataCategories();
const std::vector<std::string>& SettingTypes();
const std::vector<std::string>& ViewPlacements();
const std::vector<std::string>& InternetUses();
const std::vector<std::string>& StorageBackups();
const std::vector<std::string>& StorageOnUninstall();

// True when list holds s.
bool contains(const std::vector<std::string>& list, std::string_view s);

}  // namespace tarvel::plugins
