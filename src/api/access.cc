// What a guest may see and use, the home's now, a device's usage and the grant store.
#include "api/access.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "api/reply.h"
#include "api/server.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

std::vector<std::string_view> splitPath(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A guest's access that limits what it sees, or nullptr for everyone who sees the whole
// home.
const auth::Access* guestAccess(const auth::Principal* p) {
  if (p == nullptr || !p->Access || !p->Access->Guest) return nullptr;
  return &*p->Access;
}

// Whether the guest's access lists the device by id or by its room.
bool listed(const auth::Access& a, std::string_view id, std::string_view room) {
  return contains(a.Devices, id) || (!room.empty() && contains(a.Rooms, room));
}

}  // namespace

bool guestMayUse(std::string_view method, std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/";
  if (path.substr(0, kPrefix.size()) == kPrefix) path.remove_prefix(kPrefix.size());
  std::vector<std::string_view> parts = splitPath(path);
  auto one = [&](std::string_view first) {
    return parts.size() == 2 && parts[0] == first && !parts[1].empty();
  };
  if (method == "GET") {
    if (parts.size() == 1)
      return parts[0] == "home" || parts[0] == "rooms" || parts[0] == "devices" || parts[0] == "events" ||
             parts[0] == "history" || parts[0] == "activity";
    if (parts.size() == 3 && parts[0] == "devices" && !parts[1].empty() && parts[2] == "history") return true;
    if (one("rooms")) return true;
    if (one("devices")) return parts[1] != "hidden";
    if (parts.size() == 2)
      return (parts[0] == "auth" && parts[1] == "session") || (parts[0] == "family" && parts[1] == "wifi");
    return false;
  }
  if (method == "POST") {
    if (parts.size() == 2 && parts[0] == "auth" && parts[1] == "logout") return true;
    return parts.size() == 3 && parts[0] == "devices" && !parts[1].empty() && parts[2] == "actions";
  }
  return false;
}

bool seesWholeHome(const auth::Principal* p) { return guestAccess(p) == nullptr; }

std::vector<model::Device> visibleDevices(const auth::Principal* p, std::vector<model::Device> devices) {
  const auth::Access* a = guestAccess(p);
  if (a == nullptr) return devices;
  // A guest whose access lists nothing sees nothing (listed is then always false).
  std::erase_if(devices, [&](const model::Device& d) { return !listed(*a, d.ID, d.Room); });
  return devices;
}

std::vector<model::Room> visibleRooms(const auth::Principal* p, std::vector<model::Room> rooms,
                                      const std::vector<model::Device>& devices) {
  if (guestAccess(p) == nullptr) return rooms;
  std::set<std::string> seen;
  for (const model::Device& d : visibleDevices(p, devices)) seen.insert(d.ID);
  for (model::Room& r : rooms)
    std::erase_if(r.deviceIds, [&](const std::string& id) { return !seen.count(id); });
  std::erase_if(rooms, [](const model::Room& r) { return r.deviceIds.empty(); });
  return rooms;
}

bool guestSeesEvent(const auth::Principal* p, std::string_view type, const model::Device* device) {
  const auth::Access* a = guestAccess(p);
  if (a == nullptr || type == "hello") return true;
  if (device == nullptr) return false;
  return !visibleDevices(p, {*device}).empty();
}

void writeAuthz(base::ResponseWriter& w, const AuthzError& e) { writeError(w, 403, e.Code, e.Message); }

base::Time homeNow(Server& s) {
  auto now = s.clock != nullptr ? s.clock->Now() : std::chrono::system_clock::now();
  base::TimeZone zone = s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC();
  return zone.In(base::Time::FromSys(now));
}

int usageMinutes(Server& s, const model::Device& device) {
  if (!s.usageToday) return 0;
  std::vector<std::string> entities = device.BackingEntities;
  if (entities.empty() && s.store != nullptr) entities = s.store->DeviceEntities(device.ID);
  int most = 0;
  for (const std::string& e : entities) most = std::max(most, s.usageToday(e));
  return most;
}

std::vector<std::string> sceneEntities(Server& s, std::string_view sceneEntityID) {
  std::vector<std::string> out;
  if (s.store == nullptr) return out;
  std::optional<ha::State> st = s.store->StateOf(sceneEntityID);
  if (!st) return out;
  const base::Json* list = st->attributes.Find("entity_id");
  if (list == nullptr || !list->is_array()) return out;
  for (const base::Json& item : list->items())
    if (item.is_string()) out.push_back(item.string_value());
  return out;
}

auth::Grants& Server::grants() {
  std::call_once(grantsOnce_, [this] {
    grantStore_ = auth::NewGrants(setupDir.empty() ? std::string() : setupDir + "/grants.json");
  });
  return *grantStore_;
}

}  // namespace tarvel::api
