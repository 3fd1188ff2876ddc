/*
 * Gives the spatial model's records their JSON form and supplies the small helpers shared by every
 * user of the model: categories, floor kinds, source ranks, colours, finishes, ids and device-type
 * categories. Each jsonFields call names a record and lists its members through base::JsonRecord
 * as key and member pairs. Point is the one record with a hand-written fromJson and toJson pair,
 * because it travels as a bare array rather than an object. The helpers keep no state apart from
 * function-local static tables built on first use, so they can be called in any order.
 */
#include "spatial/model.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace tarvel::spatial {

// A point is written as a two-number array; reading takes the first two numbers of an
// array (missing ones stay 0), as a fixed-size array decodes.
base::Status fromJson(const base::Json& j, Point& p, base::JsonDecoder& d) {
  // In the type-name mode the decoder only asks what the value should look like, so the name given
  // mirrors a two-element float array and nothing is bound.
  if (d.mode() == base::JsonDecoder::Mode::kTypeName) return d.Name("[2]float64");
  // Any other mode that is not binding has nothing to do with a point's members, so it succeeds
  // without touching p.
  if (d.mode() != base::JsonDecoder::Mode::kBind) return base::Ok();
  // The point is reset first, so a null value or a short array leaves zeros rather than earlier
  // contents: [3] reads as {3, 0} and [] as {0, 0}.
  p = Point{};
  if (j.is_null()) return base::Ok();
  if (!j.is_array()) return d.WrongKind(base::JsonKindName(j.kind()), "[2]float64");
  double* out[2] = {&p.X, &p.Y};
  // Elements past the second are ignored, so [1, 2, 9] reads as {1, 2}. A non-numeric element
  // among the first two fails the whole point, with that element's kind named in the error.
  for (std::size_t i = 0; i < j.size() && i < 2; i++) {
    std::optional<double> v = j[i].Double();
    if (!v) return d.WrongKind(base::JsonKindName(j[i].kind()), "float64");
    *out[i] = *v;
  }
  return base::Ok();
}

// Both coordinates are always written, even when zero, so reading the output back gives the same
// point.
void toJson(const Point& p, base::JsonWriter& w) {
  w.BeginArray();
  w.Double(p.X);
  w.Double(p.Y);
  w.EndArray();
}

using base::kJsonOmitEmpty;

// Each Field call pairs a JSON key with a member, and kJsonOmitEmpty marks the keys left out when
// their member is empty.
void jsonFields(base::JsonRecord& r, Vec3& x) {
  r.Name("spatial.Vec3").Field("x", x.X).Field("y", x.Y).Field("z", x.Z);
}

// Yaw is always written, while pitch and roll appear only when set, so a level, upright object
// carries just its yaw.
void jsonFields(base::JsonRecord& r, Rotation& x) {
  r.Name("spatial.Rotation")
      .Field("yaw", x.Yaw)
      .Field("pitch", x.Pitch, kJsonOmitEmpty)
      .Field("roll", x.Roll, kJsonOmitEmpty);
}

// Every finish member is optional, so a finish holding only the manual flag is written as that
// flag alone. CleanFinish drops such a finish entirely.
void jsonFields(base::JsonRecord& r, RoomFinish& x) {
  r.Name("spatial.RoomFinish")
      .Field("floor", x.Floor, kJsonOmitEmpty)
      .Field("floorColor", x.FloorColor, kJsonOmitEmpty)
      .Field("wallColor", x.WallColor, kJsonOmitEmpty)
      .Field("manual", x.Manual, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SpatialRoom& x) {
  r.Name("spatial.SpatialRoom")
      .Field("id", x.ID)
      .Field("outline", x.Outline)
      .Field("wallHeight", x.WallHeight)
      .Field("source", x.Source)
      .Field("confidence", x.Confidence)
      .Field("confirmed", x.Confirmed)
      .Field("finish", x.Finish, kJsonOmitEmpty)
      .Field("updatedAt", x.UpdatedAt)
      .Field("name", x.Name, kJsonOmitEmpty)
      .Field("level", x.Level, kJsonOmitEmpty)
      .Field("twinId", x.TwinID, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SpatialOpening& x) {
  r.Name("spatial.SpatialOpening")
      .Field("id", x.ID)
      .Field("roomId", x.RoomID)
      .Field("kind", x.Kind)
      .Field("start", x.Start)
      .Field("end", x.End)
      .Field("bottom", x.Bottom)
      .Field("top", x.Top)
      .Field("source", x.Source)
      .Field("confidence", x.Confidence)
      .Field("confirmed", x.Confirmed)
      .Field("wallId", x.WallID, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SpatialAsset& x) {
  r.Name("spatial.SpatialAsset")
      .Field("key", x.Key, kJsonOmitEmpty)
      .Field("glb", x.Glb, kJsonOmitEmpty)
      .Field("usdz", x.Usdz, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SpatialLOD& x) {
  r.Name("spatial.SpatialLOD")
      .Field("level", x.Level)
      .Field("triangles", x.Triangles)
      .Field("meshId", x.MeshID, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SpatialGeometry& x) {
  r.Name("spatial.SpatialGeometry")
      .Field("representation", x.Representation)
      .Field("assetId", x.AssetID, kJsonOmitEmpty)
      .Field("technique", x.Technique, kJsonOmitEmpty)
      .Field("lods", x.Lods, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SpatialOrientEvidence& x) {
  r.Name("spatial.SpatialOrientEvidence")
      .Field("cue", x.Cue)
      .Field("kind", x.Kind)
      .Field("strength", x.Strength)
      .Field("supports", x.Supports);
}

void jsonFields(base::JsonRecord& r, SpatialOrientation& x) {
  r.Name("spatial.SpatialOrientation")
      .Field("observedYaw", x.ObservedYaw)
      .Field("inferredYaw", x.InferredYaw)
      .Field("userYaw", x.UserYaw, kJsonOmitEmpty)
      .Field("semanticForward", x.SemanticForward)
      .Field("axisConfidence", x.AxisConfidence)
      .Field("directionConfidence", x.DirectionConfidence)
      .Field("ambiguity", x.Ambiguity)
      .Field("symmetry", x.Symmetry, kJsonOmitEmpty)
      .Field("source", x.Source)
      .Field("userEditedAt", x.UserEditedAt, kJsonOmitEmpty)
      .Field("evidence", x.Evidence, kJsonOmitEmpty)
      .Field("reset", x.Reset, kJsonOmitEmpty);
}

// The Rot member goes out under the key "rotation", one of the places where the JSON key and the
// member name differ, like "point" for PointAt in the world edit.
void jsonFields(base::JsonRecord& r, SpatialObject& x) {
  r.Name("spatial.SpatialObject")
      .Field("id", x.ID)
      .Field("roomId", x.RoomID)
      .Field("category", x.Category)
      .Field("label", x.Label)
      .Field("preset", x.Preset, kJsonOmitEmpty)
      .Field("position", x.Position)
      .Field("dimensions", x.Dimensions)
      .Field("rotation", x.Rot)
      .Field("source", x.Source)
      .Field("confidence", x.Confidence)
      .Field("confirmed", x.Confirmed)
      .Field("deviceId", x.DeviceID, kJsonOmitEmpty)
      .Field("asset", x.Asset, kJsonOmitEmpty)
      .Field("color", x.Color, kJsonOmitEmpty)
      .Field("updatedAt", x.UpdatedAt)
      .Field("subcategory", x.Subcategory, kJsonOmitEmpty)
      .Field("attributes", x.Attributes, kJsonOmitEmpty)
      .Field("secondaryColor", x.SecondaryColor, kJsonOmitEmpty)
      .Field("material", x.Material, kJsonOmitEmpty)
      .Field("geometry", x.Geometry, kJsonOmitEmpty)
      .Field("confidences", x.Confidences, kJsonOmitEmpty)
      .Field("level", x.Level, kJsonOmitEmpty)
      .Field("orientation", x.Orientation, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SpatialWall& x) {
  r.Name("spatial.SpatialWall")
      .Field("id", x.ID)
      .Field("start", x.Start)
      .Field("end", x.End)
      .Field("height", x.Height)
      .Field("thickness", x.Thickness, kJsonOmitEmpty)
      .Field("level", x.Level, kJsonOmitEmpty)
      .Field("source", x.Source, kJsonOmitEmpty)
      .Field("editedAt", x.EditedAt, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SpatialAlignment& x) {
  r.Name("spatial.SpatialAlignment").Field("angle", x.Angle).Field("pivot", x.Pivot);
}

void jsonFields(base::JsonRecord& r, SpatialWorldSuggestion& x) {
  r.Name("spatial.SpatialWorldSuggestion")
      .Field("id", x.ID)
      .Field("members", x.Members)
      .Field("category", x.Category)
      .Field("confidence", x.Confidence);
}

void jsonFields(base::JsonRecord& r, SpatialWorldEdit& x) {
  r.Name("spatial.SpatialWorldEdit")
      .Field("id", x.ID)
      .Field("op", x.Op)
      .Field("ids", x.IDs)
      .Field("revisions", x.Revisions, kJsonOmitEmpty)
      .Field("requestedAt", x.RequestedAt, kJsonOmitEmpty)
      .Field("point", x.PointAt, kJsonOmitEmpty)
      .Field("angle", x.Angle, kJsonOmitEmpty)
      .Field("newIds", x.NewIDs, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SpatialWorldEditResult& x) {
  r.Name("spatial.SpatialWorldEditResult")
      .Field("id", x.ID)
      .Field("op", x.Op, kJsonOmitEmpty)
      .Field("status", x.Status)
      .Field("reason", x.Reason, kJsonOmitEmpty)
      .Field("entity", x.Entity, kJsonOmitEmpty);
}

// Version, units, rooms, openings, objects and updatedAt carry no omit flag, so every written
// model has them even when the lists are empty. All later members appear only when set.
void jsonFields(base::JsonRecord& r, HomeSpatialModel& x) {
  r.Name("spatial.HomeSpatialModel")
      .Field("version", x.Version)
      .Field("units", x.Units)
      .Field("rooms", x.Rooms)
      .Field("openings", x.Openings)
      .Field("objects", x.Objects)
      .Field("updatedAt", x.UpdatedAt)
      .Field("source", x.Source, kJsonOmitEmpty)
      .Field("planId", x.PlanID, kJsonOmitEmpty)
      .Field("walls", x.Walls, kJsonOmitEmpty)
      .Field("deleted", x.Deleted, kJsonOmitEmpty)
      .Field("library", x.Library, kJsonOmitEmpty)
      .Field("alignment", x.Alignment, kJsonOmitEmpty)
      .Field("revision", x.Revision, kJsonOmitEmpty)
      .Field("baseRevision", x.BaseRevision, kJsonOmitEmpty)
      .Field("worldRevision", x.WorldRevision, kJsonOmitEmpty)
      .Field("worldSuggestions", x.WorldSuggestions, kJsonOmitEmpty)
      .Field("worldEdits", x.WorldEdits, kJsonOmitEmpty)
      .Field("worldEditResults", x.WorldEditResults, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SpatialDetection& x) {
  r.Name("spatial.SpatialDetection")
      .Field("roomId", x.RoomID)
      .Field("source", x.Source)
      .Field("width", x.Width)
      .Field("length", x.Length)
      .Field("outline", x.Outline, kJsonOmitEmpty)
      .Field("wallHeight", x.WallHeight, kJsonOmitEmpty)
      .Field("confidence", x.Confidence)
      .Field("openings", x.Openings)
      .Field("objects", x.Objects)
      .Field("addOnly", x.AddOnly, kJsonOmitEmpty)
      .Field("finish", x.Finish, kJsonOmitEmpty);
}

// The table holds 59 entries. The order here is the order callers receive, and IsCategory scans it
// linearly.
const std::vector<std::string>& SpatialCategories() {
  static const std::vector<std::string> all = {
      "bed",         "sofa",       "armchair",     "chair",          "stool",         "table",
      "dining_table", "coffee_table", "desk",      "wardrobe",       "cabinet",       "bookshelf",
      "shelf",       "nightstand", "dresser",      "tv_stand",       "tv",            "monitor",
      "computer",    "lamp",       "floor_lamp",   "ceiling_light",  "chandelier",    "light_strip",
      "air_conditioner", "fan",    "air_purifier", "humidifier",     "dehumidifier",  "speaker",
      "fridge",      "washer",     "dryer",        "dishwasher",     "oven",          "microwave",
      "stove",       "range_hood", "sink",         "toilet",         "bathtub",       "shower",
      "mirror",      "plant",      "rug",          "curtain",        "painting",      "clock",
      "piano",       "bin",        "robot_vacuum", "camera",         "router",        "sensor",
      "switch",      "plug",       "lock",         "device",         "other"};
  return all;
}

// The comparison is exact and case-sensitive, so "Sofa" or " sofa" is not a category; the readers
// turn such kinds into "other".
bool IsCategory(std::string_view c) {
  const auto& all = SpatialCategories();
  return std::find(all.begin(), all.end(), c) != all.end();
}

const std::vector<std::string>& FloorKinds() {
  static const std::vector<std::string> kinds = {"wood", "tile", "carpet", "stone", "concrete", "vinyl"};
  return kinds;
}

// Lidar outranks photo, and every other source, including "draft", "manual" and any client text,
// ties at 0.
int SourceRank(std::string_view source) {
  if (source == "lidar") return 2;
  if (source == "photo") return 1;
  return 0;
}

// For example, " #A0B1C2 " is trimmed and lower-cased to "#a0b1c2" and returned, while "#abc",
// "a0b1c2" without the hash, and "#a0b1cg" all give "". The result is either empty or exactly
// seven characters.
std::string HexColor(std::string_view text) {
  std::string c = base::ToLower(base::TrimSpace(text));
  // The length is checked after trimming, so surrounding spaces never count against the seven
  // characters.
  if (c.size() != 7 || c[0] != '#') return "";
  for (std::size_t i = 1; i < c.size(); i++)
    if (!((c[i] >= '0' && c[i] <= '9') || (c[i] >= 'a' && c[i] <= 'f'))) return "";
  return c;
}

// Builds a fresh finish rather than editing the input, so an unknown floor kind or a malformed
// colour is simply never copied across.
std::optional<RoomFinish> CleanFinish(const std::optional<RoomFinish>& finish) {
  if (!finish) return std::nullopt;
  RoomFinish out;
  out.FloorColor = HexColor(finish->FloorColor);
  out.WallColor = HexColor(finish->WallColor);
  out.Manual = finish->Manual;
  const auto& kinds = FloorKinds();
  // Floor kinds must match exactly: "wood" is kept, but "Wood" or "marble" leaves Floor empty.
  if (std::find(kinds.begin(), kinds.end(), finish->Floor) != kinds.end()) out.Floor = finish->Floor;
  // Manual does not count toward keeping the finish, so {manual: true} with no floor and no valid
  // colours returns none.
  if (out.Floor.empty() && out.FloorColor.empty() && out.WallColor.empty()) return std::nullopt;
  return out;
}

// Six bytes become twelve hex digits after the prefix, so NewSpatialID("obj_") gives "obj_"
// followed by 12 digits.
std::string NewSpatialID(std::string_view prefix) {
  base::Result<std::string> bytes = base::RandomBytes(6);
  // The system's random source does not fail on the hub's platforms; an id is still
  // unique enough from the clock if it ever does.
  std::string raw = bytes.ok() ? *bytes : std::string(6, '\0');
  if (!bytes.ok()) {
    // When the random source fails, the current time in nanoseconds supplies the bytes instead.
    std::int64_t ns = base::Time::Now().sec * 1000000000 + base::Time::Now().nsec;
    // Fills the six bytes least significant first, so only the low 48 bits of the nanosecond count
    // reach the id.
    for (int i = 0; i < 6; i++) raw[i] = static_cast<char>((ns >> (8 * i)) & 0xff);
  }
  return std::string(prefix) + base::HexEncode(raw);
}

// The keys are lower-case and the type is lower-cased before lookup, so "Light" and "LIGHT" both
// give "ceiling_light", and "mediaPlayer" matches the key "mediaplayer".
std::string CategoryOfType(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"tv", "tv"},           {"mediaplayer", "tv"},          {"fan", "fan"},
      {"lock", "lock"},       {"blind", "curtain"},           {"cover", "curtain"},
      {"curtain", "curtain"}, {"light", "ceiling_light"},     {"switch", "switch"},
      {"vacuum", "robot_vacuum"}, {"camera", "camera"},       {"outlet", "plug"},
      {"climate", "air_conditioner"}, {"thermostat", "air_conditioner"},
      {"airconditioner", "air_conditioner"}, {"speaker", "speaker"},
      {"humidifier", "dehumidifier"}, {"dehumidifier", "dehumidifier"}};
  std::string t = base::ToLower(type);
  if (auto it = table.find(t); it != table.end()) return it->second;
  // Checked only after the table misses: any type ending in "sensor" once lower-cased, such as
  // "motionSensor", maps to "sensor".
  if (t.size() >= 6 && t.compare(t.size() - 6, 6, "sensor") == 0) return "sensor";
  // The fallback "device" is itself one of SpatialCategories, so every result here is a valid
  // category.
  return "device";
}

}  // namespace tarvel::spatial
