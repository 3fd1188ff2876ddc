// What the store routes ask of the Plugin API's services, in one place: a request into
// a running plugin's inbox and its answer, the plugin action road, the plugin secret
// file, the data a plugin published for a view, the Plugin API's latency summary, the
// assistant tools that running plugins offer, the capability match, attention items and
// the automation templates. Each is one function here; a service the hub does not have
// yet fails with notHereYet's error and changes nothing, and the routes answer it 503
// "unavailable" (answerNotHereYet).
//
// Called on request threads, never under a lock of the caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "model/device.h"
#include "plugins/manager.h"

namespace tarvel::api {

class Server;

// The error of a service the hub does not have yet, and its reply: 503 "unavailable"
// with the error's text; answerNotHereYet returns false (writing nothing) for any other
// error.
base::Error notHereYet(std::string_view what);
bool answerNotHereYet(base::ResponseWriter& w, const base::Error& err);

// Puts a request of kind ("command") with payload into the plugin's inbox and waits up
// to wait (or until ctx ends) for its answer, the plugin's raw JSON.
base::Result<base::Json> storeAskPlugin(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                        std::string_view kind, base::Json payload, std::chrono::seconds wait);

// One device action through the plugin action road, for the calling person: its
// outcome record (a refusal of the safety gate is an outcome with "permitted" false).
struct StoreAction {
  std::string Device;
  std::string Action;
  base::Json Params;  // an object, or null for none
  std::string Reason;
};
base::Result<base::Json> storePluginAction(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                           const auth::Principal* actor, StoreAction action);

// Stores one secret setting in the plugin's secret file (an empty value removes it).
base::Status storeSetSecret(Server& s, std::string_view plugin, std::string_view key, std::string_view value);

// Removes the plugin's secret file.
void storeRemoveSecrets(Server& s, std::string_view plugin);

// The value the plugin last published for a view, or an empty object.
base::Json storePublished(Server& s, std::string_view plugin, std::string_view view);

// The Plugin API's latency summary: one entry per operation with "op", "count",
// "p50Ms", "p95Ms" and "p99Ms".
base::Json storeLatency(Server& s);

// The assistant tools running plugins offer, in order.
struct StoreTool {
  std::string Name;
  std::function<base::Result<base::Json>(const base::Context& ctx, const auth::Principal* caller,
                                         const base::Json& args)>
      Run;
};
std::vector<StoreTool> storePluginTools(Server& s);

// The capability match of the home's rooms for a set of required and optional
// capabilities: {"fit": [...], "partial": [...]}, each entry with "roomName".
base::Result<base::Json> storeCapabilityMatch(Server& s, const std::vector<std::string>& required,
                                              const std::vector<std::string>& optional);

// The capability names of a device (the 23 of the Plugin API's vocabulary that it has).
std::vector<std::string> storeDeviceCapabilities(Server& s, const model::Device& d);

// The number of open attention items the plugin raised; removing them all (the table
// is saved after the lock is released).
int storeAttentionCount(Server& s, std::string_view plugin);
void storeClearAttention(Server& s, std::string_view plugin);

// The plugin's automation templates as listed for people, and one instantiated:
// {"automation": the stored room rule, "dryRun": its explanation}. Refusals are
// operation errors (not_found, bad_request, refused, unavailable).
base::Result<base::Json> storeTemplates(Server& s, const plugins::SessionPtr& session);
base::Result<base::Json> storeInstantiate(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                          std::string_view templateID, const base::Json& slots, bool enable,
                                          std::string_view by);

}  // namespace tarvel::api
