// Plugin views, view actions and automation templates: a running plugin's declarative
// view with its data, the action behind a component a person used, and the plugin's
// templates listed and instantiated. The hub never runs plugin code to draw a view; it
// reads the view file from the running package every time.
#include <chrono>
#include <map>
#include <string>

#include "api/access.h"
#include "api/guard.h"
#include "api/pluginapi/pluginapi.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/store_bridge.h"
#include "api/store_internal.h"
#include "plugins/uischema.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Bounds the plugin call that fills a view's "op" data.
constexpr std::chrono::seconds kViewDataDeadline{10};
// One deadline for every road in a view action, including the command road's 15 s wait.
constexpr std::chrono::seconds kActionDeadline{30};
constexpr std::chrono::seconds kButtonWait{15};
// Longer query values are dropped whole, not cut, and leave the key out of the context.
constexpr std::size_t kContextValueMax = 200;

// The view file of the last ui entry with that id, decoded leniently: members the
// format does not name are ignored and a decode error leaves what was not filled empty.
// None when there is no entry, the entry names no file or the package lacks it.
std::optional<plugins::UIView> findView(const plugins::Session& session, std::string_view id) {
  // There is no break: the last ui entry with the id wins.
  const plugins::View* entry = nullptr;
  for (const plugins::View& v : session.Manifest().UI)
    if (v.ID == id) entry = &v;
  if (entry == nullptr || entry->File.empty()) return std::nullopt;
  auto file = session.Files().find(entry->File);
  if (file == session.Files().end()) return std::nullopt;
  plugins::UIView view;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  (void)d.Decode(file->second, view);
  return view;
}

// Whether the caller may see the device.
bool visibleDevice(Server& s, const base::Request& req, const std::string& id) {
  // With no store, or when the device list fails, the device counts as unseen and the view answers
  // 404.
  if (s.store == nullptr) return false;
  // Every call lists all devices and filters them with visibleDevices for the caller's principal.
  auto all = s.store->Devices("", "");
  if (!all.ok()) return false;
  for (const model::Device& d : visibleDevices(principal(req), std::move(*all)))
    if (d.ID == id) return true;
  return false;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. For example, "{device}-{device}" with "lamp" becomes "lamp-{device}" at 0, the
// next search from 4 finds 5, and the result is "lamp-lamp".
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Works recursively over strings, array items and object values; object keys, numbers, booleans
// and null come back unchanged. For example, "/d/{device}/{room}" with device=lamp and no room
// gives "/d/lamp/".
base::Json replaced(const base::Json& v, const std::map<std::string, std::string>& context) {
  static constexpr std::string_view kKeys[] = {"device", "room", "automation", "path"};
  if (v.is_string()) {
    std::string text = v.string_value();
    for (std::string_view key : kKeys) {
      auto it = context.find(std::string(key));
      text = replaceAll(std::move(text), "{" + std::string(key) + "}", it == context.end() ? "" : it->second);
    }
    return base::Json(std::move(text));
  }
  if (v.is_array()) {
    base::Json out = base::Json::Array();
    for (const base::Json& item : v.items()) out.Push(replaced(item, context));
    return out;
  }
  if (v.is_object()) {
    base::Json out = base::Json::Object();
    for (const base::JsonMember& m : v.members()) out.Set(m.key, replaced(m.value, context));
    return out;
  }
  return v;
}

}  // namespace

// A deep copy of the data's arguments with "{device}", "{room}", "{automation}" and
// "{path}" in every string replaced by the context's value (the empty text when the
// context lacks it); an empty object when there are no arguments.
base::Json viewContext(const std::map<std::string, base::Json>& args, const std::map<std::string, std::string>& context) {
  base::Json out = base::Json::Object();
  for (const auto& [k, v] : args) out.Set(k, replaced(v, context));
  return out;
}

// Answers with the view, its data, the plugin's settings and the accepted context. The context
// comes from the four query keys, and a named device must be visible to the caller.
void installedView(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::SessionPtr session = runningSession(s, w, req.PathValue("id"));
  if (session == nullptr) return;
  const std::string viewID = req.PathValue("view");
  std::optional<plugins::UIView> view = findView(*session, viewID);
  if (!view) {
    writeError(w, 404, "not_found", "no such view");
    return;
  }
  std::map<std::string, std::string> context;
  // Empty values and those over 200 characters are left out of the context.
  for (const char* key : {"device", "room", "automation", "path"}) {
    std::string value = req.Query(key);
    if (!value.empty() && value.size() <= kContextValueMax) context[key] = std::move(value);
  }
  // An invisible device gets the same 404 as a missing one.
  if (auto dev = context.find("device"); dev != context.end() && !visibleDevice(s, req, dev->second)) {
    writeError(w, 404, "not_found", "no such device");
    return;
  }
  base::Json data = base::Json::Object();
  std::string dataError;
  // A failed data call does not fail the route: data stays {} and the reason goes out as
  // dataError. A view with no data, or with another source, also gets {}.
  if (view->Data && view->Data->Source == "op") {
    auto [ctx, release] = base::Context::WithTimeout(req.ctx, kViewDataDeadline);
    base::Result<base::Json> got =
        pluginCall(s, ctx, session, view->Data->Op, viewContext(view->Data->Args, context), "view:" + viewID);
    release();
    if (got.ok())
      data = std::move(*got);
    else
      dataError = got.error().message();
  } else if (view->Data && view->Data->Source == "published") {
    // Published data is looked up by plugin id and view id.
    data = storePublished(s, session->ID(), viewID);
  }
  std::map<std::string, base::Json> settings = session->Settings();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("plugin", session->ID());
    jw.Field("version", session->Version());
    jw.Field("view", *view);
    jw.Key("data");
    // Written as generic JSON because the data's shape is the plugin's.
    jw.Value(data, base::JsonStyle::kGeneric);
    jw.Field("settings", settings);
    jw.Field("context", context);
    if (!dataError.empty()) jw.Field("dataError", dataError);
    jw.EndObject();
  });
}

namespace {

struct ViewActionBody {
  std::string Component;
  base::Json Value;
  std::string Device;
  std::optional<std::map<std::string, base::Json>> Args;
};
void jsonFields(base::JsonRecord& r, ViewActionBody& x) {
  r.Name("api.ViewActionBody")
      .Field("component", x.Component)
      .Field("value", x.Value)
      .Field("device", x.Device)
      .Field("args", x.Args);
}

// The component with that id, depth first in document order, the last match winning.
const plugins::UIComponent* findComponent(const std::vector<plugins::UIComponent>& list, const std::string& id) {
  // An empty id never matches. Children are searched after their parent, so a nested match
  // overrides it.
  const plugins::UIComponent* found = nullptr;
  for (const plugins::UIComponent& c : list) {
    if (!id.empty() && c.ID == id) found = &c;
    if (const plugins::UIComponent* inner = findComponent(c.Children, id)) found = inner;
  }
  return found;
}

// Operations a view never wires to a component: outbound requests, publishing to the
// network, device actions asked outside the action road, and the plugin's own inbox.
bool neverFromView(std::string_view op) {
  // The "inbox." prefix refuses every inbox operation.
  return op == "actions.request" || op == "net.fetch" || op == "network.publish" || op.starts_with("inbox.");
}

// Maps a slider's capability to the device action and the parameter that carries its value.
struct SliderRow {
  std::string_view capability, action, param;
};
// For example, a brightness slider at 40 sends setBrightness with {"brightness":40}. An unlisted
// capability leaves the action empty and params {}.
constexpr SliderRow kSliders[] = {
    {"brightness", "setBrightness", "brightness"}, {"fanSpeed", "setFanSpeed", "speed"},
    {"position", "setPosition", "position"},       {"volume", "setVolume", "volume"},
    {"temperature", "setTargetTemperature", "temperature"},
};

// The manifest's English name, used in the reason for device actions.
std::string englishName(const plugins::Manifest& m) { return m.Name.In("en"); }

}  // namespace

// Runs what a component wires up. Toggles and sliders become device actions, and other components
// follow their action's type: op, intent, command or storage.set. The body is parsed before the
// view and component are looked up.
void installedViewAction(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::SessionPtr session = runningSession(s, w, req.PathValue("id"));
  if (session == nullptr) return;
  ViewActionBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  std::optional<plugins::UIView> view = findView(*session, req.PathValue("view"));
  const plugins::UIComponent* comp = view ? findComponent(view->Components, body.Component) : nullptr;
  if (comp == nullptr) {
    writeError(w, 404, "not_found", "no such component");
    return;
  }
  // Every return after this point calls release first.
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kActionDeadline);
  std::string device = body.Device;
  // "setting:" is 8 characters, so the rest is a setting key. For example, Device "setting:light"
  // with light="dev1" uses dev1 even over the body's device. A non-string setting keeps the body's
  // device.
  if (comp->Device.starts_with("setting:")) {
    std::map<std::string, base::Json> settings = session->Settings();
    auto it = settings.find(comp->Device.substr(8));
    if (it != settings.end() && it->second.is_string()) device = it->second.string_value();
  } else if (device.empty() && !comp->Device.empty() && comp->Device.find_first_of("${") == std::string::npos) {
    device = comp->Device;
  }
  const std::string reason = "the person used " + englishName(session->Manifest());
  base::Json args = objectOf(std::move(body.Args));

  base::Result<base::Json> got = base::Json();
  // Only a JSON true turns on; false, a missing value or the string "true" all send turnOff.
  if (comp->Type == "toggle") {
    got = storePluginAction(s, ctx, session, principal(req),
                            {device, body.Value.is_bool() && body.Value.bool_value() ? "turnOn" : "turnOff",
                             base::Json(), reason});
  } else if (comp->Type == "slider") {
    StoreAction a{device, "", base::Json::Object(), reason};
    for (const SliderRow& row : kSliders)
      if (row.capability == comp->Capability) {
        a.Action = std::string(row.action);
        a.Params.Set(row.param, body.Value);
      }
    got = storePluginAction(s, ctx, session, principal(req), std::move(a));
  } else if (!comp->Action) {
    release();
    writeError(w, 400, "bad_request", "this component has no action");
    return;
  } else {
    const plugins::UIAction& act = *comp->Action;
    base::Json actArgs = base::Json::Object();
    // The component's own args go in first; for op actions the body's args then overwrite keys
    // with the same name.
    for (const auto& [k, v] : act.Args) actArgs.Set(k, v);
    // An op listed in neverFromView falls through to the last branch and gets 400.
    if (act.Type == "op" && !neverFromView(act.Op)) {
      for (const base::JsonMember& m : args.members()) actArgs.Set(m.key, m.value);
      got = pluginCall(s, ctx, session, act.Op, std::move(actArgs), "ui");
    } else if (act.Type == "intent") {
      // Intent actions take device, action and params only from the component, never from the
      // body; non-object params become null.
      const base::Json& params = actArgs["params"];
      got = storePluginAction(s, ctx, session, principal(req),
                              {textArg(actArgs, "device"), textArg(actArgs, "action"),
                               params.is_object() ? params : base::Json(), reason});
    } else if (act.Type == "command") {
      // A command that acts, or that needs a permission the plugin lacks, is refused here; a name
      // missing from the manifest is not refused and goes to the plugin.
      for (const plugins::Command& c : session->Manifest().Commands)
        if (c.Name == act.Command && (c.Acts || !session->Can(c.Permission))) {
          release();
          writeError(w, 403, "permission_denied", "this command runs only through its reviewed command path");
          return;
        }
      base::Json payload = base::Json::Object();
      payload.Set("command", act.Command);
      payload.Set("value", body.Value);
      payload.Set("args", args);
      payload.Set("by", callerName(req));
      got = storeAskPlugin(s, ctx, session, "command", std::move(payload), kButtonWait);
    } else if (act.Type == "storage.set") {
      // The key comes from the component and the value from the person's input.
      base::Json setArgs = base::Json::Object();
      setArgs.Set("key", textArg(actArgs, "key"));
      setArgs.Set("value", body.Value);
      got = pluginCall(s, ctx, session, "storage.set", std::move(setArgs), "ui");
    } else {
      release();
      writeError(w, 400, "bad_request", "this component has no action here");
      return;
    }
  }
  release();
  if (!got.ok()) {
    // The error order is: not-here-yet, then operation errors as 409 with their own code, then 502
    // for the rest.
    if (answerNotHereYet(w, got.error())) return;
    if (std::optional<OpError> op = asOpError(got.error())) {
      writeError(w, 409, op->Code, op->Message);
      return;
    }
    writeError(w, 502, "failed", got.error().message());
    return;
  }
  writeResult(w, *got);
}

void installedTemplates(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::SessionPtr session = runningSession(s, w, req.PathValue("id"));
  if (session == nullptr) return;
  base::Result<base::Json> list = storeTemplates(s, session);
  if (!list.ok()) {
    answerPluginError(w, list.error());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("templates");
    jw.Value(*list, base::JsonStyle::kGeneric);
    jw.EndObject();
  });
}

namespace {

struct InstantiateBody {
  std::optional<std::map<std::string, base::Json>> Slots;
  bool Enable = false;
};
void jsonFields(base::JsonRecord& r, InstantiateBody& x) {
  r.Name("api.InstantiateBody").Field("slots", x.Slots).Field("enable", x.Enable);
}

}  // namespace

// Creates an automation from a plugin template. This needs the automation.create permission, and a
// template is only enabled when the body's enable is true. The call uses the request's own context
// with no added deadline.
void installedInstantiate(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::SessionPtr session = runningSession(s, w, req.PathValue("id"));
  if (session == nullptr) return;
  if (!session->Can("automation.create")) {
    writeError(w, 403, "not_permitted", "this plugin may only suggest automations");
    return;
  }
  InstantiateBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  base::Json slots = objectOf(std::move(body.Slots));
  const std::string by = callerName(req);
  base::Result<base::Json> got = storeInstantiate(s, req.ctx, session, req.PathValue("tid"), slots, body.Enable, by);
  if (!got.ok()) {
    if (answerNotHereYet(w, got.error())) return;
    std::optional<OpError> op = asOpError(got.error());
    // Other operation codes and non-operation errors become 500 "failed". For example, "refused"
    // gives 409.
    static const std::map<std::string, int, std::less<>> kStatus = {
        {"not_found", 404}, {"bad_request", 400}, {"refused", 409}, {"unavailable", 503}};
    auto it = op ? kStatus.find(op->Code) : kStatus.end();
    if (it != kStatus.end())
      writeError(w, it->second, op->Code, op->Message);
    else
      writeError(w, 500, "failed", got.error().message());
    return;
  }
  s.log.Info("automation created from a plugin template",
             {{"plugin", session->ID()}, {"rule", (*got)["automation"]["id"].string_value()}, {"by", by}});
  writeJSONText(w, 200, *base::ToJson(*got));
}

}  // namespace tarvel::api
