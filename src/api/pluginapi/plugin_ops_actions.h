// Device actions asked by plugins. A plugin never calls a Home Assistant service: it
// sends an intent (device, action, parameters, reason, correlation) and the hub decides
// through the safety gate (actionGate), the restrictions of the person the plugin acts
// for and the device being online, then runs a permitted action through the shared
// executor (runActionResult) as the plugin's own principal. Every request past the
// device lookup leaves an ActionTrace with an explanation in Chinese and English; the
// newest 500 traces stay in memory (PluginHost::traces) for the debug timeline.
//
// Thread-safe: the trace ring is guarded by the plugin host's lock, held only to append
// or copy; the executor's wait holds no lock of this file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/principal.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "model/device.h"
#include "plugins/manager.h"

namespace tarvel::api {

class Server;

struct ActionExplanation {
  std::string Zh;  // "zh"
  std::string En;  // "en"
};
void jsonFields(base::JsonRecord& r, ActionExplanation& e);

struct ActionTrace {
  std::string ID;          // "id": "pa_" and 12 hex digits
  base::Time At;           // "at"
  std::string Plugin;      // "plugin"
  std::string PluginName;  // "pluginName": the English name
  std::string Version;     // "version"
  std::string Device;      // "device"
  std::string DeviceName;  // "deviceName"
  std::string Action;      // "action"
  std::string Reason;      // "reason": at most 200 bytes
  bool Permitted = false;  // "permitted"
  std::string Refusal;     // "refusal"
  std::string Outcome;     // "outcome"
  std::int64_t LatencyMs = 0;     // "latencyMs"
  ActionExplanation Explanation;  // "explanation"
  std::string Correlation;        // "correlation"
};
void jsonFields(base::JsonRecord& r, ActionTrace& t);

// The newest traces the ring keeps.
inline constexpr std::size_t kMaxActionTraces = 500;

// The safety gate: none when the plugin may run the action on the device, else the
// refusal. The never-automate and vacation checks apply only while the live engine runs.
std::optional<std::string> actionGate(Server& s, const model::Device& device, const std::string& action);

// The explanation of a trace in both languages.
ActionExplanation explain(const ActionTrace& t);

// Appends the trace and keeps the newest kMaxActionTraces.
void recordTrace(Server& s, ActionTrace t);
// Newest first, back to the first trace before since; only the device's when device is
// not empty.
std::vector<ActionTrace> pluginTraces(Server& s, const std::string& device, const base::Time& since);

// The English name of the plugin ("the person used " + this, " (plugin)" after it).
std::string pluginEnglishName(const plugins::Session& session);

// The reply of actions.request: the plugin asks for the action, for person when one is
// given (a view's user), else on its own. Operation errors: not_permitted without
// device.control, rate_limited when the action budget is spent, not_found for an unknown
// device; every other outcome is a reply.
base::Result<base::Json> pluginAction(Server& s, const base::Context& ctx, plugins::Session& session,
                                      const auth::Principal* person, const std::string& deviceID,
                                      const std::string& action, const base::Json& params, const std::string& reason,
                                      const std::string& correlation);

}  // namespace tarvel::api
