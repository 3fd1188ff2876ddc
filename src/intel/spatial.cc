/*
 * Loads the home's spatial model from a JSON file and derives which rooms are joined. Each opening
 * that is not a window links its own room with every other room whose outline passes within
 * kOpeningReach of the opening's midpoint. An invalid point is kept and marked, so a room with one
 * is left out of the topology instead of failing the load.
 */
#include "intel/spatial.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/files.h"

namespace tarvel::intel {
namespace {

// The largest distance, in the model's coordinates, from an opening's midpoint to another room's
// outline that still joins the two rooms.
constexpr double kOpeningReach = 0.35;
// 16 << 20 = 16,777,216 bytes.
constexpr std::size_t kMaxSpatialFile = 16u << 20;

// Also true for an empty outline, but distToOutline then returns infinity, so such a room is never
// reached.
bool usable(const std::vector<SpatialPoint>& outline) {
  return std::all_of(outline.begin(), outline.end(), [](const SpatialPoint& p) { return p.Valid; });
}

}  // namespace

// A point reads from any value: what is not an array of two finite numbers is an
// invalid point rather than an error, so that one bad point spoils only its own room or
// opening and not the whole model.
base::Status fromJson(const base::Json& j, SpatialPoint& p, base::JsonDecoder&) {
  p = SpatialPoint{0, 0, false};
  if (!j.is_array() || j.size() != 2) return base::Ok();
  std::optional<double> x = j[0].Double(), y = j[1].Double();
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return base::Ok();
  p = SpatialPoint{*x, *y, true};
  return base::Ok();
}

void toJson(const SpatialPoint& p, base::JsonWriter& w) {
  w.BeginArray();
  w.Double(p.X);
  w.Double(p.Y);
  w.EndArray();
}

void jsonFields(base::JsonRecord& r, SpatialRoom& x) {
  r.Name("intel.SpatialRoom").Field("id", x.ID).Field("outline", x.Outline);
}

void jsonFields(base::JsonRecord& r, SpatialOpening& x) {
  r.Name("intel.SpatialOpening")
      .Field("id", x.ID)
      .Field("roomId", x.RoomID)
      .Field("kind", x.Kind)
      .Field("start", x.Start)
      .Field("end", x.End);
}

void jsonFields(base::JsonRecord& r, HomeSpatialModel& x) {
  r.Name("intel.HomeSpatialModel").Field("version", x.Version).Field("rooms", x.Rooms).Field("openings", x.Openings);
}

// Any failure to read or decode, or a version of zero or less, gives no model rather than an
// error.
std::optional<HomeSpatialModel> LoadSpatial(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  base::Result<std::string> bytes = base::ReadFileLimited(base::JoinPath(dir, kSpatialFile), kMaxSpatialFile);
  if (!bytes.ok()) return std::nullopt;
  HomeSpatialModel m;
  if (!base::DecodeJson(*bytes, m, {.strict = false, .first_value_only = false}).ok() || m.Version <= 0)
    return std::nullopt;
  return m;
}

// Each edge runs from a point to the next, and the last point closes back to the first. The point
// is projected onto the edge with t clamped to [0, 1]; a zero-length edge measures from its end.
// For the square (0,0),(2,0),(2,2),(0,2) and the point (1, −0.3), the first edge gives t = 0.5 and
// distance 0.3.
double distToOutline(const std::vector<SpatialPoint>& outline, double x, double y) {
  double best = std::numeric_limits<double>::infinity();
  std::size_t n = outline.size();
  for (std::size_t i = 0; i < n; i++) {
    const SpatialPoint& a = outline[i];
    const SpatialPoint& b = outline[(i + 1) % n];
    double vx = b.X - a.X, vy = b.Y - a.Y;
    double len = vx * vx + vy * vy;
    double t = len > 0 ? std::clamp(((x - a.X) * vx + (y - a.Y) * vy) / len, 0.0, 1.0) : 0.0;
    best = std::min(best, std::hypot(a.X + t * vx - x, a.Y + t * vy - y));
  }
  return best;
}

std::vector<RoomPair> RoomTopology(const HomeSpatialModel& model) {
  std::vector<RoomPair> pairs;
  for (const SpatialOpening& o : model.Openings) {
    if (o.Kind == "window" || o.RoomID.empty() || !o.Start.Valid || !o.End.Valid) continue;
    double mx = (o.Start.X + o.End.X) / 2, my = (o.Start.Y + o.End.Y) / 2;
    for (const SpatialRoom& room : model.Rooms) {
      if (room.ID.empty() || room.ID == o.RoomID || !usable(room.Outline)) continue;
      // Written as a negated <= so that a NaN distance is skipped as well.
      if (!(distToOutline(room.Outline, mx, my) <= kOpeningReach)) continue;
      // The smaller id goes first, so an opening seen from either room gives one pair.
      RoomPair p = o.RoomID < room.ID ? RoomPair{o.RoomID, room.ID} : RoomPair{room.ID, o.RoomID};
      if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(std::move(p));
    }
  }
  return pairs;
}

std::vector<RoomPair> RoomTopology(const std::string& dir) {
  std::optional<HomeSpatialModel> m = LoadSpatial(dir);
  return m ? RoomTopology(*m) : std::vector<RoomPair>{};
}

}  // namespace tarvel::intel
