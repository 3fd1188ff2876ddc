// World overlays: what plugins paint over the home's floor plan. A plugin publishes a
// few named overlays, each colouring some rooms with a level and a short label, through
// the Plugin API operation world.overlay.publish (plugin_ops_overlay.cc); clients fetch
// the overlays of every running plugin at GET /api/v1/world/overlays
// (routes_overlays.cc). The hub only keeps and serves them; the spatial model of the
// home never changes because of an overlay.
//
// The overlays live in one table for the whole process, in memory only: empty when the
// process starts, replaced per plugin by each publish, and kept while a plugin is
// stopped (but listed only while it runs). Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "intel/shared.h"

namespace tarvel::api {

class Server;

inline constexpr std::size_t kOverlaysPerPlugin = 8;
inline constexpr std::size_t kOverlayIDChars = 40;
inline constexpr std::size_t kOverlayTitleChars = 40;
inline constexpr std::size_t kOverlayLabelChars = 24;
inline constexpr std::string_view kBadOverlay = "each overlay needs an id and title.en";

// How one room is marked: level is "ok", "warn", "bad", "info" or "none"; labelZh is
// written only when not empty.
struct OverlayRoom {
  std::string Level;
  std::string Label;
  std::string LabelZh;
};
void jsonFields(base::JsonRecord& r, OverlayRoom& x);

struct WorldOverlay {
  std::string ID;      // unique within its plugin
  std::string Plugin;  // the publishing plugin's id
  intel::Text Title;   // EN never empty
  std::map<std::string, OverlayRoom> Rooms;  // room id to marking
  base::Time At;                             // when the hub received it (UTC)
};
void jsonFields(base::JsonRecord& r, WorldOverlay& x);

// The text cut to its first n characters (whole characters, not bytes).
std::string clipStr(std::string_view s, std::size_t n);

// The overlays of one publish by plugin, read leniently from the operation's arguments:
// `overlays` that is absent or not a list is an empty list; texts are trimmed and cut to
// their lengths; room keys that are not rooms with a name in rooms (room id to name) are
// dropped; a level outside the five is "info"; only the first kOverlaysPerPlugin entries
// are kept, but every entry is checked. An entry without an id or an English title
// refuses the whole publish with the operation error bad_request kBadOverlay.
base::Result<std::vector<WorldOverlay>> readOverlays(const base::Json& args, const std::string& plugin,
                                                     const std::map<std::string, std::string>& rooms, base::Time now);

// The process's table of overlays: plugin id to its overlays in publish order.
class OverlayTable {
 public:
  // Replaces every overlay of the plugin; the number now stored for it.
  std::size_t Replace(const std::string& plugin, std::vector<WorldOverlay> overlays);
  // A copy of the whole table.
  std::map<std::string, std::vector<WorldOverlay>> All() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<WorldOverlay>> byPlugin_;  // guarded by mu_
};
OverlayTable& worldOverlays();

// Every stored overlay of the plugins that have a live session with the server's plugin
// manager (none without one), sorted by plugin id followed directly by overlay id, in
// byte order.
std::vector<WorldOverlay> liveOverlays(Server& s);

}  // namespace tarvel::api
