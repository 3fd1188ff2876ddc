// authorize: whether a principal may act on a device now, and the same for commands on
// Home Assistant entities.
#include <algorithm>

#include "api/access.h"
#include "api/server.h"
#include "auth/grants.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

AuthzError refuse(std::string code, std::string message) { return AuthzError{std::move(code), std::move(message)}; }

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A grant that lets the principal past its window or limit on this device, spent when
// it is a one-time grant.
bool takeGrant(Server& s, const auth::Principal& p, const model::Device& device, const base::Time& now) {
  return s.grants().Take(p.Name, device.ID, now).has_value();
}

// The sensitive-action rule of every road to a device.
std::optional<AuthzError> sensitiveRefusal(const auth::Principal& p, const model::Device& device, std::string_view action) {
  if (!sensitiveAction(device, action) || mayRunSensitive(p)) return std::nullopt;
  return refuse("confirmation_required",
                std::string(action) + " on " + device.Name + " must be confirmed by a person in the Tarvel app");
}

}  // namespace

bool windingDown(std::string_view action, const base::Json& params) {
  if (action == "lock" || action == "stop" || action == "close" || action == "pause" || action == "turnOff" ||
      action == "returnToBase")
    return true;
  if (action != "setVolume" && action != "setFanSpeed" && action != "setBrightness") return false;
  for (std::string_view key : {"brightness", "volume", "speed"}) {
    const base::Json* v = params.Find(key);
    if (v != nullptr && v->is_number() && v->Double() == 0.0) return true;
  }
  return false;
}

bool sensitiveAction(const model::Device& device, std::string_view action) {
  if (action == "unlock") return true;
  if (action == "open") return device.Type == "garageDoor" || device.Type == "lock";
  return device.Type == "securitySystem";
}

bool mayRunSensitive(const auth::Principal& p) {
  if (p.Kind == "user") return !p.Access || p.Access->Sensitive;
  if (p.Kind == "token") return p.Sensitive && p.Scope >= auth::kScopeControl;
  return p.Scope >= auth::kScopeAdmin;
}

std::optional<AuthzError> authorize(Server& s, const auth::Principal* p, const model::Device& device,
                                    std::string_view action, const base::Json& params) {
  if (p == nullptr) return refuse("not_allowed", "no principal");
  const auth::Access* a = p->Access ? &*p->Access : nullptr;

  // A guest is always held to its lists, so one that lists nothing controls nothing.
  if (a != nullptr && (a->Guest || !a->Rooms.empty() || !a->Devices.empty())) {
    bool listed = contains(a->Devices, device.ID) || (!device.Room.empty() && contains(a->Rooms, device.Room));
    if (!listed) return refuse("not_allowed", p->Name + " may not control " + device.Name);
  }

  base::Time now = homeNow(s);
  bool down = windingDown(action, params);

  if (a != nullptr && a->Hours && !auth::Open(&*a->Hours, now)) {
    // A winding-down action needs no grant, so it never spends a one-time one.
    if (!down && !takeGrant(s, *p, device, now))
      return refuse("outside_hours", p->Name + " may use " + device.Name + " only " + a->Hours->From + "\u2013" +
                                         a->Hours->To);
  }

  if (a != nullptr && !down) {
    auto limit = std::find_if(a->Limits.begin(), a->Limits.end(),
                              [&](const auth::UsageLimit& l) { return l.Device == device.ID; });
    if (limit != a->Limits.end()) {
      int used = usageMinutes(s, device);
      if (used >= limit->DailyMinutes && !takeGrant(s, *p, device, now))
        return refuse("limit_reached", p->Name + " has used " + device.Name + " for " + std::to_string(used) +
                                           " of " + std::to_string(limit->DailyMinutes) +
                                           " minutes today (time it was on)");
    }
  }

  return sensitiveRefusal(*p, device, action);
}

std::optional<AuthzError> authorizeEntities(Server& s, const auth::Principal* p,
                                            const std::vector<std::pair<std::string, std::string>>& members) {
  if (p == nullptr) return std::nullopt;
  const bool restricted = p->Access && auth::Restricted(*p->Access);
  if (restricted && members.empty())
    return refuse("not_allowed", p->Name + " may not run this (Tarvel cannot tell which devices it controls)");
  for (const auto& [id, action] : members) {
    std::optional<std::pair<model::Device, model::Binding>> device;
    if (s.store != nullptr) {
      if (auto owner = s.store->DeviceOf(id)) device = s.store->Device(owner->first);
    }
    if (!device) {
      if (restricted) return refuse("not_allowed", p->Name + " may not use " + id);
      continue;
    }
    // Everyone is held to the sensitive-action rule, as on the device action route; a
    // restricted caller to its lists, hours and limits as well.
    if (restricted) {
      if (auto refusal = authorize(s, p, device->first, action, base::Json())) return refusal;
    } else if (auto refusal = sensitiveRefusal(*p, device->first, action)) {
      return refusal;
    }
  }
  return std::nullopt;
}

std::optional<AuthzError> authorizeEntities(Server& s, const auth::Principal* p,
                                            const std::vector<std::string>& entityIDs, std::string_view action) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const std::string& id : entityIDs) members.emplace_back(id, std::string(action));
  return authorizeEntities(s, p, members);
}

}  // namespace tarvel::api
