// Device identities: one record per device of the hub's model that the rest of the hub
// can look up by any name it meets (the hub's device id, any of the device's Home
// Assistant entity ids or device ids). With aliasing on (the live flag
// "unifiedDeviceIdentity") the identities also remember, across restarts, which device
// each entity belonged to, keyed by a stable key that survives changes of entity ids, so
// that an old device id or an old entity id still resolves to the device that now
// carries it. That memory is "identity.json" in the data directory, one JSON object with
// one space of indent:
//
//   {"version": 1, "aliases": {former id: device id}, "keys": {stable key: device id},
//    "entities": {entity id: stable key}, "updated": UTC time of the last change}
//
// A file that cannot be read because it is missing starts the identities empty. One that
// cannot be read otherwise, does not parse or has another version is set aside
// (base::KeepDamaged) and the identities start empty; when it cannot be set aside they
// keep their memory in this process only and never write the file, so it stays for a
// person to look at. A failed write is ignored; the next change writes again.
//
// Thread-safe. One read-write lock guards everything but the failure counter, which is
// atomic; Update holds it for writing through the whole rebuild and the save, the readers
// hold it for reading. The identities call no other component while holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "model/device.h"

namespace tarvel::live {

inline constexpr const char kIdentityFile[] = "identity.json";

// How an identity was formed.
inline constexpr std::string_view kIdentityMerged = "merged";           // two or more Home Assistant devices
inline constexpr std::string_view kIdentityHADevice = "ha-device";      // one Home Assistant device
inline constexpr std::string_view kIdentityUniqueID = "ha-unique-id";   // loose entities; the first has a unique id
inline constexpr std::string_view kIdentityEntityID = "ha-entity-id";   // loose entities without one, or none

struct DeviceIdentity {
  std::string ID;  // the hub's device id
  std::string Name;
  std::string HADeviceID;                // the Home Assistant device it stands for
  std::vector<std::string> HADeviceIDs;  // every Home Assistant device merged into it
  std::vector<std::string> EntityIDs;    // in the model's order
  std::string PrimaryEntity;             // the first entity id; "" without entities
  std::string Platform;                  // the primary entity's integration
  std::string AreaID;                    // the device's room in the model
  std::string Type;                      // the model's device type
  std::string DeviceClass;               // the primary entity's "device_class"
  model::Capabilities Capabilities;
  std::string Manufacturer;
  std::string Model;
  bool Available = false;  // the device is online
  std::string Source;      // kIdentityMerged, ...
  std::vector<std::string> Aliases;  // former ids that now lead straight here, sorted
};
void jsonFields(base::JsonRecord& r, DeviceIdentity& d);

// The stable key of an entity: platform ":" domain ":" unique id when the registry has
// the entity with a non-empty unique id, else "entity:" followed by the entity id.
std::string stableKey(std::string_view entityID, const model::Snapshot& snap);

class Identities {
 public:
  static constexpr std::size_t kMaxEntities = 20000;  // stored entity ids before the gone ones are dropped
  static constexpr int kMaxAliasSteps = 6;

  // Identities over path ("" keeps them in memory only), with aliasing on or off (fixed).
  // Reads the stored document; empty until the first Update.
  Identities(std::string path, bool aliasing);
  Identities(const Identities&) = delete;
  Identities& operator=(const Identities&) = delete;

  // Rebuilds every identity from a newly built model and the snapshot it was built from
  // and, with aliasing on, the stored maps; saves them when they changed. Returns
  // whether the stored document changed. Raises the revision every time.
  bool Update(const model::Built& built, const model::Snapshot& snap);

  // The identity a reference leads to: a device id, an entity id, a Home Assistant device
  // id or, with aliasing on, a former id (at most six alias steps). Null when none; a
  // miss counts as a failure. The record is shared and must be treated as read-only.
  std::shared_ptr<const DeviceIdentity> Resolve(std::string_view ref) const;
  // Resolve without counting a miss, for readers that only look (the health check).
  std::shared_ptr<const DeviceIdentity> Lookup(std::string_view ref) const;
  // Copies of every current identity, sorted by id.
  std::vector<DeviceIdentity> All() const;
  std::uint64_t Revision() const;
  std::int64_t Failures() const { return failures_.load(); }
  // The stored alias keys that lead to no current device, sorted (not counted as failures).
  std::vector<std::string> UnresolvedAliases() const;
  // Whether the file is written (false without a path and after a damaged file could not
  // be set aside).
  bool Persistent() const { return !path_.empty() && writable_; }

 private:
  struct Doc {
    int Version = 1;
    std::map<std::string, std::string> Aliases;
    std::map<std::string, std::string> Keys;
    std::map<std::string, std::string> Entities;
    base::Time Updated;
  };
  friend void jsonFields(base::JsonRecord& r, Doc& d);

  void load();
  const DeviceIdentity* resolveLocked(std::string_view ref) const;
  void saveLocked();

  const std::string path_;
  const bool aliasing_;

  mutable std::shared_mutex mu_;
  bool writable_ = true;  // guarded by mu_; false once a damaged file stayed in place
  Doc doc_;               // guarded by mu_
  std::map<std::string, std::shared_ptr<const DeviceIdentity>, std::less<>> current_;  // guarded by mu_
  std::map<std::string, std::string, std::less<>> byEntity_;  // guarded by mu_; entity id to device id
  std::map<std::string, std::string, std::less<>> byHA_;      // guarded by mu_; HA device id to device id
  std::uint64_t revision_ = 0;                                // guarded by mu_
  mutable std::atomic<std::int64_t> failures_{0};
};

}  // namespace tarvel::live
