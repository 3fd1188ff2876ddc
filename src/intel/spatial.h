// Room adjacency from the spatial home model. The model ("spatial.json" in the data
// directory) holds the rooms' outlines and the openings between them, in metres; an
// opening that is not a window links its own room with every other room whose outline
// passes within 0.35 m of the opening's midpoint.
//
// Only what the adjacency needs is read of the model: its version (a model of version 0
// or less counts as absent), the rooms' ids and outlines and the openings' rooms, kinds
// and ends. A point that is not two finite numbers makes its outline or opening unusable
// for adjacency; nothing else of the model is checked.
//
// Every function here is thread-safe; LoadSpatial reads the file on every call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "intel/transitions.h"

namespace tarvel::intel {

inline constexpr const char kSpatialFile[] = "spatial.json";

// An [x, y] point; valid only when it was read as an array of two finite numbers (a
// point that is absent is not).
struct SpatialPoint {
  double X = 0;
  double Y = 0;
  bool Valid = false;
};
base::Status fromJson(const base::Json& j, SpatialPoint& p, base::JsonDecoder& d);
void toJson(const SpatialPoint& p, base::JsonWriter& w);

struct SpatialRoom {
  std::string ID;
  std::vector<SpatialPoint> Outline;  // a closed polygon: the last point joins the first
};
void jsonFields(base::JsonRecord& r, SpatialRoom& x);

struct SpatialOpening {
  std::string ID;
  std::string RoomID;
  std::string Kind;  // "door", "window", "opening", ...
  SpatialPoint Start;
  SpatialPoint End;
};
void jsonFields(base::JsonRecord& r, SpatialOpening& x);

struct HomeSpatialModel {
  int Version = 0;
  std::vector<SpatialRoom> Rooms;
  std::vector<SpatialOpening> Openings;
};
void jsonFields(base::JsonRecord& r, HomeSpatialModel& x);

// The model stored in dir/spatial.json when it reads, decodes and has a version above 0;
// none otherwise (also for an empty dir).
std::optional<HomeSpatialModel> LoadSpatial(const std::string& dir);

// The shortest distance from (x, y) to the closed polygon; +inf for no points.
double distToOutline(const std::vector<SpatialPoint>& outline, double x, double y);

// The adjacency of the model: pairs of room ids, the smaller first, each once, in the
// order first found.
std::vector<RoomPair> RoomTopology(const HomeSpatialModel& model);
// RoomTopology of LoadSpatial(dir); empty without a model.
std::vector<RoomPair> RoomTopology(const std::string& dir);

}  // namespace tarvel::intel
