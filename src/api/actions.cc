/*
 * Runs one device action for a principal and reports its status, and for verified runs its result.
 * A device with more than one member path goes to actionNodes. A device the store does not know
 * may be a fed device, handled by the node hooks. A store device is resolved through its binding
 * to one service call. Every branch calls authorize before any call goes out. A store device's
 * call either goes straight to callService or, when the action engine has Verify, through
 * live::Execute under kActionLimit, with the result recorded and logged.
 */
#include "api/actions.h"

#include <utility>
#include <vector>

#include "ai/tooltext.h"
#include "api/access.h"
#include "api/server.h"
#include "live/store_states.h"
#include "model/action.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Only these three outcomes turn into an error status. Any other outcome returns Ok alongside the
// result.
bool errorOutcome(const std::string& outcome) {
  return outcome == live::kOutcomeFailed || outcome == live::kOutcomeUnavailable ||
         outcome == live::kOutcomeRejected;
}

// Copies each member of the call's data object into Data; when there is no data, Data stays empty.
live::Call callOf(const model::ServiceCall& c) {
  live::Call out;
  out.Domain = c.domain;
  out.Service = c.service;
  out.EntityID = c.entityID;
  if (c.data)
    for (const base::JsonMember& m : c.data->members()) out.Data[m.key] = m.value;
  return out;
}

}  // namespace

// Only the first two characters are tested, so any via beginning with "ai" counts as "agent".
// Unmatched vias, including an empty one, count as "user".
std::string expectedSource(std::string_view via) {
  if (via.substr(0, 2) == "ai") return "agent";
  if (via == "automation" || via == "anticipate") return "automation";
  if (via.substr(0, 7) == "plugin:") return "plugin";
  return "user";
}

// Parameters are appended only when they form a non-empty object, so turnOn with "{}" reads "Lamp
// → turnOn".
std::string actionText(const model::Device& device, std::string_view action, const base::Json& params) {
  std::string out = device.Name + " → " + std::string(action);
  if (params.is_object() && params.size() > 0) out += " " + ai::modelJSON(params);
  return out;
}

namespace {

// Turns an authorize refusal into an error status that carries its code and message.
base::Status refused(Server& s, const auth::Principal* p, const model::Device& dev, const std::string& action,
                     const base::Json& params) {
  if (std::optional<AuthzError> refusal = authorize(s, p, dev, action, params))
    return base::Error::Code(refusal->Code, refusal->Message);
  return base::Ok();
}

}  // namespace

ActionRun runActionResult(Server& s, const base::Context& ctx, const auth::Principal* p, const std::string& deviceID,
                          const std::string& action, const base::Json& params, const std::string& via,
                          const live::TracePtr& trace, bool onePath) {
  // A local shared_ptr copy keeps the hooks alive for this call even if s.actionNodes is replaced
  // meanwhile.
  const std::shared_ptr<ActionNodes> nodes = s.actionNodes;
  // With no principal, "by" is empty in logs and hooks.
  const std::string by = p ? p->Name : "";
  if (nodes && nodes->deviceMembers && !onePath) {
    std::vector<model::Device> members = nodes->deviceMembers(deviceID);
    // Authorization uses only the first member path, so every path is allowed or refused together
    // by that device's rooms, window and limits.
    if (members.size() > 1) {
      if (base::Status st = refused(s, p, members.front(), action, params); !st.ok()) return {std::nullopt, st};
      if (!nodes->actOnPaths) return {std::nullopt, base::Error("no path to this device is online")};
      return {std::nullopt, nodes->actOnPaths(ctx, members, action, params, via, by)};
    }
  }
  std::optional<std::pair<model::Device, model::Binding>> found;
  if (s.store) found = s.store->Device(deviceID);
  if (!found) {
    std::optional<std::pair<model::Device, std::string>> fed;
    // fed can be set only when nodes exists, so the later uses of nodes in this branch are made on
    // a non-null pointer.
    if (nodes && nodes->fedDevice) fed = nodes->fedDevice(deviceID);
    if (!fed) return {std::nullopt, base::Error::Code("not_found", "no such device " + deviceID)};
    if (base::Status st = refused(s, p, fed->first, action, params); !st.ok()) return {std::nullopt, st};
    base::Status st = nodes->fedAction ? nodes->fedAction(ctx, fed->second, deviceID, action, params, via, by)
                                       : base::Error("that node is not in this home any more");
    // The fed action is recorded whatever its status, failures included.
    if (nodes->recordFedAction) nodes->recordFedAction(action, via, st, fed->first);
    return {std::nullopt, std::move(st)};
  }
  const model::Device& dev = found->first;
  if (base::Status st = refused(s, p, dev, action, params); !st.ok()) return {std::nullopt, st};
  // A failed resolution with no error of its own becomes an "internal" error, so a status is
  // always returned.
  model::Resolution res = model::Resolve(dev, found->second, action, params);
  if (!res.ok()) {
    if (res.error) return {std::nullopt, res.error->ToError()};
    return {std::nullopt, base::Error::Code("internal", "the action resolved to no service call")};
  }
  const model::ServiceCall& sc = *res.call;
  const std::shared_ptr<ActionEngine> engine = s.actionEngine;
  // The expected change is announced before the call is sent, with the source taken from via.
  if (engine && engine->ExpectChange) engine->ExpectChange(sc.entityID, expectedSource(via));

  // Without a verifying engine, exactly one service call is made; it is logged, and its status is
  // returned with no result.
  if (!engine || !engine->Verify) {
    base::Status st = s.callService(ctx, sc.domain, sc.service, {sc.entityID}, sc.data ? *sc.data : base::Json::Object());
    if (st.ok())
      s.log.Info("device action", {{"device", deviceID}, {"action", action}, {"via", via}, {"by", by}});
    else
      s.log.Warn("device action failed",
                 {{"device", deviceID}, {"action", action}, {"via", via}, {"by", by}, {"err", st.error()}});
    return {std::nullopt, std::move(st)};
  }

  live::ExecuteOptions opts;
  if (engine->VerifyTimeout) opts.Timeout = engine->VerifyTimeout(deviceID);
  // Automation-driven runs may skip the call when the target state already holds.
  opts.SkipIfSatisfied = via == "automation" || via == "anticipate";
  opts.Clock = s.liveClock;
  opts.Trace = trace;
  opts.Traces = engine->Traces;
  std::optional<live::StoreStates> storeStates;
  const live::StateSource* states = engine->States;
  // found came from s.store, so the store is non-null here. The optional keeps the fallback state
  // source alive until the function returns.
  if (states == nullptr) states = &storeStates.emplace(*s.store);
  auto send = [&s](const base::Context& c, std::string_view domain, std::string_view service,
                   const std::string& entity, const base::Json& data) {
    return s.callService(c, domain, service, {entity}, data);
  };
  // cancel runs right after Execute returns and releases the timeout's context.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kActionLimit);
  live::ActionResult r = live::Execute(limited, *states, send, callOf(sc), opts);
  cancel();

  if (engine->RecordAction) engine->RecordAction(deviceID, action, via, r);
  s.log.Log(r.OK() ? base::LogLevel::kInfo : base::LogLevel::kWarn, "verified action",
            {{"device", deviceID},
             {"action", action},
             {"via", via},
             {"by", by},
             {"outcome", r.Outcome},
             {"attempts", r.Attempts},
             {"latencyMs", static_cast<long long>(r.LatencyMs)},
             {"reason", r.Reason}});
  // The result is returned even on error, so callers can read its outcome, attempts and reason.
  base::Status st = errorOutcome(r.Outcome) ? r.AsError() : base::Ok();
  return {std::move(r), std::move(st)};
}

}  // namespace tarvel::api
