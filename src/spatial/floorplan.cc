/*
 * Serializes the floor-plan records, checks a plan against fixed bounds, and converts a plan drawn
 * on a grid into a spatial model in metres. PlanFits tests the grid size, the counts, each room's
 * box and limits, the scale and each device position. SpatialFromFloorPlan multiplies grid
 * coordinates by the scale. Each room becomes an outline, its door and window segments become
 * openings, and its items become objects. Each device becomes a small object assigned to the room
 * that contains it.
 */
#include "spatial/floorplan.h"

#include <cmath>

#include "base/text.h"

namespace tarvel::spatial {

using base::kJsonOmitEmpty;

void jsonFields(base::JsonRecord& r, PlanSegment& x) {
  r.Name("spatial.planSegment").Field("x1", x.X1).Field("y1", x.Y1).Field("x2", x.X2).Field("y2", x.Y2);
}

void jsonFields(base::JsonRecord& r, PlanItem& x) {
  r.Name("spatial.planItem")
      .Field("kind", x.Kind)
      .Field("label", x.Label, kJsonOmitEmpty)
      .Field("x", x.X)
      .Field("y", x.Y)
      .Field("w", x.W)
      .Field("h", x.H)
      .Field("height", x.Height, kJsonOmitEmpty)
      .Field("elev", x.Elev, kJsonOmitEmpty)
      .Field("rot", x.Rot, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, PlanRoom& x) {
  r.Name("spatial.planRoom")
      .Field("id", x.ID)
      .Field("x", x.X)
      .Field("y", x.Y)
      .Field("w", x.W)
      .Field("h", x.H)
      .Field("poly", x.Poly, kJsonOmitEmpty)
      .Field("doors", x.Doors, kJsonOmitEmpty)
      .Field("windows", x.Windows, kJsonOmitEmpty)
      .Field("items", x.Items, kJsonOmitEmpty)
      .Field("source", x.Source, kJsonOmitEmpty)
      .Field("wallHeight", x.WallHeight, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, PlanDevice& x) {
  r.Name("spatial.planDevice").Field("id", x.ID).Field("x", x.X).Field("y", x.Y);
}

void jsonFields(base::JsonRecord& r, FloorPlan& x) {
  r.Name("spatial.FloorPlan")
      .Field("scale", x.Scale, kJsonOmitEmpty)
      .Field("cols", x.Cols)
      .Field("rows", x.Rows)
      .Field("rooms", x.Rooms)
      .Field("devices", x.Devices);
}

namespace {

// A room may reach up to 0.01 cells past the grid: X 3.5 plus W 16.505 on 20 columns ends at
// 20.005 and passes.
constexpr double kGridSlack = 0.01;

// Both ends are inclusive, and NaN fails both comparisons.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

bool itemFits(const PlanItem& it) {
  // Kind is limited in bytes, but Label in characters as RuneCount counts them.
  return it.Kind.size() <= 40 && base::RuneCount(it.Label) <= 60 && within(it.Height, 0, 10) &&
         within(it.Elev, 0, 10);
}

bool roomFits(const PlanRoom& room, double cols, double rows) {
  // The test is written as a negation so that NaN coordinates or sizes fail as well.
  if (!(room.W > 0 && room.H > 0 && room.X >= 0 && room.Y >= 0)) return false;
  if (!(room.X + room.W <= cols + kGridSlack && room.Y + room.H <= rows + kGridSlack)) return false;
  // The id must be under 200 bytes, so 199 is the longest allowed.
  if (room.ID.size() >= 200 || room.Poly.size() > 64 || room.Doors.size() > 20 || room.Windows.size() > 20 ||
      room.Items.size() > 200)
    return false;
  if (!within(room.WallHeight, 0, 10)) return false;
  for (const PlanItem& it : room.Items)
    if (!itemFits(it)) return false;
  return true;
}

// An unknown source gets confidence 0 but keeps its name in the model.
double planSourceConfidence(std::string_view source) {
  if (source == "draft") return 0.2;
  if (source == "photo") return 0.6;
  if (source == "lidar") return 0.95;
  if (source == "hand") return 1;
  return 0;
}

}  // namespace

bool PlanFits(const FloorPlan& plan) {
  // The grid must be 4 to 60 cells on each side.
  if (!(plan.Cols >= 4 && plan.Cols <= 60 && plan.Rows >= 4 && plan.Rows <= 60)) return false;
  if (plan.Rooms.size() > 100 || plan.Devices.size() > 500) return false;
  double cols = static_cast<double>(plan.Cols), rows = static_cast<double>(plan.Rows);
  for (const PlanRoom& room : plan.Rooms)
    if (!roomFits(room, cols, rows)) return false;
  // A scale of 0 passes and later means the 0.5 default.
  if (!within(plan.Scale, 0, 5)) return false;
  for (const PlanDevice& d : plan.Devices)
    if (!within(d.X, 0, cols) || !within(d.Y, 0, rows) || d.ID.size() >= 200) return false;
  return true;
}

HomeSpatialModel SpatialFromFloorPlan(const FloorPlan& plan, const std::map<std::string, std::string>& deviceTypes,
                                      base::Time now) {
  // A scale of 0 gives 0.5 metres per cell, so a room at X 4 starts 2 m in.
  const double s = plan.Scale > 0 ? plan.Scale : 0.5;
  HomeSpatialModel m;
  m.Version = 1;
  m.Units = "m";
  for (const PlanRoom& pr : plan.Rooms) {
    // An empty source counts as "draft". "hand" is renamed "manual" and marks the room confirmed;
    // every other source keeps its name.
    std::string source = pr.Source.empty() ? "draft" : pr.Source;
    const double conf = planSourceConfidence(source);
    const bool hand = source == "hand";
    if (hand) source = "manual";
    SpatialRoom room;
    room.ID = pr.ID;
    // The box corners go around the rectangle. For example, X 2, W 3 and s 0.5 span x from 1 to
    // 2.5.
    room.Outline = {{s * pr.X, s * pr.Y},
                    {s * (pr.X + pr.W), s * pr.Y},
                    {s * (pr.X + pr.W), s * (pr.Y + pr.H)},
                    {s * pr.X, s * (pr.Y + pr.H)}};
    // A wall height of 0 means the 2.7 default.
    room.WallHeight = pr.WallHeight > 0 ? pr.WallHeight : 2.7;
    room.Source = source;
    room.Confidence = conf;
    room.Confirmed = hand;
    room.UpdatedAt = now;
    m.Rooms.push_back(std::move(room));

    // Segment ends are relative to the room's corner. Doors span heights 0 to 2.05 and windows 0.9
    // to 2.1, whatever the plan says.
    auto addOpenings = [&](const std::vector<PlanSegment>& segs, const char* kind, double bottom, double top) {
      for (const PlanSegment& g : segs) {
        SpatialOpening o;
        o.ID = NewSpatialID("op_");
        o.RoomID = pr.ID;
        o.Kind = kind;
        o.Start = {s * (pr.X + g.X1), s * (pr.Y + g.Y1)};
        o.End = {s * (pr.X + g.X2), s * (pr.Y + g.Y2)};
        o.Bottom = bottom;
        o.Top = top;
        o.Source = source;
        o.Confidence = conf;
        m.Openings.push_back(std::move(o));
      }
    };
    addOpenings(pr.Doors, "door", 0, 2.05);
    addOpenings(pr.Windows, "window", 0.9, 2.1);

    for (const PlanItem& it : pr.Items) {
      SpatialObject o;
      o.ID = NewSpatialID("obj_");
      o.RoomID = pr.ID;
      // A kind that IsCategory rejects becomes "other".
      o.Category = IsCategory(it.Kind) ? it.Kind : "other";
      o.Label = it.Label;
      // The position is the item's centre on the floor, scaled. Elevation is used as given without
      // scaling, so an item at X 1, W 2 in a room at X 4 with s 0.5 sits at x 3.5.
      o.Position = {s * (pr.X + it.X + it.W / 2), it.Elev, s * (pr.Y + it.Y + it.H / 2)};
      // Width and depth are scaled but height is not; a height of 0 means 0.5.
      o.Dimensions = {s * it.W, it.Height > 0 ? it.Height : 0.5, s * it.H};
      o.Rot.Yaw = it.Rot;
      o.Source = source;
      o.Confidence = conf;
      o.UpdatedAt = now;
      m.Objects.push_back(std::move(o));
    }
  }
  for (const PlanDevice& d : plan.Devices) {
    SpatialObject o;
    o.ID = NewSpatialID("obj_");
    for (const PlanRoom& pr : plan.Rooms)
      if (d.X >= pr.X && d.X <= pr.X + pr.W && d.Y >= pr.Y && d.Y <= pr.Y + pr.H) o.RoomID = pr.ID;
    auto type = deviceTypes.find(d.ID);
    // A device id missing from deviceTypes gets the category "device".
    o.Category = type == deviceTypes.end() ? "device" : CategoryOfType(type->second);
    o.DeviceID = d.ID;
    // Every device stands on the floor as a 0.3 cube, with draft confidence whatever its room's
    // source.
    o.Position = {s * d.X, 0, s * d.Y};
    o.Dimensions = {0.3, 0.3, 0.3};
    o.Source = "draft";
    o.Confidence = 0.2;
    o.UpdatedAt = now;
    m.Objects.push_back(std::move(o));
  }
  return m;
}

}  // namespace tarvel::spatial
