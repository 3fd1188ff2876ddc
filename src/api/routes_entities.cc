// Entity settings of a hub device's Home Assistant entities, for the owner: their names,
// icons, hidden and disabled flags; hiding a whole device, removing it from Home
// Assistant, and the list of hidden devices with their restore. Home Assistant's
// registries keep everything; the routes read the store's copy of them and the checks
// are haadmin/entities.h. Multi-step changes stop at the first failure, keeping what
// was done.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "haadmin/entities.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Limit for the single registry update of one entity.
constexpr auto kUpdateLimit = std::chrono::seconds(15);
// Limit for a whole multi-step sequence; each command in it also gets this as its own limit, so
// later steps share what earlier ones left of it.
constexpr auto kStepsLimit = std::chrono::seconds(30);
constexpr std::string_view kNoSuchDevice = "no such device";

// Without a store there is no registration, so each caller answers 404. A found registration
// therefore means s.store is set, and the callers use it directly after this.
std::optional<store::Registration> registration(Server& s, base::Request& req) {
  if (s.store == nullptr) return std::nullopt;
  return s.store->Registration(req.PathValue("id"));
}

// Answers 200 with a one-key object whose value is true, such as {"saved":true}.
void answerTrue(base::ResponseWriter& w, std::string_view key) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field(key, true);
    jw.EndObject();
  });
}

void deviceEntities(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<store::Registration> reg = registration(s, req);
  if (!reg) return writeError(w, 404, "not_found", kNoSuchDevice);
  // The settings are built from the registry entities, the device's own entity list, its Home
  // Assistant device ids and a state lookup.
  std::vector<haadmin::EntitySetting> list = haadmin::DeviceEntitySettings(
      s.store->RegistryEntities(), reg->Entities, reg->HADeviceIDs,
      [&s](std::string_view id) { return s.store->StateOf(id); });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("entities", list);
    jw.Field("haDevices", reg->HADeviceIDs);
    jw.EndObject();
  });
}

void entityUpdate(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string entity = req.PathValue("entity");
  std::optional<ha::Entity> current;
  // No store, or no registry entry for the entity, both answer 404.
  if (s.store != nullptr) current = s.store->EntityReg(entity);
  if (!current)
    return writeError(w, 404, "not_found", "this entity has no settings (it is written in YAML without an id)");
  std::map<std::string, base::Json> body;
  // The body is a flat object of setting names to JSON values, passed as is to EntityUpdate for
  // checking.
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  base::Result<base::Json> cmd = haadmin::EntityUpdate(*current, body);
  if (!cmd.ok()) {
    // not_editable becomes 409 and any other check failure becomes 400; the error code is passed
    // through either way.
    const int status = cmd.error().code() == "not_editable" ? 409 : 400;
    return writeError(w, status, cmd.error().code(), cmd.error().message());
  }
  // When the checked change sends nothing, "saved" is answered without contacting Home Assistant.
  if (!haadmin::SendsSomething(*cmd)) return answerTrue(w, "saved");
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(*cmd), kUpdateLimit);
  if (!got.ok()) return backendErr(w, got.error());
  s.log.Info("entity updated", {{"entity", entity}, {"by", callerName(req)}});
  // requireRestart is false when Home Assistant leaves it out, and reloadDelay is null when
  // absent.
  const base::Json* restart = got->Find("require_restart");
  const base::Json* delay = got->Find("reload_delay");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("saved", true);
    jw.Field("requireRestart", restart != nullptr && restart->bool_value());
    jw.Key("reloadDelay");
    jw.Value(delay != nullptr ? *delay : base::Json());
    jw.EndObject();
  });
}

void deviceHide(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<store::Registration> reg = registration(s, req);
  if (!reg) return writeError(w, 404, "not_found", kNoSuchDevice);
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kStepsLimit);
  int hidden = 0;
  for (const std::string& entity : reg->Entities) {
    std::optional<ha::Entity> entry = s.store->EntityReg(entity);
    // Entities without a registry entry, and those already hidden by anyone (non-empty hidden_by),
    // are skipped and not counted.
    if (!entry || (entry->hidden_by && !entry->hidden_by->empty())) continue;
    base::Json cmd = base::Json::Object();
    cmd.Set("type", "config/entity_registry/update");
    cmd.Set("entity_id", entity);
    cmd.Set("hidden_by", "user");
    // The first failure cancels the timeout and answers the error; entities hidden before it stay
    // hidden.
    if (base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), kStepsLimit); !got.ok()) {
      cancel();
      return backendErr(w, got.error());
    }
    hidden++;
  }
  cancel();
  // A count of zero answers 409, also when every entity was already hidden. For example, three
  // entities, two already hidden and one without a registry entry, give 409.
  if (hidden == 0) return writeError(w, 409, "not_editable", "this device's entities have no settings in Home Assistant");
  s.log.Info("device hidden", {{"device", req.PathValue("id")}, {"entities", hidden}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("hidden", hidden);
    jw.EndObject();
  });
}

void deviceRemove(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<store::Registration> reg = registration(s, req);
  if (!reg) return writeError(w, 404, "not_found", kNoSuchDevice);
  // A hub device with no Home Assistant device ids cannot be removed through the device registry.
  if (reg->HADeviceIDs.empty())
    return writeError(w, 409, "cannot_remove",
                      "this device is not in Home Assistant's device list: remove its integration instead");
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kStepsLimit);
  // Each Home Assistant device is detached from each of its config entries. Devices missing from
  // the store are skipped, and a device with no entries sends nothing and still counts as removed.
  for (const std::string& id : reg->HADeviceIDs) {
    std::optional<ha::Device> device = s.store->HADevice(id);
    if (!device) continue;
    for (const std::string& entry : device->config_entries) {
      base::Json cmd = base::Json::Object();
      cmd.Set("type", "config/device_registry/remove_config_entry");
      cmd.Set("device_id", id);
      cmd.Set("config_entry_id", entry);
      // The first refusal is logged and answered 409 with Home Assistant's message; entries
      // detached before it stay detached.
      if (base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), kStepsLimit); !got.ok()) {
        cancel();
        s.log.Warn("device removal refused", {{"device", id}, {"entry", entry}, {"err", got.error()}});
        return writeError(w, 409, "cannot_remove",
                          "the integration does not allow removing this device (" + got.error().message() +
                              "); hide it instead, or remove the integration");
      }
    }
  }
  cancel();
  s.log.Info("device removed", {{"device", req.PathValue("id")}, {"by", callerName(req)}});
  answerTrue(w, "removed");
}

void hiddenDevices(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<haadmin::HiddenDevice> list;
  if (s.store != nullptr)
    list = haadmin::HiddenDevices(s.store->HADevices(), s.store->RegistryEntities(),
                                  [&s](std::string_view id) { return s.store->DeviceOfHA(id).has_value(); });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("devices", list);
    jw.EndObject();
  });
}

void restoreDevice(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The path value is a Home Assistant device id, not a hub device id.
  const std::string id = req.PathValue("ha");
  std::optional<ha::Device> device;
  if (s.store != nullptr) device = s.store->HADevice(id);
  if (!device) return writeError(w, 404, "not_found", kNoSuchDevice);
  std::vector<base::Json> steps;
  // The device is re-enabled only when the user disabled it; a device disabled by anything else
  // stays disabled.
  if (device->disabled_by && *device->disabled_by == "user") {
    base::Json cmd = base::Json::Object();
    cmd.Set("type", "config/device_registry/update");
    cmd.Set("device_id", id);
    cmd.Set("disabled_by", base::Json());
    steps.push_back(std::move(cmd));
  }
  // The entity restores come after the device's own update, so the device is enabled before its
  // entities are changed.
  for (base::Json& cmd : haadmin::RestoreUpdates(id, s.store->RegistryEntities())) steps.push_back(std::move(cmd));
  // Every step is planned before the timeout starts, so only the commands count against it.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kStepsLimit);
  for (base::Json& cmd : steps) {
    // The first failure stops the sequence; the steps already sent stay applied.
    if (base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), kStepsLimit); !got.ok()) {
      cancel();
      return backendErr(w, got.error());
    }
  }
  cancel();
  s.log.Info("device shown again", {{"device", id}, {"by", callerName(req)}});
  answerTrue(w, "restored");
}

}  // namespace

void routeEntities(Router& r, Server& s) {
  // Every entity-settings route needs the admin scope.
  r.Handle("GET /api/v1/devices/{id}/entities", guardedRoute(s, auth::kScopeAdmin, deviceEntities));
  r.Handle("PATCH /api/v1/entities/{entity}", guardedRoute(s, auth::kScopeAdmin, entityUpdate));
  r.Handle("POST /api/v1/devices/{id}/hide", guardedRoute(s, auth::kScopeAdmin, deviceHide));
  r.Handle("DELETE /api/v1/devices/{id}", guardedRoute(s, auth::kScopeAdmin, deviceRemove));
  r.Handle("GET /api/v1/devices/hidden", guardedRoute(s, auth::kScopeAdmin, hiddenDevices));
  r.Handle("POST /api/v1/devices/hidden/{ha}/restore", guardedRoute(s, auth::kScopeAdmin, restoreDevice));
}

}  // namespace tarvel::api
