/*
 * Checks a parsed plugin manifest against the platform's rules and gathers every problem rather
 * than stopping at the first. Validate builds one RuleContext (whether the id is in the
 * com.tarvel. namespace, and the full list of declared permissions) and hands it to each rule
 * group in kRuleGroups with a shared Problems sink. Each group reads the manifest, consults the
 * context and appends readable messages. The regex helpers and the catalog id list are built once,
 * on first use, and reused by later calls. Validate also fills in a default localization and
 * returns the problems sorted, or nothing when there are none.
 */
#include "plugins/validate.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/text.h"
#include "plugins/closest.h"
#include "plugins/permissions.h"
#include "plugins/version.h"

namespace tarvel::plugins {
namespace {

const RE2& idPattern() {
  // A lowercase letter, then two to four dot-separated labels: demo.plugins.up has two, so three
  // to five names in all.
  static const RE2 re(R"(^[a-z][a-z0-9]*(\.[a-z0-9][a-z0-9-]*){2,4}$)");
  return re;
}
const RE2& publisherPattern() {
  // Like the id, but with one to three dot-separated labels: demo.plugins passes, a bare "demo"
  // does not.
  static const RE2 re(R"(^[a-z][a-z0-9]*(\.[a-z0-9][a-z0-9-]*){1,3}$)");
  return re;
}
const RE2& hostPattern() {
  // Lowercase labels that neither start nor end with a hyphen, with at least one dot.
  static const RE2 re(R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$)");
  return re;
}

const RE2& safePathPattern() {
  // Starts with a lowercase letter or digit; 1 to 151 characters from the set shown.
  static const RE2 re(R"(^[a-z0-9][a-z0-9_./-]{0,150}$)");
  return re;
}
const RE2& camelCasePattern() {
  // A lowercase start and at most 40 characters in all.
  static const RE2 re(R"(^[a-z][a-zA-Z0-9_]{0,39}$)");
  return re;
}

// Every catalog id in catalog order, the candidates of "did you mean".
const std::vector<std::string>& catalogIDs() {
  // Built once on the first call from the permission catalog's rows.
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const Permission& p : permissionCatalog().Rows()) out.push_back(p.ID);
    return out;
  }();
  return ids;
}

// Both bounds are inclusive.
bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// The rule groups in the order they run. The order does not change the result, since
// the problems are sorted at the end; it is kept so that problems are found the way a
// reader goes through a manifest.
constexpr RuleGroup kRuleGroups[] = {
    validateIdentity,
    validateRuntime,
    validatePermissions,
    validateEventsAndNetwork,
    validateSettings,
    validateCapabilitiesAndFiles,
    validateViews,
    validateUIExtensionRules,
    validateCommandsAndConditions,
    validateSkills,
    validateStorage,
    validateDependencies,
    validateDisclosure,
};

}  // namespace

// A linear search over every declared permission.
bool RuleContext::Declares(std::string_view permission) const {
  return std::find(declared.begin(), declared.end(), permission) != declared.end();
}

bool ValidID(std::string_view id) {
  // Ids over 100 characters are turned away before the regex runs.
  return id.size() <= 100 && RE2::FullMatch(id, idPattern());
}

bool validHost(std::string_view host) {
  // 253 characters at most, checked before the regex.
  return host.size() <= 253 && RE2::FullMatch(host, hostPattern());
}

bool safePackagePath(std::string_view path) { return RE2::FullMatch(path, safePathPattern()); }

bool camelCaseKey(std::string_view key) { return RE2::FullMatch(key, camelCasePattern()); }

std::optional<ManifestError> Validate(Manifest& m) {
  RuleContext ctx;
  // Official means the id lives under com.tarvel.; several rules below relax for those plugins.
  ctx.official = m.ID.size() >= 11 && m.ID.starts_with("com.tarvel.");
  ctx.declared = m.Permissions.All();

  Problems problems;
  // Every group runs, and none stops early, so one call reports every problem found.
  for (RuleGroup group : kRuleGroups) group(m, ctx, problems);

  // The default is filled in even when problems are returned, so the caller's manifest is changed
  // either way.
  if (m.Localization.Default.empty()) m.Localization.Default = "en";

  if (problems.list().empty()) return std::nullopt;
  ManifestError err{problems.list()};
  // Sorted so the result does not depend on which group found a problem first.
  std::sort(err.Problems.begin(), err.Problems.end());
  return err;
}

void validateIdentity(const Manifest& m, const RuleContext& ctx, Problems& out) {
  // Only manifest version 1 is read.
  if (m.ManifestVersion != 1)
    out.Add(fmt::format("manifestVersion {} is not supported (this Tarvel reads {})",
                        m.ManifestVersion, 1));
  bool idOK = ValidID(m.ID);
  if (!idOK)
    out.Add(fmt::format("id {} must be a reverse-domain name such as demo.plugins.room-status",
                        base::QuoteCut(m.ID)));
  // The publisher must match its own pattern and, when the id is valid, be the id's prefix
  // followed by a dot. demo.plugins.up with publisher demo.plugins passes; with demo.plug it
  // fails, since the id does not start with "demo.plug.". An invalid id skips the prefix check, so
  // one mistake does not give two messages.
  if (!RE2::FullMatch(m.Publisher, publisherPattern()) ||
      (idOK && !m.ID.starts_with(m.Publisher + ".")))
    out.Add(fmt::format("publisher {} must be the id's reverse-domain prefix", base::QuoteCut(m.Publisher)));
  if (auto v = ParseVersion(m.Version); !v.ok()) out.Add("version: " + v.error().message());

  // Points to the en entry of a text, or is null when there is none.
  auto en = [](const Text& t) -> const std::string* {
    auto it = t.entries.find("en");
    return it == t.entries.end() ? nullptr : &it->second;
  };
  // A missing en name and one over 60 characters give the same message; size counts bytes.
  if (const std::string* name = en(m.Name); name == nullptr || name->size() > 60)
    out.Add("name.en is required (at most 60 characters)");
  if (const std::string* d = en(m.Description); d == nullptr || d->size() > 600)
    out.Add("description.en is required (at most 600 characters)");

  if (!ctx.official && m.Category == "official")
    out.Add(
        "category \"official\" is for Tarvel's own plugins: pick the category that describes "
        "what yours does");
  if (!ctx.official) {
    // Checks the en and zh names one by one; a name is flagged only when it holds both a brand
    // term and an official term.
    for (const char* lang : {"en", "zh"}) {
      auto it = m.Name.entries.find(lang);
      if (it == m.Name.entries.end()) continue;
      std::string lower = base::ToLower(it->second);
      bool brand = lower.find("tarvel") != std::string::npos ||
                   lower.find("塔朗") != std::string::npos;
      bool official = lower.find("official") != std::string::npos ||
                      lower.find("官方") != std::string::npos;
      if (brand && official)
        out.Add(fmt::format("name {} reads as an official Tarvel plugin: name it as your own",
                            base::QuoteCut(it->second)));
    }
  }

  // An empty startup class is accepted; only a value outside the list is refused.
  if (!m.Runtime.Startup.empty() && !contains(StartupClasses(), m.Runtime.Startup))
    out.Add("runtime.startup must be one of critical, interactive, background, low");
  // An unknown class and a critical class claimed by a plugin that is not official give two
  // separate messages.
  if (m.Runtime.Startup == "critical" && !ctx.official)
    out.Add(
        "runtime.startup \"critical\" is for Tarvel's own network and safety plugins: use "
        "interactive, background or low");
  if (!contains(StoreCategories(), m.Category))
    out.Add(fmt::format("category {} is not a Store category", base::QuoteCut(m.Category)));
  if (!m.Tarvel.MinimumVersion.empty()) {
    if (auto v = ParseVersion(m.Tarvel.MinimumVersion); !v.ok())
      out.Add("tarvel.minimumVersion: " + v.error().message());
  }
  if (auto api = parseAPI(m.Tarvel.PluginAPI); !api.ok())
    out.Add("tarvel.pluginApi: " + api.error().message());
}

void validateRuntime(const Manifest& m, const RuleContext&, Problems& out) {
  const Runtime& rt = m.Runtime;
  // The entry must pass the safe-path pattern and contain no slash, so it is a bare file name.
  bool safeEntry = safePackagePath(rt.Entry) && rt.Entry.find('/') == std::string::npos;
  if (rt.Kind == "wasm") {
    if (!safeEntry || !rt.Entry.ends_with(".wasm"))
      out.Add("runtime.entry must be a .wasm file name (the module under runtime/)");
    if (!rt.Platforms.empty())
      out.Add("a wasm plugin runs everywhere: runtime.platforms is only for process plugins");
  } else if (rt.Kind == "process") {
    if (!safeEntry)
      out.Add("runtime.entry must be a file name (the executable under runtime/<os>-<arch>/)");
    if (rt.Platforms.empty()) out.Add("runtime.platforms must list the os-arch pairs shipped");
    for (const std::string& p : rt.Platforms)
      if (!contains(ProcessPlatforms(), p))
        out.Add(fmt::format("runtime.platforms: {} is not supported", base::QuoteCut(p)));
  } else if (rt.Kind == "declarative") {
    // A declarative plugin may set neither an entry nor platforms.
    if (!rt.Entry.empty() || !rt.Platforms.empty()) out.Add("a declarative plugin has no executable");
  }
  // An unknown kind matches none of the branches above, so this is the only message it gets.
  if (!contains(RuntimeKinds(), rt.Kind)) out.Add("runtime.kind must be declarative, process or wasm");
  if (!contains(RuntimeTargets(), rt.Target))
    out.Add("runtime.target must be LOCAL_REQUIRED, LOCAL_PREFERRED, CLOUD_ALLOWED or CLIENT_ONLY");
  // A CLIENT_ONLY plugin is refused when its runtime runs code.
  if (rt.Target == "CLIENT_ONLY" && rt.RunsCode())
    out.Add("a CLIENT_ONLY plugin cannot ship code for the server");
  const Limits& l = rt.Limits;
  // Every limit must lie between 0 and its bound, inclusive; any one out of range gives the same
  // single message.
  if (!inRange(l.MemoryMB, 0, 1024) || !inRange(l.CPUSeconds, 0, 86400) ||
      !inRange(l.CallsPerMin, 0, 6000) || !inRange(l.ActionsPerMin, 0, 120) ||
      !inRange(l.OpenFiles, 0, 4096))
    out.Add(
        "runtime.limits out of range (memory ≤1024 MB, cpu ≤86400 s, calls ≤6000/min, actions "
        "≤120/min, open files ≤4096)");
}

void validatePermissions(const Manifest& m, const RuleContext& ctx, Problems& out) {
  if (m.Extensions.empty()) out.Add("extensions must list at least one extension type");
  for (const std::string& e : m.Extensions)
    if (!contains(ExtensionTypes(), e)) out.Add(fmt::format("extension {} is unknown", base::QuoteCut(e)));

  // Holds views of strings in ctx.declared, which outlives this loop.
  std::set<std::string_view> seen;
  for (const std::string& id : ctx.declared) {
    if (!seen.insert(id).second) out.Add(fmt::format("permission {} listed twice", base::QuoteCut(id)));
    // A known id needs no suggestion; an unknown id that repeats gets both the "twice" and the
    // "unknown" message.
    if (permissionCatalog().Contains(id)) continue;
    // Asks for at most one close match, used as the "did you mean" suggestion.
    auto near = Closest(id, catalogIDs(), 1);
    if (!near.empty())
      out.Add(fmt::format("permission {} is unknown (did you mean {}?)", base::QuoteCut(id), base::QuoteCut(near[0])));
    else
      out.Add(fmt::format("permission {} is unknown (see docs/developers/permissions.md)", base::QuoteCut(id)));
  }
  // Unknown ids have no catalog entry and were reported above; only known, optional-only ones are
  // refused here.
  for (const std::string& id : m.Permissions.Required) {
    const PermissionDef* def = permissionCatalog().Find(id);
    if (def != nullptr && def->OptionalOnly)
      out.Add(fmt::format("permission {} may only be optional (the owner turns it on)", base::QuoteCut(id)));
  }
}

void validateEventsAndNetwork(const Manifest& m, const RuleContext& ctx, Problems& out) {
  for (const std::string& e : m.Events)
    if (!contains(EventClasses(), e)) out.Add(fmt::format("event class {} is unknown", base::QuoteCut(e)));
  // Listing event classes without declaring events.subscribe is refused.
  if (!m.Events.empty() && !ctx.Declares("events.subscribe"))
    out.Add("subscribing to events needs the events.subscribe permission");

  const NetworkAccess& net = m.Network;
  for (const std::string& d : net.Domains)
    if (!validHost(d)) out.Add(fmt::format("network.domains: {} must be a plain host name", base::QuoteCut(d)));
  bool outbound = ctx.Declares("network.outbound");
  bool lan = ctx.Declares("network.lan");
  // Either permission passes this general check; the two lines below then ask for the specific
  // one. Domains declared with only network.lan pass here but fail the next line.
  if ((!net.Domains.empty() || net.LAN) && !outbound && !lan)
    out.Add("network access needs network.outbound (Internet) or network.lan (home network)");
  if (!net.Domains.empty() && !outbound) out.Add("Internet domains need the network.outbound permission");
  if (net.LAN && !lan) out.Add("network.lan access needs the network.lan permission");
  // Home-network access also ties the plugin to a LOCAL_REQUIRED target.
  if (net.LAN && m.Runtime.Target != "LOCAL_REQUIRED")
    out.Add("a plugin that talks to the home network must be LOCAL_REQUIRED");
}

void validateSettings(const Manifest& m, const RuleContext&, Problems& out) {
  std::set<std::string_view> seen;
  for (const Setting& s : m.Settings) {
    // The insert runs before the pattern check, so a repeat is caught even for a key that fails
    // the pattern; such a key gets one message for each time it appears.
    bool fresh = seen.insert(s.Key).second;
    if (!camelCaseKey(s.Key) || !fresh)
      out.Add(fmt::format("setting key {} must be unique, camelCase", base::QuoteCut(s.Key)));
    if (!contains(SettingTypes(), s.Type))
      out.Add(fmt::format("setting {}: type {} is unknown", s.Key, base::QuoteCut(s.Type)));
    if (!s.Label.Has("en")) out.Add(fmt::format("setting {}: label.en is required", s.Key));
    if (s.Type == "enum" && s.Options.empty())
      out.Add(fmt::format("setting {}: an enum needs options", s.Key));
    if (s.Type == "secret" && s.HasDefault())
      out.Add(fmt::format("setting {}: a secret cannot have a default", s.Key));
    // A host setting depends on the manifest's network.lan flag, not on the permission.
    if (s.Type == "host" && !m.Network.LAN)
      out.Add(fmt::format("setting {}: a host setting needs network.lan", s.Key));
  }
}

}  // namespace tarvel::plugins
