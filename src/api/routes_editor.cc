// The editor routes: the owner's automations, scenes and scripts in Home Assistant's
// configuration store, all for the administrator. Reads go to Home Assistant under 20
// seconds, writes through configWrite under 30 seconds, so every change is journalled;
// an automation write makes the configuration cache stale.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "api/config_writes.h"
#include "api/editor.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/scenes.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "editor/catalog.h"
#include "editor/editor.h"
#include "family/places.h"
#include "ha/client.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Time limits for reading a stored configuration, writing one, and asking Home Assistant for its
// notify services.
constexpr auto kReadLimit = std::chrono::seconds(20);
constexpr auto kWriteLimit = std::chrono::seconds(30);
constexpr auto kNotifyLimit = std::chrono::seconds(10);
// scriptKeyOf relies on this prefix being seven characters long.
constexpr const char kScriptPrefix[] = "script.";

// A scene create or save: by devices, or a raw configuration in config.
struct SceneBody {
  std::string Name;
  std::string Icon;
  std::vector<std::string> Devices;
  // Only an explicit false keeps the stored states; absent or true captures the devices' current
  // states.
  std::optional<bool> Recapture;
  // When present, the raw configuration path is used, and the name, icon, devices and recapture
  // fields are ignored.
  std::optional<std::map<std::string, base::Json>> Config;
};
void jsonFields(base::JsonRecord& r, SceneBody& b) {
  r.Name("api.sceneBody")
      .Field("name", b.Name)
      .Field("icon", b.Icon)
      .Field("devices", b.Devices)
      .Field("recapture", b.Recapture)
      .Field("config", b.Config);
}

// Members are set in the map's sorted key order.
base::Json objectOf(const std::map<std::string, base::Json>& m) {
  base::Json o = base::Json::Object();
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

// Home Assistant holds no stored configuration under the id.
bool notStored(const base::Error& e) {
  // Only a REST error with status 404 counts; timeouts and other statuses are real errors.
  std::optional<ha::RESTError> rest = ha::RESTErrorOf(e);
  return rest && rest->Status == 404;
}

// Reads kind's configuration id under the read limit.
base::Status readStored(Server& s, const base::Request& req, std::string_view kind, const std::string& id,
                        base::Json& out) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kReadLimit);
  base::Status st = haConfig(s, ctx, "GET", kind, id, nullptr, &out);
  cancel();
  return st;
}

// configWrite under the write limit; false after an error reply.
bool write(Server& s, base::ResponseWriter& w, base::Request& req, std::string_view method, std::string_view kind,
           const std::string& id, const base::Json* body) {
  // On failure the error reply has already been written through backendErr, so a false result
  // means the caller must return at once.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kWriteLimit);
  base::Result<std::string> done = configWrite(s, ctx, &req, method, kind, id, body);
  cancel();
  if (done.ok()) return true;
  backendErr(w, done.error());
  return false;
}

// Answered with 200 so the client can tell items that are not editable here from failures.
void notEditable(base::ResponseWriter& w, const std::string& entity) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("editable", false);
    jw.Field("entity", entity);
    jw.EndObject();
  });
}

// The stored configuration of an editable automation, scene (with its devices) or script.
void configReply(base::ResponseWriter& w, const base::Json& config, const std::string& id,
                 const std::vector<std::string>* devices, const std::string& entity) {
  // devices is written only when given, which happens only for scenes.
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("config", config);
    jw.Field("configId", id);
    if (devices != nullptr) jw.Field("devices", *devices);
    jw.Field("editable", true);
    jw.Field("entity", entity);
    jw.EndObject();
  });
}

void deleted(base::ResponseWriter& w) {
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("deleted", true);
    jw.EndObject();
  });
}

// The stored configuration; false after a reply (not stored: not editable).
bool storedReply(Server& s, base::ResponseWriter& w, base::Request& req, std::string_view kind,
                 const std::string& id, const std::string& entity, base::Json& config) {
  // A 404 from Home Assistant becomes an editable:false reply; any other error goes through
  // backendErr.
  base::Status st = readStored(s, req, kind, id, config);
  if (st.ok()) return true;
  if (notStored(st.error()))
    notEditable(w, entity);
  else
    backendErr(w, st.error());
  return false;
}

// The entities with the prefix as catalog items, named by their friendly names.
std::vector<family::CatalogItem> catalogItems(Server& s, const std::string& prefix) {
  // Items are named by friendlyName, falling back to the entity id.
  std::vector<family::CatalogItem> out;
  for (const ha::State& st : s.store->StatesWithPrefix({prefix}))
    out.push_back({st.entity_id, family::friendlyName(st).value_or(st.entity_id)});
  return out;
}

void editorCatalog(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Without a store the catalog fails as not ready, the same way a failed device listing does.
  base::Result<std::vector<model::Device>> all =
      s.store != nullptr ? s.store->Devices("", "") : base::Result<std::vector<model::Device>>(base::Error("no home"));
  if (!all.ok()) {
    notReady(w, base::Status(all.error()));
    return;
  }
  std::vector<editor::CatalogDevice> devices;
  for (const model::Device& d : *all) {
    // A device appears only when at least one of its entities has a known state.
    editor::CatalogDevice cd{d.ID, d.Name, d.Room, d.Type, {}};
    for (const std::string& entity : s.store->DeviceEntities(d.ID))
      if (std::optional<ha::State> st = s.store->StateOf(entity))
        cd.entities.push_back(editor::catalogEntity(entity, st->state, st->attributes));
    if (!cd.entities.empty()) devices.push_back(std::move(cd));
  }
  std::vector<std::string> helperPrefixes;
  // The trailing dot makes each prefix match only its own domain, not a longer name that starts
  // the same way.
  for (std::string_view d : editor::kHelperDomains) helperPrefixes.push_back(std::string(d) + ".");
  std::vector<editor::CatalogEntity> helpers;
  for (const ha::State& st : s.store->StatesWithPrefix(helperPrefixes))
    helpers.push_back(editor::catalogEntity(st.entity_id, st.state, st.attributes));

  // Every notify service under its own name; none when Home Assistant cannot say in time.
  std::vector<family::CatalogItem> notify;
  // haCommand is bounded by kNotifyLimit. Each key under "notify" in the get_services answer
  // becomes an item with id "notify.<key>".
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "get_services");
  if (base::Result<base::Json> services = haCommand(s, req.ctx, std::move(cmd), kNotifyLimit); services.ok())
    for (const base::JsonMember& m : (*services)["notify"].members())
      notify.push_back({"notify." + m.key, m.key});
  // Sorting by id gives the notify list a stable order.
  std::sort(notify.begin(), notify.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });

  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("devices", devices);
    jw.Field("helpers", helpers);
    jw.Field("notify", notify);
    jw.Field("persons", catalogItems(s, "person."));
    jw.Field("scenes", catalogItems(s, "scene."));
    jw.Field("scripts", catalogItems(s, "script."));
    jw.Field("zones", catalogItems(s, "zone."));
    jw.EndObject();
  });
}

// ---- automations -------------------------------------------------------------------

void saveAutomation(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& configID,
                    bool created) {
  // Reads, checks and writes one automation, then clears the automation configuration cache. A
  // create replies 201, an update 200.
  base::Result<base::Json> config = readConfig(req);
  if (!config.ok()) {
    writeError(w, 400, "bad_request", config.error().message());
    return;
  }
  if (std::string problem = editor::checkAutomation(*config); !problem.empty()) {
    writeError(w, 400, "invalid_config", problem);
    return;
  }
  // Any id in the body is replaced, so the stored record always matches the configID it is written
  // under.
  config->Set("id", configID);
  // A configuration without a mode is stored as "single".
  if (config->Find("mode") == nullptr) config->Set("mode", "single");
  if (!write(s, w, req, "POST", "automation", configID, &*config)) return;
  // The cache is cleared only after a successful write, so later lookups see the new or changed
  // automation.
  forgetAutomationConfigs();
  s.log.Info("automation saved", {{"config", configID}, {"created", created}, {"by", callerName(req)}});
  writeJSONWith(w, created ? 201 : 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("configId", configID);
    jw.Field("saved", true);
    jw.EndObject();
  });
}

void automationCreate(Server& s, base::ResponseWriter& w, base::Request& req) {
  // A new automation gets a config id made from the current wall-clock time.
  saveAutomation(s, w, req, editor::newConfigID(s.wallNow()), true);
}

// The automation of the route; none after a 404 reply.
std::optional<AutomationRef> routeAutomation(Server& s, base::ResponseWriter& w, base::Request& req) {
  // An unknown id gets 404. A found automation may still have an empty ConfigID.
  AutomationRef a = automationConfigID(s, req.PathValue("id"));
  if (a.Found) return a;
  writeError(w, 404, "not_found", "no such automation");
  return std::nullopt;
}

void automationConfig(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<AutomationRef> a = routeAutomation(s, w, req);
  if (!a) return;
  // An empty ConfigID means the automation has no "id" attribute, so it is answered as not
  // editable.
  if (a->ConfigID.empty()) return notEditable(w, a->Entity);
  base::Json config;
  if (!storedReply(s, w, req, "automation", a->ConfigID, a->Entity, config)) return;
  configReply(w, config, a->ConfigID, nullptr, a->Entity);
}

void automationSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<AutomationRef> a = routeAutomation(s, w, req);
  if (!a) return;
  if (a->ConfigID.empty()) {
    writeError(w, 409, "not_editable", "this automation is written in YAML: edit it in Home Assistant");
    return;
  }
  saveAutomation(s, w, req, a->ConfigID, false);
}

void automationDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<AutomationRef> a = routeAutomation(s, w, req);
  if (!a) return;
  if (a->ConfigID.empty()) {
    writeError(w, 409, "not_editable", "this automation is written in YAML: remove it in Home Assistant");
    return;
  }
  // The cache is cleared after the delete as well.
  if (!write(s, w, req, "DELETE", "automation", a->ConfigID, nullptr)) return;
  forgetAutomationConfigs();
  s.log.Info("automation deleted", {{"config", a->ConfigID}, {"by", callerName(req)}});
  deleted(w);
}

// ---- scenes ------------------------------------------------------------------------

void sceneSaved(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& configID,
                std::size_t entities, bool raw) {
  // Raw saves also log yaml:true.
  if (raw)
    s.log.Info("scene saved", {{"config", configID}, {"entities", entities}, {"yaml", true}, {"by", callerName(req)}});
  else
    s.log.Info("scene saved", {{"config", configID}, {"entities", entities}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("configId", configID);
    jw.Field("entities", entities);
    jw.Field("saved", true);
    jw.EndObject();
  });
}

constexpr const char kBadSceneName[] = "a scene needs a name (1 to 100 characters)";

// Stores a raw configuration after checking that it has a good name and a non-empty entities
// object. Its id is forced to configID.
void saveSceneConfig(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& configID,
                     base::Json config) {
  if (!editor::goodName(config.Find("name"))) {
    writeError(w, 400, "bad_name", kBadSceneName);
    return;
  }
  const base::Json* entities = config.Find("entities");
  if (entities == nullptr || !entities->is_object() || entities->empty()) {
    writeError(w, 400, "empty_scene", "a scene needs entities: {entity_id: state}");
    return;
  }
  // The entity count is taken before the write, for the log and the reply.
  const std::size_t count = entities->size();
  config.Set("id", configID);
  if (!write(s, w, req, "POST", "scene", configID, &config)) return;
  sceneSaved(s, w, req, configID, count, true);
}

// stored is null on create. On update it holds the stored configuration, used to keep states and
// the icon.
void saveScene(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& configID,
               const base::Json* stored) {
  SceneBody body;
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (body.Config) return saveSceneConfig(s, w, req, configID, objectOf(*body.Config));
  const std::string name(base::TrimSpace(body.Name));
  // The name is trimmed and must be 1 to editor::kMaxName characters.
  if (name.empty() || base::RuneCount(name) > editor::kMaxName) {
    writeError(w, 400, "bad_name", kBadSceneName);
    return;
  }
  // Every unknown device id is listed, for example "no such device: a, b", and nothing is written.
  Capture c = captureDevices(s, body.Devices);
  if (!c.Missing.empty()) {
    writeError(w, 400, "not_found", "no such device: " + fmt::format("{}", fmt::join(c.Missing, ", ")));
    return;
  }
  const base::Json* storedEntities = stored != nullptr ? stored->Find("entities") : nullptr;
  // With recapture false, entities already in the stored scene keep their stored state. Entities
  // of newly added devices take their current state, and entities of removed devices drop out.
  if (body.Recapture == false && storedEntities != nullptr && storedEntities->is_object()) {
    for (auto& [entity, state] : c.Entities)
      if (const base::Json* kept = storedEntities->Find(entity)) state = *kept;
  }
  // Empty when captureEntity kept no entity of any listed device.
  if (c.Entities.empty()) {
    writeError(w, 400, "empty_scene", "none of these devices can be part of a scene");
    return;
  }
  base::Json config = base::Json::Object();
  config.Set("id", configID);
  config.Set("name", name);
  config.Set("entities", objectOf(c.Entities));
  // A new icon wins; otherwise a stored non-null icon is kept; otherwise the scene has no icon.
  const base::Json* storedIcon = stored != nullptr ? stored->Find("icon") : nullptr;
  if (!body.Icon.empty())
    config.Set("icon", body.Icon);
  else if (storedIcon != nullptr && !storedIcon->is_null())
    config.Set("icon", *storedIcon);
  if (!write(s, w, req, "POST", "scene", configID, &config)) return;
  sceneSaved(s, w, req, configID, c.Entities.size(), false);
}

void sceneCreate(Server& s, base::ResponseWriter& w, base::Request& req) {
  saveScene(s, w, req, editor::newConfigID(s.wallNow()), nullptr);
}

// The scene of the route and its config id; none after a 404 reply.
std::optional<std::string> routeScene(Server& s, base::ResponseWriter& w, base::Request& req) {
  // found false gets 404. A found scene with an empty config id is not editable.
  auto [configID, found] = sceneConfigID(s, req.PathValue("id"));
  if (found) return configID;
  writeError(w, 404, "not_found", "no such scene");
  return std::nullopt;
}

void sceneConfig(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> configID = routeScene(s, w, req);
  if (!configID) return;
  // The route id is the scene's entity id, and it is echoed in replies.
  const std::string entity = req.PathValue("id");
  if (configID->empty()) return notEditable(w, entity);
  base::Json config;
  if (!storedReply(s, w, req, "scene", *configID, entity, config)) return;
  std::vector<std::string> devices;
  // Devices are derived from the stored entities through DeviceOf, then sorted and de-duplicated.
  // Entities with no device are skipped.
  if (const base::Json* entities = config.Find("entities"); entities != nullptr && entities->is_object()) {
    for (const base::JsonMember& m : entities->members())
      if (auto dev = s.store->DeviceOf(m.key)) devices.push_back(dev->first);
    std::sort(devices.begin(), devices.end());
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  }
  configReply(w, config, *configID, &devices, entity);
}

void sceneSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> configID = routeScene(s, w, req);
  if (!configID) return;
  if (configID->empty()) {
    writeError(w, 409, "not_editable", "this scene is written in YAML: edit it in Home Assistant");
    return;
  }
  // The stored configuration is read first so saveScene can keep states and the icon. Here even a
  // 404 goes through backendErr.
  base::Json stored;
  if (base::Status st = readStored(s, req, "scene", *configID, stored); !st.ok()) {
    backendErr(w, st.error());
    return;
  }
  saveScene(s, w, req, *configID, &stored);
}

void sceneDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> configID = routeScene(s, w, req);
  if (!configID) return;
  if (configID->empty()) {
    writeError(w, 409, "not_editable", "this scene is written in YAML: remove it in Home Assistant");
    return;
  }
  if (!write(s, w, req, "DELETE", "scene", *configID, nullptr)) return;
  s.log.Info("scene deleted", {{"config", *configID}, {"by", callerName(req)}});
  deleted(w);
}

// ---- scripts -----------------------------------------------------------------------

void saveScript(Server& s, base::ResponseWriter& w, base::Request& req, std::string key, bool created) {
  // Reads, checks and writes one script. On create, the key is derived from the alias.
  base::Result<base::Json> config = readConfig(req);
  if (!config.ok()) {
    writeError(w, 400, "bad_request", config.error().message());
    return;
  }
  if (std::string problem = editor::checkScript(*config); !problem.empty()) {
    writeError(w, 400, "invalid_config", problem);
    return;
  }
  if (created) {
    // The callback reports whether script.<key> already has a state, so scriptKey can avoid a key
    // already in use.
    key = editor::scriptKey(config->Find("alias")->string_value(), [&s](const std::string& k) {
      return s.store != nullptr && s.store->StateOf(kScriptPrefix + k).has_value();
    });
  }
  // A script's key travels in the write path, so any id in the body is dropped.
  config->Erase("id");
  if (config->Find("mode") == nullptr) config->Set("mode", "single");
  if (!write(s, w, req, "POST", "script", key, &*config)) return;
  s.log.Info("script saved", {{"key", key}, {"created", created}, {"by", callerName(req)}});
  writeJSONWith(w, created ? 201 : 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("configId", key);
    // The reply names both the key and the resulting entity, script.<key>.
    jw.Field("entity", kScriptPrefix + key);
    jw.Field("saved", true);
    jw.EndObject();
  });
}

void scriptCreate(Server& s, base::ResponseWriter& w, base::Request& req) { saveScript(s, w, req, "", true); }

// The script key of the route; none after a 404 reply.
std::optional<std::string> routeScript(Server& s, base::ResponseWriter& w, base::Request& req) {
  // An entity that is not a known script gets 404.
  auto [key, found] = scriptKeyOf(s, req.PathValue("id"));
  if (found) return key;
  writeError(w, 404, "not_found", "no such script");
  return std::nullopt;
}

void scriptConfig(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> key = routeScript(s, w, req);
  if (!key) return;
  const std::string entity = req.PathValue("id");
  base::Json config;
  // Scripts have no separate YAML check; a 404 on reading the stored configuration is answered as
  // not editable.
  if (!storedReply(s, w, req, "script", *key, entity, config)) return;
  configReply(w, config, *key, nullptr, entity);
}

void scriptSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (std::optional<std::string> key = routeScript(s, w, req)) saveScript(s, w, req, *key, false);
}

void scriptDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> key = routeScript(s, w, req);
  if (!key) return;
  // Unlike automations and scenes, there is no not-editable check before deleting.
  if (!write(s, w, req, "DELETE", "script", *key, nullptr)) return;
  s.log.Info("script deleted", {{"key", *key}, {"by", callerName(req)}});
  deleted(w);
}

}  // namespace

// Accepts either the configuration itself or the configuration wrapped in "config". For example,
// {"config":{"alias":"x"}} and {"alias":"x"} both give {"alias":"x"}. A "config" that is not an
// object leaves the whole body, including that key, as the configuration.
base::Result<base::Json> readConfig(base::Request& req) {
  std::map<std::string, base::Json> body;
  RETURN_IF_ERROR(readBodyN(req, body, kBodyLimit));
  auto inner = body.find("config");
  if (inner == body.end() || !inner->second.is_object()) return objectOf(body);
  // Members in byte order either way, the last of a repeated key winning.
  std::map<std::string, base::Json> config;
  for (base::JsonMember& m : inner->second.members()) config[m.key] = std::move(m.value);
  return objectOf(config);
}

// Found is true when the store maps the id to an entity. ConfigID is that entity's "id" attribute
// when it is a string, and stays empty otherwise.
AutomationRef automationConfigID(Server& s, const std::string& automationID) {
  AutomationRef a;
  std::optional<std::string> entity = s.store != nullptr ? s.store->AutomationEntity(automationID) : std::nullopt;
  if (!entity) return a;
  a.Entity = *entity;
  a.Found = true;
  if (std::optional<ha::State> st = s.store->StateOf(a.Entity)) {
    const base::Json* id = st->attributes.Find("id");
    if (id != nullptr && id->is_string()) a.ConfigID = id->string_value();
  }
  return a;
}

// Unknown ids are collected in Missing and the loop continues. editor::captureEntity decides which
// entities are kept and with what state. An entity seen twice keeps its last value.
Capture captureDevices(Server& s, const std::vector<std::string>& deviceIDs) {
  Capture c;
  for (const std::string& id : deviceIDs) {
    if (s.store == nullptr || !s.store->Device(id)) {
      c.Missing.push_back(id);
      continue;
    }
    for (const std::string& entity : s.store->DeviceEntities(id)) {
      std::optional<ha::State> st = s.store->StateOf(entity);
      if (!st) continue;
      if (std::optional<base::Json> kept = editor::captureEntity(entity, st->state, st->attributes))
        c.Entities[entity] = std::move(*kept);
    }
  }
  return c;
}

// The id must start with "script." and have a state. The key is the registry's unique_id when one
// is set, else the part after the prefix, for example "script.morning" gives "morning".
std::pair<std::string, bool> scriptKeyOf(Server& s, const std::string& entityID) {
  if (entityID.size() < 7 || entityID.rfind(kScriptPrefix, 0) != 0 || s.store == nullptr ||
      !s.store->StateOf(entityID))
    return {"", false};
  if (std::optional<ha::Entity> reg = s.store->EntityReg(entityID); reg && !reg->unique_id.empty())
    return {reg->unique_id, true};
  return {entityID.substr(7), true};
}

void routeEditor(Router& r, Server& s) {
  // Every editor route is wrapped with the admin scope.
  const auto admin = [&s](RouteFn fn) { return guardedRoute(s, auth::kScopeAdmin, fn); };
  r.Handle("GET /api/v1/editor/catalog", admin(editorCatalog));
  r.Handle("POST /api/v1/automations", admin(automationCreate));
  r.Handle("GET /api/v1/automations/{id}/config", admin(automationConfig));
  r.Handle("PUT /api/v1/automations/{id}/config", admin(automationSave));
  r.Handle("DELETE /api/v1/automations/{id}", admin(automationDelete));
  r.Handle("POST /api/v1/scenes", admin(sceneCreate));
  r.Handle("GET /api/v1/scenes/{id}/config", admin(sceneConfig));
  r.Handle("PUT /api/v1/scenes/{id}/config", admin(sceneSave));
  r.Handle("DELETE /api/v1/scenes/{id}", admin(sceneDelete));
  r.Handle("POST /api/v1/scripts", admin(scriptCreate));
  r.Handle("GET /api/v1/scripts/{id}/config", admin(scriptConfig));
  r.Handle("PUT /api/v1/scripts/{id}/config", admin(scriptSave));
  r.Handle("DELETE /api/v1/scripts/{id}", admin(scriptDelete));
}

}  // namespace tarvel::api
