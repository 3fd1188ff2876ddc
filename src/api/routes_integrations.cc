// Integrations, for the administrator: Home Assistant's configuration and options flows
// relayed step by step in the hub's normalised form, the entries and discovered
// devices, the catalog to add from, removal and reload of an entry, the plugins that
// bring integrations to Home Assistant (through the plugins service, or the edge agent
// in edge mode) and the restart of Home Assistant they need. The shaping and the caches
// are haadmin/integrations.h, haadmin/flows.h; Home Assistant holds the flows and entries.
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/maintain.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/json_record.h"
#include "edge/hub.h"
#include "ha/client.h"
#include "haadmin/admin.h"
#include "haadmin/json_read.h"
#include "haadmin/flows.h"
#include "haadmin/integrations.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

using haadmin::Member;
using haadmin::TextOf;

// kFlowBodyLimit caps the size of flow request bodies. The durations below bound the page loads,
// the start of an options flow, the plugin list, and a plugin install or removal.
constexpr std::size_t kFlowBodyLimit = 65536;
constexpr auto kPageLimit = std::chrono::seconds(20);
constexpr auto kOptionsStartLimit = std::chrono::seconds(30);
constexpr auto kPluginListLimit = std::chrono::seconds(15);
constexpr auto kPluginChangeLimit = std::chrono::seconds(360);

struct DomainBody {
  std::string Domain;
};
void jsonFields(base::JsonRecord& r, DomainBody& b) { r.Name("api.flowStart").Field("domain", b.Domain); }

struct DataBody {
  base::Json Data;
};
void jsonFields(base::JsonRecord& r, DataBody& b) { r.Name("api.flowStep").Field("data", b.Data); }


// The shared integrations cache holds the catalog, the translations and the restart flag.
haadmin::Integrations& cache(Server& s) { return s.haAdmin->integrations(); }

// One REST call to Home Assistant whose reply is read as one object (an empty reply is
// an empty object).
base::Result<base::Json> restObject(Server& s, const base::Context& ctx, std::string_view method,
                                    std::string_view path, const base::Json* body) {
  // A call fails with the not-connected error when there is no Home Assistant client. A null reply
  // becomes an empty object, and any other non-object reply becomes an error naming its JSON kind.
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  base::Json out;
  RETURN_IF_ERROR(s.ha->REST(ctx, method, path, body, &out));
  if (out.is_null()) return base::Json::Object();
  if (!out.is_object())
    return base::Error("json: cannot unmarshal " + std::string(base::JsonKindName(out.kind())) +
                       " into Go value of type map[string]interface {}");
  return out;
}

// Used where only success matters. The reply body is not read.
base::Status restCall(Server& s, const base::Context& ctx, std::string_view method, std::string_view path) {
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  return s.ha->REST(ctx, method, path, nullptr, nullptr);
}

base::Result<std::vector<haadmin::ConfigEntry>> configEntries(Server& s, const base::Context& ctx) {
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  base::Json out;
  RETURN_IF_ERROR(s.ha->REST(ctx, "GET", "/api/config/config_entries/entry", nullptr, &out));
  std::vector<haadmin::ConfigEntry> entries;
  // Entries are decoded with strict checking turned off.
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  RETURN_IF_ERROR(d.Bind(out, entries));
  return entries;
}

// Picks the translation domain from the step and the known domain, and fetches those texts for the
// language and flow kind through the cache. It then reshapes the raw step into the hub's form with
// them.
base::Json normalized(Server& s, const base::Context& ctx, const base::Json& step, const std::string& lang,
                      const std::string& kind, const std::string& domain) {
  const std::string tdomain = haadmin::FlowTranslationDomain(step, domain);
  base::Json texts = cache(s).TranslationsIn(ctx, haCommandFn(s), lang, tdomain, kind);
  return haadmin::NormalizeFlow(step, kind, domain, texts);
}

// Writes the 400 itself on a bad id. Callers must return when it yields false.
bool flowID(base::ResponseWriter& w, const std::string& id) {
  if (haadmin::FlowIDOK(id)) return true;
  writeError(w, 400, "bad_request", "bad flow id");
  return false;
}

// Converts the client's lang query into Home Assistant's language code. The catalog compares the
// result with "zh-Hans".
std::string langOf(const base::Request& req) { return haadmin::HALang(req.Query("lang")); }

// --- configuration and options flows -------------------------------------------------

void flowStart(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Starts a configuration flow for one validated domain, without advanced options. The domain is
  // passed empty to normalisation, so the translation domain is worked out from the step.
  DomainBody body;
  if (base::Status st = readBodyN(req, body, kFlowBodyLimit); !st.ok() || !haadmin::DomainOK(body.Domain)) {
    writeError(w, 400, "bad_request", "domain is required");
    return;
  }
  base::Json start = base::Json::Object();
  start.Set("handler", body.Domain);
  start.Set("show_advanced_options", false);
  base::Result<base::Json> step = restObject(s, req.ctx, "POST", "/api/config/config_entries/flow", &start);
  if (!step.ok()) {
    backendErr(w, step.error());
    return;
  }
  s.log.Info("integration flow started", {{"domain", body.Domain}, {"by", callerName(req)}});
  writeJSON(w, 200, normalized(s, req.ctx, *step, langOf(req), "config", ""));
}

// The flow routes of one kind: "config" under /api/config/config_entries/flow/ and
// "options" under /api/config/config_entries/options/flow/.
std::string flowPath(const std::string& kind, const std::string& id) {
  // Any kind other than "config" takes the options path.
  return (kind == "config" ? "/api/config/config_entries/flow/" : "/api/config/config_entries/options/flow/") + id;
}

void flowGet(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& kind) {
  const std::string id = req.PathValue("id");
  if (!flowID(w, id)) return;
  base::Result<base::Json> step = restObject(s, req.ctx, "GET", flowPath(kind, id), nullptr);
  if (!step.ok()) {
    backendErr(w, step.error());
    return;
  }
  // An options flow's domain comes from the map filled by optionsStart. Configuration flows pass
  // an empty domain, so it is worked out from the step.
  const std::string domain = kind == "options" ? s.haAdmin->optionsFlows().DomainOf(id) : "";
  writeJSON(w, 200, normalized(s, req.ctx, *step, langOf(req), kind, domain));
}

void flowStep(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& kind) {
  const std::string id = req.PathValue("id");
  if (!flowID(w, id)) return;
  DataBody body;
  if (base::Status st = readBodyN(req, body, kFlowBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  // A missing or null data field is sent to Home Assistant as an empty object.
  const base::Json data = body.Data.is_null() ? base::Json::Object() : body.Data;
  base::Result<base::Json> step = restObject(s, req.ctx, "POST", flowPath(kind, id), &data);
  if (!step.ok()) {
    backendErr(w, step.error());
    return;
  }
  const std::string domain = kind == "options" ? s.haAdmin->optionsFlows().DomainOf(id) : "";
  base::Json out = normalized(s, req.ctx, *step, langOf(req), kind, domain);
  const std::string type = TextOf(Member(out, "type"));
  // A configuration flow that creates an entry is only logged. An options flow that finishes or
  // aborts drops its remembered domain, and only a finished one is logged.
  if (kind == "config") {
    if (type == "create_entry")
      s.log.Info("integration added", {{"domain", TextOf(Member(out, "domain"))},
                                       {"title", TextOf(Member(out, "title"))},
                                       {"by", callerName(req)}});
  } else if (type == "create_entry" || type == "abort") {
    s.haAdmin->optionsFlows().Forget(id);
    if (type == "create_entry")
      s.log.Info("integration settings changed", {{"domain", TextOf(Member(out, "domain"))}, {"by", callerName(req)}});
  }
  writeJSON(w, 200, out);
}

void flowAbort(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& kind) {
  const std::string id = req.PathValue("id");
  if (!flowID(w, id)) return;
  // The remembered domain is dropped before the DELETE, so it is gone even if Home Assistant
  // rejects the abort.
  if (kind == "options") s.haAdmin->optionsFlows().Forget(id);
  if (base::Status st = restCall(s, req.ctx, "DELETE", flowPath(kind, id)); !st.ok()) {
    backendErr(w, st.error());
    return;
  }
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("aborted", true);
    jw.EndObject();
  });
}

// Opens the options flow of an existing entry. One timeout covers the entry listing, the start
// request and the translations, and cancel runs on every path before the reply is written.
void optionsStart(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  if (!haadmin::FlowIDOK(id)) {
    writeError(w, 400, "bad_request", "bad entry id");
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kOptionsStartLimit);
  base::Result<std::vector<haadmin::ConfigEntry>> entries = configEntries(s, ctx);
  if (!entries.ok()) {
    cancel();
    backendErr(w, entries.error());
    return;
  }
  std::string domain;
  // The domain comes from a full scan of the entries, and the last match wins. An unknown id, or
  // an entry with an empty domain, answers 404.
  for (const haadmin::ConfigEntry& e : *entries)
    if (e.EntryID == id) domain = e.Domain;
  if (domain.empty()) {
    cancel();
    writeError(w, 404, "not_found", "no such integration");
    return;
  }
  base::Json start = base::Json::Object();
  // Options flows are started with the entry id as handler and with advanced options shown.
  start.Set("handler", id);
  start.Set("show_advanced_options", true);
  base::Result<base::Json> step = restObject(s, ctx, "POST", "/api/config/config_entries/options/flow", &start);
  if (!step.ok()) {
    cancel();
    backendErr(w, step.error());
    return;
  }
  // The flow id is mapped to the entry's domain so that later steps can fetch the right
  // translations.
  if (const base::Json& flow = Member(*step, "flow_id"); flow.is_string())
    s.haAdmin->optionsFlows().Remember(flow.string_value(), domain);
  base::Json out = normalized(s, ctx, *step, langOf(req), "options", domain);
  cancel();
  writeJSON(w, 200, out);
}

// --- entries and catalog ---------------------------------------------------------------

std::map<std::string, std::string> displayNames(const base::Result<std::vector<haadmin::IntegrationInfo>>& list) {
  std::map<std::string, std::string> names;
  if (list.ok())
    for (const haadmin::IntegrationInfo& i : *list) names[i.Domain] = i.Name;
  return names;
}

// Lists entries with their devices, display names and flows in progress. Only a failure to list
// the entries is an error. Failed device or flow calls pass a null Json instead.
void integrations(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kPageLimit);
  base::Result<std::vector<haadmin::ConfigEntry>> entries = configEntries(s, ctx);
  if (!entries.ok()) {
    cancel();
    backendErr(w, entries.error());
    return;
  }
  const haadmin::CommandFn command = haCommandFn(s);
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "config/device_registry/list");
  base::Result<base::Json> devices = command(ctx, cmd);
  const auto names = displayNames(cache(s).Available(ctx, command));
  cmd.Set("type", "config_entries/flow/progress");
  base::Result<base::Json> flows = command(ctx, cmd);
  cancel();
  base::Json out = haadmin::ListEntries(*entries, devices.ok() ? *devices : base::Json(),
                                        flows.ok() ? *flows : base::Json(), names);
  // restartRequired stays set after any change that required a restart. Nothing in these routes
  // clears it.
  out.Set("restartRequired", cache(s).restartRequired.load());
  writeJSON(w, 200, out);
}

// Answers 200 even when the catalog cannot be fetched: all is then empty and error carries the
// message. Plugin rows are matched by id and skipped silently if the plugin list fails.
void integrationCatalog(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kPageLimit);
  base::Result<std::vector<haadmin::IntegrationInfo>> available = cache(s).Available(ctx, haCommandFn(s));
  std::vector<haadmin::IntegrationInfo> all;
  std::string failure;
  if (available.ok()) {
    all = std::move(*available);
  } else {
    failure = available.error().message();
    s.log.Warn("integration list unavailable", {{"err", failure}});
  }
  std::map<std::string, base::Json> plugins;
  if (base::Result<base::Json> raw = pluginsRaw(s, ctx); raw.ok())
    for (const base::Json& p : raw->items())
      if (std::string id = TextOf(Member(p, "id")); !id.empty()) plugins[id] = p;
  cancel();
  // Featured rows use Chinese texts only when the language resolves to zh-Hans.
  const base::Json featured = haadmin::FeaturedRows(langOf(req) == "zh-Hans", all, plugins);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("featured");
    jw.Value(featured);
    jw.Field("all", all);
    if (!failure.empty()) jw.Field("error", failure);
    jw.EndObject();
  });
}

// Removes one entry. A require_restart reply sets the shared restart flag, while the response
// reports only this removal's own flag.
void entryDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  if (!haadmin::FlowIDOK(id)) {
    writeError(w, 400, "bad_request", "bad entry id");
    return;
  }
  base::Result<base::Json> got = restObject(s, req.ctx, "DELETE", "/api/config/config_entries/entry/" + id, nullptr);
  if (!got.ok()) {
    backendErr(w, got.error());
    return;
  }
  s.log.Info("integration removed", {{"entry", id}, {"by", callerName(req)}});
  const bool restart = Member(*got, "require_restart").bool_value();
  if (restart) cache(s).restartRequired = true;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("removed", true);
    jw.Field("restartRequired", restart);
    jw.EndObject();
  });
}

// Asks Home Assistant to reload one entry and reports success only after that call returns.
void entryReload(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  if (!haadmin::FlowIDOK(id)) {
    writeError(w, 400, "bad_request", "bad entry id");
    return;
  }
  if (base::Status st = restCall(s, req.ctx, "POST", "/api/config/config_entries/entry/" + id + "/reload");
      !st.ok()) {
    backendErr(w, st.error());
    return;
  }
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("reloaded", true);
    jw.EndObject();
  });
}

// --- plugins where Home Assistant runs -------------------------------------------------

void pluginList(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kPluginListLimit);
  base::Result<haadmin::PluginsReply> got = pluginsCall(s, ctx, "GET", "/plugins", "plugins.list", "");
  cancel();
  const bool restart = cache(s).restartRequired.load();
  if (!got.ok()) {
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Key("plugins");
      jw.BeginArray();
      jw.EndArray();
      jw.Field("canInstall", false);
      jw.Field("reason", got.error().message());
      jw.Field("restartRequired", restart);
      jw.EndObject();
    });
    return;
  }
  base::Result<base::Json> parsed = base::ParseJson(got->body);
  base::Json body = parsed.ok() && parsed->is_object() ? *parsed : base::Json::Object();
  body.Set("restartRequired", restart);
  body.Set("mode", s.cfg.HAMode);
  writeJSON(w, got->status, body);
}

// Installs or removes one plugin. The id is path-escaped into the service path. A transport
// failure is a 502, and any reply from the service is relayed verbatim with its own status.
void pluginChange(Server& s, base::ResponseWriter& w, base::Request& req, bool install) {
  const std::string id = req.PathValue("id");
  if (!haadmin::FlowIDOK(id)) {
    writeError(w, 400, "bad_request", "bad plugin id");
    return;
  }
  const std::string op = install ? "plugins.install" : "plugins.remove";
  const std::string path = "/plugins/" + base::PathEscape(id) + (install ? "/install" : "");
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kPluginChangeLimit);
  base::Result<haadmin::PluginsReply> got = pluginsCall(s, ctx, install ? "POST" : "DELETE", path, op, id);
  cancel();
  if (!got.ok()) {
    writeError(w, 502, "plugins_unavailable", got.error().message());
    return;
  }
  // Only a 200 marks a restart as needed, clears the cached translations so new texts are fetched,
  // logs the change, and publishes a plugins.changed event when there is a store.
  if (got->status == 200) {
    cache(s).restartRequired = true;
    cache(s).ForgetTranslations();
    s.log.Info("plugin changed", {{"plugin", id}, {"action", op}, {"by", callerName(req)}});
    if (s.store != nullptr) {
      store::Event e;
      e.Type = "plugins.changed";
      e.ID = id;
      s.store->Publish(std::move(e));
    }
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(got->status);
  (void)w.Write(got->body);
}

}  // namespace

// The returned function holds the server by reference, so it must not outlive it. Each call checks
// for a Home Assistant client at that moment.
haadmin::CommandFn haCommandFn(Server& s) {
  return [&s](const base::Context& ctx, base::Json command) -> base::Result<base::Json> {
    if (s.ha == nullptr) return base::Error(ha::kNotConnected);
    return s.ha->Command(ctx, std::move(command));
  };
}

// In edge mode, the hub is asked with the op and plugin id, and the method and path go unused. An
// ok reply becomes status 200 with its data as the body; otherwise the status is 422 and the body
// is {"error": ...}. Outside edge mode a configured plugins URL is called directly, and with
// neither an error naming the mode is returned.
base::Result<haadmin::PluginsReply> pluginsCall(Server& s, const base::Context& ctx, std::string_view method,
                                                std::string_view path, std::string_view op, std::string_view plugin) {
  if (s.cfg.HAMode == "edge") {
    if (s.Edge == nullptr) return base::Error("edge mode without a hub");
    TRY(std::string bytes, s.Edge->Request(ctx, op, plugin));
    TRY(base::Json reply, base::ParseJson(bytes));
    haadmin::PluginsReply out;
    base::JsonWriter jw(base::JsonWriteOptions{0, false, false});
    if (Member(reply, "ok").bool_value()) {
      out.status = 200;
      jw.Value(Member(reply, "data"));
    } else {
      out.status = 422;
      jw.BeginObject();
      jw.Key("error");
      jw.Value(Member(reply, "error"));
      jw.EndObject();
    }
    TRY(out.body, jw.Finish());
    return out;
  }
  if (!s.cfg.PluginsURL.empty()) return s.haAdmin->CallPlugins(ctx, s.cfg.PluginsURL, method, path);
  return base::Error(
      "plugins are installed where Home Assistant runs; this server does not manage its files (HA_MODE=" +
      s.cfg.HAMode + ")");
}

// A non-200 status is an error. A body that does not parse, or that lacks a plugins array, yields
// an empty array rather than an error.
base::Result<base::Json> pluginsRaw(Server& s, const base::Context& ctx) {
  TRY(haadmin::PluginsReply got, pluginsCall(s, ctx, "GET", "/plugins", "plugins.list", ""));
  if (got.status != 200) return base::Error("the plugins service answered " + std::to_string(got.status));
  base::Result<base::Json> parsed = base::ParseJson(got.body);
  if (parsed.ok())
    if (const base::Json& list = Member(*parsed, "plugins"); list.is_array()) return list;
  return base::Json::Array();
}

void routeIntegrations(Router& r, Server& s) {
  using Fn = std::function<void(Server&, base::ResponseWriter&, base::Request&)>;
  // Every route here needs the admin scope. The kind helper binds "config" or "options" to the
  // shared flow handlers, and change binds install or remove to pluginChange.
  auto admin = [&s](Fn fn) {
    return s.need(auth::kScopeAdmin,
                  [&s, fn = std::move(fn)](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); });
  };
  using KindFn = void (*)(Server&, base::ResponseWriter&, base::Request&, const std::string&);
  auto kind = [](KindFn fn, std::string k) -> Fn {
    return [fn, k](Server& s, base::ResponseWriter& w, base::Request& req) { fn(s, w, req, k); };
  };
  auto change = [](bool install) -> Fn {
    return [install](Server& s, base::ResponseWriter& w, base::Request& req) { pluginChange(s, w, req, install); };
  };
  r.Handle("GET /api/v1/integrations", admin(integrations));
  r.Handle("GET /api/v1/integrations/catalog", admin(integrationCatalog));
  r.Handle("DELETE /api/v1/integrations/entries/{id}", admin(entryDelete));
  r.Handle("POST /api/v1/integrations/entries/{id}/reload", admin(entryReload));
  r.Handle("POST /api/v1/integrations/flows", admin(flowStart));
  r.Handle("GET /api/v1/integrations/flows/{id}", admin(kind(flowGet, "config")));
  r.Handle("POST /api/v1/integrations/flows/{id}", admin(kind(flowStep, "config")));
  r.Handle("DELETE /api/v1/integrations/flows/{id}", admin(kind(flowAbort, "config")));
  r.Handle("POST /api/v1/integrations/entries/{id}/options", admin(optionsStart));
  r.Handle("GET /api/v1/integrations/options/{id}", admin(kind(flowGet, "options")));
  r.Handle("POST /api/v1/integrations/options/{id}", admin(kind(flowStep, "options")));
  r.Handle("DELETE /api/v1/integrations/options/{id}", admin(kind(flowAbort, "options")));
  r.Handle("GET /api/v1/plugins", admin(pluginList));
  r.Handle("POST /api/v1/plugins/{id}/install", admin(change(true)));
  r.Handle("DELETE /api/v1/plugins/{id}", admin(change(false)));
  r.Handle("POST /api/v1/homeassistant/restart", admin(haRestart));
}

}  // namespace tarvel::api
