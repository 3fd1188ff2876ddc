// The floor plan: the owner's 2D drawing of the home on a grid of cells, with
// rectangular rooms, their doors, windows and furniture, and where the hub's devices
// are. It is floorplan.json in the data directory. Until a spatial model has been saved,
// the model is derived from the plan on every read (SpatialFromFloorPlan).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "spatial/model.h"

namespace tarvel::spatial {

inline constexpr const char kFloorPlanFile[] = "floorplan.json";

// A door or window, relative to its room's corner, in grid units.
struct PlanSegment {
  double X1 = 0;
  double Y1 = 0;
  double X2 = 0;
  double Y2 = 0;
};
void jsonFields(base::JsonRecord& r, PlanSegment& x);

// A piece of furniture, relative to its room's corner.
struct PlanItem {
  std::string Kind;  // an object category; others become "other" in the model
  std::string Label;
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;
  double Height = 0;  // metres
  double Elev = 0;    // metres above the floor
  double Rot = 0;     // degrees
};
void jsonFields(base::JsonRecord& r, PlanItem& x);

struct PlanRoom {
  std::string ID;
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;
  std::vector<Point> Poly;  // kept, not used for the model
  std::vector<PlanSegment> Doors;
  std::vector<PlanSegment> Windows;
  std::vector<PlanItem> Items;
  std::string Source;  // "draft", "photo", "lidar", "hand" or ""
  double WallHeight = 0;
};
void jsonFields(base::JsonRecord& r, PlanRoom& x);

struct PlanDevice {
  std::string ID;
  double X = 0;
  double Y = 0;
};
void jsonFields(base::JsonRecord& r, PlanDevice& x);

struct FloorPlan {
  double Scale = 0;  // metres per cell; 0 means 0.5
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  std::vector<PlanRoom> Rooms;
  std::vector<PlanDevice> Devices;
};
void jsonFields(base::JsonRecord& r, FloorPlan& x);

// Whether the plan fits its grid and the limits of its parts.
bool PlanFits(const FloorPlan& plan);

// The model derived from the plan: revision 0, fresh "op_" and "obj_" ids, every room and
// object updated at now. deviceTypes maps a hub device id to its type.
HomeSpatialModel SpatialFromFloorPlan(const FloorPlan& plan, const std::map<std::string, std::string>& deviceTypes,
                                      base::Time now);

}  // namespace tarvel::spatial
