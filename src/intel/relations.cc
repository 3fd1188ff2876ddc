/*
 * Keeps the owner's own relations in a model file and derives the rest of the relation graph
 * afresh on each buildGraph call. The store loads its document once in the constructor; add and
 * remove change the in-memory owner list and rewrite the whole document through save. buildGraph
 * turns the live engine's objects, bindings, identities and observations, plus the zones, coverage
 * and adjacency it is given, into typed edges, appends the owner's edges, and sorts the lot. Every
 * edge, derived or owned, passes the same subject, type and object filter, where an empty filter
 * matches everything.
 */
#include "intel/relations.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "intel/shared.h"

namespace tarvel::intel {
namespace {

// relationType compares against these exactly, so "inside" in lower case is not a type.
constexpr std::string_view kRelationTypes[] = {"INSIDE",   "PART_OF",     "NEAR",       "SUPPORTED_BY", "ABOVE",
                                               "OBSERVES", "ADJACENT_TO", "BOUND_TO",   "CONTROLS",     "ATTACHED_TO"};

// The observation kinds of the sensors that observe their room or zones.
constexpr std::string_view kObservingKinds[] = {"door", "motion", "presence", "humidity", "illuminance", "temperature"};

// NEAR strength falls linearly from 1 at zero distance to 0 at this distance: 0.75 m gives 0.5,
// and 1.5 m still counts, with strength 0.
constexpr double kNearWithin = 1.5;  // metres between centres
// The same tolerance decides both SUPPORTED_BY and ABOVE.
constexpr double kTouching = 0.05;   // metres between a base and a top

bool oneOf(std::string_view word, const auto& set) { return std::find(std::begin(set), std::end(set), word) != std::end(set); }

}  // namespace

void jsonFields(base::JsonRecord& r, Relation& x) {
  r.Name("intel.Relation")
      .Field("subject", x.Subject)
      .Field("type", x.Type)
      .Field("object", x.Object)
      .Field("source", x.Source)
      .Field("strength", x.Strength)
      .Field("evidence", x.Evidence, base::kJsonOmitEmpty)
      .Field("revision", x.Revision);
  // Decoding always binds "at"; encoding writes it only for a non-zero time, so derived relations,
  // which leave At zero, carry no "at".
  if (r.reading() || !x.At.IsZero()) r.Field("at", x.At);
}

void jsonFields(base::JsonRecord& r, RelationDoc& d) {
  r.Name("intel.relDoc").Field("schemaVersion", d.SchemaVersion).Field("user", d.User);
}

bool relationType(std::string_view type) { return oneOf(type, kRelationTypes); }

RelationStore::RelationStore(std::string path, base::Logger log) : log_(log), file_(std::move(path), std::move(log)) {
  // Without a usable document the owner list stays empty.
  std::optional<base::Json> j = readDoc(file_, "schemaVersion", base::JsonKind::kNumber, log_);
  if (!j) return;
  RelationDoc doc;
  // A document that does not bind is handed to refuseDoc, and the owner list stays empty.
  if (!base::JsonDecoder().Bind(*j, doc).ok()) {
    refuseDoc(file_, log_);
    return;
  }
  // The version is set to 1, so the next save writes this version.
  doc.SchemaVersion = 1;
  doc_ = std::move(doc);
}

base::Result<Relation> RelationStore::add(const Relation& r, base::Time now, std::int64_t revision) {
  // Ends are checked after trimming, so "  " or "\t" counts as empty; identical ends are refused
  // too.
  if (!relationType(r.Type) || base::TrimSpace(r.Subject).empty() || base::TrimSpace(r.Object).empty() ||
      r.Subject == r.Object)
    return base::Error(kBadRelation);
  // Only an INSIDE to a different object is refused; the same object falls through and replaces
  // the older entry.
  if (r.Type == "INSIDE")
    for (const Relation& x : doc_.User)
      if (x.Subject == r.Subject && x.Type == "INSIDE" && x.Object != r.Object)
        return base::Error(fmt::format("{} is already inside {} (the owner said so); remove that first", r.Subject,
                                       x.Object));
  // Only subject, type, object and evidence come from r; source "user", strength 1, the revision
  // and the time are set here.
  Relation stored{r.Subject, r.Type, r.Object, "user", 1.0, r.Evidence, revision, now};
  // Erasing the same three before pushing keeps each triple once and moves a re-added one to the
  // end with the new time and revision.
  std::erase_if(doc_.User, [&](const Relation& x) {
    return x.Subject == r.Subject && x.Type == r.Type && x.Object == r.Object;
  });
  doc_.User.push_back(stored);
  save();
  return stored;
}

bool RelationStore::remove(std::string_view subject, std::string_view type, std::string_view object) {
  auto it = std::find_if(doc_.User.begin(), doc_.User.end(), [&](const Relation& x) {
    return x.Subject == subject && x.Type == type && x.Object == object;
  });
  // Because add keeps triples unique, the first match is the only one; derived edges are never in
  // this list, so they cannot be removed.
  if (it == doc_.User.end()) return false;
  doc_.User.erase(it);
  save();
  return true;
}

void RelationStore::save() { writeJSON(file_, doc_, log_); }

std::vector<Relation> buildGraph(const GraphInputs& in, const LiveEngine& live, std::string_view subject,
                                 std::string_view type, std::string_view object) {
  std::vector<Relation> out;
  auto derive = [&](std::string s, std::string_view t, std::string o, std::string_view source, double strength,
                    std::vector<std::string> evidence = {}) {
    // The filter is applied before building, and every derived edge gets the listing's revision
    // and a zero time.
    if ((!subject.empty() && s != subject) || (!type.empty() && t != type) || (!object.empty() && o != object)) return;
    out.push_back(Relation{std::move(s), std::string(t), std::move(o), std::string(source), strength,
                           std::move(evidence), in.revision, {}});
  };

  // The owner's "INSIDE" replaces the modelled room of an object.
  std::set<std::string, std::less<>> ownerInside;
  // Built from all owner relations, not just filtered ones, so an owner INSIDE hides the modelled
  // room even in listings filtered to another subject.
  for (const Relation& r : in.owner)
    if (r.Type == "INSIDE") ownerInside.insert(r.Subject);

  const std::vector<live::WorldEntity> entities = live.WorldEntities();
  for (const live::WorldEntity& e : entities) {
    if (!e.RoomID.empty() && !ownerInside.contains(e.ID)) derive(e.ID, "INSIDE", e.RoomID, "spatial_model", 1.0);
    std::optional<live::WorldDeviceBinding> b = live.WorldBinding(e.ID);
    // A binding with a conflict or marked orphan gives no BOUND_TO; the evidence is the binding's
    // own source. Bindings with no world entity are never reached.
    if (b && b->Conflict.empty() && !b->Orphan) derive(e.ID, "BOUND_TO", b->DeviceID, "binding", 1.0, {b->Source});
  }

  // All ordered pairs are visited: NEAR takes each unordered pair once (i < j), while SUPPORTED_BY
  // and ABOVE need both orders because a is always the one on top.
  for (std::size_t i = 0; i < entities.size(); i++) {
    const live::WorldEntity& a = entities[i];
    if (a.RoomID.empty()) continue;
    for (std::size_t j = 0; j < entities.size(); j++) {
      const live::WorldEntity& b = entities[j];
      if (i == j || a.RoomID != b.RoomID) continue;
      const double dx = a.Position.X - b.Position.X, dz = a.Position.Z - b.Position.Z;
      // Distance is on the floor plane (X and Z); height plays no part.
      const double d = std::sqrt(dx * dx + dz * dz);
      // Each unordered pair is measured once.
      if (i < j && d <= kNearWithin) {
        std::string evidence = fmt::format("{:.2f}m", d);
        // Strength is 1 - d / 1.5, so 0.75 m gives 0.5.
        double strength = round2(1 - d / kNearWithin);
        derive(a.ID, "NEAR", b.ID, "spatial_model", strength, {evidence});
        derive(b.ID, "NEAR", a.ID, "spatial_model", strength, {evidence});
      }
      // Boxes aligned with the axes, yaw ignored; each direction on its own.
      if (a.Size.Y <= 0 || b.Size.Y <= 0) continue;
      // Footprints overlap when the centre gap on each axis is at most half the two sizes: a vase
      // at X 2.3 over a table at X 2 with widths 0.2 and 1.2 has 0.3 ≤ 0.7.
      if (std::abs(dx) > a.Size.X / 2 + b.Size.X / 2 || std::abs(dz) > a.Size.Z / 2 + b.Size.Z / 2) continue;
      const double base = a.Position.Y, top = b.Position.Y + b.Size.Y;
      // Position.Y is the base and Position.Y + Size.Y the top: a vase base at 0.77 over a table
      // top at 0.75 is 0.02 off, so supported; a base more than 0.05 above is ABOVE, and a lower
      // one gives nothing.
      if (std::abs(base - top) <= kTouching)
        derive(a.ID, "SUPPORTED_BY", b.ID, "spatial_model", 0.6, {"base_on_top", "approximate_footprint"});
      else if (base > top + kTouching)
        derive(a.ID, "ABOVE", b.ID, "spatial_model", 0.5, {"higher", "approximate_footprint"});
    }
  }

  for (const Zone& z : in.zones) derive(z.ID, "PART_OF", z.RoomID, z.Source, 1.0);

  std::map<std::string, const Coverage*, std::less<>> coverage;
  for (const Coverage& c : in.coverage) coverage[c.Entity] = &c;
  std::map<std::string, live::Observation, std::less<>> observed;
  // Observations are keyed by entity; emplace keeps the first of any duplicates.
  for (live::Observation& o : live.Observations("")) observed.emplace(o.EntityID, std::move(o));
  for (const live::DeviceIdentity& id : live.Identities()) {
    // A device without an area yields no edges, not even for its sensors.
    if (id.AreaID.empty()) continue;
    derive(id.ID, "INSIDE", id.AreaID, "device_registry", 0.9);
    for (const std::string& entity : id.EntityIDs) {
      auto o = observed.find(entity);
      // Entities without an observation, or whose kind is not an observing one (a battery level,
      // say), observe nothing.
      if (o == observed.end() || !oneOf(o->second.Kind, kObservingKinds)) continue;
      auto c = coverage.find(entity);
      // Coverage with zones gives one edge per zone, 1 when calibrated and 0.6 when not; coverage
      // with no zones, or none at all, falls back to the device's area at 0.7 with the kind as
      // evidence.
      if (c != coverage.end() && !c->second->Zones.empty()) {
        for (const std::string& zone : c->second->Zones)
          derive(entity, "OBSERVES", zone, "coverage", c->second->Calibrated ? 1.0 : 0.6);
      } else {
        derive(entity, "OBSERVES", id.AreaID, "device_registry", 0.7, {o->second.Kind});
      }
    }
  }

  for (const auto& [first, second] : in.adjacent) {
    derive(first, "ADJACENT_TO", second, "spatial_model", 1.0, {"door_or_opening"});
    derive(second, "ADJACENT_TO", first, "spatial_model", 1.0, {"door_or_opening"});
  }

  // Owner edges keep their own source, strength, evidence and time; only the revision is replaced
  // with the listing's.
  for (const Relation& r : in.owner) {
    if ((!subject.empty() && r.Subject != subject) || (!type.empty() && r.Type != type) ||
        (!object.empty() && r.Object != object))
      continue;
    out.push_back(r);
    out.back().Revision = in.revision;
  }

  // Stable, so edges with the same three keep their order of derivation, derived before owned.
  std::stable_sort(out.begin(), out.end(), [](const Relation& x, const Relation& y) {
    if (x.Subject != y.Subject) return x.Subject < y.Subject;
    if (x.Type != y.Type) return x.Type < y.Type;
    return x.Object < y.Object;
  });
  return out;
}

}  // namespace tarvel::intel
