// The assistant's one-off requests: schedule_once (refused, held for the person's
// confirmation or stored, by the risk of its device action), list_scheduled and
// cancel_scheduled. The requests themselves live in ai_once.json (once.h).
#include <algorithm>
#include <cstdio>

#include "api/actions.h"
#include "api/ai_agent.h"
#include "api/held.h"
#include "api/names.h"
#include "api/once.h"
#include "api/risk.h"
#include "api/server.h"
#include "base/lang.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Status text returned to the assistant when a medium-risk device request is held as pending; it
// tells the model that the person now sees a confirm button.
constexpr const char kWaiting[] = "waiting for the person to confirm (a button is shown)";

// Prefers the friendly_name attribute when it is a non-empty string and falls back to the entity
// id, so a request text never shows an empty name.
std::string friendly(const ha::State& st) {
  if (const base::Json* f = st.attributes.Find("friendly_name");
      f != nullptr && f->is_string() && !f->string_value().empty())
    return f->string_value();
  return st.entity_id;
}

// Puts sep only between parts, never before the first one: {"on","off"} with ", " gives "on, off",
// and an empty vector gives "".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// The clock text of a moment: HH:MM in the zone, after MM-DD on another day than now.
std::string clockText(base::Time at, base::Time now, const base::TimeZone& zone) {
  // Both moments are turned into civil time in the same zone, so "another day" means another local
  // calendar day. For example, 07:30 on the next local day prints as month-day then 07:30, while
  // 23:00 later today prints as just 23:00.
  base::Time::Civil a = zone.In(at).ToCivil(), n = zone.In(now).ToCivil();
  char buf[32];
  // Year is compared as well as yearday, so the same day number in another year still gets the
  // date prefix.
  if (a.year != n.year || a.yearday != n.yearday)
    std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d", a.month, a.day, a.hour, a.minute);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d", a.hour, a.minute);
  return buf;
}

// Gives nullopt when there is no store or the id is empty, so each caller's "no such …" error
// covers those cases too.
std::optional<ha::State> stateOf(Server& s, const std::string& id) {
  if (s.store == nullptr || id.empty()) return std::nullopt;
  return s.store->StateOf(id);
}

}  // namespace

// Builds and checks a request without storing it. The target (device action or scene) is checked
// first, because its words go into every trigger text. Then the "when" kind fills in the trigger.
// Every error names the tool the assistant should call to fix its arguments.
base::Result<OnceTask> onceTask(Server& s, const AiCall& call, const base::Json& args, base::Time now) {
  // This index picks one of the four texts built below. Their order is Chinese, English, Japanese,
  // Korean.
  const int lang = langIndex(call.lang);
  // Without a store the default zone is used. Both the parsing of "at" and the clock text use this
  // same zone.
  const base::TimeZone zone = s.store != nullptr ? s.store->TimeZone() : base::TimeZone();
  OnceTask t;
  t.ID = newID();
  // Owner comes from heldOwner. list_scheduled and cancel_scheduled compare against that same
  // value to decide who may see or cancel the request.
  t.Owner = heldOwner(call.principal);
  t.By = call.principal.Name;
  t.Scope = static_cast<int>(call.principal.Scope);
  // The raw "when" value is kept as it is. The branch at the end accepts only time, arrive or
  // state.
  t.Kind = argStr(args, "when");
  t.Created = now;
  std::string words;
  // A non-empty device_id takes precedence, so any scene_id given alongside it is ignored.
  if (const std::string device = argStr(args, "device_id"); !device.empty()) {
    std::optional<std::pair<model::Device, model::Binding>> found;
    if (s.store != nullptr) found = s.store->Device(device);
    if (!found) return base::Error("no such device; call find_devices");
    const model::Device& d = found->first;
    model::ActionRequest req;
    req.action = argStr(args, "action");
    if (const base::Json* p = args.Find("params"); p != nullptr && p->is_object()) req.params = *p;
    // The action must be one the device lists. For a lamp with on and off, asking for "open" gives
    // "Lamp cannot open; it supports on, off".
    if (std::find(d.Actions.begin(), d.Actions.end(), req.action) == d.Actions.end())
      return base::Error(d.Name + " cannot " + req.action + "; it supports " + joined(d.Actions, ", "));
    // The words are taken before req is moved into the task.
    words = actionText(d, req.action, req.params);
    t.Device = device;
    t.Action = std::move(req);
  } else {
    const std::string scene = argStr(args, "scene_id");
    if (scene.empty()) return base::Error("say what to do: device_id + action, or scene_id");
    std::optional<ha::State> st = stateOf(s, scene);
    // The id must be a known entity and also start with scene. or script. An existing entity of
    // another domain gets the same "no such scene" error.
    if (!st || !(scene.starts_with("scene.") || scene.starts_with("script.")))
      return base::Error("no such scene; call list_scenes");
    words = "▶ " + friendly(*st);
    t.Scene = scene;
  }
  std::string texts[4];
  if (t.Kind == "time") {
    // An error from onceWhen ends the call. When "in" is absent, 0 is passed.
    TRY(t.At, onceWhen(argStr(args, "at"), now, zone, argNum(args, "in", 0)));
    const std::string when = clockText(t.At, now, zone);
    // The time texts do not depend on language. Only the English entry, index 1, adds a colon, and
    // indexes 2 and 3 reuse index 0.
    texts[0] = "⏰ " + when + " " + words;
    texts[1] = "⏰ " + when + ": " + words;
    texts[2] = texts[3] = texts[0];
  } else if (t.Kind == "arrive") {
    t.Person = argStr(args, "person");
    std::optional<ha::State> st = stateOf(s, t.Person);
    if (!st || !t.Person.starts_with("person.")) return base::Error("no such person; call people");
    // Armed records whether the person is away right now, that is, whether their state is anything
    // other than "home".
    t.Armed = st->state != "home";
    const std::string n = friendly(*st);
    texts[0] = "🏠 " + n + "到家时 " + words;
    texts[1] = "🏠 When " + n + " gets home: " + words;
    texts[2] = "🏠 " + n + "が帰宅したら " + words;
    texts[3] = "🏠 " + n + "이(가) 집에 오면 " + words;
  } else if (t.Kind == "state") {
    t.Entity = argStr(args, "entity");
    t.Value = argStr(args, "value");
    std::optional<ha::State> st = stateOf(s, t.Entity);
    if (!st || t.Value.empty()) return base::Error("give entity (find_entities) and value");
    // Armed records whether the entity differs from the awaited value right now. For example,
    // waiting for "on" while it is already "on" gives false.
    t.Armed = st->state != t.Value;
    const std::string n = friendly(*st), v = t.Value;
    texts[0] = "⚡ " + n + "变成 " + v + " 时 " + words;
    texts[1] = "⚡ When " + n + " is " + v + ": " + words;
    texts[2] = "⚡ " + n + "が " + v + " になったら " + words;
    texts[3] = "⚡ " + n + "이(가) " + v + "이(가) 되면 " + words;
  } else {
    return base::Error("when must be time, arrive or state");
  }
  // The chosen text goes through base::KoParticles whatever the language, not only for the Korean
  // entry.
  t.Text = base::KoParticles(texts[lang]);
  return t;
}

namespace {

base::Json object1(std::string_view key, base::Json value) {
  base::Json o = base::Json::Object();
  o.Set(std::string(key), std::move(value));
  return o;
}

// Adapts an undo that takes no arguments to the HeldUndo signature; the context is ignored.
HeldUndo heldUndo(std::function<base::Status()> undo) {
  return [undo = std::move(undo)](const base::Context&) { return undo(); };
}

base::Result<base::Json> scheduleOnce(Server& s, const AiCall& call, const base::Json& args) {
  // The trigger and the creation time are based on onceNow(s), not on the wall clock directly.
  TRY(OnceTask t, onceTask(s, call, args, onceNow(s)));
  const std::string owner = heldOwner(call.principal);
  // Scene requests skip the risk check and are stored immediately.
  if (t.Action) {
    std::optional<std::pair<model::Device, model::Binding>> found = s.store->Device(t.Device);
    // The device is looked up again only to rate its risk. If it is no longer found, the request
    // counts as "low".
    const std::string risk = found ? aiRisk(found->first, t.Action->action) : "low";
    // High-risk actions are answered with "refused" instead of an error. Nothing is stored or
    // held.
    if (risk == "high") return object1("refused", "For safety AI never does this; the person does it in the Tarvel app.");
    if (risk == "medium") {
      Server* sp = &s;
      // The closure keeps a server pointer and a copy of the task. Only on confirmation does it
      // store the task through onceAdd, and onceAdd's undo becomes the held undo.
      HeldRun later = [sp, t](const base::Context&) -> base::Result<HeldUndo> {
        TRY(std::function<base::Status()> undo, onceAdd(*sp, t));
        return heldUndo(std::move(undo));
      };
      // The pending id returned here is what the trail shows next to the confirm button.
      std::string held = holdPut(s, HeldStore::kPending, owner, "", {}, t.Text, std::move(later), nullptr);
      call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({held, t.Text}); });
      return object1("status", kWaiting);
    }
  }
  // Low-risk actions and scenes are stored now. Their undo is registered under kUndo, so the
  // person can take the request back.
  TRY(std::function<base::Status()> undo, onceAdd(s, t));
  std::string undoID = holdPut(s, HeldStore::kUndo, owner, "", {}, t.Text, nullptr, heldUndo(std::move(undo)));
  // The trail entry carries the undo id, so the person is offered the undo.
  call.trail->add([&](ai::TrailLists& l) { l.done.push_back({t.Text, undoID, ""}); });
  base::Json out = object1("status", "scheduled");
  out.Set("id", t.ID);
  out.Set("text", t.Text);
  return out;
}

// Admins see and cancel everyone's requests; everyone else sees and cancels only their own.
bool isAdmin(const AiCall& call) { return auth::Can(&call.principal, auth::kScopeAdmin); }

}  // namespace

std::vector<AiTool> onceTools(Server& s) {
  Server* sp = &s;
  std::vector<AiTool> out;
  out.push_back(makeTool(
      "schedule_once",
      "Do something once later, without making an automation: when=time (at \"23:00\" = the next 23:00, or a "
      "date-time, or in = minutes from now), when=arrive (person = person.x from people: when they next get home), "
      "when=state (entity reaches value, e.g. sensor humidity… use for on/off/open states). What: device_id + action "
      "(+ params) as for control_device, or scene_id. It can be cancelled.",
      R"j({"type":"object","properties":{"when":{"type":"string","description":"time, arrive or state"},)j"
      R"j("at":{"type":"string","description":"\"23:00\" or \"2026-09-28T07:30\""},)j"
      R"j("in":{"type":"number","description":"time: minutes from now"},)j"
      R"j("person":{"type":"string","description":"arrive: person entity id"},)j"
      R"j("entity":{"type":"string","description":"state: entity id"},)j"
      R"j("value":{"type":"string","description":"state: the state to wait for"},)j"
      R"j("device_id":{"type":"string","description":"device to act on"},)j"
      R"j("action":{"type":"string","description":"action name"},)j"
      R"j("params":{"type":"object","description":"parameters of the action"},)j"
      R"j("scene_id":{"type":"string","description":"or: scene or script to run"}},"required":["when"]})j",
      1, true, "",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) { return scheduleOnce(*sp, call, args); }));
  out.push_back(makeTool("list_scheduled", "The one-off requests waiting to be done (schedule_once), with their ids.",
                         R"j({"type":"object","properties":{},"required":[]})j", 0, false, "",
                         [sp](const base::Context&, const AiCall& call, const base::Json&) -> base::Result<base::Json> {
                           const std::string owner = heldOwner(call.principal);
                           base::Json list = base::Json::Array();
                           for (OnceTask& t : onceList(*sp)) {
                             // Requests owned by someone else are skipped unless the caller is an
                             // admin.
                             if (!isAdmin(call) && t.Owner != owner) continue;
                             base::Json e = object1("id", t.ID);
                             e.Set("text", t.Text);
                             e.Set("by", t.By);
                             // The creation time is serialised to JSON text and parsed back to get
                             // a Json value. A parse error ends the whole listing.
                             TRY(base::Json created, base::ParseJson(*base::ToJson(t.Created)));
                             e.Set("created", std::move(created));
                             list.Push(std::move(e));
                           }
                           return list;
                         }));
  out.push_back(makeTool(
      "cancel_scheduled", "Cancel a one-off request (id from list_scheduled).",
      R"j({"type":"object","properties":{"id":{"type":"string","description":"request id"}},"required":["id"]})j", 1,
      true, "", [sp](const base::Context&, const AiCall& call, const base::Json& args) -> base::Result<base::Json> {
        // Owner and admin flag are passed to onceCancel, which applies the same ownership rule as
        // the listing. nullopt means no request matched.
        TRY(std::optional<OnceTask> gone,
            onceCancel(*sp, argStr(args, "id"), heldOwner(call.principal), isAdmin(call)));
        if (!gone) return base::Error("no such request; call list_scheduled");
        // The cancel shows in the trail with a ✕ mark and no undo id, so it cannot be undone from
        // there.
        const std::string text = "✕ " + gone->Text;
        call.trail->add([&](ai::TrailLists& l) { l.done.push_back({text, "", ""}); });
        return object1("status", "cancelled");
      }));
  return out;
}

}  // namespace tarvel::api
