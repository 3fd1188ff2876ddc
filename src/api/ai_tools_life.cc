// The assistant's memory, scene and household tools: remember and forget (the memos),
// save_scene (the present state of some devices as a new scene, after confirmation), the
// to-do lists, calendar events (after confirmation) and the speakers: what they play,
// music by name through Music Assistant and a sentence spoken out loud.
#include <chrono>
#include <cstdio>
#include <set>

#include "ai/assistant.h"
#include "ai/memo.h"
#include "ai/text.h"
#include "api/access.h"
#include "api/ai_agent.h"
#include "api/editor.h"
#include "api/haadmin.h"
#include "api/held.h"
#include "api/names.h"
#include "api/scenes.h"
#include "api/server.h"
#include "base/text.h"
#include "editor/editor.h"
#include "store/store.h"

namespace tarvel::api {

// Languages at index 0 or 2 of langIndex get the ideographic comma with no space after it; every
// other index gets a comma and a space. addTodoItems uses this to join item names for the trail
// line.
std::string listSeparator(std::string_view lang) {
  int i = langIndex(lang);
  return i == 0 || i == 2 ? "、" : ", ";
}

namespace {

// The status reply of the two tools that only hold their action until the person confirms it
// (saveScene and addCalendarEvent), rather than running it at once.
constexpr char kWaiting[] = "waiting for the person to confirm (a button is shown)";

// Builds a JSON object with a single key; most tool replies in this file start from it and add
// further keys with Set.
base::Json object1(std::string_view key, base::Json value) {
  base::Json o = base::Json::Object();
  o.Set(key, std::move(value));
  return o;
}

// Appends a finished-action line to the call's trail. remember, forget and playMusic and
// sayOnSpeaker pass no undo id; addTodoItems passes the id that holdPut gave its held undo, so the
// line can be tied to that undo.
void addDone(const AiCall& call, std::string text, std::string undoID = "") {
  call.trail->add([&](ai::TrailLists& l) { l.done.push_back({text, undoID, ""}); });
}
// Records an action that waits for confirmation, under the id holdPut returned for it, next to the
// same text the held entry carries.
void addPending(const AiCall& call, const std::string& id, const std::string& text) {
  call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({id, text}); });
}


// Puts the separator between parts, never before the first or after the last; an empty vector
// gives "". For example {"milk", "eggs"} with ", " gives "milk, eggs".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// --- memos and scenes --------------------------------------------------------------

base::Result<base::Json> remember(Server& s, const AiCall& call, const base::Json& args) {
  // The text goes to the memo store as given; any error from add is passed back unchanged through
  // TRY.
  const std::string text = argStr(args, "text");
  const base::Json* shared = args.Find("shared");
  // A home-wide memo needs both a JSON true in "shared" and the admin scope; a person without that
  // scope who asks for shared=true gets a personal memo, not an error.
  bool everyone = shared != nullptr && shared->is_bool() && shared->bool_value() &&
                  auth::Can(&call.principal, auth::kScopeAdmin);
  TRY(ai::Memo memo, s.assistant().memos().add(call.principal.Name, text, everyone));
  // The trail shows the stored memo text cut by ai::cutText to 80, not the whole sentence.
  addDone(call, "✎ " + ai::cutText(memo.Text, 80));
  base::Json out = object1("remembered", memo.Text);
  // The id is returned so a later forget call can name this memo.
  out.Set("id", memo.ID);
  return out;
}

base::Result<base::Json> forget(Server& s, const AiCall& call, const base::Json& args) {
  // remove gets the person's name, whether they hold the admin scope, and the id; it answers with
  // the removed memo, or with nothing when nothing was removed.
  TRY(std::optional<ai::Memo> gone,
      s.assistant().memos().remove(call.principal.Name, auth::Can(&call.principal, auth::kScopeAdmin),
                                   argStr(args, "id")));
  // An unknown id and a memo this person may not remove get the same message, so the reply does
  // not tell the two apart.
  if (!gone) return base::Error("no such memory, or not one this person may remove");
  addDone(call, "⌫ " + ai::cutText(gone->Text, 80));
  return object1("forgotten", gone->Text);
}

base::Result<base::Json> saveScene(Server& s, const AiCall& call, const base::Json& args) {
  const std::string name = argStr(args, "name");
  // The name is counted in characters (runes), not bytes, so a name in a multibyte script is held
  // to the same editor::kMaxName limit as a Latin one.
  std::size_t length = base::RuneCount(name);
  if (length < 1 || length > editor::kMaxName) return base::Error("a scene needs a name (1 to 100 characters)");
  std::vector<std::string> ids = argList(args, "device_ids");
  // The room's devices are added after any explicit ids; with no store, or when the room lookup
  // fails, the room is dropped without an error, and a device named both ways stays in the list
  // twice.
  if (const std::string room = argStr(args, "room"); !room.empty() && s.store != nullptr)
    if (base::Result<std::vector<model::Device>> in = s.store->Devices(room, ""); in.ok())
      for (const model::Device& d : *in) ids.push_back(d.ID);
  if (ids.empty()) return base::Error("say which devices (device_ids) or which room");
  Capture cap = captureDevices(s, ids);
  // One unknown device stops the whole save, and the reply lists every missing id so the assistant
  // can look them up again.
  if (!cap.Missing.empty()) return base::Error("no such device: " + joined(cap.Missing, ", ") + " (call find_devices)");
  // The devices all exist but none yielded an entity state to store, so there would be nothing in
  // the scene.
  if (cap.Entities.empty()) return base::Error("none of these devices can be part of a scene");
  // The scene id is fixed now, from the wall clock, so the later POST and its undo's DELETE both
  // refer to the same configuration entry.
  const std::string sceneID = editor::newConfigID(s.wallNow());
  base::Json entities = base::Json::Object();
  for (const auto& [entity, state] : cap.Entities) entities.Set(entity, state);
  base::Json body = base::Json::Object();
  body.Set("id", sceneID);
  body.Set("name", name);
  body.Set("entities", std::move(entities));
  const std::size_t count = cap.Entities.size();
  // The trail and the confirmation both show the name and entity count, e.g. "Movie night" with 4
  // entities gives "🎬 Movie night (4)".
  const std::string text = "🎬 " + name + " (" + std::to_string(count) + ")";
  // The held run and its undo keep only this pointer, so they depend on the Server still existing
  // when the person confirms or undoes.
  Server* sp = &s;
  // Nothing is written yet: this run executes only when the held entry is confirmed, with its own
  // 30 second timeout under the context it is given then.
  HeldRun run = [sp, sceneID, body, count](const base::Context& parent) -> base::Result<HeldUndo> {
    auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(30));
    base::Status st = haConfig(*sp, ctx, "POST", "scene", sceneID, &body, nullptr);
    // The timer is released before the status is checked, so it is released on the error path as
    // well.
    cancel();
    RETURN_IF_ERROR(st);
    sp->log.Info("scene saved by AI", {{"config", sceneID}, {"entities", std::to_string(count)}});
    // Only a saved scene gets an undo: it deletes the same scene id, again within 30 seconds.
    return HeldUndo([sp, sceneID](const base::Context& p2) -> base::Status {
      auto [c2, cancel2] = base::Context::WithTimeout(p2, std::chrono::seconds(30));
      base::Status gone = haConfig(*sp, c2, "DELETE", "scene", sceneID, nullptr, nullptr);
      cancel2();
      return gone;
    });
  };
  // The entry goes into the pending store with a run and no undo; the undo comes from the run
  // itself once it succeeds.
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(call.principal), "", {}, text, std::move(run), nullptr);
  addPending(call, id, text);
  base::Json out = object1("status", kWaiting);
  // The count of captured entities lets the assistant tell the person how much the scene holds.
  out.Set("captured", static_cast<std::int64_t>(count));
  return out;
}

// --- to-do lists and calendars -------------------------------------------------------

base::Result<base::Json> todoLists(const base::Context& ctx, const AiCall& call) {
  // One request reads every list, then one more request per list reads its items, all made as the
  // calling person.
  TRY(base::Json lists, innerJSON(call, ctx, "GET", "/api/v1/todo"));
  base::Json out = base::Json::Array();
  for (const base::Json& list : lists["lists"].items()) {
    // A list is addressed by its "id" when that is a string, otherwise by its "entity".
    std::string id = list["id"].is_string() ? list["id"].string_value() : "";
    if (id.empty() && list["entity"].is_string()) id = list["entity"].string_value();
    base::Result<base::Json> items = innerJSON(call, ctx, "GET", "/api/v1/todo/{entity}/items", {{"entity", id}});
    base::Json entry = object1("list", list);
    // A list whose items cannot be read still appears, with null items, so one failing list does
    // not fail the whole tool.
    entry.Set("items", items.ok() ? *items : base::Json());
    out.Push(std::move(entry));
  }
  return out;
}

// The uids of the list's items, read as the caller; none when the list cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> todoItems(const base::Context& ctx,
                                                                           const AiCall& call,
                                                                           const std::string& list) {
  base::Result<base::Json> got = innerJSON(call, ctx, "GET", "/api/v1/todo/{entity}/items", {{"entity", list}});
  if (!got.ok()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;  // uid, summary
  // Items without a string uid are left out; a non-string summary becomes "".
  for (const base::Json& item : (*got)["items"].items())
    if (item["uid"].is_string())
      out.emplace_back(item["uid"].string_value(), item["summary"].is_string() ? item["summary"].string_value() : "");
  return out;
}

base::Result<base::Json> addTodoItems(Server& s, const base::Context& ctx, const AiCall& call,
                                      const base::Json& args) {
  const std::string list = argStr(args, "list");
  const base::Json* items = args.Find("items");
  if (!list.starts_with("todo.") || items == nullptr || !items->is_array() || items->items().empty() ||
      items->items().size() > 30)
    return base::Error("give a list id (todo.…) and 1 to 30 items");
  // The undo removes only what this call added: the items that were not on the list
  // before, found again by their uids.
  auto before = todoItems(ctx, call, list);
  std::vector<std::string> added;
  for (const base::Json& item : items->items()) {
    // Items that are not objects or have an empty summary are skipped without an error and are not
    // counted as added.
    if (!item.is_object()) continue;
    const std::string summary = argStr(item, "summary");
    if (summary.empty()) continue;
    base::Json body = object1("summary", summary);
    if (std::string due = argStr(item, "due"); !due.empty()) body.Set("due", due);
    // A failing POST ends the call with that error; items added before it stay on the list and no
    // undo is held for them.
    TRY(base::Json reply, innerJSON(call, ctx, "POST", "/api/v1/todo/{entity}/items", {{"entity", list}}, body));
    (void)reply;
    added.push_back(summary);
  }
  // When either read of the list failed, the undo falls back to sending the added summaries
  // instead of uids.
  std::vector<std::string> remove = added;
  // Only uids that are new since the first read and whose summary was added here are taken, each
  // added summary used once. Example: added {"milk","milk"}, before {u1 "milk"}, after {u1, u2,
  // u3} all "milk": u1 is old, u2 and u3 each take one "milk", so remove is {u2, u3}.
  if (auto after = todoItems(ctx, call, list); before && after) {
    std::set<std::string> old;
    for (const auto& [uid, summary] : *before) old.insert(uid);
    std::multiset<std::string> wanted(added.begin(), added.end());
    remove.clear();
    for (const auto& [uid, summary] : *after)
      if (!old.count(uid))
        if (auto it = wanted.find(summary); it != wanted.end()) {
          wanted.erase(it);
          remove.push_back(uid);
        }
  }
  // The trail line joins the added summaries with the person's language separator and cuts the
  // result to 80.
  const std::string text = "☑ " + ai::cutText(joined(added, listSeparator(call.lang)), 80);
  Server* sp = &s;
  HeldUndo undo = [sp, list, remove](const base::Context& parent) -> base::Status {
    base::Json gone = base::Json::Array();
    for (const std::string& r : remove) gone.Push(r);
    base::Json data = object1("item", std::move(gone));
    auto [c, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(15));
    base::Status st = sp->callService(c, "todo", "remove_item", {list}, data);
    cancel();
    return st;
  };
  // The items are already on the list, so the undo store gets only an undo and no run; its id goes
  // on the trail line.
  std::string undoID = holdPut(s, HeldStore::kUndo, heldOwner(call.principal), "", {}, text, nullptr, std::move(undo));
  addDone(call, text, undoID);
  base::Json names = base::Json::Array();
  for (const std::string& a : added) names.Push(a);
  // The reply names the added summaries, not the uids.
  return object1("added", std::move(names));
}

// The end of an event that gives none: the next day of an all-day start, an hour after
// a timed one; "" when the start is not in the expected form.
std::string eventEnd(const std::string& start, bool allDay) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char buf[32];
  if (allDay) {
    // An all-day start must be exactly ten characters of year, month and day.
    if (start.size() != 10 || std::sscanf(start.c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3) return "";
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
    // Printing the parsed numbers back and comparing rejects forms that sscanf accepts but that
    // are not zero-padded, such as a one-digit month.
    if (start != buf) return "";
    std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
    // Impossible days such as month 13 or the 31st of a 30-day month are refused.
    if (!day.ok()) return "";
    // Adding a day through sys_days carries over month and year ends.
    std::chrono::year_month_day next{std::chrono::sys_days(day) + std::chrono::days(1)};
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", int(next.year()), unsigned(next.month()), unsigned(next.day()));
    return buf;
  }
  // A timed start must be exactly sixteen characters of date, "T", hour and minute.
  if (start.size() != 16 || std::sscanf(start.c_str(), "%4d-%2d-%2dT%2d:%2d", &y, &mo, &d, &h, &mi) != 5) return "";
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d", y, mo, d, h, mi);
  std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // Besides the same round-trip and calendar check, the hour must be at most 23 and the minute at
  // most 59.
  if (start != buf || !day.ok() || h > 23 || mi > 59) return "";
  // The hour is added as plain civil time with no time zone, so 23:30 becomes 00:30 of the next
  // day.
  auto at = std::chrono::sys_days(day) + std::chrono::hours(h + 1) + std::chrono::minutes(mi);
  // Splitting back into a day and a time of day gives the new date and clock for the result.
  auto dayOf = std::chrono::floor<std::chrono::days>(at);
  std::chrono::year_month_day next{dayOf};
  std::chrono::hh_mm_ss time{at - dayOf};
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d", int(next.year()), unsigned(next.month()),
                unsigned(next.day()), int(time.hours().count()), int(time.minutes().count()));
  return buf;
}

base::Result<base::Json> addCalendarEvent(Server& s, const AiCall& call, const base::Json& args) {
  const std::string calendar = argStr(args, "calendar");
  const std::string summary = argStr(args, "summary");
  const std::string start = argStr(args, "start");
  if (!calendar.starts_with("calendar.") || summary.empty() || start.empty())
    return base::Error("give a calendar id (calendar.…), a title and a start");
  const base::Json* all = args.Find("all_day");
  // The event counts as all-day only when all_day is present and true.
  const bool allDay = all != nullptr && all->bool_value();
  std::string end = argStr(args, "end");
  // The end is derived only when none is given; when eventEnd cannot read the start, the body
  // carries an empty end.
  if (end.empty()) end = eventEnd(start, allDay);
  base::Json body = base::Json::Object();
  body.Set("summary", summary);
  body.Set("start", start);
  body.Set("end", end);
  body.Set("allDay", allDay);
  body.Set("description", argStr(args, "description"));
  std::string shown = start;
  // Only the first "T" becomes a space, so a start ending in "T19:00" is shown as "… 19:00".
  if (std::size_t t = shown.find('T'); t != std::string::npos) shown[t] = ' ';
  const std::string text = "📅 " + summary + " · " + shown;
  Server* sp = &s;
  // The principal is copied into the run so the event is created as this person, later, when they
  // confirm.
  const auth::Principal p = call.principal;
  HeldRun run = [sp, p, calendar, body](const base::Context& c) -> base::Result<HeldUndo> {
    InnerReply r = inner(*sp, c, p, "POST", "/api/v1/calendars/{entity}/events", {{"entity", calendar}}, body);
    // Any status of 400 or above becomes an error carrying the reply body cut to 200.
    if (r.status >= 400) return base::Error(ai::cutText(r.body, 200));
    // A default-constructed undo is returned, unlike saveScene, whose run returns a delete action.
    return HeldUndo();
  };
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(p), "", {}, text, std::move(run), nullptr);
  addPending(call, id, text);
  return object1("status", kWaiting);
}

// --- speakers ------------------------------------------------------------------------

base::Result<base::Json> playMusic(Server& s, const base::Context& parent, const AiCall& call,
                                   const base::Json& args) {
  const std::string player = argStr(args, "player");
  const std::string query = argStr(args, "query");
  if (!player.starts_with("media_player.") || query.empty())
    return base::Error("give a player (media_player.…) and what to play");
  // The person must be allowed to "play" on this player before anything is asked of Home
  // Assistant.
  if (std::optional<AuthzError> e = authorizeEntities(s, &call.principal, {player}, "play"))
    return base::Error(e->Message);
  // One 20 second context covers both the service listing and the play call; cancel runs on every
  // return path after it.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(20));
  base::Json cmd = object1("type", "get_services");
  base::Result<base::Json> services = haCommand(s, ctx, std::move(cmd), std::chrono::seconds(20));
  if (!services.ok()) {
    cancel();
    return services.error();
  }
  const base::Json* ma = services->Find("music_assistant");
  // Music by name needs the music_assistant domain with a play_media service among the listed
  // services.
  if (ma == nullptr || ma->Find("play_media") == nullptr) {
    cancel();
    // A missing integration is not an error: the reply says why, so the assistant can explain and
    // point to the Media page.
    return object1("unavailable",
                   "Music Assistant is not installed, so music cannot be found by name; the Media page can browse "
                   "what the speakers offer.");
  }
  // The query goes as media_id, and the optional kind as media_type.
  base::Json data = object1("media_id", query);
  if (std::string kind = argStr(args, "kind"); !kind.empty()) data.Set("media_type", kind);
  base::Status st = s.callService(ctx, "music_assistant", "play_media", {player}, data);
  cancel();
  RETURN_IF_ERROR(st);
  addDone(call, "♪ " + ai::cutText(query, 60));
  return object1("status", "playing");
}

base::Result<base::Json> sayOnSpeaker(const base::Context& ctx, const AiCall& call, const base::Json& args) {
  const std::string message = argStr(args, "message");
  // No checks here: player and message are forwarded as they are, even when empty, and the inner
  // endpoint's error is passed back through TRY.
  base::Json body = object1("player", argStr(args, "player"));
  body.Set("message", message);
  TRY(base::Json reply, innerJSON(call, ctx, "POST", "/api/v1/media/say", {}, body));
  (void)reply;
  addDone(call, "🔊 " + ai::cutText(message, 60));
  return object1("status", "said");
}

}  // namespace

// Wraps remember, forget and saveScene as tools; each Run lambda keeps only the Server pointer and
// ignores the context it is given.
std::vector<AiTool> moreTools(Server& s) {
  Server* sp = &s;
  std::vector<AiTool> out;
  out.push_back(makeTool(
      "remember",
      "Keep something in mind for later conversations: a preference, a habit, a fact about the family or the home "
      "(\"likes the bedroom at 24°C\", \"the cat is called Mimi\"). Only when the person says so or it is clearly a "
      "lasting preference. shared=true when it is about the whole home.",
      R"j({"type":"object","properties":{"text":{"type":"string","description":"what to remember, one short sentence"},)j"
      R"j("shared":{"type":"boolean","description":"about the whole home (true) or this person (false)"}},"required":["text"]})j",
      0, false, "memory",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) { return remember(*sp, call, args); }));
  out.push_back(makeTool(
      "forget", "Forget something remembered earlier (its id is in brackets in what you remember).",
      R"j({"type":"object","properties":{"id":{"type":"string","description":"the memory's id"}},"required":["id"]})j", 0,
      false, "memory",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) { return forget(*sp, call, args); }));
  out.push_back(makeTool(
      "save_scene",
      "Save how devices are right now as a new scene (\"save the living room as it is now as Movie night\"). Give "
      "device ids (find_devices) or a room id. The person confirms before it is saved.",
      R"j({"type":"object","properties":{"name":{"type":"string","description":"the scene's name"},)j"
      R"j("device_ids":{"type":"array","description":"device ids","items":{"type":"string"}},)j"
      R"j("room":{"type":"string","description":"or: every device of this room id"}},"required":["name"]})j",
      2, true, "write",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) { return saveScene(*sp, call, args); }));
  return out;
}

std::vector<AiTool> lifeTools(Server& s) {
  Server* sp = &s;
  std::vector<AiTool> out;
  out.push_back(makeTool("todo_lists", "The to-do and shopping lists with their open items (and due dates).",
                         R"j({"type":"object","properties":{},"required":[]})j", 0, false, "",
                         [](const base::Context& ctx, const AiCall& call, const base::Json&) {
                           return todoLists(ctx, call);
                         }));
  out.push_back(makeTool(
      "add_todo_items",
      "Add items to a to-do or shopping list (list id from todo_lists). Split what the person says into separate "
      "items; due YYYY-MM-DD when a day is mentioned.",
      R"j({"type":"object","properties":{"list":{"type":"string","description":"todo.… list id"},)j"
      R"j("items":{"type":"array","items":{"type":"object","properties":{"summary":{"type":"string","description":"the item"},)j"
      R"j("due":{"type":"string","description":"YYYY-MM-DD, optional"}},"required":["summary"]}}},"required":["list","items"]})j",
      1, true, "",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return addTodoItems(*sp, ctx, call, args);
      }));
  out.push_back(makeTool(
      "add_calendar_event",
      "Put an event in a calendar (calendar ids from the calendar tool's events, or calendar.… entities). start/end: "
      "YYYY-MM-DDTHH:MM in the home's time, or YYYY-MM-DD with all_day. The person confirms first.",
      R"j({"type":"object","properties":{"calendar":{"type":"string","description":"calendar.… id"},)j"
      R"j("summary":{"type":"string","description":"title"},"start":{"type":"string","description":"start"},)j"
      R"j("end":{"type":"string","description":"end (optional: an hour later)"},"all_day":{"type":"boolean"},)j"
      R"j("description":{"type":"string","description":"optional"}},"required":["calendar","summary","start"]})j",
      1, true, "",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) {
        return addCalendarEvent(*sp, call, args);
      }));
  out.push_back(makeTool("media_players",
                         "The speakers and TVs (media players) with what each is playing and its volume.",
                         R"j({"type":"object","properties":{},"required":[]})j", 0, false, "",
                         [](const base::Context& ctx, const AiCall& call, const base::Json&) {
                           // The reply of the media players endpoint is handed back unchanged.
                           return innerJSON(call, ctx, "GET", "/api/v1/media/players");
                         }));
  out.push_back(makeTool(
      "play_music",
      "Play music on a speaker by what the person asks for (a song, artist, playlist, genre or radio station). Needs "
      "Music Assistant in Home Assistant; without it, say so and suggest the Media page.",
      R"j({"type":"object","properties":{"player":{"type":"string","description":"media_player.… id (media_players)"},)j"
      R"j("query":{"type":"string","description":"what to play, e.g. \"jazz\" or \"Jay Chou\""},)j"
      R"j("kind":{"type":"string","description":"track, artist, album, playlist or radio (optional)"}},"required":["player","query"]})j",
      1, true, "",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return playMusic(*sp, ctx, call, args);
      }));
  out.push_back(makeTool(
      "say_on_speaker",
      "Say a sentence out loud on a speaker (text to speech), e.g. a message for someone at home.",
      R"j({"type":"object","properties":{"player":{"type":"string","description":"media_player.… id"},)j"
      R"j("message":{"type":"string","description":"what to say"}},"required":["player","message"]})j",
      1, true, "",
      [](const base::Context& ctx, const AiCall& call, const base::Json& args) { return sayOnSpeaker(ctx, call, args); }));
  return out;
}

}  // namespace tarvel::api
