// The hub's one executor of device actions. Whoever acts on a device on someone's
// behalf (the spatial automations, plugins through their safety gate, the assistant,
// intelligence plans, the guardian, the smart centre's undo) calls runActionResult with
// the principal it acts for and a "via" label that names the road the action came by
// ("ai…", "automation", "anticipate", "plugin:ID@VERSION", "user", …).
//
// runActionResult tells three kinds of device apart, in this order: a grouped device
// whose members live on several nodes (run over the members' paths), a device of this
// node's store, and a device only another node of the home holds (run there as a task);
// any other id fails with "no such device ID". For a device of this node it
// checks the principal's access (authorize), resolves the action into
// one service call (model::Resolve), tells the live engine which source to expect for
// the entity's next change, and then either only makes the call (verification off, or
// no live engine) or runs it as a verified action (live::Execute) under 15 seconds,
// records the result as an ACTION_RESULT event and logs it. Results are stamped with the
// server's live clock. Every call goes through the hub's one service path
// (Server::callService).
//
// The live engine plugs in through ActionEngine, set on the Server by the live start-up.
// Every member may be left unset; what is unset is skipped or defaulted as its comment
// says.
//
// Thread-safe: any number of actions may run at once; nothing here holds a lock while
// calling out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/principal.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "live/trace.h"
#include "live/verify.h"
#include "model/device.h"

namespace tarvel::api {

class Server;

struct ActionEngine {
  // The live flag "actionVerification": verify actions (else only make the call).
  bool Verify = true;
  // The entities Execute watches: the engine's raw copy of each entity, which signals
  // every change. Null: the home state store (live::StoreStates). Must outlive the
  // server.
  const live::StateSource* States = nullptr;
  // The engine's ExpectChange: the entity's next change within 20 s is attributed to
  // source ("agent", "automation", "plugin" or "user"). Called before the call is sent.
  std::function<void(const std::string& entityID, const std::string& source)> ExpectChange;
  // The engine's RecordAction: emits the verified result as one ACTION_RESULT event
  // (live::ActionResultEvent, with the entity's room).
  std::function<void(const std::string& deviceID, const std::string& action, const std::string& via,
                     const live::ActionResult& result)>
      RecordAction;
  // How long to wait for this device's change (the learned verification time-out);
  // unset or 0: the default of 6 s.
  std::function<base::Duration(const std::string& deviceID)> VerifyTimeout;
  // Where the change traces of verified actions are finished; null: nowhere. Must
  // outlive the server.
  live::TraceBook* Traces = nullptr;
};

// How the executor reaches devices beyond this node's store; set by the node
// replication before Handler is first called. Every member may be left unset, and then
// that kind of device is not found.
struct ActionNodes {
  // The member devices of a grouped device id, one per node that holds it.
  std::function<std::vector<model::Device>(const std::string& deviceID)> deviceMembers;
  // Runs the action over the members' paths in turn; its error when no path did it.
  std::function<base::Status(const base::Context& ctx, const std::vector<model::Device>& members,
                             const std::string& action, const base::Json& params, const std::string& via,
                             const std::string& by)>
      actOnPaths;
  // The device as another node of the home holds it, and that node's id.
  std::function<std::optional<std::pair<model::Device, std::string>>(const std::string& deviceID)> fedDevice;
  // Runs the action on the owning node (the task device.action).
  std::function<base::Status(const base::Context& ctx, const std::string& node, const std::string& deviceID,
                             const std::string& action, const base::Json& params, const std::string& via,
                             const std::string& by)>
      fedAction;
  // Appends the home event of an action run on another node (err: its error or ok).
  std::function<void(const std::string& action, const std::string& via, const base::Status& err,
                     const model::Device& device)>
      recordFedAction;
};

// The limit of one verified action, from the first read to the decision.
inline constexpr auto kActionLimit = std::chrono::seconds(15);

// What one action came to.
struct ActionRun {
  // The verified result; none with verification off, none when the action was refused
  // or could not be resolved, and none for a grouped device or another node's device.
  std::optional<live::ActionResult> result;
  // Ok, or why the action did not happen: "no such device ID" (code "not_found"); the
  // refusal of authorize (its code and message); the resolution's error (its code); the
  // service call's error (verification off); or the result's AsError (code
  // live::kErrNotVerified) for the outcomes failed, device_unavailable and
  // rejected_by_policy. conflicted and timed_out are results to report, not errors.
  base::Status status;
};

// Runs action with params on the device as principal p, arriving by via. A verified
// action marks trace (the change trace the action follows, when there is one) and
// finishes it into the engine's trace book. onePath: the call runs for one member of a
// grouped device (a node's own member, or a device task from another node), so a
// grouped id is not fanned out again.
ActionRun runActionResult(Server& s, const base::Context& ctx, const auth::Principal* p, const std::string& deviceID,
                          const std::string& action, const base::Json& params, const std::string& via,
                          const live::TracePtr& trace = nullptr, bool onePath = false);

// The one-line text of an action for people: the device's name, " → ", the action and,
// when params holds at least one member, a blank and params as compact JSON.
std::string actionText(const model::Device& device, std::string_view action, const base::Json& params);

// The source the live engine is told to expect for a via label: "agent" for one
// beginning "ai", "automation" for "automation" and "anticipate", "plugin" for one
// beginning "plugin:", "user" otherwise.
std::string expectedSource(std::string_view via);

}  // namespace tarvel::api
