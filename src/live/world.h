// World bindings: the links between the physical objects of the home's spatial model (a
// lamp drawn in the living room, a sensor pin on a wall) and the hub's devices. The
// spatial model is projected into WorldEntity records each time it is loaded or saved
// (SetProjection); a binding ties one world entity to one device and records who made
// it. Entities live in memory only; bindings persist in "world_bindings.json", one JSON
// object with one space of indent:
//
//   {"version": 1, "bindings": {world entity id: binding}, "revision": N}
//
// Sources rank from "auto_suggested" to "user_bound"; the rules only tell user sources
// ("user_confirmed", "user_bound") from the others: an automatic binding never replaces a
// user's binding nor takes a device the user bound elsewhere, and a user binding holds
// its device alone.
//
// A missing file starts the world empty. A file that cannot be read otherwise, does not
// parse or has another version is set aside (base::KeepDamaged) and the world starts
// empty; when it cannot be set aside, the world keeps its bindings in this process only
// and never writes the file. A failed write is ignored; the next change writes again.
// While the world is disabled (the live flag "worldDeviceBinding" off), Binding and
// EntityOfDevice find nothing; projecting, binding and listing still work.
//
// Thread-safe. One read-write lock: SetProjection, Bind and Unbind hold it for writing
// (and save while holding it), the readers for reading; ResolveConflict binds after
// releasing its read, and Suggest scores without the lock. The world calls no other
// component while holding it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "live/identity.h"

namespace tarvel::live {

inline constexpr const char kWorldFile[] = "world_bindings.json";

// Binding sources, from rank 0 to rank 5.
inline constexpr std::string_view kAutoSuggested = "auto_suggested";
inline constexpr std::string_view kRoomMatch = "room_match";
inline constexpr std::string_view kSpatialMatch = "spatial_match";
inline constexpr std::string_view kDeviceMetadata = "device_metadata";
inline constexpr std::string_view kUserConfirmed = "user_confirmed";
inline constexpr std::string_view kUserBound = "user_bound";
// "user_confirmed" and "user_bound".
bool ByUser(std::string_view source);

// The refusals of Bind and ResolveConflict.
inline constexpr const char kWeakerBinding[] = "a user-confirmed binding can only be changed by the user";
inline constexpr const char kNoSuchChoice[] = "no such binding choice";

// Three numbers. Their JSON form is an array [x, y, z], not an object, so the pair
// stays by hand.
struct Vec3 {
  double X = 0;
  double Y = 0;
  double Z = 0;
};
void toJson(const Vec3& v, base::JsonWriter& w);
base::Status fromJson(const base::Json& j, Vec3& v, base::JsonDecoder& d);

// One object of the spatial model.
struct WorldEntity {
  std::string ID;
  std::string Kind;  // "object", or "pin" for objects of category "device"
  std::string RoomID;
  std::string Category;
  std::string Label;
  Vec3 Position;
  Vec3 Size;
  double Yaw = 0;
  int Level = 0;
  std::vector<std::string> FormerIDs;  // ids the object had before; bindings follow them
  std::string LegacyDeviceID;          // the device placed on the object in the spatial model
};
void jsonFields(base::JsonRecord& r, WorldEntity& e);

struct WorldDeviceBinding {
  std::string WorldEntityID;
  std::string DeviceID;
  std::string EntityHint;  // the device's primary entity when the binding was made
  std::string Source;
  std::optional<double> Confidence;  // as given by whoever made the binding
  bool Confirmed = false;            // the source is a user source
  base::Time At;                     // when it was made (UTC); the zero time in Bind: now
  std::int64_t Revision = 0;         // the document revision it was stored at
  std::vector<std::string> Conflict;  // other devices bound under a former id, sorted, no repeats
  bool Orphan = false;                // the entity is missing from the last projection
  std::string LegacyRef;              // the spatial model's device placement it came from
};
void jsonFields(base::JsonRecord& r, WorldDeviceBinding& b);

struct Suggestion {
  std::string DeviceID;
  std::string Name;
  double Score = 0;  // three decimals
  std::string Source;
  std::vector<std::string> Reasons;  // "type_" + the device type, "same_room", "name"
};
void jsonFields(base::JsonRecord& r, Suggestion& s);

// The device types that fit an object category, in order of preference; null for a
// category missing from the table (which counts as "device", with no types).
const std::vector<std::string_view>* categoryTypes(std::string_view category);

class World {
 public:
  static constexpr std::size_t kMaxSuggestions = 8;

  // A world over path ("" keeps the bindings in memory only), enabled or not (fixed);
  // no entities until the first projection.
  World(std::string path, bool enabled);
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Replaces the entities with a new projection of the spatial model at its revision and
  // maintains the bindings: bindings of entities that came back lose their orphan mark,
  // bindings under a former id move to the entity's new id (or add a conflict there),
  // bindings of vanished entities are marked orphan, and device placements of the model
  // become "user_bound" bindings (and go when the placement goes).
  void SetProjection(std::vector<WorldEntity> entities, std::int64_t spatialRevision);

  // Stores b under its world entity id and returns it as stored. Refused with
  // kWeakerBinding when b's source is not a user source and the entity already has a
  // user binding, or another entity holds the device with one; *blocking then receives
  // that binding.
  base::Result<WorldDeviceBinding> Bind(WorldDeviceBinding b, WorldDeviceBinding* blocking = nullptr);
  // Settles a binding with the chosen device, its own or one of its conflict list, as
  // "user_confirmed". Errors: kNoSuchChoice.
  base::Status ResolveConflict(std::string_view entityID, std::string_view deviceID);
  // Removes the entity's binding when there is one.
  void Unbind(std::string_view entityID);

  // The entity's binding; none while the world is disabled.
  std::optional<WorldDeviceBinding> Binding(std::string_view entityID) const;
  // Every binding, sorted by world entity id.
  std::vector<WorldDeviceBinding> Bindings() const;
  // A binding of the device without conflicts and not orphaned, with its entity (an
  // empty entity when it is not projected); none while the world is disabled.
  std::optional<std::pair<WorldEntity, WorldDeviceBinding>> EntityOfDevice(std::string_view deviceID) const;
  std::optional<WorldEntity> Entity(std::string_view entityID) const;
  // The entities of a room (every entity for ""), sorted by id.
  std::vector<WorldEntity> Entities(std::string_view roomID) const;
  // The spatial revision last projected and the document's revision.
  std::pair<std::int64_t, std::int64_t> Revisions() const;
  // Up to eight devices for the entity, best first: the fitting device types of its
  // category, the same room and a matching name score; devices the user bound to other
  // entities are left out.
  std::vector<Suggestion> Suggest(std::string_view entityID, const std::vector<DeviceIdentity>& identities) const;
  bool Enabled() const { return enabled_; }
  // Whether the file is written (see the header comment).
  bool Persistent() const;

 private:
  struct Doc {
    int Version = 1;
    std::map<std::string, WorldDeviceBinding> Bindings;
    std::int64_t Revision = 0;
  };
  friend void jsonFields(base::JsonRecord& r, Doc& d);

  void load();
  void saveLocked();

  const std::string path_;
  const bool enabled_;

  mutable std::shared_mutex mu_;
  bool writable_ = true;                                      // guarded by mu_
  std::map<std::string, WorldEntity, std::less<>> entities_;  // guarded by mu_
  Doc doc_;                                                   // guarded by mu_
  std::int64_t spatialRev_ = 0;                               // guarded by mu_
  base::Time lastProject_;                                    // guarded by mu_
};

}  // namespace tarvel::live
