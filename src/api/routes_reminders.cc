// Location reminders: list, add, delete, and done, snooze or dismiss. Every route answers
// with the whole list view, which also carries the people and phones to choose from. A
// caller of admin level sees and changes every reminder, anyone else only their own; a
// reminder one may not change is treated as absent.
//   GET and POST /api/v1/reminders, DELETE /api/v1/reminders/{id},
//   POST /api/v1/reminders/{id}/{action}
#include <chrono>
#include <string>

#include "api/guard.h"
#include "api/names.h"
#include "api/people.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "family/reminders.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// The bodies of add and act are read up to 64 KiB.
constexpr std::size_t kBody = 65536;
// Sent with every list view, so the page can say what triggers a reminder.
constexpr std::string_view kNote =
    "only a Home Assistant person (their phone's location) can trigger a reminder; room occupancy never does";

// One Home Assistant person entity offered as a choice: its entity id, display name and current
// state.
struct ReminderPerson {
  std::string ID;
  std::string Name;
  std::string State;
};
void jsonFields(base::JsonRecord& r, ReminderPerson& p) {
  r.Name("api.reminderPerson").Field("id", p.ID).Field("name", p.Name).Field("state", p.State);
}

// Minutes stays unset when the body omits it, and is passed on to applyAction as it is.
struct ActBody {
  std::optional<std::int64_t> Minutes;
};
void jsonFields(base::JsonRecord& r, ActBody& b) { r.Name("api.reminderAct").Field("minutes", b.Minutes); }

// Empty when no setup directory is set. reminderAdd then answers 409, while the other routes pass
// the empty path to s.reminders as it is.
std::string remindersPath(const Server& s) {
  return s.setupDir.empty() ? "" : base::JoinPath(s.setupDir, family::kRemindersFile);
}

// Admin scope may change any reminder; anyone else only one whose By matches their name. A null
// principal passes only through auth::Can.
bool mayChange(const auth::Principal* p, const family::Reminder& m) {
  return auth::Can(p, auth::kScopeAdmin) || (p != nullptr && p->Name == m.By);
}

// Picks the reminders shown by the same rule as mayChange.
void listView(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  std::vector<family::Reminder> mine;
  for (family::Reminder& m : s.reminders.Read(remindersPath(s)))
    if (auth::Can(p, auth::kScopeAdmin) || (p != nullptr && m.By == p->Name)) mine.push_back(std::move(m));
  std::vector<ReminderPerson> people;
  if (s.store != nullptr)
    for (const ha::State& st : s.store->StatesWithPrefix({"person."})) people.push_back({st.entity_id, stateName(st), st.state});
  // notifyServices keeps to 10 s; without targets the phones list is empty.
  base::Result<std::vector<family::CatalogItem>> targets = notifyServices(s, req.ctx);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("reminders", mine);
    jw.Field("people", people);
    jw.Field("targets", targets.ok() ? *targets : std::vector<family::CatalogItem>{});
    jw.Field("note", kNote);
    jw.EndObject();
  });
}

void remindersList(Server& s, base::ResponseWriter& w, base::Request& req) { listView(s, w, req); }

// The body is checked by prepareReminder before the path, so a bad reminder answers 400 even where
// reminders are unavailable.
void reminderAdd(Server& s, base::ResponseWriter& w, base::Request& req) {
  family::Reminder m;
  if (base::Status st = readBodyN(req, m, kBody); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  if (std::optional<std::string> bad = family::prepareReminder(m)) return writeError(w, 400, "bad_reminder", *bad);
  const std::string path = remindersPath(s);
  if (path.empty()) return writeError(w, 409, "unavailable", "not available here");
  base::Result<std::string> id = family::newReminderID();
  if (!id.ok()) return writeError(w, 500, "internal", id.error().message());
  // ID and By are set here, overwriting whatever the body carried, so By is always the caller's
  // name.
  m.ID = *id;
  m.By = callerName(req);
  base::Result<bool> saved = s.reminders.Change(path, [&](std::vector<family::Reminder>& list) {
    list.push_back(m);
    // Only the last kMaxReminders entries are kept; when the list grows past that, the entries at
    // the front, added earliest, are dropped.
    if (list.size() > family::kMaxReminders) list.erase(list.begin(), list.end() - family::kMaxReminders);
    // Returning true tells Change that the list changed.
    return true;
  });
  if (!saved.ok()) return writeError(w, 500, "internal", saved.error().message());
  listView(s, w, req);
}

// Deleting a reminder that is absent, or that the caller may not change, removes nothing and still
// answers 200 with the list view.
void reminderDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  const auth::Principal* p = principal(req);
  base::Result<bool> saved = s.reminders.Change(remindersPath(s), [&](std::vector<family::Reminder>& list) {
    const std::size_t before = list.size();
    // Removes only a reminder with this id that the caller may change; the callback reports
    // whether the size changed.
    std::erase_if(list, [&](const family::Reminder& m) { return m.ID == id && mayChange(p, m); });
    return list.size() != before;
  });
  if (!saved.ok()) return writeError(w, 500, "internal", saved.error().message());
  listView(s, w, req);
}

void reminderAct(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  const std::string action = req.PathValue("action");
  const auth::Principal* p = principal(req);
  ActBody b;
  // A missing or unreadable body is treated as an empty ActBody.
  if (!readBodyN(req, b, kBody).ok()) b = ActBody{};  // a missing or unreadable body asks nothing
  // now is taken once, before Change, and passed to applyAction.
  const base::Time now = s.wallNow();
  base::Result<bool> applied = s.reminders.Change(remindersPath(s), [&](std::vector<family::Reminder>& list) {
    // The first reminder with this id that the caller may change takes the action. A false from
    // applyAction, or no such reminder, answers 404 below.
    for (family::Reminder& m : list)
      if (m.ID == id && mayChange(p, m)) return family::applyAction(m, action, b.Minutes, now);
    return false;
  });
  if (!applied.ok()) return writeError(w, 500, "internal", applied.error().message());
  if (!*applied) return writeError(w, 404, "not_found", "no such reminder or action");
  listView(s, w, req);
}

}  // namespace

// All four routes need only control scope; ownership is checked inside the handlers.
void routeReminders(Router& r, Server& s) {
  r.Handle("GET /api/v1/reminders", guardedRoute(s, auth::kScopeControl, remindersList));
  r.Handle("POST /api/v1/reminders", guardedRoute(s, auth::kScopeControl, reminderAdd));
  r.Handle("DELETE /api/v1/reminders/{id}", guardedRoute(s, auth::kScopeControl, reminderDelete));
  r.Handle("POST /api/v1/reminders/{id}/{action}", guardedRoute(s, auth::kScopeControl, reminderAct));
}

}  // namespace tarvel::api
