/*
 * Builds one identity record per device of a newly built model and answers lookups by device id,
 * entity id or Home Assistant device id. Update first assembles the new identities and two index
 * maps in locals. With aliasing on, it folds each entity's stable key into the stored document, so
 * that ids no longer current become aliases of the device that now carries the key. It then swaps
 * the results into the members and saves only when the document changed. Readers take the shared
 * lock and go through resolveLocked, which follows alias chains only when aliasing is on. The
 * constructor loads the document once, and saveLocked writes it under the exclusive lock.
 */
#include "live/identity.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/json_record.h"
#include "live/state_file.h"

namespace tarvel::live {
namespace {

// Identity files hold a few maps of ids; anything far larger is not one.
constexpr std::size_t kMaxIdentityFile = 64 << 20;

// Records key -> value in m; true when that changed what m held.
bool record(std::map<std::string, std::string>& m, const std::string& key, const std::string& value) {
  // try_emplace leaves an existing entry untouched, so an existing key reports no change only when
  // it already holds the same value; otherwise the value is overwritten and the change is
  // reported.
  auto [it, inserted] = m.try_emplace(key, value);
  if (inserted) return true;
  if (it->second == value) return false;
  it->second = value;
  return true;
}

// Platform and device class come from the first entity only, so a device without entities keeps
// both empty.
DeviceIdentity buildIdentity(const model::Device& d, const model::Group& g, const model::Snapshot& snap) {
  DeviceIdentity id;
  id.ID = d.ID;
  id.Name = d.Name;
  id.HADeviceID = g.HADeviceID;
  id.HADeviceIDs = g.HADeviceIDs;
  id.EntityIDs = g.Entities;
  id.AreaID = d.Room;
  id.Type = d.Type;
  id.Capabilities = d.Caps;
  id.Manufacturer = d.Manufacturer;
  id.Model = d.Model;
  id.Available = d.Online;
  if (!g.Entities.empty()) {
    id.PrimaryEntity = g.Entities.front();
    if (auto reg = snap.Entities.find(id.PrimaryEntity); reg != snap.Entities.end()) id.Platform = reg->second.platform;
    if (auto st = snap.States.find(id.PrimaryEntity); st != snap.States.end())
      if (const base::Json* dc = st->second.attributes.Find("device_class"); dc && dc->is_string())
        id.DeviceClass = dc->string_value();
  }
  // The first rule that fits picks the source. Two or more merged devices give "merged", and one
  // Home Assistant id in either field gives "ha-device". Loose entities give "ha-unique-id" only
  // when the first one's key is registry-based, e.g. "demo:light:42" rather than
  // "entity:light.desk".
  if (g.HADeviceIDs.size() >= 2)
    id.Source = kIdentityMerged;
  else if (g.HADeviceIDs.size() == 1 || !g.HADeviceID.empty())
    id.Source = kIdentityHADevice;
  else if (!g.Entities.empty() && !stableKey(g.Entities.front(), snap).starts_with("entity:"))
    id.Source = kIdentityUniqueID;
  else
    id.Source = kIdentityEntityID;
  return id;
}

}  // namespace

void jsonFields(base::JsonRecord& r, DeviceIdentity& d) {
  r.Name("live.DeviceIdentity")
      .Field("id", d.ID)
      .Field("name", d.Name)
      .Field("haDeviceId", d.HADeviceID, base::kJsonOmitEmpty)
      .Field("haDeviceIds", d.HADeviceIDs, base::kJsonOmitEmpty)
      .Field("entityIds", d.EntityIDs)
      .Field("primaryEntity", d.PrimaryEntity)
      .Field("platform", d.Platform, base::kJsonOmitEmpty)
      .Field("areaId", d.AreaID, base::kJsonOmitEmpty)
      .Field("type", d.Type)
      .Field("deviceClass", d.DeviceClass, base::kJsonOmitEmpty)
      .Field("capabilities", d.Capabilities)
      .Field("manufacturer", d.Manufacturer, base::kJsonOmitEmpty)
      .Field("model", d.Model, base::kJsonOmitEmpty)
      .Field("available", d.Available)
      .Field("source", d.Source)
      .Field("aliases", d.Aliases, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Identities::Doc& d) {
  r.Name("live.identityDoc")
      .Field("version", d.Version)
      .Field("aliases", d.Aliases)
      .Field("keys", d.Keys)
      .Field("entities", d.Entities)
      .Field("updated", d.Updated);
}

std::string stableKey(std::string_view entityID, const model::Snapshot& snap) {
  if (auto it = snap.Entities.find(std::string(entityID)); it != snap.Entities.end() && !it->second.unique_id.empty())
    return it->second.platform + ":" + model::Domain(entityID) + ":" + it->second.unique_id;
  return "entity:" + std::string(entityID);
}

Identities::Identities(std::string path, bool aliasing) : path_(std::move(path)), aliasing_(aliasing) { load(); }

void Identities::load() {
  // writable_ keeps what loadStateFile reports, and saveLocked checks it before every write.
  writable_ = loadStateFile(path_, kMaxIdentityFile, [this](std::string_view bytes) {
    Doc doc;
    // Doc defaults Version to 1, so without this reset a file lacking "version" would pass; with
    // it, such a file fails the check below and counts as damaged.
    doc.Version = 0;  // a document without a version is not one of ours
    if (!base::DecodeJson(bytes, doc).ok() || doc.Version != 1) return false;
    doc_ = std::move(doc);
    return true;
  });
}

bool Identities::Update(const model::Built& built, const model::Snapshot& snap) {
  std::unique_lock<std::shared_mutex> g(mu_);

  // When two devices claim the same entity or Home Assistant id, the device walked later wins that
  // index entry.
  std::map<std::string, std::shared_ptr<DeviceIdentity>, std::less<>> fresh;
  std::map<std::string, std::string, std::less<>> byEntity;
  std::map<std::string, std::string, std::less<>> byHA;
  for (const auto& [id, device] : built.Devices) {
    // A device without a group gets an empty one: no entities, no Home Assistant ids, and the
    // "ha-entity-id" source.
    static const model::Group kNoGroup;
    auto group = built.Groups.find(id);
    const model::Group& grp = group == built.Groups.end() ? kNoGroup : group->second;
    auto identity = std::make_shared<DeviceIdentity>(buildIdentity(device, grp, snap));
    for (const std::string& e : identity->EntityIDs) byEntity[e] = id;
    if (!grp.HADeviceID.empty()) byHA[grp.HADeviceID] = id;
    for (const std::string& ha : grp.HADeviceIDs)
      if (!ha.empty()) byHA[ha] = id;
    fresh.emplace(id, std::move(identity));
  }

  bool changed = false;
  if (aliasing_) {
    // Stored entity ids by their key, as stored before this update: the entities that
    // are not current keep their keys through the walk below.
    std::map<std::string, std::vector<std::string>> entitiesByKey;
    // The stored entity-to-key map is inverted before any entity is recorded again, so each key
    // still lists the entity ids it had in earlier updates.
    for (const auto& [entity, key] : doc_.Entities) entitiesByKey[key].push_back(entity);
    for (const auto& [id, identity] : fresh) {
      for (const std::string& entity : identity->EntityIDs) {
        std::string key = stableKey(entity, snap);
        // A key held by another device id that has left the model means that device was
        // re-created, so its old id becomes an alias of id.
        if (auto held = doc_.Keys.find(key);
            held != doc_.Keys.end() && held->second != id && !fresh.contains(held->second))
          changed |= record(doc_.Aliases, held->second, id);
        changed |= record(doc_.Keys, key, id);
        // Stored entity ids with the same key that are not current are renamed entities, and each
        // becomes an alias. For example, light.desk points to the device once its entity is
        // light.desk_lamp.
        if (auto same = entitiesByKey.find(key); same != entitiesByKey.end())
          for (const std::string& old : same->second)
            if (old != entity && !byEntity.contains(old)) changed |= record(doc_.Aliases, old, id);
        changed |= record(doc_.Entities, entity, key);
      }
    }
    // Any alias whose source is a current device or entity id is dropped, so a name that is live
    // again resolves to itself rather than to its former target.
    changed |= std::erase_if(doc_.Aliases, [&](const auto& kv) {
                 return fresh.contains(kv.first) || byEntity.contains(kv.first);
               }) > 0;
    // Above kMaxEntities stored entity ids, only the current ones are kept; keys and aliases are
    // left as they are.
    if (doc_.Entities.size() > kMaxEntities)
      std::erase_if(doc_.Entities, [&](const auto& kv) { return !byEntity.contains(kv.first); });
    if (changed) doc_.Updated = base::Time::Now().UTC();
  }

  // Only aliases that point straight at a device are listed on it. This runs with aliasing off
  // too, so stored aliases still show.
  for (const auto& [from, to] : doc_.Aliases)
    if (auto it = fresh.find(to); it != fresh.end()) it->second->Aliases.push_back(from);

  current_.clear();
  for (auto& [id, identity] : fresh) {
    std::sort(identity->Aliases.begin(), identity->Aliases.end());
    current_.emplace(id, std::move(identity));
  }
  // The index values are ids taken from fresh, which resolveLocked relies on when it dereferences
  // current_.find without checking.
  byEntity_ = std::move(byEntity);
  byHA_ = std::move(byHA);
  // The revision rises on every Update, whether or not anything changed.
  ++revision_;
  if (changed) saveLocked();
  return changed;
}

void Identities::saveLocked() {
  if (path_.empty() || !writable_) return;
  saveStateFile(path_, [this](base::JsonWriter& w) { toJson(doc_, w); });
}

const DeviceIdentity* Identities::resolveLocked(std::string_view ref) const {
  // depth runs from 0 to kMaxAliasSteps, so up to six alias hops are followed and the name reached
  // is still looked up. A chain x1→…→x6→device resolves; one of seven hops does not. An empty ref
  // ends the walk at once.
  for (int depth = 0; depth <= kMaxAliasSteps && !ref.empty(); ++depth) {
    if (auto it = current_.find(ref); it != current_.end()) return it->second.get();
    if (auto it = byEntity_.find(ref); it != byEntity_.end()) return current_.find(it->second)->second.get();
    if (auto it = byHA_.find(ref); it != byHA_.end()) return current_.find(it->second)->second.get();
    if (!aliasing_) return nullptr;
    auto alias = doc_.Aliases.find(std::string(ref));
    if (alias == doc_.Aliases.end()) return nullptr;
    ref = alias->second;
  }
  return nullptr;
}

std::shared_ptr<const DeviceIdentity> Identities::Resolve(std::string_view ref) const {
  std::shared_ptr<const DeviceIdentity> found = Lookup(ref);
  if (!found) failures_.fetch_add(1);
  return found;
}

std::shared_ptr<const DeviceIdentity> Identities::Lookup(std::string_view ref) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  const DeviceIdentity* d = resolveLocked(ref);
  // The owning pointer is found again by ID so the caller shares ownership after the lock is
  // released.
  return d == nullptr ? nullptr : current_.find(d->ID)->second;
}

std::vector<DeviceIdentity> Identities::All() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<DeviceIdentity> out;
  out.reserve(current_.size());
  // current_ is an ordered map, so the copies come out sorted by id.
  for (const auto& [_, identity] : current_) out.push_back(*identity);
  return out;
}

std::uint64_t Identities::Revision() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return revision_;
}

std::vector<std::string> Identities::UnresolvedAliases() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [from, _] : doc_.Aliases)
    if (resolveLocked(from) == nullptr) out.push_back(from);
  return out;
}

}  // namespace tarvel::live
