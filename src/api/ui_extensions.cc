// UI extensions and UI preferences (ui_extensions.h).
#include "api/ui_extensions.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/guard.h"
#include "api/guardian.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/store_bridge.h"
#include "base/files.h"
#include "base/json_record.h"
#include "plugins/manager.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Caps the pinned sidebar keys a PUT keeps, and also limits the default pins that extensions adds.
constexpr std::size_t kMaxPinned = 12;
// Caps the seen keys a PUT keeps.
constexpr std::size_t kMaxSeen = 200;
constexpr std::size_t kMaxWidgets = 12;
// The longest key validKey accepts, in bytes.
constexpr std::size_t kMaxKeyBytes = 120;
// The order of a sidebar entry that is not pinned. Pinned entries take their index in Pinned (0 to
// 11), so they always sort ahead of this value.
constexpr int kUnpinnedOrder = 1000;
constexpr const char kPrefsFile[] = "ui_prefs.json";

// Pinned holds keys in display order. Seen holds every sidebar key already offered to this person,
// so a default pin is applied only the first time a key appears.
struct UISidebarPrefs {
  std::vector<std::string> Pinned;
  std::vector<std::string> Seen;
};
void jsonFields(base::JsonRecord& r, UISidebarPrefs& x) {
  r.Name("api.uiSidebarPrefs").Field("pinned", x.Pinned).Field("seen", x.Seen);
}

struct UIWidgetPref {
  std::string Key;
  std::string Size;
};
void jsonFields(base::JsonRecord& r, UIWidgetPref& x) {
  // An empty size is left out of the JSON.
  r.Name("api.uiWidgetPref").Field("key", x.Key).Field("size", x.Size, base::kJsonOmitEmpty);
}

struct UIPrefs {
  UISidebarPrefs Sidebar;
  std::vector<UIWidgetPref> Widgets;
  // Shows developer pages and developer-placed sidebar entries to this person even when the
  // manager's development flag is off.
  bool Developer = false;
};
void jsonFields(base::JsonRecord& r, UIPrefs& x) {
  r.Name("api.uiPrefs")
      .Field("sidebar", x.Sidebar)
      .Field("widgets", x.Widgets)
      .Field("developer", x.Developer, base::kJsonOmitEmpty);
}

// The preferences of every person, by person key, for one file ("" without a data
// directory). Process-wide: loaded from the file on first use, then only changed
// through savePrefs.
struct PrefsTable {
  // Stays false after a damaged or unreadable file that could not be set aside, so the next use
  // reads the file again.
  bool loaded = false;
  std::map<std::string, UIPrefs> people;
};

// One lock serves all tables, so saves of different people to the same file never interleave.
std::mutex prefsMu;  // guards every table and is held while a table's file is written
std::map<std::string, PrefsTable>& tables() {
  static std::map<std::string, PrefsTable> t;  // guarded by prefsMu
  return t;
}

// Returns "" when the server has no plugin directory. Preferences are then kept in memory only:
// savePrefs returns Ok without writing.
std::string uiPrefsPath(const Server& s) {
  const std::string dir = s.pluginDir();
  return dir.empty() ? std::string() : base::JoinPath(dir, kPrefsFile);
}

// The table of path, loaded on first use; prefsMu must be held. A file that exists but
// does not decode is set aside at once, so that no later save writes over the other
// people's preferences in it; when it cannot be set aside, nothing is written to it.
PrefsTable& tableLocked(const std::string& path, bool& writable) {
  // operator[] creates an empty table the first time a path is used.
  PrefsTable& t = tables()[path];
  writable = true;
  // An empty path has nothing to read, so its table counts as loaded at once.
  if (t.loaded || path.empty()) {
    t.loaded = true;
    return t;
  }
  // A missing file leaves an empty table that is marked loaded. Any other read error is treated
  // like a damaged file.
  base::Result<std::string> text = base::ReadFileLimited(path, base::kStateFileMax);
  if (text.ok()) {
    if (!base::DecodeJson(*text, t.people).ok()) {
      t.people.clear();
      // writable reports whether the damaged file was moved out of the way. Only then may a later
      // save write over that path.
      writable = base::KeepDamaged(path);
      if (!writable) return t;  // tried again at the next use
    }
  } else if (!base::IsNotExist(text.error())) {
    writable = base::KeepDamaged(path);
    if (!writable) return t;
  }
  t.loaded = true;
  return t;
}

// The person key of a caller.
std::string personKey(const base::Request& req) {
  // Users are keyed by name and other kinds by ID, or by name when the ID is empty. For example,
  // user ann gives "user:ann"; no principal gives "anonymous".
  const auth::Principal* p = principal(req);
  if (p == nullptr) return "anonymous";
  if (p->Kind == "user") return "user:" + p->Name;
  return p->Kind + ":" + (p->ID.empty() ? p->Name : p->ID);
}

UIPrefs prefsFor(const Server& s, const std::string& person) {
  std::lock_guard<std::mutex> lock(prefsMu);
  bool writable = true;
  PrefsTable& t = tableLocked(uiPrefsPath(s), writable);
  auto it = t.people.find(person);
  // Returns a copy, so callers may change it without touching the shared table.
  return it == t.people.end() ? UIPrefs{} : it->second;
}

// Each call writes the whole table, every person included, while still holding prefsMu.
base::Status savePrefs(const Server& s, const std::string& person, UIPrefs prefs) {
  const std::string path = uiPrefsPath(s);
  std::lock_guard<std::mutex> lock(prefsMu);
  bool writable = true;
  PrefsTable& t = tableLocked(path, writable);
  // The in-memory table changes before the writable check, so it keeps the new value even when the
  // write is refused or fails.
  t.people[person] = std::move(prefs);
  if (path.empty()) return base::Ok();
  if (!writable) return base::Error("ui_prefs.json could not be read or set aside; nothing was written");
  TRY(std::string text, base::ToJson(t.people, base::JsonWriteOptions{.indent = 1}));
  return base::WriteFileDurable(path, text);
}

// A key must be at most 120 bytes and hold exactly one '/', as in "plugin/page". Both "abc" and
// "a/b/c" are rejected.
bool validKey(std::string_view key) {
  return key.size() <= kMaxKeyBytes && std::count(key.begin(), key.end(), '/') == 1;
}

// Each valid key not kept before, in order, at most max.
std::vector<std::string> keepKeys(const std::vector<std::string>& in, std::size_t max) {
  // Invalid keys and repeats are dropped, and max counts only kept keys. For example,
  // ["x","p/a","p/a","p/b"] with max 2 gives ["p/a","p/b"].
  std::vector<std::string> out;
  for (const std::string& k : in) {
    if (out.size() >= max) break;
    if (validKey(k) && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

void putPrefs(Server& s, base::ResponseWriter& w, base::Request& req) {
  UIPrefs body;
  if (!readBody(req, body).ok()) {
    writeError(w, 400, "bad_request", "body: {sidebar:{pinned, seen}, widgets}");
    return;
  }
  std::vector<std::string> pinned = body.Sidebar.Pinned;
  // Drops pinned keys whose part before the first '/' names no plugin the manager knows. This
  // happens before the cap, so unknown plugins use up no slots. Without a manager, nothing is
  // dropped here.
  if (s.Plugins != nullptr)
    std::erase_if(pinned, [&](const std::string& k) { return !s.Plugins->Get(k.substr(0, k.find('/'))); });
  UIPrefs kept;
  kept.Sidebar.Pinned = keepKeys(pinned, kMaxPinned);
  // Seen keys are not checked against installed plugins, only for form and repeats.
  kept.Sidebar.Seen = keepKeys(body.Sidebar.Seen, kMaxSeen);
  // Keeps at most 12 widgets with valid keys. Any size other than "small" or "large", the empty
  // one included, becomes "medium".
  for (UIWidgetPref& wp : body.Widgets) {
    if (kept.Widgets.size() >= kMaxWidgets) break;
    if (!validKey(wp.Key)) continue;
    if (wp.Size != "small" && wp.Size != "large") wp.Size = "medium";
    kept.Widgets.push_back(std::move(wp));
  }
  kept.Developer = body.Developer;
  // Saved under the caller's person key. The reply echoes the cleaned preferences, not the body as
  // sent.
  if (base::Status st = savePrefs(s, personKey(req), kept); !st.ok()) {
    writeError(w, 500, "failed", st.error().message());
    return;
  }
  writeJSON(w, 200, kept);
}

// A person who never saved gets default, empty preferences.
void getPrefs(Server& s, base::ResponseWriter& w, base::Request& req) { writeJSON(w, 200, prefsFor(s, personKey(req))); }

// Applicability against one device: none applies to every device.
bool applies(Server& s, const std::optional<plugins::Applicability>& a, const model::Device& d) {
  // No applicability means every device. A non-empty type list must contain the device's type.
  // Then, if capabilities are listed, the device needs at least one of them.
  if (!a) return true;
  if (!a->DeviceTypes.empty() && std::find(a->DeviceTypes.begin(), a->DeviceTypes.end(), d.Type) == a->DeviceTypes.end())
    return false;
  if (a->Capabilities.empty()) return true;
  // Capabilities are looked up only when the type check passed and the list of wanted capabilities
  // is non-empty.
  std::vector<std::string> caps = storeDeviceCapabilities(s, d);
  return std::any_of(a->Capabilities.begin(), a->Capabilities.end(),
                     [&](const std::string& c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); });
}

bool roomHasApplicable(Server& s, const std::string& room, const std::optional<plugins::Applicability>& a) {
  if (!a) return true;
  // With applicability set, having no store or failing to list the room's devices means no match.
  if (s.store == nullptr) return false;
  auto devices = s.store->Devices(room, "");
  if (!devices.ok()) return false;
  return std::any_of(devices->begin(), devices->end(), [&](const model::Device& d) { return applies(s, a, d); });
}

// The badge of a sidebar entry: {text, tone}, or none.
std::optional<std::pair<std::string, std::string>> uiBadge(Server& s, std::string_view badge,
                                                           const plugins::Installed& rec) {
  if (badge == "health") {
    const std::string& h = rec.Health;
    // failed and stopped show "offline" in tone "bad". The four listed problem states show "issue"
    // in tone "warn". Any other health shows no badge.
    if (h == "failed" || h == "stopped") return std::pair<std::string, std::string>{"offline", "bad"};
    if (h == "degraded" || h == "permission_missing" || h == "configuration_required" ||
        h == "waiting_for_dependency")
      return std::pair<std::string, std::string>{"issue", "warn"};
    return std::nullopt;
  }
  if (badge == "attention") {
    int n = storeAttentionCount(s, rec.ID);
    if (n <= 0) return std::nullopt;
    // Counts above 9 are shown as "9+": 12 gives "9+" and 3 gives "3". A count of zero or less
    // gives no badge.
    return std::pair<std::string, std::string>{n > 9 ? "9+" : std::to_string(n), "warn"};
  }
  return std::nullopt;
}

// One sidebar entry in the reply. order is its pinned index, or kUnpinnedOrder when it is not
// pinned.
struct Destination {
  std::string key, plugin, page;
  plugins::Text title;
  std::string icon, placement;
  std::optional<std::pair<std::string, std::string>> badge;
  bool pinned = false;
  int order = kUnpinnedOrder;
  bool starting = false;
};

void extensions(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string person = personKey(req);
  UIPrefs prefs = prefsFor(s, person);
  std::optional<model::Device> device;
  // The device is looked for only among devices this caller may see. A missing store or an unknown
  // device gives 404.
  if (const std::string id = req.Query("device"); !id.empty()) {
    if (s.store != nullptr)
      if (auto all = s.store->Devices("", ""); all.ok())
        for (model::Device& d : visibleDevices(principal(req), std::move(*all)))
          if (d.ID == id) device = std::move(d);
    if (!device) {
      writeError(w, 404, "not_found", "no such device");
      return;
    }
  }
  const std::string room = req.Query("room");
  std::map<std::string, int> pinnedAt;
  // Maps each pinned key to its position. emplace keeps the first index when a key is pinned
  // twice.
  for (std::size_t i = 0; i < prefs.Sidebar.Pinned.size(); ++i) pinnedAt.emplace(prefs.Sidebar.Pinned[i], int(i));
  bool changed = false;

  base::Json pages = base::Json::Array(), widgets = base::Json::Array(), deviceSections = base::Json::Array(),
             roomSections = base::Json::Array(), automationSections = base::Json::Array(),
             contextActions = base::Json::Array(), settings = base::Json::Array(), infrastructure = base::Json::Array(),
             plugins = base::Json::Object();
  std::vector<Destination> destinations;
  plugins::Manager* m = s.Plugins.get();
  // Developer pages show when either the person's own preference or the manager's development flag
  // is on.
  const bool devMode = prefs.Developer || (m != nullptr && m->Flags().LocalPluginDevelopment);
  // Turns a Text into a plain Json value by writing it out and parsing it back, so it can be set
  // as a field.
  auto text = [](const plugins::Text& t) { return *base::ParseJson(*base::ToJson(t)); };
  auto section = [&](base::Json& list, const std::string& id, const plugins::SectionExtension& x) {
    base::Json e = base::Json::Object();
    e.Set("key", id + "/" + x.ID);
    e.Set("plugin", id);
    e.Set("id", x.ID);
    e.Set("title", text(x.Title));
    e.Set("view", x.View);
    e.Set("when", x.When);
    list.Push(std::move(e));
  };
  // Without a manager the loop runs over an empty list, so m is only dereferenced inside it when
  // non-null.
  for (const plugins::Installed& rec : m != nullptr ? m->List() : std::vector<plugins::Installed>{}) {
    auto pkg = m->PackageOf(rec.ID);
    // A record without a package is skipped before its info entry, so it is absent from "plugins"
    // too.
    if (pkg == nullptr) continue;
    const plugins::Manifest& mf = pkg->Manifest;
    const bool running = m->Session(rec.ID) != nullptr;
    base::Json info = base::Json::Object();
    info.Set("name", text(mf.Name));
    info.Set("state", rec.State);
    info.Set("enabled", rec.Enabled);
    info.Set("running", running);
    info.Set("tier", rec.Tier);
    info.Set("health", rec.Health);
    plugins.Set(rec.ID, std::move(info));
    // Plugins without UI extensions, or disabled ones, still appear in "plugins" but add nothing
    // else.
    if (!mf.UIX || !rec.Enabled) continue;
    // A plugin that is not running is hidden only in these four states. In any other state its
    // pages and sidebar entry are listed with starting set.
    if (!running && (rec.State == plugins::kFailed || rec.State == plugins::kStopped ||
                     rec.State == plugins::kDisabled || rec.State == plugins::kUninstalling))
      continue;
    const plugins::UIExtensions& ux = *mf.UIX;
    std::vector<std::string> visible;
    for (const plugins::PageExtension& p : ux.Pages) {
      // Native pages are offered only for the OFFICIAL tier.
      if (!p.Native.empty() && rec.Tier != "OFFICIAL") continue;
      if (p.Kind == "developer" && !devMode) continue;
      // visible collects the pages actually listed. The sidebar, context actions, settings and
      // infrastructure entries that point at a hidden page are then left out.
      visible.push_back(p.ID);
      base::Json e = base::Json::Object();
      e.Set("key", rec.ID + "/" + p.ID);
      e.Set("plugin", rec.ID);
      e.Set("id", p.ID);
      e.Set("title", text(p.Title));
      e.Set("view", p.View);
      e.Set("native", p.Native);
      e.Set("parent", p.Parent);
      e.Set("icon", p.Icon);
      e.Set("kind", p.Kind.empty() ? "page" : p.Kind);
      base::Json search = base::Json::Array();
      for (const plugins::Text& t : p.Search) search.Push(text(t));
      e.Set("search", std::move(search));
      e.Set("starting", !running);
      pages.Push(std::move(e));
    }
    auto isVisible = [&](const std::string& page) {
      return std::find(visible.begin(), visible.end(), page) != visible.end();
    };
    if (const auto& sb = ux.Sidebar; sb && isVisible(sb->Page) && (sb->Placement != "developer" || devMode)) {
      Destination d;
      d.key = rec.ID + "/" + sb->Page;
      // A key shows up in Seen the first time it is offered, and a default pin is added at that
      // moment only. Once the owner unpins it, it is never pinned again because it stays seen.
      if (std::find(prefs.Sidebar.Seen.begin(), prefs.Sidebar.Seen.end(), d.key) == prefs.Sidebar.Seen.end()) {
        prefs.Sidebar.Seen.push_back(d.key);
        if (sb->DefaultVisible && prefs.Sidebar.Pinned.size() < kMaxPinned) {
          pinnedAt.emplace(d.key, int(prefs.Sidebar.Pinned.size()));
          prefs.Sidebar.Pinned.push_back(d.key);
        }
        // All changes are saved once, after the loop.
        changed = true;
      }
      d.plugin = rec.ID;
      d.page = sb->Page;
      d.title = sb->Title;
      d.icon = sb->Icon;
      // The placement defaults to "life".
      d.placement = sb->Placement.empty() ? "life" : sb->Placement;
      d.badge = uiBadge(s, sb->Badge, rec);
      if (auto it = pinnedAt.find(d.key); it != pinnedAt.end()) {
        d.pinned = true;
        d.order = it->second;
      }
      d.starting = !running;
      destinations.push_back(std::move(d));
    }
    // Widgets, sections, context actions, settings and infrastructure are listed only for running
    // plugins.
    if (!running) continue;
    for (const plugins::WidgetExtension& x : ux.Widgets) {
      base::Json e = base::Json::Object();
      e.Set("key", rec.ID + "/" + x.ID);
      e.Set("plugin", rec.ID);
      e.Set("id", x.ID);
      e.Set("title", text(x.Title));
      e.Set("view", x.View);
      base::Json sizes = base::Json::Array();
      for (const std::string& z : x.Sizes) sizes.Push(z);
      e.Set("sizes", std::move(sizes));
      e.Set("page", x.Page);
      widgets.Push(std::move(e));
    }
    for (const plugins::SectionExtension& x : ux.DeviceSections)
      if (!device || applies(s, x.Applies, *device)) section(deviceSections, rec.ID, x);
    for (const plugins::SectionExtension& x : ux.RoomSections)
      if (room.empty() || roomHasApplicable(s, room, x.Applies)) section(roomSections, rec.ID, x);
    for (const plugins::SectionExtension& x : ux.AutomationSections) section(automationSections, rec.ID, x);
    for (const plugins::ContextAction& x : ux.ContextActions) {
      if (!x.Page.empty() && !isVisible(x.Page)) continue;
      if (device && x.Target == "device" && !applies(s, x.Applies, *device)) continue;
      bool acts = false;
      // acts comes from the last command with that name, and is false when no command matches.
      for (const plugins::Command& c : mf.Commands)
        if (c.Name == x.Command) acts = c.Acts;
      base::Json e = base::Json::Object();
      e.Set("key", rec.ID + "/" + x.ID);
      e.Set("plugin", rec.ID);
      e.Set("id", x.ID);
      e.Set("title", text(x.Title));
      e.Set("target", x.Target);
      e.Set("page", x.Page);
      e.Set("command", x.Command);
      e.Set("acts", acts);
      contextActions.Push(std::move(e));
    }
    base::Json st = base::Json::Object();
    st.Set("plugin", rec.ID);
    // Every running plugin with UI gets a settings entry. Its page is "" when there is none or
    // that page is hidden.
    st.Set("page", ux.Settings && isVisible(ux.Settings->Page) ? ux.Settings->Page : std::string());
    settings.Push(std::move(st));
    if (ux.Infrastructure && isVisible(ux.Infrastructure->Page)) {
      base::Json e = base::Json::Object();
      e.Set("domain", ux.Infrastructure->Domain);
      e.Set("plugin", rec.ID);
      e.Set("page", ux.Infrastructure->Page);
      infrastructure.Push(std::move(e));
    }
  }
  // A failed write leaves the reply as it is: the changed preferences are shown, and
  // offered again at the next call.
  if (changed) (void)savePrefs(s, person, prefs);
  // Pinned entries come first by index, then unpinned ones (order 1000) by key. Equal order and
  // key keep their plugin order.
  std::stable_sort(destinations.begin(), destinations.end(), [](const Destination& a, const Destination& b) {
    return a.order != b.order ? a.order < b.order : a.key < b.key;
  });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("destinations");
    jw.BeginArray();
    for (const Destination& d : destinations) {
      jw.BeginObject();
      jw.Field("key", d.key);
      jw.Field("plugin", d.plugin);
      jw.Field("page", d.page);
      jw.Field("title", d.title);
      if (!d.icon.empty()) jw.Field("icon", d.icon);
      jw.Field("placement", d.placement);
      if (d.badge) {
        jw.Key("badge");
        jw.BeginObject();
        jw.Field("text", d.badge->first);
        jw.Field("tone", d.badge->second);
        jw.EndObject();
      }
      jw.Field("pinned", d.pinned);
      jw.Field("order", d.order);
      if (d.starting) jw.Field("starting", true);
      jw.EndObject();
    }
    jw.EndArray();
    // The reply's keys are written in this fixed order after "destinations".
    for (const auto& [key, list] :
         {std::pair<const char*, const base::Json*>{"pages", &pages}, {"widgets", &widgets},
          {"deviceSections", &deviceSections}, {"roomSections", &roomSections},
          {"automationSections", &automationSections}, {"contextActions", &contextActions},
          {"settings", &settings}, {"infrastructure", &infrastructure}, {"plugins", &plugins}}) {
      jw.Key(key);
      jw.Value(*list, base::JsonStyle::kGeneric);
    }
    // The preferences in the reply include any newly seen or pinned keys, even when saving them
    // failed.
    jw.Field("prefs", prefs);
    jw.EndObject();
  });
}

}  // namespace

// Lists what a manifest adds to the UI, with no check of state, tier or developer mode. It skips
// child pages, developer pages, and the page the sidebar entry already covers.
base::Json uiAdds(std::string_view pluginID, const plugins::Manifest& m) {
  base::Json out = base::Json::Array();
  if (!m.UIX) return out;
  const plugins::UIExtensions& ux = *m.UIX;
  const std::string id(pluginID);
  auto add = [&](std::string_view kind, const plugins::Text& title, const std::string& key) {
    base::Json e = base::Json::Object();
    e.Set("kind", kind);
    e.Set("title", *base::ParseJson(*base::ToJson(title)));
    e.Set("key", key);
    out.Push(std::move(e));
  };
  if (ux.Sidebar) add("sidebar", ux.Sidebar->Title, id + "/" + ux.Sidebar->Page);
  for (const plugins::PageExtension& p : ux.Pages) {
    if (!p.Parent.empty() || p.Kind == "developer" || (ux.Sidebar && p.ID == ux.Sidebar->Page)) continue;
    add(p.Kind == "tool" ? "tool" : "page", p.Title, id + "/" + p.ID);
  }
  for (const plugins::WidgetExtension& x : ux.Widgets) add("widget", x.Title, id + "/" + x.ID);
  for (const plugins::SectionExtension& x : ux.DeviceSections) add("deviceSection", x.Title, id + "/" + x.ID);
  for (const plugins::SectionExtension& x : ux.RoomSections) add("roomSection", x.Title, id + "/" + x.ID);
  for (const plugins::SectionExtension& x : ux.AutomationSections)
    add("automationSection", x.Title, id + "/" + x.ID);
  for (const plugins::ContextAction& x : ux.ContextActions) add("contextAction", x.Title, id + "/" + x.ID);
  if (ux.Infrastructure) {
    plugins::Text title;
    // An infrastructure addition has no title of its own. Its domain is used as both the en and zh
    // text and as the key, with no plugin prefix.
    title.entries["en"] = ux.Infrastructure->Domain;
    title.entries["zh"] = ux.Infrastructure->Domain;
    add("infrastructure", title, ux.Infrastructure->Domain);
  }
  return out;
}

void routeUIExtensions(Router& r, Server& s) {
  // Every route here, the PUT included, needs only read scope and is refused to guests through
  // notGuest.
  auto read = [&s](void (*fn)(Server&, base::ResponseWriter&, base::Request&)) {
    return s.need(auth::kScopeRead,
                  notGuest(s, [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); }));
  };
  r.Handle("GET /api/v1/ui/extensions", read(extensions));
  r.Handle("GET /api/v1/ui/prefs", read(getPrefs));
  r.Handle("PUT /api/v1/ui/prefs", read(putPrefs));
}

}  // namespace tarvel::api
