// Calendars and to-do lists: Home Assistant's calendar and todo entities. Events are
// read over its REST calendar endpoint, items with a WebSocket command, and every change
// is a service call or command; the hub keeps no copy.
//   GET /api/v1/calendars, GET /api/v1/calendars/events,
//   POST /api/v1/calendars/{entity}/events, DELETE /api/v1/calendars/{entity}/events/{uid},
//   GET /api/v1/todo, GET and POST /api/v1/todo/{entity}/items,
//   PATCH and DELETE /api/v1/todo/{entity}/items/{uid}, POST /api/v1/todo/{entity}/clear
#include <algorithm>
#include <chrono>
#include <string>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/people.h"
#include "api/reply.h"
#include "api/server.h"
#include "family/calendar.h"
#include "ha/client.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// One deadline covers the reads of every calendar together, because the context is made once
// before the loop. A slow calendar therefore leaves less time for the calendars read after it.
constexpr auto kEventsLimit = std::chrono::seconds(30);
constexpr auto kChangeLimit = std::chrono::seconds(20);
// The most bytes a request body may have before reading it fails.
constexpr std::size_t kBody = 65536;

// Reads the JSON body into target, up to kBody bytes. On failure it answers 400 itself and returns
// false, so the caller only has to return.
template <typename T>
bool body(base::ResponseWriter& w, base::Request& req, T& target) {
  if (base::Status st = readBodyN(req, target, kBody); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return false;
  }
  return true;
}

// Without a store this gives an empty list, so the list routes answer 200 with no entries rather
// than an error.
std::vector<ha::State> statesOf(Server& s, const std::string& prefix) {
  return s.store != nullptr ? s.store->StatesWithPrefix({prefix}) : std::vector<ha::State>{};
}

// One service call on the entity within the change limit, answered with {key: true}.
void callOn(Server& s, base::ResponseWriter& w, base::Request& req, std::string_view service, const std::string& entity,
            const base::Json& data, int status, std::string_view key) {
  const std::string domain = entity.substr(0, entity.find('.'));
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kChangeLimit);
  base::Status st = s.callService(ctx, domain, service, {entity}, data);
  // Cancelled right after the call so the timer is released before the answer is written.
  cancel();
  if (!st.ok()) return backendErr(w, st.error());
  writeTrue(w, status, key);
}

void calendarList(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<family::CalendarEntry> list;
  // Every calendar entity the store holds is listed, whatever its state.
  for (const ha::State& st : statesOf(s, "calendar.")) list.push_back(family::calendarOf(st));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("calendars", list);
    jw.EndObject();
  });
}

void calendarEvents(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The window comes from the optional start and end query values, measured against the hub's wall
  // clock. It is echoed in the answer, so the client sees the range actually used.
  const family::Window window = family::eventWindow(s.wallNow(), req.Query("start"), req.Query("end"));
  std::vector<family::CalendarEvent> events;
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kEventsLimit);
  for (const ha::State& st : statesOf(s, "calendar.")) {
    // Without a Home Assistant client the loop stops, and the answer is 200 with no events.
    if (s.ha == nullptr) break;
    base::Json got;
    // A calendar that cannot be read is left out.
    if (!s.ha->REST(ctx, "GET", family::eventsPath(st.entity_id, window), nullptr, &got).ok()) continue;
    // Each event is tagged with the calendar it came from, because events from all calendars end
    // up in one list.
    for (const base::Json& e : got.items()) events.push_back(family::eventOf(st.entity_id, e));
  }
  cancel();
  // Sorting happens after all calendars are read, so events from different calendars are
  // interleaved into one order.
  family::sortEvents(events);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("events", events);
    jw.Field("start", window.Start);
    jw.Field("end", window.End);
    jw.EndObject();
  });
}

void calendarAdd(Server& s, base::ResponseWriter& w, base::Request& req) {
  // entityOfDomain has already answered 404 when it returns nothing.
  std::optional<std::string> entity = entityOfDomain(s, w, req, "calendar");
  if (!entity) return;
  family::NewEvent e;
  if (!body(w, req, e)) return;
  base::Result<base::Json> data = family::createEventData(e);
  // createEventData can refuse the event with its own error code, which is passed to the client
  // with status 400.
  if (!data.ok()) return writeError(w, 400, data.error().code(), data.error().message());
  callOn(s, w, req, "create_event", *entity, *data, 201, "created");
}

void calendarDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> entity = entityOfDomain(s, w, req, "calendar");
  if (!entity) return;
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "calendar/event/delete");
  cmd.Set("entity_id", *entity);
  cmd.Set("uid", req.PathValue("uid"));
  // recurrence_id is sent only when the recurrence query value is non-empty; otherwise the command
  // carries just the entity and the uid.
  if (std::string rid = req.Query("recurrence"); !rid.empty()) cmd.Set("recurrence_id", rid);
  // The uid from the path goes to Home Assistant unchecked, and its error comes back through
  // backendErr.
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kChangeLimit); !got.ok())
    return backendErr(w, got.error());
  writeTrue(w, 200, "deleted");
}

void todoLists(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<family::TodoList> lists;
  for (const ha::State& st : statesOf(s, "todo.")) lists.push_back(family::todoListOf(st));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("lists", lists);
    jw.EndObject();
  });
}

// Items are read live with a WebSocket command and are not kept on the hub.
void todoItems(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> entity = entityOfDomain(s, w, req, "todo");
  if (!entity) return;
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "todo/item/list");
  cmd.Set("entity_id", *entity);
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kChangeLimit);
  if (!got.ok()) return backendErr(w, got.error());
  const base::Json* items = got->Find("items");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("items");
    // A reply with no "items" array still gives the client an empty array, so "items" is always an
    // array.
    if (items != nullptr && items->is_array())
      jw.Value(*items);
    else
      jw.Value(base::Json::Array());
    jw.EndObject();
  });
}

void todoAdd(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> entity = entityOfDomain(s, w, req, "todo");
  if (!entity) return;
  family::TodoBody b;
  if (!body(w, req, b)) return;
  base::Result<base::Json> data = family::addItemData(b);
  if (!data.ok()) return writeError(w, 400, data.error().code(), data.error().message());
  callOn(s, w, req, "add_item", *entity, *data, 201, "added");
}

void todoUpdate(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> entity = entityOfDomain(s, w, req, "todo");
  if (!entity) return;
  family::TodoBody b;
  if (!body(w, req, b)) return;
  callOn(s, w, req, "update_item", *entity, family::updateItemData(req.PathValue("uid"), b), 200, "saved");
}

void todoDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> entity = entityOfDomain(s, w, req, "todo");
  if (!entity) return;
  base::Json data = base::Json::Object();
  // remove_item takes the path uid as its "item".
  data.Set("item", req.PathValue("uid"));
  callOn(s, w, req, "remove_item", *entity, data, 200, "deleted");
}

void todoClear(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> entity = entityOfDomain(s, w, req, "todo");
  if (!entity) return;
  // No data beyond the entity: every completed item of that list is removed.
  callOn(s, w, req, "remove_completed_items", *entity, base::Json::Object(), 200, "cleared");
}

}  // namespace

std::optional<std::string> entityOfDomain(Server& s, base::ResponseWriter& w, const base::Request& req,
                                          std::string_view domain) {
  std::string entity = req.PathValue("entity");
  const bool shaped = entity.size() > domain.size() + 1 && entity.starts_with(domain) && entity[domain.size()] == '.' &&
                      std::count(entity.begin(), entity.end(), '.') == 1;
  // A malformed name and an unknown entity get the same 404, so a caller cannot tell the two
  // apart.
  if (!shaped || s.store == nullptr || !s.store->StateOf(entity)) {
    writeError(w, 404, "not_found", "no such " + std::string(domain));
    return std::nullopt;
  }
  return entity;
}

void routeCalendar(Router& r, Server& s) {
  // Reads need the read scope and every change needs the control scope.
  r.Handle("GET /api/v1/calendars", guardedRoute(s, auth::kScopeRead, calendarList));
  r.Handle("GET /api/v1/calendars/events", guardedRoute(s, auth::kScopeRead, calendarEvents));
  r.Handle("POST /api/v1/calendars/{entity}/events", guardedRoute(s, auth::kScopeControl, calendarAdd));
  r.Handle("DELETE /api/v1/calendars/{entity}/events/{uid}", guardedRoute(s, auth::kScopeControl, calendarDelete));
  r.Handle("GET /api/v1/todo", guardedRoute(s, auth::kScopeRead, todoLists));
  r.Handle("GET /api/v1/todo/{entity}/items", guardedRoute(s, auth::kScopeRead, todoItems));
  r.Handle("POST /api/v1/todo/{entity}/items", guardedRoute(s, auth::kScopeControl, todoAdd));
  r.Handle("PATCH /api/v1/todo/{entity}/items/{uid}", guardedRoute(s, auth::kScopeControl, todoUpdate));
  r.Handle("DELETE /api/v1/todo/{entity}/items/{uid}", guardedRoute(s, auth::kScopeControl, todoDelete));
  r.Handle("POST /api/v1/todo/{entity}/clear", guardedRoute(s, auth::kScopeControl, todoClear));
}

}  // namespace tarvel::api
