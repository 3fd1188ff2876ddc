/*
 * Implements the zone store and zone judgement declared in zones.h. Derived zones come from
 * mapping each world entity's category through a fixed kind table and outlining its turned,
 * widened footprint. The store then layers the saved manual zones over the derived ones and drops
 * hidden ids. Each change (put, remove, setCoverage) rewrites the whole document through the model
 * file. judgeZones works only on the lists it is handed plus the live engine, so it keeps no state
 * between calls.
 */
#include "intel/zones.h"

#include <cmath>
#include <numbers>
#include <set>

#include "base/text.h"
#include "intel/shared.h"

namespace tarvel::intel {
namespace {

// Metres added on every side of an entity's footprint, so a 1 m square becomes 2 m by 2 m.
constexpr double kZoneMargin = 0.5;

struct KindRow {
  std::string_view category;
  std::string_view kind;
};

// Several categories share a kind, so an oven and a stove in one room compete for the same short
// zone id. Categories absent here give no zone.
constexpr KindRow kZoneKinds[] = {
    {"shower", "shower"},     {"bathtub", "shower"},     {"vanity", "vanity"}, {"sink", "vanity"},
    {"bed", "bed"},           {"sofa", "sofa"},          {"stove", "stove_area"}, {"cooktop", "stove_area"},
    {"oven", "stove_area"},   {"counter", "counter"},    {"desk", "desk"},     {"dining_table", "dining"},
    {"table", "dining"},
};

}  // namespace

// A point is written as the bare pair [x, z], not as an object.
void toJson(const ZonePoint& p, base::JsonWriter& w) {
  w.BeginArray();
  w.Double(p.X);
  w.Double(p.Z);
  w.EndArray();
}

// Decodes a list of numbers first, so a non-array or a non-number fails in the list decoder. Any
// length other than two is then refused.
base::Status fromJson(const base::Json& j, ZonePoint& p, base::JsonDecoder& d) {
  std::vector<double> xz;
  RETURN_IF_ERROR(base::fromJson(j, xz, d));
  if (xz.size() != 2) return base::Error("json: a polygon point is two numbers [x, z]");
  p = {xz[0], xz[1]};
  return base::Ok();
}

void jsonFields(base::JsonRecord& r, Zone& z) {
  r.Name("intel.Zone")
      .Field("id", z.ID)
      .Field("roomId", z.RoomID)
      .Field("kind", z.Kind)
      .Field("name", z.Name, base::kJsonOmitEmpty)
      .Field("source", z.Source)
      .Field("entityId", z.EntityID, base::kJsonOmitEmpty)
      .Field("polygon", z.Polygon, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Coverage& c) {
  r.Name("intel.Coverage")
      .Field("entity", c.Entity)
      .Field("zones", c.Zones)
      .Field("calibrated", c.Calibrated)
      .Field("note", c.Note, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, ZoneOccupancy& o) {
  r.Name("intel.ZoneOccupancy")
      .Field("zone", o.ZoneID)
      .Field("room", o.Room)
      .Field("state", o.State)
      .Field("sensors", o.Sensors, base::kJsonOmitEmpty)
      .Field("reason", o.Reason)
      .Field("at", o.At);
}

void jsonFields(base::JsonRecord& r, ZoneDoc& d) {
  r.Name("intel.zoneDoc")
      .Field("schemaVersion", d.SchemaVersion)
      .Field("manual", d.Manual)
      .Field("coverage", d.Coverages)
      .Field("hidden", d.Hidden, base::kJsonOmitEmpty);
}

// A linear scan of the small table. The category is lower-cased first, so Sofa and SOFA both give
// sofa.
std::string_view zoneKindOf(std::string_view category) {
  std::string lower = base::ToLower(category);
  for (const KindRow& row : kZoneKinds)
    if (row.category == lower) return row.kind;
  return "";
}

std::vector<ZonePoint> footprint(double margin, const live::WorldEntity& e) {
  double w = e.Size.X, d = e.Size.Z;
  // A non-positive width or depth replaces both with 1, so a 3 by 0 entity becomes 1 by 1, not 3
  // by 1.
  if (w <= 0 || d <= 0) w = d = 1;
  const double a = w / 2 + margin, b = d / 2 + margin;
  // Yaw is in degrees. Each corner offset (u, v) is rotated by theta and added to the entity's
  // position on the x–z plane.
  const double theta = e.Yaw * std::numbers::pi / 180;
  const double c = std::cos(theta), s = std::sin(theta);
  std::vector<ZonePoint> out;
  // Corners go (−a,−b), (a,−b), (a,b), (−a,b). A bed 2 m wide and 1.6 m deep at (3, 4) with a 0.5
  // m margin has a = 1.5 and b = 1.3, giving [[1.5,2.7],[4.5,2.7],[4.5,5.3],[1.5,5.3]].
  for (auto [u, v] : {std::pair{-a, -b}, std::pair{a, -b}, std::pair{a, b}, std::pair{-a, b}})
    out.push_back({round2(e.Position.X + u * c - v * s), round2(e.Position.Z + u * s + v * c)});
  return out;
}

// log_ is declared before file_, so it is initialised from log before file_ takes log by move.
// Swapping the two members would leave log_ holding a moved-from logger.
ZoneStore::ZoneStore(std::string path, base::Logger log) : log_(log), file_(std::move(path), std::move(log)) {
  std::optional<base::Json> j = readDoc(file_, "schemaVersion", base::JsonKind::kNumber, log_);
  // When readDoc gives nothing, doc_ keeps its defaults: no manual zones, no coverage and no
  // hidden marks.
  if (!j) return;
  ZoneDoc doc;
  // Absent tables read as empty ones; a table of another shape refuses the file.
  if (!base::JsonDecoder().Bind(*j, doc).ok()) {
    refuseDoc(file_, log_);
    return;
  }
  // The version is set to 1 whatever the decode left, so the next save writes version 1.
  doc.SchemaVersion = 1;
  doc_ = std::move(doc);
}

std::vector<Zone> ZoneStore::list(const std::vector<live::WorldEntity>& entities) const {
  std::map<std::string, Zone> zones;
  std::set<std::string> derived;  // every id derived in this pass, hidden ones too
  for (const live::WorldEntity& e : entities) {
    std::string_view kind = zoneKindOf(e.Category);
    // Entities with no zone kind or no room give no zone.
    if (kind.empty() || e.RoomID.empty()) continue;
    std::string id = e.RoomID + "." + std::string(kind);
    // The entity with the lowest id of a kind in a room holds the short id.
    if (!derived.insert(id).second) {
      id += "." + e.ID;
      derived.insert(id);
    }
    // Hidden is checked after the id is claimed. Hiding living.sofa therefore does not hand the
    // short id to the next sofa in the room; that sofa still gets living.sofa.<its id>.
    if (doc_.Hidden.contains(id)) continue;
    zones[id] = Zone{id, e.RoomID, std::string(kind), "", "entity_geometry", e.ID, footprint(kZoneMargin, e)};
  }
  // Manual zones go in last, so one with a derived id replaces the derived zone, even when that id
  // is hidden.
  for (const auto& [id, z] : doc_.Manual) zones[id] = z;
  std::vector<Zone> out;
  out.reserve(zones.size());
  // The map's key order gives the result sorted by id.
  for (auto& [id, z] : zones) out.push_back(std::move(z));
  return out;
}

base::Result<Zone> ZoneStore::put(Zone z) {
  // The id must be the room id, a dot and at least one more character. With room kitchen,
  // "kitchen." and "kitchenette.x" both fail, while "kitchen.x" passes.
  if (z.ID.empty() || z.RoomID.empty() || z.ID.size() <= z.RoomID.size() + 1 || !z.ID.starts_with(z.RoomID + "."))
    return base::Error(kBadZoneID);
  // An empty polygon is accepted; only one or two points are refused.
  if (z.Polygon.size() == 1 || z.Polygon.size() == 2) return base::Error(kShortPolygon);
  if (z.Kind.empty()) z.Kind = "custom";
  // Source is forced to manual whatever the caller sent.
  z.Source = "manual";
  doc_.Manual[z.ID] = z;
  // Clearing the mark means that removing this manual zone later brings back any derived zone with
  // the same id instead of leaving it hidden.
  doc_.Hidden.erase(z.ID);
  save();
  return z;
}

void ZoneStore::remove(const std::string& id) {
  // With no manual zone to erase, the id is marked hidden, whether or not a derived zone has it.
  // Removing a manual zone only erases it and never hides the id.
  if (doc_.Manual.erase(id) == 0) doc_.Hidden[id] = true;
  save();
}

base::Result<Coverage> ZoneStore::setCoverage(Coverage c, const std::vector<Zone>& current) {
  if (c.Entity.empty()) return base::Error(kCoverageNeedsEntity);
  std::set<std::string_view> ids;
  for (const Zone& z : current) ids.insert(z.ID);
  // The first named zone not among current refuses the whole entry, and nothing is saved. An empty
  // zone list is accepted.
  for (const std::string& id : c.Zones)
    if (!ids.contains(id)) return base::Error("unknown zone " + id);
  // Replaces any earlier entry for the same entity.
  doc_.Coverages[c.Entity] = c;
  save();
  return c;
}

std::vector<Coverage> ZoneStore::coverages() const {
  std::vector<Coverage> out;
  out.reserve(doc_.Coverages.size());
  // Map order returns the entries sorted by entity id.
  for (const auto& [entity, c] : doc_.Coverages) out.push_back(c);
  return out;
}

void ZoneStore::save() { writeJSON(file_, doc_, log_); }

std::vector<ZoneOccupancy> judgeZones(const std::vector<Zone>& zones, const std::vector<Coverage>& coverage,
                                      const LiveEngine& live, base::Time now) {
  // The entries naming each zone; one that names a zone twice counts twice.
  std::map<std::string, std::vector<const Coverage*>, std::less<>> covering;
  for (const Coverage& c : coverage)
    for (const std::string& id : c.Zones) covering[id].push_back(&c);
  std::vector<ZoneOccupancy> out;
  out.reserve(zones.size());
  for (const Zone& z : zones) {
    ZoneOccupancy o{z.ID, z.RoomID, "unknown", {}, "", now};
    std::optional<live::RoomOccupancyBelief> belief = live.Occupancy(z.RoomID);
    auto entries = covering.find(z.ID);
    // A room believed empty or likely empty decides first, before any sensor is read. Sensors
    // therefore stays empty for such a zone, even when a covering sensor reports on.
    if (belief && (belief->State == "empty" || belief->State == "likely_empty")) {
      o.State = "likely_empty";
      o.Reason = "room_empty";
    } else if (entries == covering.end()) {
      o.Reason = "no_sensor_covers_this_zone";
    } else {
      // calibrated holds only if every covering entry is calibrated. detecting holds if any usable
      // reading is on. allClear holds only if every reading is usable and off.
      bool calibrated = true, detecting = false, allClear = true;
      for (const Coverage* c : entries->second) {
        o.Sensors.push_back(c->Entity);
        calibrated = calibrated && c->Calibrated;
        std::optional<live::Observation> obs = live.Observation(c->Entity);
        // A reading is usable only with OK quality and an on/off value; a missing observation
        // counts as unusable.
        bool usable = obs && obs->Quality == live::kQualityOK && obs->On.has_value();
        if (usable && *obs->On) detecting = true;
        if (!usable || *obs->On) allClear = false;
      }
      // Detection outranks unusable sensors, so one sensor on and one unavailable still gives a
      // detecting state. A calibrated sensor on plus an uncalibrated one off makes calibrated
      // false, so the zone is likely_occupied rather than occupied.
      if (detecting && calibrated) {
        o.State = "occupied";
        o.Reason = "calibrated_sensor_detects";
      } else if (detecting) {
        o.State = "likely_occupied";
        o.Reason = "covering_sensor_detects";
      } else if (allClear) {
        o.State = "likely_empty";
        o.Reason = "covering_sensors_clear";
      } else {
        // State stays unknown here: nothing detects, but at least one reading is unusable.
        o.Reason = "covering_sensor_unavailable";
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tarvel::intel
