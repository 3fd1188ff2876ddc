/*
 * Reads the overlays a plugin publishes from operation arguments, keeps them per plugin in one
 * process-wide locked table, and lists those of plugins with a live session. readOverlays builds a
 * checked vector that callers store through OverlayTable::Replace on worldOverlays(). liveOverlays
 * works on a copy taken through All, then filters and sorts it.
 */
#include "api/world_overlay.h"

#include <algorithm>
#include <set>

#include "api/ai.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

// A missing member and a holder that is not an object both yield one static empty value, so the
// returned reference stays valid after the call and readers see empty text.
const base::Json& memberOf(const base::Json& object, std::string_view key) {
  static const base::Json kNone;
  const base::Json* v = object.is_object() ? object.Find(key) : nullptr;
  return v != nullptr ? *v : kNone;
}

// The marking of one room from its member's value (anything but an object counts as
// empty).
OverlayRoom readRoom(const base::Json& v) {
  static const std::set<std::string, std::less<>> kLevels = {"ok", "warn", "bad", "info", "none"};
  OverlayRoom room;
  const std::string level = argStr(v, "level");
  // An absent or unknown level, such as "critical" or "", becomes "info".
  room.Level = kLevels.contains(level) ? level : "info";
  const base::Json& label = memberOf(v, "label");
  // A label is either an object with en and zh texts or one plain text; an empty object takes the
  // plain branch, which the tests show gives an empty label.
  if (label.is_object() && !label.empty()) {
    room.Label = clipStr(argStr(label, "en"), kOverlayLabelChars);
    room.LabelZh = clipStr(argStr(label, "zh"), kOverlayLabelChars);
  } else {
    room.Label = clipStr(argStr(v, "label"), kOverlayLabelChars);
  }
  return room;
}

}  // namespace

void jsonFields(base::JsonRecord& r, OverlayRoom& x) {
  r.Name("api.OverlayRoom")
      .Field("level", x.Level)
      .Field("label", x.Label)
      .Field("labelZh", x.LabelZh, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, WorldOverlay& x) {
  r.Name("api.WorldOverlay")
      .Field("id", x.ID)
      .Field("plugin", x.Plugin)
      .Field("title", x.Title)
      .Field("rooms", x.Rooms)
      .Field("at", x.At);
}

// Steps over whole UTF-8 characters by their decoded sizes and cuts at the byte offset reached;
// for "a😀b" with n 2 it takes 1 byte plus 4 bytes and returns 5 bytes. An n of 0 or an empty text
// gives "".
std::string clipStr(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t runes = 0; runes < n && at < s.size(); ++runes) at += base::DecodeRune(s.substr(at)).size;
  return std::string(s.substr(0, at));
}

base::Result<std::vector<WorldOverlay>> readOverlays(const base::Json& args, const std::string& plugin,
                                                     const std::map<std::string, std::string>& rooms, base::Time now) {
  std::vector<WorldOverlay> kept;
  const base::Json& entries = memberOf(args, "overlays");
  if (!entries.is_array()) return kept;
  for (const base::Json& entry : entries.items()) {
    WorldOverlay o;
    o.ID = clipStr(argStr(entry, "id"), kOverlayIDChars);
    o.Plugin = plugin;
    const base::Json& title = memberOf(entry, "title");
    o.Title.EN = clipStr(argStr(title, "en"), kOverlayTitleChars);
    o.Title.ZH = clipStr(argStr(title, "zh"), kOverlayTitleChars);
    o.At = now.UTC();
    // This check runs before the cap below, so an invalid ninth or later entry still fails the
    // whole publish and none of the entries read so far are returned.
    if (o.ID.empty() || o.Title.EN.empty()) return opErr("bad_request", std::string(kBadOverlay));
    const base::Json& marked = memberOf(entry, "rooms");
    if (marked.is_object()) {
      for (const base::JsonMember& m : marked.members()) {
        auto named = rooms.find(m.key);
        // Keys that are unknown to rooms, or whose room name is empty, are dropped without an
        // error.
        if (named == rooms.end() || named->second.empty()) continue;
        o.Rooms[m.key] = readRoom(m.value);
      }
    }
    if (kept.size() < kOverlaysPerPlugin) kept.push_back(std::move(o));
  }
  return kept;
}

// The count is taken before the vector is moved; an empty publish erases the plugin, so All never
// holds an empty list.
std::size_t OverlayTable::Replace(const std::string& plugin, std::vector<WorldOverlay> overlays) {
  const std::size_t n = overlays.size();
  std::lock_guard<std::mutex> lock(mu_);
  if (n == 0) {
    byPlugin_.erase(plugin);
  } else {
    byPlugin_[plugin] = std::move(overlays);
  }
  return n;
}

std::map<std::string, std::vector<WorldOverlay>> OverlayTable::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  return byPlugin_;
}

// Allocated on first use and never deleted, so the table outlives static destruction.
OverlayTable& worldOverlays() {
  static OverlayTable* const table = new OverlayTable();
  return *table;
}

std::vector<WorldOverlay> liveOverlays(Server& s) {
  std::vector<WorldOverlay> out;
  if (s.Plugins == nullptr) return out;
  // The table is copied first, so that the manager is asked without the table's lock.
  for (auto& [plugin, overlays] : worldOverlays().All()) {
    if (s.Plugins->Session(plugin) == nullptr) continue;
    for (WorldOverlay& o : overlays) out.push_back(std::move(o));
  }
  // The key is the plugin id and overlay id joined with no separator, so "demo.p" with "a"
  // compares as "demo.pa"; equal keys keep their table order.
  std::stable_sort(out.begin(), out.end(), [](const WorldOverlay& a, const WorldOverlay& b) {
    return a.Plugin + a.ID < b.Plugin + b.ID;
  });
  return out;
}

}  // namespace tarvel::api
