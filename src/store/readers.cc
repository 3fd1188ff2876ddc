/*
 * Answers read-only queries about the home from the installed raw snapshot (snap_) and the model
 * built from it (built_). Each reader holds mu_ shared for its whole run, so it sees the state
 * between two writes, and it returns copies, never references into the store. Readers of built_
 * answer kNotLoaded, none or an empty list before the first install. Readers of snap_ alone
 * (StateOf, StatesWithPrefix, EntityReg, RegistryEntities, HADevice, HADevices, TimeZone, Country)
 * answer from whatever snap_ holds at that moment.
 */
#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/timefmt.h"
#include "store/store.h"

namespace tarvel::store {

namespace {

base::Error notLoaded() { return base::Error(Store::kNotLoaded); }

// One decimal, halves away from zero.
double round1(double v) { return std::round(v * 10) / 10; }

}  // namespace

base::Result<store::Home> Store::Home() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  store::Home h;
  h.Backend.Connected = haConnected();
  h.Backend.Version = haVersion();
  // Before the first install the whole summary gives way to the kNotLoaded error.
  if (!built_) return notLoaded();
  h.Name = snap_.Config.location_name;
  h.RoomCount = static_cast<int>(built_->Rooms.size());
  h.DeviceCount = static_cast<int>(built_->Devices.size());
  // UpdatedAt starts at the install time and is raised below to any newer device UpdatedAt, so it
  // ends as the later of the two.
  h.UpdatedAt = loadedAt_.UTC();
  const std::string& unit = snap_.Config.unit_system.temperature;
  std::vector<double> temps, hums;
  for (const auto& [id, d] : built_->Devices) {
    if (d.Online) h.Online++;
    if (d.State.power.value_or(false)) h.PoweredOn++;
    if (d.UpdatedAt > h.UpdatedAt) h.UpdatedAt = d.UpdatedAt.UTC();
    // Only online devices placed in a room feed the climate means; a device for which
    // AmbientTemperature or AmbientHumidity gives none adds nothing to that list.
    if (!d.Room.empty() && d.Online) {
      if (auto t = model::AmbientTemperature(d, unit)) temps.push_back(*t);
      if (auto hu = model::AmbientHumidity(d)) hums.push_back(*hu);
    }
  }
  // Called only on non-empty lists (see the checks below), so the division never sees zero; for
  // 20.0, 21.0 and 21.5 the sum 62.5 over 3 is 20.833..., rounded to 20.8.
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return round1(sum / static_cast<double>(v.size()));
  };
  // Climate stays absent when no room device gave either reading; Unit is set even when only
  // humidity was found.
  if (!temps.empty() || !hums.empty()) {
    store::Climate c;
    if (!temps.empty()) c.Temperature = mean(temps);
    if (!hums.empty()) c.Humidity = mean(hums);
    c.Unit = unit;
    h.Climate = c;
  }
  return h;
}

base::Result<std::vector<model::Room>> Store::Rooms() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (!built_) return notLoaded();
  std::vector<model::Room> out;
  for (const auto& [id, r] : built_->Rooms) out.push_back(r);
  // built_->Rooms is a std::map keyed by room id, so stable_sort leaves rooms of equal name in id
  // order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

base::Result<std::vector<model::Device>> Store::Devices(std::string_view room, std::string_view type) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (!built_) return notLoaded();
  // Sorted as pointers, then copied once.
  std::vector<const model::Device*> picked;
  picked.reserve(built_->Devices.size());
  for (const auto& [id, d] : built_->Devices)
    if ((room.empty() || d.Room == room) && (type.empty() || d.Type == type)) picked.push_back(&d);
  // ID, being the map key and so unique, breaks ties between devices of the same room and name,
  // which makes the order total and the same on every call.
  std::sort(picked.begin(), picked.end(), [](const model::Device* a, const model::Device* b) {
    return std::tie(a->Room, a->Name, a->ID) < std::tie(b->Room, b->Name, b->ID);
  });
  std::vector<model::Device> out;
  out.reserve(picked.size());
  for (const model::Device* d : picked) out.push_back(*d);
  return out;
}

std::optional<std::pair<model::Device, model::Binding>> Store::Device(std::string_view id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (!built_) return std::nullopt;
  auto d = built_->Devices.find(std::string(id));
  if (d == built_->Devices.end()) return std::nullopt;
  auto b = binds_.find(std::string(id));
  // A device that bindingsOf gave no binding entry still comes back, paired with a default
  // Binding.
  return std::pair{d->second, b == binds_.end() ? model::Binding{} : b->second};
}

std::optional<ha::State> Store::StateOf(std::string_view entityID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto s = snap_.States.find(std::string(entityID));
  if (s == snap_.States.end()) return std::nullopt;
  return s->second;
}

std::vector<ha::State> Store::StatesWithPrefix(const std::vector<std::string>& prefixes) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<ha::State> out;
  for (const auto& [id, s] : snap_.States)
    for (const std::string& p : prefixes)
      if (id.compare(0, p.size(), p) == 0) {
        out.push_back(s);
        break;
      }
  return out;  // the table is ordered by entity id already
}

std::optional<std::pair<std::string, std::string>> Store::DeviceOf(std::string_view entityID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (!built_) return std::nullopt;
  auto e = built_->EntityDevice.find(std::string(entityID));
  if (e == built_->EntityDevice.end()) return std::nullopt;
  auto d = built_->Devices.find(e->second);
  // An entity whose mapped device is missing from Devices still gets an answer, with an empty
  // name.
  return std::pair{e->second, d == built_->Devices.end() ? std::string() : d->second.Name};
}

std::vector<std::string> Store::DeviceEntities(std::string_view deviceID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (!built_) return {};
  auto grp = built_->Groups.find(std::string(deviceID));
  return grp == built_->Groups.end() ? std::vector<std::string>{} : grp->second.Entities;
}

std::optional<store::Registration> Store::Registration(std::string_view deviceID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (!built_) return std::nullopt;
  std::string id(deviceID);
  auto grp = built_->Groups.find(id);
  // Both a group and a built device are required, so a group whose device applyStateLocked erased
  // answers none.
  if (grp == built_->Groups.end() || !built_->Devices.count(id)) return std::nullopt;
  store::Registration r;
  r.HADeviceIDs = grp->second.HADeviceIDs;
  // A group that keeps only the single HADeviceID has it turned into a one-element list.
  if (r.HADeviceIDs.empty() && !grp->second.HADeviceID.empty()) r.HADeviceIDs = {grp->second.HADeviceID};
  r.Entities = grp->second.Entities;
  for (const std::string& e : r.Entities) {
    auto reg = snap_.Entities.find(e);
    // An entity counts as having an area only when it has a registry entry whose area_id is
    // present and not empty.
    if (reg != snap_.Entities.end() && reg->second.area_id && !reg->second.area_id->empty())
      r.EntitiesWithArea.push_back(e);
  }
  return r;
}

base::TimeZone Store::TimeZone() const {
  std::string name;
  {
    // mu_ is held only to copy the name; loading the zone runs without the lock, and a name that
    // fails to load falls back to UTC.
    std::shared_lock<std::shared_mutex> g(mu_);
    name = snap_.Config.time_zone;
  }
  if (name.empty()) return base::TimeZone::UTC();
  base::Result<base::TimeZone> z = base::TimeZone::Load(name);
  return z.ok() ? *z : base::TimeZone::UTC();
}

std::string Store::Country() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::string c = snap_.Config.country.value_or("");
  // The cast to unsigned char keeps toupper defined for bytes above 127; an absent country gives
  // an empty string, and "de" gives "DE".
  for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return c;
}

bool Store::HasRoom(std::string_view roomID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return built_ && built_->Rooms.count(std::string(roomID)) > 0;
}

base::Result<std::vector<model::Automation>> Store::Automations() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (!built_) return notLoaded();
  std::vector<model::Automation> out;
  for (const auto& [id, a] : built_->Automations) out.push_back(a);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string> Store::AutomationEntity(std::string_view automationID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (!built_) return std::nullopt;
  // A linear scan of the entity-to-automation table; when several entities map to the same
  // automation id, the first in the table's iteration order is returned.
  for (const auto& [entity, id] : built_->EntityAutomation)
    if (id == automationID) return entity;
  return std::nullopt;
}

std::vector<std::string> Store::EnabledAutomationEntities() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<std::string> out;
  if (!built_) return out;
  for (const auto& [entity, id] : built_->EntityAutomation) {
    auto a = built_->Automations.find(id);
    // Entities whose automation id has no entry in Automations are skipped, along with disabled
    // ones.
    if (a != built_->Automations.end() && a->second.enabled) out.push_back(entity);
  }
  return out;
}

std::optional<ha::Entity> Store::EntityReg(std::string_view entityID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto e = snap_.Entities.find(std::string(entityID));
  if (e == snap_.Entities.end()) return std::nullopt;
  return e->second;
}

std::vector<ha::Entity> Store::RegistryEntities() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<ha::Entity> out;
  for (const auto& [id, e] : snap_.Entities) out.push_back(e);
  return out;
}

std::optional<ha::Device> Store::HADevice(std::string_view haDeviceID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto d = snap_.Devices.find(std::string(haDeviceID));
  if (d == snap_.Devices.end()) return std::nullopt;
  return d->second;
}

std::vector<ha::Device> Store::HADevices() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<ha::Device> out;
  for (const auto& [id, d] : snap_.Devices) out.push_back(d);
  return out;
}

std::optional<std::string> Store::DeviceOfHA(std::string_view haDeviceID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (!built_) return std::nullopt;
  // A linear scan over all groups; groups without a built device are skipped, and a group matches
  // on its single HADeviceID or on any entry of HADeviceIDs.
  for (const auto& [id, grp] : built_->Groups) {
    if (!built_->Devices.count(id)) continue;
    if (grp.HADeviceID == haDeviceID ||
        std::find(grp.HADeviceIDs.begin(), grp.HADeviceIDs.end(), haDeviceID) != grp.HADeviceIDs.end())
      return id;
  }
  return std::nullopt;
}

base::Json Store::Stats() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  base::Json s = base::Json::Object();
  s.Set("ready", built_.has_value());
  s.Set("subscribers", Subscribers());  // subMu_ under mu_: the documented order
  // Before the first install only ready, subscribers and the two ignore counters are set.
  if (built_) {
    s.Set("devices", built_->Devices.size());
    s.Set("rooms", built_->Rooms.size());
    s.Set("automations", built_->Automations.size());
    s.Set("entities", snap_.States.size());
    s.Set("loadedAt", base::FormatRFC3339Nano(loadedAt_.UTC()));
  }
  s.Set("ignoredStaleEvents", ignoredStale_);
  s.Set("ignoredDuplicateEvents", ignoredDuplicate_);
  return s;
}

}  // namespace tarvel::store
