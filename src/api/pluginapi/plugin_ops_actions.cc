// The device actions of the Plugin API (plugin_ops_actions.h): actions.preview,
// actions.request and the road they share with the plugins' view controls.
#include "api/pluginapi/plugin_ops_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "api/access.h"
#include "api/actions.h"
#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "live/engine.h"
#include "live/home_controls.h"
#include "model/action.h"
#include "store/store.h"

namespace tarvel::api {

// Maps ActionExplanation to its JSON record, with the keys "zh" and "en".
void jsonFields(base::JsonRecord& r, ActionExplanation& e) {
  r.Name("api.ActionExplanation").Field("zh", e.Zh).Field("en", e.En);
}

// Fields marked kJsonOmitEmpty drop out when empty. A refused trace therefore has no outcome or
// latencyMs, because refusedReply never sets them, and a permitted trace has no refusal.
void jsonFields(base::JsonRecord& r, ActionTrace& t) {
  r.Name("api.ActionTrace")
      .Field("id", t.ID)
      .Field("at", t.At)
      .Field("plugin", t.Plugin)
      .Field("pluginName", t.PluginName)
      .Field("version", t.Version)
      .Field("device", t.Device)
      .Field("deviceName", t.DeviceName)
      .Field("action", t.Action)
      .Field("reason", t.Reason, base::kJsonOmitEmpty)
      .Field("permitted", t.Permitted)
      .Field("refusal", t.Refusal, base::kJsonOmitEmpty)
      .Field("outcome", t.Outcome, base::kJsonOmitEmpty)
      .Field("latencyMs", t.LatencyMs, base::kJsonOmitEmpty)
      .Field("explanation", t.Explanation)
      .Field("correlation", t.Correlation, base::kJsonOmitEmpty);
}

namespace {

// The cap in bytes on a plugin's stated reason.
constexpr std::size_t kReasonBytes = 200;

// These actions are refused whatever the device type.
bool forbidden(std::string_view action) {
  static constexpr std::string_view kForbidden[] = {"unlock", "disarm", "open_garage", "arm_away", "arm_home"};
  return std::find(std::begin(kForbidden), std::end(kForbidden), action) != std::end(kForbidden);
}

// Returns the English and Chinese verbs, for example "turnOn" gives "switch on" and "打开". An
// unknown action returns its own text for both, as pointers into the argument, so they are valid
// only while action lives.
std::pair<const char*, const char*> verb(const std::string& action) {
  static const std::map<std::string, std::pair<const char*, const char*>> kVerbs = {
      {"toggle", {"toggle", "切换"}},
      {"turnOn", {"switch on", "打开"}},
      {"turnOff", {"switch off", "关闭"}},
      {"setFanSpeed", {"set the speed of", "调风速"}},
      {"setPosition", {"move", "调位置"}},
      {"setBrightness", {"set the brightness of", "调亮度"}},
  };
  auto it = kVerbs.find(action);
  if (it == kVerbs.end()) return {action.c_str(), action.c_str()};
  return it->second;
}

// The sentences of a permitted trace's outcome: English, Chinese.
std::pair<std::string, std::string> outcomeSentence(const ActionTrace& t) {
  const std::string& o = t.Outcome;
  if (o.empty()) return {" The command was sent (verification is off).", "命令已发送（未开启结果确认）。"};
  if (o == live::kOutcomeFailed) return {" The command failed.", "命令执行失败。"};
  if (o == live::kOutcomeTimedOut)
    return {" The device did not report the change in time: not verified.", "设备没有及时报告变化：未确认。"};
  if (o == live::kOutcomeConflicted)
    return {" The device reported a different state: not verified.", "设备报告的状态不一致：未确认。"};
  if (o == live::kOutcomeVerified)
    return {fmt::format(" The device reported the change {} ms later. Action verified.", t.LatencyMs),
            fmt::format("设备在 {} 毫秒后报告了变化，已确认。", t.LatencyMs)};
  if (o == live::kOutcomeUnavailable) return {" The device was unavailable.", "设备不可用。"};
  if (o == live::kOutcomeUnverified)
    return {" The command was accepted; there is nothing the device reports to check it.",
            "命令已被接受；设备没有可用于确认的状态。"};
  return {" Outcome: " + o + ".", "结果：" + o + "。"};
}

base::Json toJSON(const ActionExplanation& e) {
  base::Json o = base::Json::Object();
  o.Set("zh", e.Zh);
  o.Set("en", e.En);
  return o;
}

// Does nothing without a plugin runtime. The function pointer is wrapped so that Metric gets a
// callable.
void countMetric(Server& s, const std::string& id, void (*bump)(plugins::Metrics&)) {
  if (s.Plugins) s.Plugins->Metric(id, [bump](plugins::Metrics& m) { bump(m); });
}

// Finishes a refused trace and its reply.
base::Json refusedReply(Server& s, ActionTrace& t, const std::string& outcome) {
  t.Permitted = false;
  t.Explanation = explain(t);
  base::Json out = base::Json::Object();
  out.Set("permitted", false);
  out.Set("outcome", outcome);
  out.Set("verified", false);
  out.Set("refusal", t.Refusal);
  out.Set("explanation", toJSON(t.Explanation));
  out.Set("trace", t.ID);
  recordTrace(s, t);
  return out;
}

// Keeps only the device from the store's device and binding pair, and gives nullopt when there is
// no store.
std::optional<model::Device> findDevice(Server& s, const std::string& id) {
  if (s.store == nullptr) return std::nullopt;
  auto found = s.store->Device(id);
  if (!found) return std::nullopt;
  return found->first;
}

// A missing or non-object params becomes an empty object.
base::Json paramsArg(const base::Json& args) {
  const base::Json* p = args.Find("params");
  return p != nullptr && p->is_object() ? *p : base::Json::Object();
}

// Answers without side effects: no trace, no metric and no rate limit. The gate is checked first,
// then the device.control permission. A failed resolution overwrites either refusal, so the
// resolver's message wins.
base::Result<base::Json> actionsPreview(Server& s, plugins::Session& session, const base::Json& args) {
  const std::string deviceID = textArg(args, "device"), action = textArg(args, "action");
  std::optional<std::pair<model::Device, model::Binding>> found;
  if (s.store != nullptr) found = s.store->Device(deviceID);
  if (!found) return opErr("not_found", "no such device");
  const model::Device& d = found->first;
  base::Json out = base::Json::Object();
  out.Set("device", d.ID);
  out.Set("deviceName", d.Name);
  out.Set("action", action);
  // The current state uses the live engine's clock when there is one.
  base::Json record = stateDTO(d, s.Live != nullptr ? s.Live->Now() : base::Time::Now());
  const base::Json* state = record.Find("state");
  out.Set("current", state != nullptr ? *state : base::Json::Object());
  std::optional<std::string> refusal = actionGate(s, d, action);
  if (!refusal && !session.Can("device.control")) refusal = "the plugin does not have the device.control permission";
  const base::Json params = paramsArg(args);
  model::Resolution res = model::Resolve(d, found->second, action, params);
  std::optional<base::Json> effect;
  if (!res.ok()) {
    refusal = res.error ? res.error->Message : std::string("the action resolves to no service call");
  } else {
    base::Json e = base::Json::Object();
    e.Set("capability", res.call->domain + "." + res.call->service);
    e.Set("params", res.call->data ? *res.call->data : base::Json::Object());
    effect = std::move(e);
  }
  out.Set("permitted", !refusal.has_value());
  if (refusal) out.Set("refusal", *refusal);
  if (effect) out.Set("effect", std::move(*effect));
  return out;
}

}  // namespace

std::string pluginEnglishName(const plugins::Session& session) { return session.Manifest().Name.In("en"); }

// The checks run in order. Forbidden actions, open on a garage door or lock, and any action but
// open on a security system get the "never" message. Any other action on those three types gets
// the general safety refusal, so lock plus turnOn gives the second message. Then come unsupported
// actions, the owner's never-automate list over the device id, room and backing entities, and
// vacation mode, which blocks turnOn for anything but lights. Offline is checked last, so an
// offline device reports any earlier refusal first.
std::optional<std::string> actionGate(Server& s, const model::Device& device, const std::string& action) {
  const std::string& type = device.Type;
  if (forbidden(action) || (action == "open" && (type == "garageDoor" || type == "lock")) ||
      (type == "securitySystem" && action != "open"))
    return "safety: plugins can never " + action + " (locks, alarms and garage doors stay with people)";
  if (type == "lock" || type == "securitySystem" || type == "garageDoor")
    return std::string("safety: plugins cannot control locks, alarm panels or garage doors");
  if (std::find(device.Actions.begin(), device.Actions.end(), action) == device.Actions.end())
    return "this device does not support " + action;
  if (s.Live != nullptr)
    if (std::shared_ptr<live::HomeControls> controls = s.Live->controls()) {
      std::vector<std::string> candidates = {device.ID, device.Room};
      candidates.insert(candidates.end(), device.BackingEntities.begin(), device.BackingEntities.end());
      if (controls->NeverAutomate(candidates).first)
        return std::string("the owner asked Tarvel never to automate this device or room");
      if (controls->Mode().Mode == "vacation" && action == "turnOn" && type != "light")
        return std::string("vacation mode: plugins do not switch appliances on");
    }
  if (!device.Online) return std::string("the device is offline");
  return std::nullopt;
}

// For example, "NAS asked to switch on Lamp because dark. Tarvel permitted the action. The command
// failed.". The Chinese text follows the same order.
ActionExplanation explain(const ActionTrace& t) {
  auto [en, zh] = verb(t.Action);
  ActionExplanation e;
  e.En = fmt::format("{} asked to {} {}{}.", t.PluginName, en, t.DeviceName,
                     t.Reason.empty() ? "" : " because " + t.Reason);
  e.Zh = fmt::format("{} 请求{}{}{}。", t.PluginName, zh, t.DeviceName, t.Reason.empty() ? "" : "，原因：" + t.Reason);
  if (!t.Permitted) {
    e.En += " Tarvel refused: " + t.Refusal + ".";
    e.Zh += "Tarvel 拒绝了：" + t.Refusal + "。";
    return e;
  }
  auto [outEn, outZh] = outcomeSentence(t);
  e.En += " Tarvel permitted the action." + outEn;
  e.Zh += "Tarvel 允许了这个操作。" + outZh;
  return e;
}

// The traces form a bounded queue under h.mu. Once it exceeds kMaxActionTraces, the oldest entries
// are dropped.
void recordTrace(Server& s, ActionTrace t) {
  PluginHost& h = *s.pluginHost;
  std::lock_guard<std::mutex> lock(h.mu);
  h.traces.push_back(std::move(t));
  while (h.traces.size() > kMaxActionTraces) h.traces.pop_front();
}

// Walks from the newest trace and stops at the first one older than since, so the result is newest
// first. An empty device matches every trace.
std::vector<ActionTrace> pluginTraces(Server& s, const std::string& device, const base::Time& since) {
  std::vector<ActionTrace> out;
  PluginHost& h = *s.pluginHost;
  std::lock_guard<std::mutex> lock(h.mu);
  for (auto it = h.traces.rbegin(); it != h.traces.rend(); ++it) {
    if (it->At < since) break;
    if (!device.empty() && it->Device != device) continue;
    out.push_back(*it);
  }
  return out;
}

base::Result<base::Json> pluginAction(Server& s, const base::Context& ctx, plugins::Session& session,
                                      const auth::Principal* person, const std::string& deviceID,
                                      const std::string& action, const base::Json& params, const std::string& reason,
                                      const std::string& correlation) {
  // The permission check, the rate limit and the device lookup come before any trace, so these
  // refusals leave no trace. Only the rate limit is counted in the metrics.
  if (!session.Can("device.control"))
    return opErr("not_permitted", "device control needs the device.control permission");
  if (!session.AllowAction()) {
    countMetric(s, session.ID(), [](plugins::Metrics& m) { ++m.RateLimited; });
    return opErr("rate_limited", "too many device actions: slow down");
  }
  std::optional<model::Device> found = findDevice(s, deviceID);
  if (!found) return opErr("not_found", "no such device");
  const model::Device& d = *found;

  ActionTrace t;
  t.ID = "pa_" + randHex(6);
  t.At = s.Live != nullptr ? s.Live->Now() : base::Time::Now();
  t.Plugin = session.ID();
  t.PluginName = pluginEnglishName(session);
  t.Version = session.Version();
  t.Device = d.ID;
  t.DeviceName = d.Name;
  t.Action = action;
  // The byte cut may split a character, and ReplaceInvalidUTF8 repairs the split end.
  t.Reason = base::ReplaceInvalidUTF8(std::string_view(reason).substr(0, kReasonBytes));
  t.Correlation = correlation;
  countMetric(s, session.ID(), [](plugins::Metrics& m) { ++m.ActionRequests; });

  // A gate refusal is logged as a warning. Its outcome is unavailable when the device is offline,
  // else rejected.
  if (std::optional<std::string> refusal = actionGate(s, d, action)) {
    t.Refusal = *refusal;
    if (s.Plugins)
      s.Plugins->Log(session.ID(), session.Version(), "warn", "action refused: " + *refusal, "actions.request",
                     correlation);
    return refusedReply(s, t, d.Online ? live::kOutcomeRejected : live::kOutcomeUnavailable);
  }
  t.Permitted = true;
  // The run acts as a principal for the plugin itself, with control scope.
  auth::Principal plugin;
  plugin.Kind = "plugin";
  plugin.ID = session.ID();
  plugin.Name = t.PluginName + " (plugin)";
  plugin.Scope = auth::kScopeControl;
  // The person's own authorization is checked only for restricted access or a token.
  // actions.request passes no person, so it skips this check.
  if (person != nullptr && ((person->Access && auth::Restricted(*person->Access)) || person->Kind == "token"))
    if (std::optional<AuthzError> no = authorize(s, person, d, action, params)) {
      t.Refusal = no->Message;
      return refusedReply(s, t, live::kOutcomeRejected);
    }

  // The source tag reads "plugin:<id>@<version>".
  ActionRun run =
      runActionResult(s, ctx, &plugin, d.ID, action, params, "plugin:" + session.ID() + "@" + session.Version());
  // With no result, a failed status becomes failed and a clean status becomes unverified.
  if (run.result) {
    t.Outcome = run.result->Outcome;
    t.LatencyMs = run.result->LatencyMs;
  } else if (!run.status.ok()) {
    t.Outcome = live::kOutcomeFailed;
  } else {
    t.Outcome = live::kOutcomeUnverified;
  }
  // Every outcome but verified counts as a failure, including unverified and timed out.
  if (!t.Outcome.empty() && t.Outcome != live::kOutcomeVerified)
    countMetric(s, session.ID(), [](plugins::Metrics& m) { ++m.ActionFailures; });
  t.Explanation = explain(t);
  base::Json out = base::Json::Object();
  out.Set("permitted", true);
  out.Set("outcome", t.Outcome);
  out.Set("verified", t.Outcome == live::kOutcomeVerified);
  out.Set("latencyMs", t.LatencyMs);
  out.Set("explanation", toJSON(t.Explanation));
  out.Set("trace", t.ID);
  if (!run.status.ok()) out.Set("error", run.status.error().message());
  recordTrace(s, std::move(t));
  return out;
}

void actionOps(Server& s, OpTable& t) {
  using Args = const base::Json&;
  using Ctx = const base::Context&;
  using Sess = plugins::Session&;
  t["actions.preview"] = [&s](Ctx, Sess session, Args args) { return actionsPreview(s, session, args); };
  // A plugin's own request passes no person, and its params go through paramsArg.
  t["actions.request"] = [&s](Ctx ctx, Sess session, Args args) {
    return pluginAction(s, ctx, session, nullptr, textArg(args, "device"), textArg(args, "action"), paramsArg(args),
                        textArg(args, "reason"), textArg(args, "correlation"));
  };
}

}  // namespace tarvel::api
