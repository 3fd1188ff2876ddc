/*
 * Checks a whole home spatial model against fixed limits before it replaces the stored one,
 * normalising some fields along the way. ValidSpatial first checks collection sizes, then each
 * room, wall, object and library item through the helpers in the unnamed namespace.
 * ValidSpatialObjectExtras runs on objects and library items before their id and size checks.
 * Object ids and library ids are checked for duplicates in separate sets, so the same id may
 * appear once in each.
 */
#include "spatial/valid.h"

#include <cmath>
#include <set>

#include "base/text.h"

namespace tarvel::spatial {
namespace {

// The bounds are strict: exactly ±500 fails, as does NaN or infinity.
bool inRange(double v) { return std::isfinite(v) && v > -500 && v < 500; }
bool pointInRange(const Point& p) { return inRange(p.X) && inRange(p.Y); }
// Inclusive bounds; a NaN fails both comparisons and so is out.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

bool validOrientation(const SpatialOrientation& o) {
  if (o.Evidence.size() > 12 || o.Ambiguity.size() > 20 || o.Symmetry.size() > 20 || o.Source.size() > 20 ||
      o.UserEditedAt.size() > 40)
    return false;
  // Only finiteness is checked here; yaws and confidences have no range.
  for (double v : {o.ObservedYaw, o.InferredYaw, o.UserYaw, o.SemanticForward.X, o.SemanticForward.Y,
                   o.AxisConfidence, o.DirectionConfidence})
    if (!std::isfinite(v)) return false;
  return true;
}

bool validGeometry(const SpatialGeometry& g) {
  if (g.Representation != "asset" && g.Representation != "reconstructed" && g.Representation != "primitive")
    return false;
  if (g.AssetID.size() > 80 || g.Technique.size() > 40 || g.Lods.size() > 4) return false;
  // Each level must be 0 to 3 and triangle counts non-negative; an empty mesh id is allowed, and
  // any other must pass IsMeshID.
  for (const SpatialLOD& l : g.Lods)
    if (l.Level < 0 || l.Level > 3 || l.Triangles < 0 || (!l.MeshID.empty() && !IsMeshID(l.MeshID))) return false;
  return true;
}

// The rules objects and library items share: id, label, category and dimensions.
bool validItem(const SpatialObject& o, std::set<std::string>& seen) {
  // The id is recorded in seen even when a later rule fails; ValidSpatial returns at the first
  // false anyway.
  if (o.ID.empty() || o.ID.size() > 64 || !seen.insert(o.ID).second) return false;
  // The label is limited in characters (runes), the category in bytes.
  if (base::RuneCount(o.Label) > 80 || o.Category.size() > 40) return false;
  const Vec3& d = o.Dimensions;
  // NaN dimensions fail, since every comparison is false; height may reach 10 m, width and depth
  // 30 m.
  return d.X > 0 && d.Y > 0 && d.Z > 0 && d.X <= 30 && d.Y <= 10 && d.Z <= 30;
}

bool validRoom(const SpatialRoom& r) {
  // An outline needs 3 to 256 points, each within ±500.
  if (r.ID.empty() || r.Outline.size() < 3 || r.Outline.size() > 256) return false;
  for (const Point& p : r.Outline)
    if (!pointInRange(p)) return false;
  return within(r.WallHeight, 0, 10) && base::RuneCount(r.Name) <= 60;
}

bool validWall(const SpatialWall& w) {
  // Only a wall with no source or a "manual" one is accepted.
  return !w.ID.empty() && w.ID.size() <= 64 && pointInRange(w.Start) && pointInRange(w.End) &&
         within(w.Height, 0, 10) && within(w.Thickness, 0, 2) && (w.Source.empty() || w.Source == "manual") &&
         w.EditedAt.size() <= 40;
}

}  // namespace

bool IsMeshID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool IsWorldEditOp(std::string_view op) {
  for (std::string_view known : {"merge", "keepSeparate", "split", "splitWall", "rotateWall", "splitAtCrossing"})
    if (op == known) return true;
  return false;
}

bool ValidSpatialObjectExtras(SpatialObject& o) {
  // Colours are normalised before any check, so they change even when the object is then refused;
  // the tests show " #AABBCC" becoming "#aabbcc" and "red" becoming "".
  o.Color = HexColor(o.Color);
  o.SecondaryColor = HexColor(o.SecondaryColor);
  if (o.Orientation && !validOrientation(*o.Orientation)) return false;
  if (o.Attributes.size() > 24 || o.Subcategory.size() > 40 || o.Material.size() > 20 || o.Confidences.size() > 8)
    return false;
  for (const auto& [key, value] : o.Attributes)
    if (key.size() > 40 || value.size() > (key == "consolidatedFrom" ? 2368u : 80u)) return false;
  if (o.Preset.size() > 20) return false;
  for (const auto& [key, value] : o.Confidences)
    if (!(value >= 0 && value <= 1)) return false;
  return !o.Geometry || validGeometry(*o.Geometry);
}

bool ValidSpatial(HomeSpatialModel& m) {
  if (m.Rooms.size() > 100 || m.Openings.size() > 500 || m.Objects.size() > 3000 || m.Walls.size() > 2000 ||
      m.Deleted.size() > 3000 || m.Library.size() > 500 || m.PlanID.size() > 64)
    return false;
  for (const std::string& id : m.Deleted)
    if (id.empty() || id.size() > 64) return false;
  // These two normalise instead of refusing: any source but "twin" is cleared, and an alignment
  // with an out-of-range angle or pivot is dropped.
  if (m.Source != "twin") m.Source.clear();
  if (m.Alignment && !(inRange(m.Alignment->Angle) && pointInRange(m.Alignment->Pivot))) m.Alignment.reset();
  for (SpatialRoom& r : m.Rooms)
    if (!validRoom(r)) return false;
  // Finishes are cleaned only after every room has passed, so a refused room leaves them
  // untouched.
  for (SpatialRoom& r : m.Rooms) r.Finish = CleanFinish(r.Finish);
  for (const SpatialWall& w : m.Walls)
    if (!validWall(w)) return false;
  for (SpatialObject& o : m.Objects)
    if (!ValidSpatialObjectExtras(o)) return false;
  for (SpatialObject& o : m.Library)
    if (!ValidSpatialObjectExtras(o)) return false;
  std::set<std::string> seen;
  for (const SpatialObject& o : m.Objects) {
    if (!validItem(o, seen)) return false;
    // The position range and the 0 to 1 confidence apply to placed objects only, not to library
    // items.
    if (!inRange(o.Position.X) || !inRange(o.Position.Y) || !inRange(o.Position.Z)) return false;
    if (!within(o.Confidence, 0, 1)) return false;
  }
  std::set<std::string> seenLibrary;
  for (const SpatialObject& o : m.Library)
    if (!validItem(o, seenLibrary)) return false;
  return true;
}

bool WorldEditsValid(const HomeSpatialModel& m) {
  for (const SpatialWorldEdit& e : m.WorldEdits)
    if (e.ID.empty() || !IsWorldEditOp(e.Op) || e.IDs.empty() || e.IDs.size() > 50) return false;
  return true;
}

}  // namespace tarvel::spatial
