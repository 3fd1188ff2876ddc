/*
 * Checks home-page cards, derives the key each caller's page is stored under, locates
 * dashboards.json and reads and writes the whole map of pages. Loading reads the file with a size
 * cap through readObjectFile and binds it into a map keyed by owner. A file that is damaged or
 * does not decode whole yields no pages and the damaged flag. Saving serialises the map and hands
 * that flag to writeStateFile. Limits are counted in bytes, so one three-byte UTF-8 character uses
 * three of a title's 60.
 */
#include "api/dashboard.h"

#include <algorithm>

#include "api/server.h"
#include "api/statefile.h"
#include "base/files.h"

namespace tarvel::api {

namespace {

// 200 pages of at most 64 KiB each.
constexpr std::size_t kDashboardsFileLimit = 16u << 20;

// Sizes are byte counts from size(). The card is too large when the id is over 200 bytes, the
// title over 60, there are over 100 devices, or any single device is over 200 bytes; values
// exactly at a limit pass.
bool cardTooLarge(const DashCard& c) {
  if (c.ID.size() > 200 || c.Title.size() > 60 || c.Devices.size() > 100) return true;
  return std::any_of(c.Devices.begin(), c.Devices.end(), [](const std::string& d) { return d.size() > 200; });
}

}  // namespace

void jsonFields(base::JsonRecord& r, DashCard& c) {
  r.Name("api.DashCard")
      .Field("type", c.Type)
      .Field("id", c.ID, base::kJsonOmitEmpty)
      .Field("devices", c.Devices, base::kJsonOmitEmpty)
      .Field("title", c.Title, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Dashboard& d) { r.Name("api.Dashboard").Field("cards", d.Cards); }

// Built once on first use; the test expects 15 entries.
const std::vector<std::string_view>& cardTypes() {
  static const std::vector<std::string_view> types = {
      "greeting", "climate", "notices", "health",  "energy", "scenes", "rooms",      "room",
      "devices",  "device",  "activity", "cameras", "camera", "people", "suggestions",
  };
  return types;
}

base::Status checkDashboard(const Dashboard& d) {
  // The count is checked before any card, so 61 valid cards fail with the count message.
  if (d.Cards.size() > kMaxCards) return base::Error("at most 60 cards");
  const std::vector<std::string_view>& types = cardTypes();
  for (const DashCard& c : d.Cards) {
    // An exact, case-sensitive match: "Rooms" is unknown. The type is checked before the size, so
    // a card that is both unknown and too large reports "unknown card".
    if (std::find(types.begin(), types.end(), c.Type) == types.end()) return base::Error("unknown card " + c.Type);
    if (cardTooLarge(c)) return base::Error("card too large");
  }
  return base::Ok();
}

std::string dashboardOwnerKey(const auth::Principal& p) {
  // A user's ID is ignored. Every other kind includes the id, so two tokens both named "ci bot"
  // with ids tok123 and tok456 get different pages.
  if (p.Kind == "user") return "user:" + p.Name;
  return p.Kind + ":" + p.ID + ":" + p.Name;
}

std::string dashboardsFile(const Server& s) {
  // The setup directory wins when both are set.
  const std::string& dir = !s.setupDir.empty() ? s.setupDir : s.cfg.SyncDir;
  return dir.empty() ? "" : base::JoinPath(dir, "dashboards.json");
}

HomePages loadDashboards(const std::string& path) {
  ObjectFile f = readObjectFile(path, kDashboardsFileLimit);
  HomePages out;
  out.damaged = f.damaged;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = false});
  // Binding is tried only when the file read cleanly. A failed bind clears whatever was partly
  // bound, so a damaged result never carries pages.
  if (!out.damaged && !d.Bind(f.object, out.byOwner).ok()) {
    out.byOwner.clear();
    out.damaged = true;
  }
  return out;
}

base::Status saveDashboards(const std::string& path, const HomePages& pages) {
  // TRY returns the serialisation error before anything is written.
  TRY(std::string text, stateFileText([&](base::JsonWriter& w) { toJson(pages.byOwner, w); }));
  return writeStateFile(path, text, pages.damaged);
}

}  // namespace tarvel::api
