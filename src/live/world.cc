/*
 * Keeps the links between projected spatial-model objects and hub devices: a table maps object
 * categories to device types, JSON field mappings serialize the records, and World holds entities
 * in memory and bindings in a versioned document. The constructor loads the document once. Each
 * mutator takes the write lock, raises doc_.Revision when something changes, and saves while still
 * locked. SetProjection reconciles stored bindings with a new entity set in two passes: first id
 * moves and orphan marks, then model placements. Bind keeps user bindings ahead of automatic ones,
 * and Suggest scores device identities against an entity's category, room and label after dropping
 * the lock.
 */
#include "live/world.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "base/json_record.h"
#include "live/state_file.h"
#include "base/text.h"

namespace tarvel::live {
namespace {

// 64 << 20 is 64 MiB, the size limit passed to loadStateFile.
constexpr std::size_t kMaxWorldFile = 64 << 20;

using Types = std::vector<std::string_view>;

// An empty Types list makes Suggest skip type filtering and type scoring for that category.
struct CategoryRow {
  std::string_view category;
  Types types;
};

// The object categories and the device types that fit them, in order of preference.
const std::vector<CategoryRow>& categoryTable() {
  // The table is built once, on first use, by an immediately invoked lambda; a function-local
  // static is initialized thread-safely. Its string_views point at literals, so they never dangle.
  static const std::vector<CategoryRow> table = [] {
    const Types lights{"light", "switch"};
    const Types humid{"humidifier", "switch"};
    const Types appliance{"switch", "sensor"};
    // Order within each list matters: Suggest gives the first type 0.5 and each later one 0.1
    // less. For "fan", a "climate" device starts at 0.3.
    return std::vector<CategoryRow>{
        {"device", {}},
        {"lamp", lights},
        {"floor_lamp", lights},
        {"ceiling_light", lights},
        {"chandelier", lights},
        {"light_strip", lights},
        {"air_conditioner", {"climate", "fan"}},
        {"fan", {"fan", "switch", "climate"}},
        {"curtain", {"cover"}},
        {"air_purifier", {"fan", "humidifier", "switch"}},
        {"humidifier", humid},
        {"dehumidifier", humid},
        {"tv", {"media_player", "switch"}},
        {"speaker", {"media_player"}},
        {"fridge", {"sensor", "switch"}},
        {"washer", appliance},
        {"dryer", appliance},
        {"dishwasher", appliance},
        {"oven", appliance},
        {"microwave", appliance},
        {"robot_vacuum", {"vacuum"}},
        {"camera", {"camera"}},
        {"lock", {"lock"}},
        {"sensor", {"sensor", "binary_sensor"}},
        {"router", {"sensor", "switch"}},
        {"plug", {"switch"}},
        {"switch", {"switch", "light"}},
    };
  }();
  return table;
}

// Rounds half up to three decimals and clears float noise from sums. For example,
// 0.30000000000000004 * 1000 + 0.5 truncates to 300, which gives 0.3.
double threeDecimals(double v) { return std::trunc(v * 1000 + 0.5) / 1000; }

// Precondition: list is already sorted. lower_bound finds the insertion point, and the insert is
// skipped when an equal value is already there, so the list stays sorted without repeats.
void addSorted(std::vector<std::string>& list, const std::string& v) {
  auto at = std::lower_bound(list.begin(), list.end(), v);
  if (at == list.end() || *at != v) list.insert(at, v);
}

}  // namespace

bool ByUser(std::string_view source) { return source == kUserConfirmed || source == kUserBound; }

void toJson(const Vec3& v, base::JsonWriter& w) {
  w.BeginArray();
  w.Double(v.X);
  w.Double(v.Y);
  w.Double(v.Z);
  w.EndArray();
}

// Decodes into a vector of any length first, then rejects any count other than three; v is
// untouched on error.
base::Status fromJson(const base::Json& j, Vec3& v, base::JsonDecoder& d) {
  std::vector<double> xyz;
  RETURN_IF_ERROR(base::fromJson(j, xyz, d));
  if (xyz.size() != 3) return base::Error("json: a position or size is three numbers");
  v = {xyz[0], xyz[1], xyz[2]};
  return base::Ok();
}

// Fields marked kJsonOmitEmpty are not written when empty or zero, and keep their defaults when
// absent on read.
void jsonFields(base::JsonRecord& r, WorldEntity& e) {
  r.Name("live.WorldEntity")
      .Field("id", e.ID)
      .Field("kind", e.Kind)
      .Field("roomId", e.RoomID, base::kJsonOmitEmpty)
      .Field("category", e.Category)
      .Field("label", e.Label, base::kJsonOmitEmpty)
      .Field("position", e.Position)
      .Field("size", e.Size)
      .Field("yaw", e.Yaw, base::kJsonOmitEmpty)
      .Field("level", e.Level)
      .Field("formerIds", e.FormerIDs, base::kJsonOmitEmpty)
      .Field("legacyDeviceId", e.LegacyDeviceID, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, WorldDeviceBinding& b) {
  r.Name("live.WorldDeviceBinding")
      .Field("worldEntityId", b.WorldEntityID)
      .Field("deviceId", b.DeviceID)
      .Field("entityHint", b.EntityHint, base::kJsonOmitEmpty)
      .Field("source", b.Source)
      .Field("confidence", b.Confidence, base::kJsonOmitEmpty)
      .Field("confirmed", b.Confirmed)
      .Field("at", b.At)
      .Field("revision", b.Revision)
      .Field("conflict", b.Conflict, base::kJsonOmitEmpty)
      .Field("orphan", b.Orphan, base::kJsonOmitEmpty)
      .Field("legacyRef", b.LegacyRef, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Suggestion& s) {
  r.Name("live.Suggestion")
      .Field("deviceId", s.DeviceID)
      .Field("name", s.Name)
      .Field("score", s.Score)
      .Field("source", s.Source)
      .Field("reasons", s.Reasons);
}

// Only bindings and the revision are persisted; entities and the spatial revision come back with
// the next projection.
void jsonFields(base::JsonRecord& r, World::Doc& d) {
  r.Name("live.worldDoc").Field("version", d.Version).Field("bindings", d.Bindings).Field("revision", d.Revision);
}

// Linear scan with an exact, case-sensitive match; Suggest lowercases the category first. The
// pointer refers into the static table.
const std::vector<std::string_view>* categoryTypes(std::string_view category) {
  for (const CategoryRow& row : categoryTable())
    if (row.category == category) return &row.types;
  return nullptr;
}

// load runs before the object can be shared, so it touches doc_ and writable_ without locking mu_.
World::World(std::string path, bool enabled) : path_(std::move(path)), enabled_(enabled) { load(); }

void World::load() {
  // Decoding goes into a local Doc, so a rejected file leaves doc_ at its empty default.
  writable_ = loadStateFile(path_, kMaxWorldFile, [this](std::string_view bytes) {
    Doc doc;
    // Doc defaults Version to 1, so without this reset a file lacking "version" would pass the
    // check.
    doc.Version = 0;  // a document without a version is not one of ours
    if (!base::DecodeJson(bytes, doc).ok() || doc.Version != 1) return false;
    doc_ = std::move(doc);
    return true;
  });
}

bool World::Persistent() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return !path_.empty() && writable_;
}

// The caller must hold mu_ for writing, because doc_ is serialized inside the callback.
void World::saveLocked() {
  if (path_.empty() || !writable_) return;
  saveStateFile(path_, [this](base::JsonWriter& w) { toJson(doc_, w); });
}

void World::SetProjection(std::vector<WorldEntity> entities, std::int64_t spatialRevision) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // If the projection repeats an id, the later entity wins in entities_ while order lists the id
  // twice.
  entities_.clear();
  std::map<std::string, std::string> formerOf;  // former id -> the entity that had it
  std::vector<std::string> order;               // the projection's order
  order.reserve(entities.size());
  for (WorldEntity& e : entities) {
    order.push_back(e.ID);
    // emplace never overwrites, so when two entities claim the same former id, the earlier one
    // receives the binding.
    for (const std::string& former : e.FormerIDs) formerOf.emplace(former, e.ID);
    std::string id = e.ID;
    entities_.insert_or_assign(std::move(id), std::move(e));
  }
  spatialRev_ = spatialRevision;
  lastProject_ = base::Time::Now().UTC();

  bool changed = false;
  auto& bindings = doc_.Bindings;
  // Keys are copied first because the walk erases and inserts bindings, which would disturb
  // iteration over the map itself.
  std::vector<std::string> keys;
  for (const auto& [id, _] : bindings) keys.push_back(id);
  for (const std::string& id : keys) {
    auto it = bindings.find(id);
    if (it == bindings.end()) continue;  // moved away earlier in this walk
    WorldDeviceBinding& b = it->second;
    if (entities_.contains(id)) {
      if (b.Orphan) {
        b.Orphan = false;
        changed = true;
      }
      continue;
    }
    // Example: a binding for D1 sits under "a", and entity "b" lists "a" as a former id. If "b"
    // has no binding, the binding moves to "b". If "b" holds D2, the binding under "a" is dropped
    // and D1 joins b's Conflict. If "b" holds D1, the binding is simply dropped.
    if (auto former = formerOf.find(id); former != formerOf.end()) {
      WorldDeviceBinding moved = std::move(b);
      bindings.erase(it);
      changed = true;
      const std::string& to = former->second;
      auto held = bindings.find(to);
      if (held == bindings.end()) {
        moved.WorldEntityID = to;
        // Clearing LegacyRef makes the placement pass below adopt the moved binding rather than
        // replace it, and keeps the binding from being removed when the entity has no placement.
        moved.LegacyRef.clear();
        bindings.emplace(to, std::move(moved));
      } else if (held->second.DeviceID != moved.DeviceID) {
        addSorted(held->second.Conflict, moved.DeviceID);
      }
      continue;
    }
    // A missing, unrenamed entity keeps its binding, flagged so EntityOfDevice skips it; a later
    // projection that brings the id back clears the flag.
    if (!b.Orphan) {
      b.Orphan = true;
      changed = true;
    }
  }

  // Device placements of the model, in the projection's order.
  for (const std::string& id : order) {
    // find cannot fail, because every id in order was inserted above.
    const std::string& placed = entities_.find(id)->second.LegacyDeviceID;
    auto held = bindings.find(id);
    // Without a placement, only bindings that came from a placement (non-empty LegacyRef) are
    // removed; bindings made through Bind stay.
    if (placed.empty()) {
      if (held != bindings.end() && !held->second.LegacyRef.empty()) {
        bindings.erase(held);
        changed = true;
      }
      continue;
    }
    // A binding made through Bind or moved here adopts the placement as its LegacyRef but keeps
    // its own device. Only a later change of placement replaces it.
    if (held != bindings.end() && held->second.LegacyRef.empty()) {
      held->second.LegacyRef = placed;
      changed = true;
      continue;
    }
    if (held != bindings.end() && held->second.LegacyRef == placed) continue;
    // Each new placement binding takes its own revision, and the final bump adds one more.
    // Starting at 10, two new placements are stored at 11 and 12, and the document ends at 13.
    ++doc_.Revision;
    WorldDeviceBinding b;
    b.WorldEntityID = id;
    b.DeviceID = placed;
    b.Source = kUserBound;
    b.Confirmed = true;
    b.At = base::Time::Now().UTC();
    b.Revision = doc_.Revision;
    b.LegacyRef = placed;
    // Unlike a user Bind, this does not take the device away from other entities.
    bindings.insert_or_assign(id, std::move(b));
    changed = true;
  }
  if (changed) {
    ++doc_.Revision;
    saveLocked();
  }
}

base::Result<WorldDeviceBinding> World::Bind(WorldDeviceBinding b, WorldDeviceBinding* blocking) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto& bindings = doc_.Bindings;
  const bool user = ByUser(b.Source);
  // User sources skip both checks below; automatic sources are tested against the target entity
  // and against every other holder of the device.
  if (!user) {
    auto refuse = [&](const WorldDeviceBinding& held) -> base::Result<WorldDeviceBinding> {
      if (blocking) *blocking = held;
      return base::Error(kWeakerBinding);
    };
    if (auto held = bindings.find(b.WorldEntityID); held != bindings.end() && ByUser(held->second.Source))
      return refuse(held->second);
    for (const auto& [id, held] : bindings)
      if (id != b.WorldEntityID && held.DeviceID == b.DeviceID && ByUser(held.Source)) return refuse(held);
  }
  ++doc_.Revision;
  // A caller-supplied At is kept; only the zero time is replaced.
  if (b.At.IsZero()) b.At = base::Time::Now().UTC();
  // Confirmed is derived from the source, whatever the caller passed. Conflict and Orphan are
  // reset, so a rebind settles a conflicted or orphaned binding.
  b.Confirmed = user;
  b.Revision = doc_.Revision;
  b.Conflict.clear();
  b.Orphan = false;
  // Automatic bindings may share a device with other automatic bindings; a user binding removes
  // every other holder of its device.
  if (user)
    std::erase_if(bindings, [&](const auto& kv) { return kv.first != b.WorldEntityID && kv.second.DeviceID == b.DeviceID; });
  bindings.insert_or_assign(b.WorldEntityID, b);
  saveLocked();
  return b;
}

base::Status World::ResolveConflict(std::string_view entityID, std::string_view deviceID) {
  std::optional<WorldDeviceBinding> held;
  {
    // std::shared_mutex is not recursive, so the read lock is released before Bind takes the write
    // lock.
    std::shared_lock<std::shared_mutex> g(mu_);
    if (auto it = doc_.Bindings.find(std::string(entityID)); it != doc_.Bindings.end()) held = it->second;
  }
  // Example: the binding holds D1 with Conflict [D2]. Choosing D1 or D2 proceeds, while D3 gets
  // kNoSuchChoice.
  if (!held || (held->DeviceID != deviceID &&
                std::find(held->Conflict.begin(), held->Conflict.end(), deviceID) == held->Conflict.end()))
    return base::Error(kNoSuchChoice);
  WorldDeviceBinding b;
  b.WorldEntityID = std::string(entityID);
  b.DeviceID = std::string(deviceID);
  // Because this is a user source, Bind skips its refusal checks, empties Conflict and takes the
  // device from other entities.
  b.Source = kUserConfirmed;
  base::Result<WorldDeviceBinding> bound = Bind(std::move(b));
  if (!bound.ok()) return bound.error();
  return base::Ok();
}

void World::Unbind(std::string_view entityID) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // When nothing was removed, the revision and the file stay untouched.
  if (doc_.Bindings.erase(std::string(entityID)) == 0) return;
  ++doc_.Revision;
  saveLocked();
}

std::optional<WorldDeviceBinding> World::Binding(std::string_view entityID) const {
  // enabled_ is const, so it is read without the lock.
  if (!enabled_) return std::nullopt;
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = doc_.Bindings.find(std::string(entityID));
  if (it == doc_.Bindings.end()) return std::nullopt;
  return it->second;
}

std::vector<WorldDeviceBinding> World::Bindings() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<WorldDeviceBinding> out;
  out.reserve(doc_.Bindings.size());
  for (const auto& [_, b] : doc_.Bindings) out.push_back(b);
  return out;
}

std::optional<std::pair<WorldEntity, WorldDeviceBinding>> World::EntityOfDevice(std::string_view deviceID) const {
  if (!enabled_) return std::nullopt;
  std::shared_lock<std::shared_mutex> g(mu_);
  // The first eligible binding in entity-id order wins when several entities share the device.
  // Before the first projection, entities_ is empty, so the pair carries an empty entity.
  for (const auto& [id, b] : doc_.Bindings) {
    if (b.DeviceID != deviceID || !b.Conflict.empty() || b.Orphan) continue;
    auto e = entities_.find(id);
    return std::make_pair(e == entities_.end() ? WorldEntity{} : e->second, b);
  }
  return std::nullopt;
}

std::optional<WorldEntity> World::Entity(std::string_view entityID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  // entities_ uses std::less<>, so find accepts the string_view without building a string.
  auto it = entities_.find(entityID);
  if (it == entities_.end()) return std::nullopt;
  return it->second;
}

std::vector<WorldEntity> World::Entities(std::string_view roomID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<WorldEntity> out;
  // The map keeps ids ordered, so out is sorted by id.
  for (const auto& [_, e] : entities_)
    if (roomID.empty() || e.RoomID == roomID) out.push_back(e);
  return out;
}

std::pair<std::int64_t, std::int64_t> World::Revisions() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return {spatialRev_, doc_.Revision};
}

std::vector<Suggestion> World::Suggest(std::string_view entityID, const std::vector<DeviceIdentity>& identities) const {
  std::optional<WorldEntity> entity;
  std::set<std::string> takenByUser;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    if (auto it = entities_.find(entityID); it != entities_.end()) entity = it->second;
    for (const auto& [id, b] : doc_.Bindings)
      if (id != entityID && ByUser(b.Source)) takenByUser.insert(b.DeviceID);
  }
  if (!entity) return {};

  // An unknown category (null) or "device" (empty list) skips the type filter. Every device then
  // starts at 0 and is kept only on a room or name match.
  const Types* types = categoryTypes(base::ToLower(entity->Category));
  std::vector<Suggestion> out;
  for (const DeviceIdentity& d : identities) {
    if (takenByUser.contains(d.ID)) continue;
    Suggestion s;
    s.DeviceID = d.ID;
    s.Name = d.Name;
    s.Source = kAutoSuggested;
    // With a type list, devices of other types are dropped outright.
    if (types != nullptr && !types->empty()) {
      auto at = std::find(types->begin(), types->end(), d.Type);
      if (at == types->end()) continue;
      // Example: for a "lamp", a "switch" device (index 1) scores 0.4, a same-room match makes
      // 0.8, and a label containing the device name makes 1.0 with Source kDeviceMetadata, because
      // the last matching rule sets Source.
      s.Score = 0.5 - 0.1 * static_cast<double>(at - types->begin());
      s.Reasons.push_back("type_" + d.Type);
    }
    if (!entity->RoomID.empty() && entity->RoomID == d.AreaID) {
      s.Score += 0.4;
      s.Source = kRoomMatch;
      s.Reasons.push_back("same_room");
    }
    const std::string& label = entity->Label;
    // The name match is a case-sensitive substring test in either direction.
    if (!label.empty() && !d.Name.empty() &&
        (label.find(d.Name) != std::string::npos || d.Name.find(label) != std::string::npos)) {
      s.Score += 0.2;
      s.Source = kDeviceMetadata;
      s.Reasons.push_back("name");
    }
    s.Score = threeDecimals(s.Score);
    // Score > 0 drops devices that matched nothing when no type list applies.
    if (s.Score > 0) out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const Suggestion& a, const Suggestion& b) {
    // Ties fall back to device id, so equal scores come out in a fixed order.
    return a.Score != b.Score ? a.Score > b.Score : a.DeviceID < b.DeviceID;
  });
  // The list is cut after sorting, so the highest scores remain.
  if (out.size() > kMaxSuggestions) out.resize(kMaxSuggestions);
  return out;
}

}  // namespace tarvel::live
