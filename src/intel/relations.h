// The relation graph: the intelligence's spatial knowledge of the home as typed edges
// between things (a lamp is near the sofa, a vase stands on a table, a motion sensor
// observes the sofa zone, the hall adjoins the kitchen, a modelled lamp is bound to a
// device). Almost every edge is derived afresh on each listing from the live world (its
// modelled objects with position and size, their bindings, the device identities and
// the observations), the zones and coverage (zones.h) and the room topology. The owner
// can add edges of their own; only those are stored, in relations.json, one space of
// indent, in the order they were added:
//
//   {"schemaVersion": 1, "user": [Relation, ...]}
//
// A file that cannot be read, does not decode or is of another version leaves the owner
// list empty and is set aside before the next change replaces it (model_file.h).
//
// Thread-safety: the store has none of its own (the intelligence calls it under its
// lock); buildGraph reads only its inputs and the live engine and is called without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "intel/live_engine.h"
#include "intel/model_file.h"
#include "intel/zones.h"

namespace tarvel::intel {

inline constexpr const char kRelationsFile[] = "relations.json";

// The refusal of an owner relation that is not one.
inline constexpr const char kBadRelation[] = "a relation needs a known type and two different ends";

struct Relation {
  std::string Subject;
  std::string Type;  // one of relationTypes
  std::string Object;
  std::string Source;
  double Strength = 0;  // 0 to 1
  std::vector<std::string> Evidence;  // omitted when empty
  std::int64_t Revision = 0;          // the world's bindings revision of the listing
  base::Time At;                      // when the owner added it; omitted when zero
};
void jsonFields(base::JsonRecord& r, Relation& x);

struct RelationDoc {
  int SchemaVersion = 1;
  std::vector<Relation> User;
};
void jsonFields(base::JsonRecord& r, RelationDoc& d);

// Whether the type is one of the ten relation types (compared exactly, upper case).
bool relationType(std::string_view type);

class RelationStore {
 public:
  // Loads the file at path ("" keeps everything in memory).
  RelationStore(std::string path, base::Logger log);

  // Stores an owner relation (subject, type, object and evidence of r) added at now
  // under the bindings revision, replacing one with the same three. Errors: kBadRelation,
  // and "%s is already inside %s (the owner said so); remove that first" for a second
  // "INSIDE" of one subject.
  base::Result<Relation> add(const Relation& r, base::Time now, std::int64_t revision);
  // Removes the first owner relation of exactly these three; false when none.
  bool remove(std::string_view subject, std::string_view type, std::string_view object);
  const std::vector<Relation>& owner() const { return doc_.User; }

 private:
  void save();

  const base::Logger log_;
  ModelFile file_;
  RelationDoc doc_;
};

// What a listing copies under the intelligence's lock.
struct GraphInputs {
  std::vector<Relation> owner;
  std::vector<Zone> zones;  // hidden ones left out, by id
  std::vector<Coverage> coverage;
  std::vector<std::pair<std::string, std::string>> adjacent;  // the topology's pairs
  std::int64_t revision = 0;                                  // the bindings revision
};

// The graph filtered by subject, type and object ("" matches everything), sorted by
// subject, type and object.
std::vector<Relation> buildGraph(const GraphInputs& in, const LiveEngine& live, std::string_view subject,
                                 std::string_view type, std::string_view object);

}  // namespace tarvel::intel
