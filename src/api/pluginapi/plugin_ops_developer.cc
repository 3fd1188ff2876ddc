// Developer operations of the Plugin API: a developer's plugin looks inside the hub
// (installed plugins, the assistant's tools, the plugin switches, the operation catalog)
// and, on a synthetic home only, injects made-up events into the event log.
#include <algorithm>

#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/plugin_skills.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/text.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "plugins/flags.h"
#include "plugins/ops.h"

namespace tarvel::api {

namespace {

// The limit on the upper-cased event type's length.
constexpr std::size_t kInjectTypeMax = 60;

// A synthetic home is one whose service calls the hub answers itself (the lab's hook).
bool synthetic(const Server& s) { return static_cast<bool>(s.serviceHook); }

// Scope 1 is "control" and 2 or more is "admin"; 0 and any negative scope read as "read".
std::string scopeName(int scope) {
  if (scope >= 2) return "admin";
  return scope == 1 ? "control" : "read";
}

base::Json toolObject(const AiTool& t, std::string_view source) {
  base::Json j = base::Json::Object();
  j.Set("name", t.Name);
  j.Set("source", std::string(source));
  j.Set("description", t.Desc);
  j.Set("params", t.Params);
  j.Set("scope", scopeName(t.Scope));
  j.Set("acts", t.Acts);
  j.Set("data", t.Data);
  return j;
}

// Round-trips a value through JSON text; an error from either step is returned as is.
base::Result<base::Json> jsonOf(auto value) {
  TRY(std::string text, base::ToJson(value));
  return base::ParseJson(text);
}

// Plugins are sorted by id. Without a plugin manager the list is empty, and the synthetic flag is
// still reported.
base::Result<base::Json> developerPlugins(Server& s) {
  std::vector<plugins::Installed> list;
  if (s.Plugins != nullptr) list = s.Plugins->List();
  std::sort(list.begin(), list.end(),
            [](const plugins::Installed& a, const plugins::Installed& b) { return a.ID < b.ID; });
  base::Json out = base::Json::Array();
  for (const plugins::Installed& r : list) {
    base::Json j = base::Json::Object();
    j.Set("id", r.ID);
    j.Set("version", r.Version);
    j.Set("tier", r.Tier);
    j.Set("source", r.Source);
    j.Set("state", r.State);
    j.Set("enabled", r.Enabled);
    j.Set("health", r.Health);
    j.Set("healthMessage", r.HealthMessage);
    base::Json granted = base::Json::Array();
    for (const std::string& g : r.Granted) granted.Push(g);
    j.Set("granted", std::move(granted));
    j.Set("lastError", r.LastError);
    j.Set("restarts", r.RestartCount);
    j.Set("errors", r.ErrorCount);
    out.Push(std::move(j));
  }
  base::Json result = base::Json::Object();
  result.Set("plugins", std::move(out));
  result.Set("synthetic", synthetic(s));
  return result;
}

base::Result<base::Json> developerFlags(Server& s) {
  base::Json out = base::Json::Object();
  out.Set("synthetic", synthetic(s));
  out.Set("edition", s.cfg.Deployment);
  if (s.Plugins != nullptr) {
    // The "plugins" key appears only when a plugin manager exists; a flags serialization error
    // fails the whole call.
    TRY(base::Json flags, jsonOf(s.Plugins->Flags()));
    out.Set("plugins", std::move(flags));
  }
  return out;
}

// Public operations come first, then first-party ones, each in its table's order.
base::Result<base::Json> developerOpsList() {
  base::Json ops = base::Json::Array();
  for (const auto* rows : {&plugins::publicOps(), &plugins::firstPartyOps()}) {
    for (const plugins::OpSpec& op : *rows) {
      base::Json j = base::Json::Object();
      j.Set("name", op.Name);
      j.Set("permission", op.Permission);
      j.Set("write", op.Write);
      j.Set("stability", op.Stability);
      j.Set("doc", op.Doc);
      ops.Push(std::move(j));
    }
  }
  base::Json out = base::Json::Object();
  out.Set("ops", std::move(ops));
  return out;
}

// Refused in a real home before anything else, then refused without an event store. The type is
// upper-cased and must be 1 to 60 characters long. Every event is marked synthetic, and its source
// names the injecting plugin.
base::Result<base::Json> developerInject(Server& s, plugins::Session& session, const base::Json& args) {
  if (!synthetic(s))
    return opErr("real_home",
                 "synthetic events can only be injected into a synthetic home (the lab), never into a real one");
  if (s.Live == nullptr) return opErr("unavailable", "the event store is not running");
  const std::string type = base::ToUpper(textArg(args, "type"));
  if (type.empty() || type.size() > kInjectTypeMax) return opErr("bad_request", "type is required");
  live::HomeEvent e;
  // A random id with a "syn_" prefix.
  e.ID = "syn_" + randHex(6);
  e.Type = type;
  e.At = s.Live->Now();
  e.RoomID = textArg(args, "room");
  if (std::string device = textArg(args, "device"); !device.empty()) e.DeviceIDs.push_back(std::move(device));
  e.Source = "synthetic:" + session.ID();
  e.Payload["synthetic"] = base::Json(true);
  // A missing text is stored as an empty string.
  e.Payload["text"] = base::Json(textArg(args, "text"));
  e.SchemaVersion = 1;
  // The answer is built before the append, and the append's result is ignored.
  base::Json out = base::Json::Object();
  out.Set("ok", true);
  out.Set("id", e.ID);
  out.Set("synthetic", true);
  // A repeated id is dropped by the log; the answer is the same either way.
  (void)s.Live->events().Append(std::move(e));
  return out;
}

}  // namespace

// Base and network tools whose names start with "plugin_" are labelled "plugin", and the rest
// "core" or "network"; every tool in the plugin list is labelled "plugin". The output keeps base,
// plugin, network order.
base::Json developerTools(const std::vector<AiTool>& base, const std::vector<AiTool>& plugin,
                          const std::vector<AiTool>& network) {
  base::Json out = base::Json::Array();
  for (const AiTool& t : base) out.Push(toolObject(t, t.Name.starts_with("plugin_") ? "plugin" : "core"));
  for (const AiTool& t : plugin) out.Push(toolObject(t, "plugin"));
  for (const AiTool& t : network) out.Push(toolObject(t, t.Name.starts_with("plugin_") ? "plugin" : "network"));
  return out;
}

// Handlers capture the server by reference; developer.ops uses none of its arguments.
void developerOps(Server& s, OpTable& t) {
  t["developer.plugins"] = [&s](const base::Context&, plugins::Session&, const base::Json&) {
    return developerPlugins(s);
  };
  t["developer.tools"] = [&s](const base::Context&, plugins::Session&,
                              const base::Json&) -> base::Result<base::Json> {
    // This hub has no assistant base tools and no home network tools of its own; the
    // running plugins' skills are its tools.
    base::Json out = base::Json::Object();
    out.Set("tools", developerTools({}, pluginTools(s), {}));
    return out;
  };
  t["developer.flags"] = [&s](const base::Context&, plugins::Session&, const base::Json&) {
    return developerFlags(s);
  };
  t["developer.ops"] = [](const base::Context&, plugins::Session&, const base::Json&) { return developerOpsList(); };
  t["developer.inject"] = [&s](const base::Context&, plugins::Session& session, const base::Json& args) {
    return developerInject(s, session, args);
  };
}

}  // namespace tarvel::api
