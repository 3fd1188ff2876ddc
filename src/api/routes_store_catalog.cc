// The store's catalog: the registry's and the runtime's status, the listing and search,
// categories, recommendations drawn from the home's devices, one plugin's detail and
// versions, and refreshing the catalog. Every plugin is described by its listing card.
// The handlers only read, except that refresh renews the registry's cache.
#include <cstdlib>
#include <string>

#include "api/reply.h"
#include "api/server.h"
#include "api/store_bridge.h"
#include "api/store_internal.h"
#include "api/ui_extensions.h"
#include "base/text.h"
#include "plugins/permissions.h"
#include "plugins/registry.h"
#include "plugins/version.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Serves the read side of the plugin Store as JSON: registry and runtime status, search results,
// per-category counts, recommendations matched to the home's devices, one listing's detail and its
// release history, and a refresh. Every listing is rendered through writeListingCardMembers. That
// function takes the first entry of Releases as the newest and combines it with the manager's
// installed record, host information and the other plugins' versions. The list and detail handlers
// drop listings that hidden rejects. refreshStore is the only step that changes state: it renews
// the registry and hands revoked entries to the manager.
constexpr std::string_view kOfficialPublisher = "com.tarvel";

// One category shown on the Store page: the id that listings carry in Category, with English and
// Chinese display titles.
struct CategoryTitle {
  std::string_view id, en, zh;
};
// Fixes both the set and the order of categories that storeCategories reports. A listing whose
// Category is not in this table is counted but never shown. "official" is filled by publisher
// rather than by Category.
constexpr CategoryTitle kCategoryTitles[] = {
    {"official", "Official", "官方"},
    {"smart-rooms", "Smart Rooms", "智能房间"},
    {"guardian-safety", "Guardian & Safety", "守护与安全"},
    {"home-intelligence", "Home Intelligence", "家庭智能"},
    {"spatial", "Spatial", "空间"},
    {"energy", "Energy", "能源"},
    {"family", "Family", "家人"},
    {"maintenance", "Maintenance", "维护"},
    {"network", "Network", "网络"},
    {"data-sources", "Data Sources", "数据源"},
    {"utilities", "Utilities", "实用工具"},
    {"developer-tools", "Developer Tools", "开发者工具"},
};

// A listing is hidden when its newest release is not offered here and says nothing
// about why.
bool hidden(Server& s, const plugins::PluginListing& l) {
  // A listing without releases is never hidden here; storeDetail rejects that case on its own.
  if (l.Releases.empty()) return false;
  const plugins::PluginRelease& r = l.Releases.front();
  // A release that is unavailable in the region but carries a notice stays visible, so the card
  // can show availabilityNotice to explain why.
  return releaseAvailability(s, r) != plugins::kAvailable && r.Distribution.Notice.empty();
}

void writeStoreStatus(base::JsonWriter& jw, Server& s) {
  // Without a registry the reply still has a "store" member, written from a default-constructed
  // StoreStatus.
  plugins::StoreStatus st = storeRegistry(s) ? storeRegistry(s)->Status() : plugins::StoreStatus{};
  jw.Field("store", st);
}

// Puts sep only between parts. An empty vector gives an empty string, one part gives that part
// alone, and {"a","b"} with ", " gives "a, b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// The region used for every availability check. A non-blank TARVEL_REGION wins after trimming and
// upper-casing, so " cn " becomes "CN". Otherwise the store's country is used, and with no store
// the region is empty.
std::string pluginRegion(Server& s) {
  // getenv returns null for an unset variable, so that case is mapped to an empty string before
  // trimming.
  const char* env = std::getenv("TARVEL_REGION");
  std::string region = base::ToUpper(base::TrimSpace(env != nullptr ? env : ""));
  if (!region.empty()) return region;
  return s.store != nullptr ? s.store->Country() : std::string();
}

// The region is computed again on every call rather than cached, so each card and each install
// check reads the current setting.
std::string_view releaseAvailability(Server& s, const plugins::PluginRelease& r) {
  return plugins::Availability(r.Distribution, pluginRegion(s));
}

// True only when a parses to a strictly greater version than b. A string that fails to parse
// counts as a default Version, so two unparseable strings compare equal and neither is newer.
bool newerVersion(std::string_view a, std::string_view b) {
  auto parse = [](std::string_view v) { return plugins::ParseVersion(v).value_or(plugins::Version{}); };
  return parse(a) > parse(b);
}

// Writes members into an object the caller has already opened and will close. This lets
// storeDetail append detail-only members to the same card object.
void writeListingCardMembers(base::JsonWriter& jw, Server& s, plugins::Manager& m, const plugins::PluginListing& l) {
  jw.Field("id", l.ID);
  jw.Field("name", l.Name);
  jw.Field("summary", l.Summary);
  jw.Field("publisher", l.Publisher);
  jw.Field("category", l.Category);
  jw.Field("icon", l.Icon);
  jw.Field("featured", l.Featured);
  // A listing with no releases gets only the basic members, plus the installed block if one
  // exists. It has no availability, version, trust or compatibility members.
  const plugins::PluginRelease* r = l.Releases.empty() ? nullptr : &l.Releases.front();
  if (r != nullptr) {
    std::string_view availability = releaseAvailability(s, *r);
    jw.Field("availability", availability);
    // The notice is written only when the release is not available, and it may be empty there.
    if (availability != plugins::kAvailable) jw.Field("availabilityNotice", r->Distribution.Notice);
    jw.Key("distribution");
    jw.BeginObject();
    jw.Field("channel", r->Distribution.Channel);
    jw.Field("legalReview", r->Distribution.LegalReview);
    jw.EndObject();
    jw.Field("version", r->Version);
    jw.Field("source", l.Source);
    // OFFICIAL needs both the official publisher and an artifact signing key id with the official
    // prefix. A matching publisher with any other key id is shown as COMMUNITY.
    const bool official = l.Publisher == kOfficialPublisher && r->Artifact.KeyID.starts_with("tarvel-official");
    jw.Field("trust", official ? "OFFICIAL" : "COMMUNITY");
    std::map<std::string, std::string> versions = m.Versions();
    // The plugin's own installed version is removed so that compatibility is judged against the
    // other installed plugins only, not against the copy this release would replace.
    versions.erase(l.ID);
    std::vector<plugins::Incompatibility> reasons = plugins::Compatible(m.HostInfo(), versions, r->Manifest);
    // An empty list of incompatibilities means compatible. The reasons array is sent either way,
    // so true comes with an empty array.
    jw.Field("compatible", reasons.empty());
    jw.Field("incompatibleReasons", reasons);
    jw.Field("runtimeTarget", r->Manifest.Runtime.Target);
    jw.Field("runsLocally", r->Manifest.Disclosure.RunsLocally);
    jw.Field("internet", r->Manifest.Disclosure.Internet);
  }
  // The installed block appears whenever the manager has a record for this id, even for a listing
  // without releases.
  if (std::optional<plugins::Installed> rec = m.Get(l.ID)) {
    jw.Key("installed");
    jw.BeginObject();
    jw.Field("version", rec->Version);
    jw.Field("state", rec->State);
    jw.Field("health", rec->Health);
    jw.Field("enabled", rec->Enabled);
    jw.EndObject();
    // Needs both a release and a record. It is true only when the Store's version is strictly
    // newer, so an installed version ahead of the Store gives false.
    if (r != nullptr) jw.Field("updateAvailable", newerVersion(r->Version, rec->Version));
  }
}

// Reads flags, safe mode and host information before building the reply. When pluginsReady returns
// null, the handler stops without writing anything further.
void storeStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  const plugins::Host& host = m->HostInfo();
  plugins::Flags flags = m->Flags();
  bool safeMode = m->SafeMode();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("flags", flags);
    jw.Field("safeMode", safeMode);
    writeStoreStatus(jw, s);
    jw.Key("runtime");
    jw.BeginObject();
    // "local" when the host reports Local, "cloud" in every other case.
    jw.Field("placement", host.Local ? "local" : "cloud");
    jw.Field("platform", host.Platform);
    jw.Field("tarvelVersion", host.TarvelVersion);
    jw.Field("pluginApi", plugins::PluginAPIVersion);
    jw.EndObject();
    jw.EndObject();
  });
}

// Returns an error when there is no registry. A failed Refresh returns at once, so revocations are
// applied only after a successful refresh, and only when an index exists and s.Plugins is set.
base::Status refreshStore(Server& s, const base::Context& ctx) {
  if (!storeRegistry(s)) return base::Error("this hub has no Store registry");
  RETURN_IF_ERROR(storeRegistry(s)->Refresh(ctx));
  if (auto idx = storeRegistry(s)->Index(); idx && s.Plugins) s.Plugins->ApplyRevocations(idx->Revoked);
  return base::Ok();
}

// Always answers 200 with the current store status. When refreshStore fails for any reason,
// including a missing registry, the error member tells the client that the status shown is the
// saved one.
void storeRefresh(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (pluginsReady(s, w) == nullptr) return;
  base::Status st = refreshStore(s, req.ctx);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    writeStoreStatus(jw, s);
    if (!st.ok()) jw.Field("error", "the Store could not be reached; showing saved information");
    jw.EndObject();
  });
}

void storeList(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  // The PluginStore flag gates this listing; storeCategories and storeRecommendations do not check
  // it.
  if (!m->Flags().PluginStore) {
    writeError(w, 403, "flag", "the plugin Store is turned off");
    return;
  }
  std::vector<plugins::PluginListing> found;
  // Without a registry the result is an empty plugins array rather than an error. The q and
  // category query values go to Search unchanged.
  if (storeRegistry(s)) found = storeRegistry(s)->Search(req.Query("q"), req.Query("category"));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("plugins");
    jw.BeginArray();
    for (const plugins::PluginListing& l : found) {
      // Hidden listings are filtered after the search, so they never appear in results even when
      // they match.
      if (hidden(s, l)) continue;
      jw.BeginObject();
      writeListingCardMembers(jw, s, *m, l);
      jw.EndObject();
    }
    jw.EndArray();
    // The store status follows the array, so the client can tell whether the results come from
    // saved data.
    writeStoreStatus(jw, s);
    jw.EndObject();
  });
}

// Does not require the plugin manager. Counts every listing from an unfiltered search, including
// hidden ones.
void storeCategories(Server& s, base::ResponseWriter& w, base::Request&) {
  // The transparent comparator lets find take a category's string_view id without building a
  // string.
  std::map<std::string, std::int64_t, std::less<>> counts;
  if (storeRegistry(s))
    for (const plugins::PluginListing& l : storeRegistry(s)->Search("", "")) {
      counts[l.Category]++;
      // An official listing counts twice. For example, an official energy plugin adds 1 to
      // "energy" and 1 to "official".
      if (l.Publisher == kOfficialPublisher) counts["official"]++;
    }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("categories");
    jw.BeginArray();
    // Categories are written in table order, and those without listings get a count of zero.
    for (const CategoryTitle& c : kCategoryTitles) {
      auto it = counts.find(c.id);
      jw.BeginObject();
      jw.Field("id", c.id);
      jw.Key("name");
      jw.BeginObject();
      jw.Field("en", c.en);
      jw.Field("zh", c.zh);
      jw.EndObject();
      jw.Field("count", it == counts.end() ? std::int64_t{0} : it->second);
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

// Answers 404 when the listing is missing, has no releases, or is hidden, so a hidden plugin
// cannot be reached by its id either.
void storeDetail(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  std::optional<plugins::PluginListing> l = storeRegistry(s) ? storeRegistry(s)->Listing(req.PathValue("id")) : std::nullopt;
  if (!l || l->Releases.empty() || hidden(s, *l)) {
    writeError(w, 404, "not_found", "no such plugin in the Store");
    return;
  }
  const plugins::PluginRelease& r = l->Releases.front();
  const plugins::Manifest& mf = r.Manifest;
  std::optional<base::Json> fits;
  // fits is filled only when the newest release requires capabilities and the capability match
  // succeeds. A failed match leaves fits out instead of failing the request.
  if (!mf.Requires.Capabilities.empty())
    if (auto got = storeCapabilityMatch(s, mf.Requires.Capabilities, mf.Requires.OptionalCapabilities); got.ok())
      fits = std::move(*got);
  base::Json adds = uiAdds(l->ID, mf);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // The card members come first; the members after this call appear only in the detail reply.
    writeListingCardMembers(jw, s, *m, *l);
    jw.Field("description", mf.Description);
    jw.Field("releaseNotes", r.ReleaseNotes);
    jw.Field("publishedAt", r.PublishedAt);
    jw.Key("requiredPermissions");
    writePermissionEntries(jw, mf.Permissions.Required);
    jw.Key("optionalPermissions");
    writePermissionEntries(jw, mf.Permissions.Optional);
    jw.Field("requires", mf.Requires);
    jw.Field("disclosure", mf.Disclosure);
    jw.Field("network", mf.Network);
    jw.Key("runtime");
    jw.BeginObject();
    jw.Field("kind", mf.Runtime.Kind);
    jw.Field("target", mf.Runtime.Target);
    jw.Field("background", mf.Runtime.Background);
    jw.EndObject();
    jw.Field("extensions", mf.Extensions);
    jw.Key("adds");
    jw.Value(adds, base::JsonStyle::kGeneric);
    jw.Field("settings", mf.Settings);
    jw.Field("size", r.Artifact.Size);
    // Without a match the fits member is left out entirely rather than written as null.
    if (fits) {
      jw.Key("fits");
      jw.Value(*fits, base::JsonStyle::kGeneric);
    }
    jw.EndObject();
  });
}

// Unlike storeDetail, this does not apply hidden and does not require releases. A listing with an
// empty Releases gives an empty versions array.
void storeVersions(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (pluginsReady(s, w) == nullptr) return;
  std::optional<plugins::PluginListing> l = storeRegistry(s) ? storeRegistry(s)->Listing(req.PathValue("id")) : std::nullopt;
  if (!l) {
    writeError(w, 404, "not_found", "no such plugin in the Store");
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("versions");
    jw.BeginArray();
    // Releases are written in the registry's order, the same order in which the card takes the
    // first one as the newest.
    for (const plugins::PluginRelease& r : l->Releases) {
      jw.BeginObject();
      jw.Field("version", r.Version);
      jw.Field("channel", r.Channel);
      jw.Field("publishedAt", r.PublishedAt);
      jw.Field("releaseNotes", r.ReleaseNotes);
      jw.Field("size", r.Artifact.Size);
      jw.Field("sha256", r.Artifact.SHA256);
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

namespace {

// The name in lang, else in English, else in any language that has one.
std::string nameIn(const plugins::Text& t, std::string_view lang) {
  // Tries lang, then "en", passing over any entry that exists but is empty. For example, {zh:"",
  // en:"Lamp"} asked for "zh" gives "Lamp". When neither has text, the first non-empty entry in
  // the container's order is used.
  for (std::string_view want : {lang, std::string_view("en")})
    if (auto it = t.entries.find(std::string(want)); it != t.entries.end() && !it->second.empty()) return it->second;
  for (const auto& [_, text] : t.entries)
    if (!text.empty()) return text;
  return "";
}

}  // namespace

// Recommends each listing that is not installed and whose newest release requires capabilities
// that the capability match places in at least one room. Each reason text names the required
// capabilities and the matched rooms.
void storeRecommendations(Server& s, base::ResponseWriter& w, base::Request&) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  // listing points into all, which is not changed after the loop and outlives entries, so the
  // pointers stay valid while the reply is written.
  struct Entry {
    const plugins::PluginListing* listing;
    std::vector<std::string> rooms;
    std::string en, zh;
  };
  std::vector<plugins::PluginListing> all;
  if (storeRegistry(s)) all = storeRegistry(s)->Search("", "");
  std::vector<Entry> entries;
  for (const plugins::PluginListing& l : all) {
    // Installed plugins and listings without releases are skipped. hidden is not applied here.
    if (l.Releases.empty() || m->Get(l.ID)) continue;
    const plugins::Requirements& req = l.Releases.front().Manifest.Requires;
    if (req.Capabilities.empty()) continue;
    base::Result<base::Json> match = storeCapabilityMatch(s, req.Capabilities, req.OptionalCapabilities);
    // A failed match or an empty fit array drops the listing without any error.
    if (!match.ok() || (*match)["fit"].items().empty()) continue;
    Entry e{&l, {}, {}, {}};
    // Collects one room name per fit item, in the match's order; repeated room names are kept.
    for (const base::Json& fit : (*match)["fit"].items()) e.rooms.push_back(fit["roomName"].string_value());
    const std::string caps = join(req.Capabilities, ", ");
    // With capabilities {"motion","light"}, rooms {"Kitchen"} and the name Lamp, this gives "You
    // have motion, light in Kitchen. Lamp can use these devices."
    e.en = "You have " + caps + " in " + join(e.rooms, ", ") + ". " + nameIn(l.Name, "en") +
           " can use these devices.";
    std::string zhName = nameIn(l.Name, "zh");
    // The Chinese text puts the rooms first and joins them with the ideographic comma; the
    // capability list keeps ", ".
    e.zh = join(e.rooms, "、") + " 里有 " + caps + "。" + zhName + " 可以使用这些设备。";
    entries.push_back(std::move(e));
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("recommendations");
    jw.BeginArray();
    for (const Entry& e : entries) {
      jw.BeginObject();
      jw.Key("plugin");
      jw.BeginObject();
      writeListingCardMembers(jw, s, *m, *e.listing);
      jw.EndObject();
      jw.Field("rooms", e.rooms);
      jw.Key("why");
      jw.BeginObject();
      jw.Field("en", e.en);
      jw.Field("zh", e.zh);
      jw.EndObject();
      jw.EndObject();
    }
    jw.EndArray();
    // The note is written after the array, even when the list is empty.
    jw.Field("note", "nothing is installed without your approval");
    jw.EndObject();
  });
}

}  // namespace tarvel::api
