// The three acting tools of the assistant's base set: control_device (by risk: refused,
// held for the person's confirmation, or run at once through the executor with an undo
// entry), run_scene and send_message.
#include <algorithm>
#include <utility>

#include "ai/text.h"
#include "api/actions.h"
#include "api/ai_agent.h"
#include "api/held.h"
#include "api/notify.h"
#include "api/people.h"
#include "api/risk.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "ha/client.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr const char kWaiting[] = "waiting for the person to confirm (a button is shown)";

// Builds a JSON object with exactly one key, e.g. object1("status", "done") gives
// {"status":"done"}; used for every plain reply of the three tools.
base::Json object1(std::string_view key, base::Json value) {
  base::Json o = base::Json::Object();
  o.Set(std::string(key), std::move(value));
  return o;
}

// Every tool built here gets Scope 1 and Acts true. The parameter schema text is parsed into JSON
// once, when the tool is built, not on each call.
AiTool acting(std::string name, std::string desc, const char* params,
              std::function<base::Result<base::Json>(const base::Context&, const AiCall&, const base::Json&)> run) {
  AiTool t;
  t.Name = std::move(name);
  t.Desc = std::move(desc);
  t.Params = *base::ParseJson(params);
  t.Scope = 1;
  t.Acts = true;
  t.Run = std::move(run);
  return t;
}

// Puts the separator before every part except the first, e.g. {"turnOn","turnOff"} with ", " gives
// "turnOn, turnOff"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// What the model hears of a verified outcome.
std::string outcomeStatus(const live::ActionResult& r) {
  // Each of the four known outcomes maps to a sentence telling the model what it may claim. A
  // timed-out action must be reported as sent, not done. Any other outcome string is passed back
  // unchanged.
  if (r.Outcome == live::kOutcomeTimedOut)
    return "sent, but the device has not confirmed the change; do not say it is done, say it was sent and may not "
           "have worked";
  if (r.Outcome == live::kOutcomeConflicted) return "the device ended in a different state than asked: " + r.Reason;
  if (r.Outcome == live::kOutcomeVerified) return "done (the device confirmed it)";
  if (r.Outcome == live::kOutcomeUnverified) return "sent (this device does not report back, so it cannot be confirmed)";
  return r.Outcome;
}

// The checks run in a fixed order, each ending the call with an error: the device must exist (a
// null store counts as not found), the action must be in the device's own list, and the device
// must be online. Only then does aiRisk pick the path: "high" is refused, "medium" is held for
// confirmation, and any other value runs now.
base::Result<base::Json> controlDevice(Server& s, const base::Context& ctx, const AiCall& call,
                                       const base::Json& args) {
  const std::string id = argStr(args, "device_id");
  std::optional<std::pair<model::Device, model::Binding>> found;
  if (s.store != nullptr) found = s.store->Device(id);
  if (!found) return base::Error("no such device; call find_devices");
  // A copy of the device as it was before the action, so the undo built by inverse later reflects
  // the state before the change.
  const model::Device before = found->first;
  const std::string action = argStr(args, "action");
  const base::Json* given = args.Find("params");
  // A missing or non-object "params" becomes an empty object instead of an error.
  const base::Json params = given != nullptr && given->is_object() ? *given : base::Json::Object();
  if (std::find(before.Actions.begin(), before.Actions.end(), action) == before.Actions.end())
    return base::Error(before.Name + " cannot " + action + "; it supports " + joined(before.Actions, ", "));
  if (!before.Online) return base::Error(before.Name + " is offline");
  const std::string text = actionText(before, action, params);
  // The same owner key is used for both the pending entry and the undo entry of this caller.
  const std::string owner = heldOwner(call.principal);
  const std::string risk = aiRisk(before, action);
  if (risk == "high")
    return object1("refused", "For safety AI never does this; the person does it in the Tarvel app.");
  if (risk == "medium") {
    model::ActionRequest req;
    req.action = action;
    req.params = params;
    // The held entry carries the single request and its text, with no run or undo callback. The
    // returned id is recorded in the trail's pending list.
    std::string held = holdPut(s, HeldStore::kPending, owner, id, {std::move(req)}, text, nullptr, nullptr);
    call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({held, text}); });
    return object1("status", kWaiting);
  }
  ActionRun run = runActionResult(s, ctx, &call.principal, id, action, params, "ai");
  // If the run fails, its error is returned before any undo entry or trail entry is made.
  if (!run.status.ok()) return run.status.error();
  std::string undoID;
  // An empty inverse means this action has no way back. In that case no undo is held and undoID
  // stays empty in the trail entry.
  if (std::vector<model::ActionRequest> back = inverse(action, before); !back.empty())
    undoID = holdPut(s, HeldStore::kUndo, owner, id, std::move(back), text, nullptr, nullptr);
  const std::string word = statusWord(run.result);
  call.trail->add([&](ai::TrailLists& l) { l.done.push_back({text, undoID, word}); });
  // With no result, verification is off. The trail entry above is already written, so the action
  // still shows as done.
  if (!run.result) return object1("status", "sent (verification is off, so it is not confirmed)");
  base::Json out = base::Json::Object();
  out.Set("outcome", run.result->Outcome);
  out.Set("status", outcomeStatus(*run.result));
  // The device's reported state is included only when the run result carries an after-state.
  if (run.result->After) out.Set("deviceNowReports", run.result->After->State);
  return out;
}

base::Result<base::Json> runScene(Server& s, const base::Context& ctx, const AiCall& call, const base::Json& args) {
  const std::string id = argStr(args, "scene_id");
  std::optional<ha::State> st = s.store != nullptr ? s.store->StateOf(id) : std::nullopt;
  // The display name falls back to the id itself unless the stored state has a non-empty string
  // friendly_name.
  std::string name = id;
  if (st)
    if (const base::Json* f = st->attributes.Find("friendly_name");
        f != nullptr && f->is_string() && !f->string_value().empty())
      name = f->string_value();
  const std::string text = "▶ " + name;
  // The closure captures only the id by value, so it can run later from a held entry. It posts to
  // the scenes run endpoint on behalf of whichever call it is given.
  auto runIt = [id](const base::Context& c, const AiCall& as) -> base::Status {
    RETURN_IF_ERROR(innerJSON(as, c, "POST", "/api/v1/scenes/{id}/run", {{"id", id}}, base::Json::Object()));
    return base::Ok();
  };
  // A script may unlock or open something, so it waits for the person like a medium
  // action; a scene runs at once.
  if (st && id.starts_with("script.") && std::count(id.begin(), id.end(), '.') == 1) {
    // A new AiCall copies only the server, principal and language, so the held closure keeps no
    // reference to this call or its trail.
    AiCall as;
    as.server = call.server;
    as.principal = call.principal;
    as.lang = call.lang;
    // A script gets an empty HeldUndo: confirming it leaves nothing to undo.
    HeldRun later = [runIt, as](const base::Context& c) -> base::Result<HeldUndo> {
      RETURN_IF_ERROR(runIt(c, as));
      return HeldUndo();
    };
    std::string held =
        holdPut(s, HeldStore::kPending, heldOwner(call.principal), "", {}, text, std::move(later), nullptr);
    call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({held, text}); });
    return object1("status", kWaiting);
  }
  // On failure the error propagates and nothing is written to the trail.
  RETURN_IF_ERROR(runIt(ctx, call));
  call.trail->add([&](ai::TrailLists& l) { l.done.push_back({text, "", ""}); });
  return object1("status", "done");
}

base::Result<base::Json> sendWithin(Server& s, const base::Context& ctx, const AiCall& call, const base::Json& args,
                                    const std::string& target, const std::string& message);

base::Result<base::Json> sendMessage(Server& s, const base::Context& parent, const AiCall& call,
                                     const base::Json& args) {
  const std::string target = argStr(args, "target");
  const std::string message = argStr(args, "message");
  // Everything in sendWithin shares one 10-second deadline. Its result is stored before cancel()
  // runs, so the context is released whether the send failed or not.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(10));
  base::Result<base::Json> out = sendWithin(s, ctx, call, args, target, message);
  cancel();
  return out;
}

base::Result<base::Json> sendWithin(Server& s, const base::Context& ctx, const AiCall& call, const base::Json& args,
                                    const std::string& target, const std::string& message) {
  TRY(std::vector<family::CatalogItem> targets, notifyServices(s, ctx));
  // The target must equal the ID of one of the notify services currently listed. If not, the error
  // lists every target as "ID (Name)" so the model can pick one.
  if (std::none_of(targets.begin(), targets.end(), [&](const family::CatalogItem& t) { return t.ID == target; })) {
    std::vector<std::string> names;
    for (const family::CatalogItem& t : targets) names.push_back(t.ID + " (" + t.Name + ")");
    return base::Error("unknown target; the targets are: " + joined(names, ", "));
  }
  // Length is counted with base::RuneCount rather than in bytes. An empty message, or one over
  // 500, is rejected before any service is called.
  std::size_t length = base::RuneCount(message);
  if (length < 1 || length > 500) return base::Error("the message must be 1 to 500 characters");
  base::Json data = base::Json::Object();
  data.Set("message", message);
  // A title is sent only when it is non-empty.
  if (std::string title = argStr(args, "title"); !title.empty()) data.Set("title", title);
  // substr(7) drops the first seven characters, which for an id such as notify.mobile_app_x is the
  // "notify." prefix. The service called is then mobile_app_x in the notify domain.
  RETURN_IF_ERROR(s.callService(ctx, "notify", std::string_view(target).substr(7), {}, data));
  // Only the first 60 characters of the message, as cut by ai::cutText, appear in the trail text.
  const std::string text = "✉ " + target + ": " + ai::cutText(message, 60);
  call.trail->add([&](ai::TrailLists& l) { l.done.push_back({text, "", ""}); });
  return object1("status", "sent");
}

}  // namespace

std::vector<AiTool> actingTools(Server& s) {
  // Each tool's closure holds this raw pointer, so the Server must outlive the returned tools.
  Server* sp = &s;
  std::vector<AiTool> out;
  out.push_back(acting(
      "control_device",
      "Do something with a device: turnOn, turnOff, toggle, setBrightness {brightness 0-100}, setColorTemperature "
      "{kelvin}, setTargetTemperature {temperature}, setHvacMode {mode}, setTargetHumidity {humidity}, open, close, "
      "stop, setPosition {position 0-100}, setVolume {volume 0-100}, setFanSpeed {speed 0-100}, lock. Use only "
      "actions the device lists. Unlocking, disarming and opening garage doors are refused.",
      R"({"type":"object","properties":{"device_id":{"type":"string","description":"device id"},)"
      R"("action":{"type":"string","description":"action name"},)"
      R"("params":{"type":"object","description":"parameters of the action"}},"required":["device_id","action"]})",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return controlDevice(*sp, ctx, call, args);
      }));
  out.push_back(acting(
      "run_scene", "Run a scene or one-tap shortcut (ids from list_scenes).",
      R"({"type":"object","properties":{"scene_id":{"type":"string","description":"scene or script id"}},)"
      R"("required":["scene_id"]})",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return runScene(*sp, ctx, call, args);
      }));
  out.push_back(acting(
      "send_message",
      "Send a message to a family member's phone (notify targets from Home Assistant, e.g. "
      "notify.mobile_app_moms_iphone).",
      R"({"type":"object","properties":{"target":{"type":"string","description":"notify service, e.g. notify.mobile_app_x"},)"
      R"("message":{"type":"string","description":"the message"},"title":{"type":"string","description":"optional title"}},)"
      R"("required":["target","message"]})",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return sendMessage(*sp, ctx, call, args);
      }));
  return out;
}

}  // namespace tarvel::api
