// Zones and sensor coverage: the named parts of a room where something specific happens
// (the shower, the bed, the sofa, the stove area). Derived zones follow the modelled
// furniture of the live world: every world entity whose category names a zone kind gives
// a zone, its footprint widened by half a metre. Manual zones are the owner's, with their
// own outline. The owner can hide a derived zone and tell which zones a sensor covers
// (optionally marking it calibrated for them); zone occupancy is judged from that
// coverage, the sensors' live readings and the room's occupancy belief.
//
// zones.json keeps the manual zones, the coverage and the hidden marks, one space of
// indent and every table in ascending key order:
//
//   {"schemaVersion": 1, "manual": {zone id: Zone}, "coverage": {entity id: Coverage},
//    "hidden": {zone id: true}}
//
// Derived zones are never stored; they are computed from the world on every read. A
// file that cannot be read, does not decode or is of another version leaves the store
// empty and is set aside before the next change replaces it (model_file.h).
//
// Thread-safety: none of its own; the intelligence calls every operation under its lock
// (the world is read while it is held: the intelligence's lock comes first).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "intel/live_engine.h"
#include "intel/model_file.h"
#include "live/world.h"

namespace tarvel::intel {

inline constexpr const char kZonesFile[] = "zones.json";

// The refusals of the zone store.
inline constexpr const char kBadZoneID[] = "a zone id is its room id, a dot and a name";
inline constexpr const char kShortPolygon[] = "a polygon needs at least 3 points";
inline constexpr const char kCoverageNeedsEntity[] = "entity is required";

// A point of an outline on the floor plane, in metres. Its JSON form is the pair [x, z];
// anything else is refused when read.
struct ZonePoint {
  double X = 0;
  double Z = 0;
  friend bool operator==(const ZonePoint&, const ZonePoint&) = default;
};
void toJson(const ZonePoint& p, base::JsonWriter& w);
base::Status fromJson(const base::Json& j, ZonePoint& p, base::JsonDecoder& d);

struct Zone {
  std::string ID;      // the room id, a dot and a name: living.sofa
  std::string RoomID;
  std::string Kind;    // a canonical zone kind, or the owner's word ("custom" when none)
  std::string Name;    // the owner's label; omitted when empty
  std::string Source;  // "entity_geometry" (derived) or "manual"
  std::string EntityID;  // the world entity of a derived zone; omitted when empty
  std::vector<ZonePoint> Polygon;  // omitted when empty
};
void jsonFields(base::JsonRecord& r, Zone& z);

struct Coverage {
  std::string Entity;
  std::vector<std::string> Zones;  // in the owner's order
  bool Calibrated = false;
  std::string Note;  // omitted when empty
};
void jsonFields(base::JsonRecord& r, Coverage& c);

struct ZoneOccupancy {
  std::string ZoneID;
  std::string Room;
  std::string State;  // "unknown", "likely_empty", "likely_occupied" or "occupied"
  std::vector<std::string> Sensors;  // omitted when empty
  std::string Reason;
  base::Time At;
};
void jsonFields(base::JsonRecord& r, ZoneOccupancy& o);

struct ZoneDoc {
  int SchemaVersion = 1;
  std::map<std::string, Zone> Manual;
  std::map<std::string, intel::Coverage> Coverages;
  std::map<std::string, bool> Hidden;  // omitted when empty
};
void jsonFields(base::JsonRecord& r, ZoneDoc& d);

// The canonical zone kind of a world entity's category (compared lower-cased); "" for a
// category that gives no zone.
std::string_view zoneKindOf(std::string_view category);

// The entity's footprint widened by margin metres on every side, turned by its yaw, as
// four points with two decimals (trunc(v × 100 + 0.5) / 100). An entity without a width
// or depth counts as 1 m by 1 m.
std::vector<ZonePoint> footprint(double margin, const live::WorldEntity& e);

class ZoneStore {
 public:
  // Loads the file at path ("" keeps everything in memory).
  ZoneStore(std::string path, base::Logger log);

  // Every zone, derived from the world's entities (sorted by id) and manual, sorted by id.
  std::vector<Zone> list(const std::vector<live::WorldEntity>& entities) const;
  // Stores a manual zone; errors kBadZoneID, kShortPolygon.
  base::Result<Zone> put(Zone z);
  // Removes the manual zone of the id, or else hides the derived one.
  void remove(const std::string& id);
  // Stores a sensor's coverage over the current zones; errors kCoverageNeedsEntity,
  // "unknown zone " and the first id that is not a current zone.
  base::Result<Coverage> setCoverage(Coverage c, const std::vector<Zone>& current);
  // Every coverage entry, by entity id.
  std::vector<Coverage> coverages() const;
  const ZoneDoc& doc() const { return doc_; }

 private:
  void save();

  const base::Logger log_;
  ModelFile file_;
  ZoneDoc doc_;
};

// The occupancy of each zone, in the order given, from the coverage entries, the live
// engine's beliefs and observations, judged at now. Reads only the live engine: call it
// without the intelligence's lock.
std::vector<ZoneOccupancy> judgeZones(const std::vector<Zone>& zones, const std::vector<Coverage>& coverage,
                                      const LiveEngine& live, base::Time now);

}  // namespace tarvel::intel
