// The spatial home model: the rooms with their outlines, the door and window openings,
// the free walls and the objects of every room, in metres. Plan points are [x, y]; an
// object's position has x = plan x, z = plan y and y = the height above the floor. The
// model is one JSON document (spatial.json in the data directory); these records are its
// members in the order they are written, with empty optional members left out.
//
// The records are plain data; model.cc holds their JSON form and the small helpers every
// user of the model shares (the categories, colours, finishes, ids).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::spatial {

inline constexpr const char kSpatialFile[] = "spatial.json";

// An [x, y] plan point.
struct Point {
  double X = 0;
  double Y = 0;
};
base::Status fromJson(const base::Json& j, Point& p, base::JsonDecoder& d);
void toJson(const Point& p, base::JsonWriter& w);

struct Vec3 {
  double X = 0;
  double Y = 0;
  double Z = 0;
};
void jsonFields(base::JsonRecord& r, Vec3& x);

struct Rotation {
  double Yaw = 0;
  double Pitch = 0;
  double Roll = 0;
};
void jsonFields(base::JsonRecord& r, Rotation& x);

struct RoomFinish {
  std::string Floor;       // one of FloorKinds()
  std::string FloorColor;  // "#rrggbb"
  std::string WallColor;   // "#rrggbb"
  bool Manual = false;     // the owner chose it: a detection never replaces it
};
void jsonFields(base::JsonRecord& r, RoomFinish& x);

struct SpatialRoom {
  std::string ID;
  std::vector<Point> Outline;
  double WallHeight = 0;
  std::string Source;  // "draft", "photo", "lidar", "manual" or a client's text
  double Confidence = 0;
  bool Confirmed = false;
  std::optional<RoomFinish> Finish;
  base::Time UpdatedAt;
  std::string Name;
  std::int64_t Level = 0;
  std::string TwinID;
};
void jsonFields(base::JsonRecord& r, SpatialRoom& x);

struct SpatialOpening {
  std::string ID;
  std::string RoomID;
  std::string Kind;  // "door", "window", "opening", ...
  Point Start;
  Point End;
  double Bottom = 0;
  double Top = 0;
  std::string Source;
  double Confidence = 0;
  bool Confirmed = false;
  std::string WallID;
};
void jsonFields(base::JsonRecord& r, SpatialOpening& x);

struct SpatialAsset {
  std::string Key;
  std::string Glb;
  std::string Usdz;
};
void jsonFields(base::JsonRecord& r, SpatialAsset& x);

struct SpatialLOD {
  std::int64_t Level = 0;
  std::int64_t Triangles = 0;
  std::string MeshID;
};
void jsonFields(base::JsonRecord& r, SpatialLOD& x);

struct SpatialGeometry {
  std::string Representation;  // "asset", "reconstructed" or "primitive"
  std::string AssetID;
  std::string Technique;
  std::vector<SpatialLOD> Lods;
};
void jsonFields(base::JsonRecord& r, SpatialGeometry& x);

struct SpatialOrientEvidence {
  std::string Cue;
  std::string Kind;
  double Strength = 0;
  bool Supports = false;
};
void jsonFields(base::JsonRecord& r, SpatialOrientEvidence& x);

struct SpatialOrientation {
  double ObservedYaw = 0;
  double InferredYaw = 0;
  double UserYaw = 0;
  Point SemanticForward;
  double AxisConfidence = 0;
  double DirectionConfidence = 0;
  std::string Ambiguity;
  std::string Symmetry;
  std::string Source;
  std::string UserEditedAt;
  std::vector<SpatialOrientEvidence> Evidence;
  bool Reset = false;
};
void jsonFields(base::JsonRecord& r, SpatialOrientation& x);

struct SpatialObject {
  std::string ID;
  std::string RoomID;
  std::string Category;
  std::string Label;
  std::string Preset;
  Vec3 Position;
  Vec3 Dimensions;
  Rotation Rot;
  std::string Source;
  double Confidence = 0;
  bool Confirmed = false;
  std::string DeviceID;
  std::optional<SpatialAsset> Asset;
  std::string Color;
  base::Time UpdatedAt;
  std::string Subcategory;
  std::map<std::string, std::string> Attributes;
  std::string SecondaryColor;
  std::string Material;
  std::optional<SpatialGeometry> Geometry;
  std::map<std::string, double> Confidences;
  std::int64_t Level = 0;
  std::optional<SpatialOrientation> Orientation;
};
void jsonFields(base::JsonRecord& r, SpatialObject& x);

struct SpatialWall {
  std::string ID;
  Point Start;
  Point End;
  double Height = 0;
  double Thickness = 0;
  std::int64_t Level = 0;
  std::string Source;
  std::string EditedAt;
};
void jsonFields(base::JsonRecord& r, SpatialWall& x);

struct SpatialAlignment {
  double Angle = 0;
  Point Pivot;
};
void jsonFields(base::JsonRecord& r, SpatialAlignment& x);

struct SpatialWorldSuggestion {
  std::string ID;
  std::vector<std::string> Members;
  std::string Category;
  double Confidence = 0;
};
void jsonFields(base::JsonRecord& r, SpatialWorldSuggestion& x);

struct SpatialWorldEdit {
  std::string ID;
  std::string Op;  // one of WorldEditOps()
  std::vector<std::string> IDs;
  std::map<std::string, std::int64_t> Revisions;
  std::string RequestedAt;
  std::vector<double> PointAt;
  double Angle = 0;
  std::vector<std::string> NewIDs;
};
void jsonFields(base::JsonRecord& r, SpatialWorldEdit& x);

struct SpatialWorldEditResult {
  std::string ID;
  std::string Op;
  std::string Status;
  std::string Reason;
  std::string Entity;
};
void jsonFields(base::JsonRecord& r, SpatialWorldEditResult& x);

struct HomeSpatialModel {
  std::int64_t Version = 0;  // 1; a stored model of version 0 or less counts as absent
  std::string Units;         // "m"
  std::vector<SpatialRoom> Rooms;
  std::vector<SpatialOpening> Openings;
  std::vector<SpatialObject> Objects;
  base::Time UpdatedAt;
  std::string Source;  // only "twin" survives a replacement
  std::string PlanID;
  std::vector<SpatialWall> Walls;
  std::vector<std::string> Deleted;
  std::vector<SpatialObject> Library;
  std::optional<SpatialAlignment> Alignment;
  std::int64_t Revision = 0;      // raised by one on every save
  std::int64_t BaseRevision = 0;  // a client's loaded revision; never stored
  std::int64_t WorldRevision = 0;
  std::vector<SpatialWorldSuggestion> WorldSuggestions;
  std::vector<SpatialWorldEdit> WorldEdits;
  std::vector<SpatialWorldEditResult> WorldEditResults;
};
void jsonFields(base::JsonRecord& r, HomeSpatialModel& x);

// One room's detection, relative to the room's own corner.
struct SpatialDetection {
  std::string RoomID;
  std::string Source;
  double Width = 0;
  double Length = 0;
  std::vector<Point> Outline;
  double WallHeight = 0;
  double Confidence = 0;
  std::vector<SpatialOpening> Openings;
  std::vector<SpatialObject> Objects;
  bool AddOnly = false;
  std::optional<RoomFinish> Finish;
};
void jsonFields(base::JsonRecord& r, SpatialDetection& x);

// The 59 object categories in their own order.
const std::vector<std::string>& SpatialCategories();
bool IsCategory(std::string_view c);
// "wood", "tile", "carpet", "stone", "concrete", "vinyl".
const std::vector<std::string>& FloorKinds();

// "lidar" 2, "photo" 1, anything else 0.
int SourceRank(std::string_view source);

// The text trimmed and lower-cased when it is then "#" and six of 0-9 a-f; else "".
std::string HexColor(std::string_view text);
// The finish with its colours through HexColor and a floor kept only when it is one of
// FloorKinds; none when nothing but `manual` would be left.
std::optional<RoomFinish> CleanFinish(const std::optional<RoomFinish>& finish);

// prefix and 12 lower-case hexadecimal digits from 6 random bytes ("op_", "obj_").
std::string NewSpatialID(std::string_view prefix);

// The category of a hub device type ("light" gives "ceiling_light"; "device" when none fits).
std::string CategoryOfType(std::string_view type);

}  // namespace tarvel::spatial
