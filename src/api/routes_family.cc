// The family organiser's routes: the summary, the people and their phones, notes, chores,
// dates, timers, the guest Wi-Fi, household items, upkeep, stars and rewards. Every change runs through famEdit (family.json) or the
// timers cycle (timers.json), both under the family lock.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "api/family_board.h"
#include "api/guard.h"
#include "api/notify.h"
#include "api/people.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "family/household.h"
#include "family/places.h"
#include "store/store.h"

namespace tarvel::api {

using family::familyData;

namespace {

constexpr std::string_view kRefused = "fam_refused";
constexpr std::string_view kNoteBad = "a message (up to 500 characters)";
constexpr std::size_t kNotesKept = 200;
constexpr std::size_t kHistoryKept = 30;
constexpr std::size_t kTimersMax = 30;

base::Time hubNow(Server& s) { return notifyNow(s); }

// Falls back to "?" when the request has no caller name, so every stored author field and every
// "me" field has a value.
std::string caller(const base::Request& req) {
  std::string name = callerName(req);
  return name.empty() ? "?" : name;
}

// True only when the request's principal holds the admin scope.
bool isAdmin(const base::Request& req) { return auth::Can(principal(req), auth::kScopeAdmin); }

// Refuses a guest with 403 "family_only" before the handler runs.
template <RouteFn fn>
void members(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Answers 403 itself and returns before calling fn.
  if (auth::SeesOnly(principal(req))) return writeError(w, 403, "family_only", "for the family");
  fn(s, w, req);
}

// Reads a family file: missing or unreadable gives ""; damaged tells whether it held
// bytes that did not parse.
template <typename T>
T loadFile(const Server& s, std::string_view name, bool* damaged) {
  // A default-constructed T is what every early return hands back when there is no folder or the
  // file cannot be read.
  T out{};
  // Reset first, so the caller's flag reflects only this read.
  if (damaged != nullptr) *damaged = false;
  const std::string path = famFile(s, name);
  // famFile gives "" when the server has no setup folder. famEdit and timersEdit check this
  // earlier and refuse with 409, while plain loads just see empty data.
  if (path.empty()) return out;
  base::Result<std::string> text = base::ReadFile(path);
  // A file that cannot be read, for instance one not yet created, counts as empty rather than
  // damaged, so the first save creates it without setting anything aside.
  if (!text.ok()) return out;
  // On a parse failure this returns a fresh T{} rather than the half-filled out. It also raises
  // damaged, so the next save keeps the unparseable bytes aside instead of overwriting them.
  if (!base::DecodeJson(*text, out).ok()) {
    if (damaged != nullptr) *damaged = true;
    return T{};
  }
  return out;
}

// famFail turns the "unavailable" code back into a 409 answer.
base::Error unavailable() { return base::Error::Http(409, "unavailable", "not available here"); }

// Writes a family file, setting a damaged one aside first.
base::Status saveFile(const Server& s, std::string_view name, bool damaged, const base::Result<std::string>& bytes) {
  // An encoding error is returned before anything on disk is touched.
  if (!bytes.ok()) return bytes.error();
  const std::string path = famFile(s, name);
  // If the damaged copy cannot be set aside, nothing is written, so the old bytes are never lost.
  if (damaged && !base::KeepDamaged(path))
    return base::Error::Code("io", fmt::format("{} cannot be set aside", name));
  // The file is written with mode 0640.
  return family::famWrite(path, *bytes, 0640);
}

// The body, or nothing when it was refused (already answered).
template <typename T>
std::optional<T> body(base::ResponseWriter& w, base::Request& req) {
  // decode writes the refusal itself, so a nullopt tells the handler only to return.
  T b{};
  if (!decode(w, req, b)) return std::nullopt;
  return b;
}

// Linear search that returns the first record with a matching id. The pointer is only valid until
// the vector is next resized, so callers use it inside the same edit callback.
template <typename T>
T* findID(std::vector<T>& list, const std::string& id) {
  for (T& x : list)
    if (x.id == id) return &x;
  return nullptr;
}

// Removes the record with the path's id from list, or refuses with 404 missing.
template <typename T>
void famRemove(Server& s, base::ResponseWriter& w, base::Request& req, std::vector<T> familyData::*list,
               std::string_view missing) {
  // Every route that reaches famRemove carries an {id} in its path.
  const std::string id = req.PathValue("id");
  // The lookup and the erase happen inside famEdit, under the family lock. A 404 aborts before the
  // save, so the file is left untouched.
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    std::vector<T>& l = doc.*list;
    auto it = std::find_if(l.begin(), l.end(), [&](const T& x) { return x.id == id; });
    if (it == l.end()) return famErr(404, std::string(missing));
    l.erase(it);
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  writeTrue(w, 200, "deleted");
}

// --- people, phones, Wi-Fi

void famPeople(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The set sorts and de-duplicates the friendly names of all person.* states.
  std::set<std::string> names;
  // Without a store, the people list is just empty.
  if (s.store != nullptr)
    for (const ha::State& st : s.store->StatesWithPrefix({"person."}))
      if (std::optional<std::string> n = family::friendlyName(st)) names.insert(*n);
  const familyData d = famLoad(s);
  std::vector<std::string> withPhone;
  // Every member sees which names have a phone. Only administrators see the name-to-target map and
  // the notify services.
  for (const auto& [name, _] : d.phones) withPhone.push_back(name);
  const bool admin = isAdmin(req);
  std::optional<std::vector<family::CatalogItem>> targets;
  if (admin) {
    // The service lookup is given 5 seconds. If it fails, "targets" is left out of the answer
    // rather than failing the whole request.
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(5));
    base::Result<std::vector<family::CatalogItem>> got = notifyServices(s, ctx);
    // The timeout context is cancelled as soon as the lookup returns.
    cancel();
    if (got.ok()) targets = std::move(*got);
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("people", std::vector<std::string>(names.begin(), names.end()));
    jw.Field("me", caller(req));
    jw.Field("withPhone", withPhone);
    if (admin) {
      jw.Field("phones", d.phones);
      if (targets) jw.Field("targets", *targets);
    }
    jw.EndObject();
  });
}

// Accepts "notify." followed by a non-empty service name with no dot, slash or whitespace. For
// example "notify.mobile_app_x" passes, while "notify." and "notify.a.b" fail. substr(7) skips the
// seven characters of "notify.".
bool phoneTarget(std::string_view v) {
  if (!v.starts_with("notify.")) return false;
  std::string_view service = v.substr(7);
  return !service.empty() && service.find_first_of("./ \t\r\n") == std::string_view::npos;
}

void famPhones(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The body is a JSON object mapping a person's name to a notify target.
  std::optional<std::map<std::string, std::string>> sent = body<std::map<std::string, std::string>>(w, req);
  if (!sent) return;
  std::map<std::string, std::string> phones;
  for (const auto& [name, target] : *sent) {
    // Names are cleaned to 40 characters. An entry whose cleaned name or target is empty is
    // dropped, so sending an empty target removes that person's phone. One malformed target
    // refuses the whole request before anything is written.
    const std::string key = family::famClean(name, 40);
    if (key.empty() || target.empty()) continue;
    if (!phoneTarget(target)) return writeError(w, 400, "bad_request", "a phone is a notify target (notify.…)");
    // If two sent names clean to the same key, the one later in map order wins.
    phones[key] = target;
  }
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) {
    // The sent map replaces the stored one as a whole; it is not merged.
    doc.phones = phones;
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // Replies with the map as saved.
    jw.Field("phones", d->phones);
    jw.EndObject();
  });
}

// Answers with the password in plain form. The route is registered under the read scope and
// without the members wrapper.
void famWifi(Server& s, base::ResponseWriter& w, base::Request&) {
  const familyData d = famLoad(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("set", d.wifi.has_value());
    if (d.wifi) {
      jw.Field("ssid", d.wifi->ssid);
      jw.Field("password", d.wifi->password);
      jw.Field("security", d.wifi->security);
      jw.Field("hidden", d.wifi->hidden);
    }
    jw.EndObject();
  });
}

void famWifiSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<family::familyWifi> b = body<family::familyWifi>(w, req);
  if (!b) return;
  // An empty network name clears the stored Wi-Fi entirely.
  if (b->ssid.empty()) {
    base::Result<familyData> d = famEdit(s, [](familyData& doc) {
      doc.wifi.reset();
      return base::Ok();
    });
    if (!d.ok()) return famFail(w, d.error());
    return writeJSONText(w, 200, R"({"set":false})");
  }
  // Security defaults to WPA. A "nopass" network never keeps a password.
  if (b->security.empty()) b->security = "WPA";
  if (b->security == "nopass") b->password.clear();
  // The network name is limited to 32 bytes. WPA needs a password of 8 to 63 bytes, so 7 is
  // refused and 63 is accepted. WEP and nopass take any password, and any other security value is
  // refused.
  const bool valid = b->ssid.size() <= 32 &&
                     (b->security == "WEP" || b->security == "nopass" ||
                      (b->security == "WPA" && b->password.size() >= 8 && b->password.size() <= 63));
  if (!valid)
    return writeError(w, 400, "bad_request",
                      "a network name (up to 32 bytes) and, for WPA, a password of 8–63 characters");
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) {
    // The whole body is stored, including the hidden flag.
    doc.wifi = *b;
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  // The log records the network name and who saved it, but not the password.
  s.log.Info("guest wi-fi saved", {{"ssid", b->ssid}, {"by", caller(req)}});
  writeTrue(w, 200, "set");
}

// --- notes

struct NoteBody {
  // The note text is cleaned to 500 characters; empty text is refused.
  std::string text;
  bool pinned = false;
  std::string color;
  // Days until the note expires: 0 means it never expires, and 1 to 365 are accepted.
  std::int64_t days = 0;
};
// Maps the body's JSON field names onto NoteBody for decode.
void jsonFields(base::JsonRecord& r, NoteBody& b) {
  r.Name("api.famNoteBody").Field("text", b.text).Field("pinned", b.pinned).Field("color", b.color).Field("days", b.days);
}

void famNotes(Server& s, base::ResponseWriter& w, base::Request& req) {
  const base::Time now = hubNow(s);
  std::vector<family::familyNote> notes;
  // Expired notes are hidden from the answer here, but this handler does not rewrite the file.
  for (family::familyNote& n : famLoad(s).notes)
    if (!n.expires || *n.expires > now) notes.push_back(std::move(n));
  // Pinned notes come first, then the newest by time. stable_sort keeps file order for equal keys.
  std::stable_sort(notes.begin(), notes.end(), [](const family::familyNote& a, const family::familyNote& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.at > b.at;
  });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("notes", notes);
    jw.Field("me", caller(req));
    jw.EndObject();
  });
}

// An empty colour is allowed alongside the four named ones.
bool noteColour(std::string_view c) { return c.empty() || c == "yellow" || c == "green" || c == "blue" || c == "pink"; }

// Requires a principal, so an anonymous request never matches, even on a note whose author is "?".
bool mayTouch(const base::Request& req, const std::string& by) {
  return isAdmin(req) || (principal(req) != nullptr && by == caller(req));
}

void famNoteSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<NoteBody> b = body<NoteBody>(w, req);
  if (!b) return;
  const std::string text = family::famClean(b->text, 500);
  if (text.empty() || !noteColour(b->color) || b->days < 0 || b->days > 365)
    return writeError(w, 400, "bad_request", kNoteBad);
  const base::Time now = hubNow(s);
  std::optional<base::Time> expires;
  // Expiry is counted from the moment of saving; for example, days=3 gives now plus 72 hours.
  // Editing recomputes it, and days=0 clears it.
  if (b->days > 0) expires = now.Add(std::chrono::hours(24 * b->days));
  const std::string id = req.PathValue("id");
  family::familyNote out;
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    // An empty path id means the POST route, which creates a note.
    if (id.empty()) {
      TRY(std::string nid, family::famID());
      // The fields are listed in familyNote's member order: id, text, author, time, pin, colour,
      // expiry.
      out = {nid, text, caller(req), now, b->pinned, b->color, expires};
      doc.notes.push_back(out);
      // Only the newest 200 notes are kept. Appending the 201st erases the oldest one at the
      // front.
      if (doc.notes.size() > kNotesKept) doc.notes.erase(doc.notes.begin(), doc.notes.end() - kNotesKept);
      return base::Ok();
    }
    // An edit keeps the note's id, author and creation time. Only the text, pin, colour and expiry
    // change.
    family::familyNote* n = findID(doc.notes, id);
    if (n == nullptr) return famErr(404, "no such message");
    if (!mayTouch(req, n->by)) return famErr(403, "only who wrote it (or an administrator) changes it");
    n->text = text;
    n->pinned = b->pinned;
    n->color = b->color;
    n->expires = expires;
    // Copied inside the callback, because n points into the document being saved.
    out = *n;
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  // Replies with the single note, not the whole list.
  writeJSON(w, 200, out);
}

void famNoteDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    auto it = std::find_if(doc.notes.begin(), doc.notes.end(), [&](const auto& n) { return n.id == id; });
    if (it == doc.notes.end()) return famErr(404, "no such message");
    // Only the author or an administrator can delete; the note is found first, so a missing id
    // gives 404 before the permission check.
    if (!mayTouch(req, it->by)) return famErr(403, "only who wrote it (or an administrator) removes it");
    doc.notes.erase(it);
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  writeTrue(w, 200, "deleted");
}

// --- chores

struct ChoreBody {
  std::string name;
  std::vector<std::string> people;
  // Days between turns, from 1 to 366.
  std::int64_t every = 0;
  // The first due day. It must be text parseDay accepts, and blank means today.
  std::string next;
  bool notify = false;
  // Stars given to whoever completes the chore, from 0 to 20.
  std::int64_t stars = 0;
};
void jsonFields(base::JsonRecord& r, ChoreBody& b) {
  r.Name("api.famChoreBody")
      .Field("name", b.name)
      .Field("people", b.people)
      .Field("every", b.every)
      .Field("next", b.next)
      .Field("notify", b.notify)
      .Field("stars", b.stars);
}

struct WhoBody {
  // The person who actually did the chore; it is optional.
  std::string who;
};
void jsonFields(base::JsonRecord& r, WhoBody& b) { r.Name("api.famWhoBody").Field("who", b.who); }

// A null me leaves out "me". famChoreDone passes null.
void writeChores(base::ResponseWriter& w, const std::vector<family::choreView>& views, const std::string* me) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("chores", views);
    if (me != nullptr) jw.Field("me", *me);
    jw.EndObject();
  });
}

void famChores(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string me = caller(req);
  writeChores(w, family::choreViews(famLoad(s), famToday(s)), &me);
}

void famChoreSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<ChoreBody> b = body<ChoreBody>(w, req);
  if (!b) return;
  const std::string name = family::famClean(b->name, 60);
  std::vector<std::string> people;
  // Names are cleaned and empty ones dropped. Duplicates are kept, so a name may take several
  // turns in each cycle.
  for (const std::string& p : b->people)
    if (std::string c = family::famClean(p, 40); !c.empty()) people.push_back(std::move(c));
  std::string next = b->next.empty() ? family::dayText(famToday(s)) : b->next;
  // A chore must have a name, 1 to 20 people, an interval of 1 to 366 days, a parseable first day
  // and 0 to 20 stars.
  if (name.empty() || people.empty() || people.size() > 20 || b->every < 1 || b->every > 366 ||
      !family::parseDay(next) || b->stars < 0 || b->stars > 20)
    return writeError(w, 400, "bad_request", "a chore, who takes turns, how often (days) and the first day");
  const std::string id = req.PathValue("id");
  family::familyChore out;
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    family::familyChore* c = nullptr;
    if (id.empty()) {
      TRY(std::string nid, family::famID());
      // A new chore gets only its id here. Every other field is filled below, on the same path as
      // an edit.
      doc.chores.emplace_back().id = nid;
      c = &doc.chores.back();
    } else {
      c = findID(doc.chores, id);
      if (c == nullptr) return famErr(404, "no such chore");
    }
    std::optional<std::string> current;
    // Remembers whose turn it is before the people list is replaced. turnIndex turns the stored
    // turn into an index. A new chore has no people, so it has no current person.
    if (!c->people.empty()) current = c->people[family::turnIndex(c->turn, c->people.size())];
    c->name = name;
    c->people = people;
    c->every = b->every;
    c->next = next;
    c->notify = b->notify;
    c->stars = b->stars;
    // The turn restarts at 0, then moves to the current person's new position if they are still
    // listed. For example, old [A,B,C] on turn 1 (B) becomes [C,B] on turn 1; if B is removed, the
    // turn is 0. The loop does not break, so a repeated name lands on its last position.
    c->turn = 0;
    if (current)
      for (std::size_t i = 0; i < people.size(); ++i)
        if (people[i] == *current) c->turn = static_cast<std::int64_t>(i);
    // Copied inside the callback, because c points into the document being saved.
    out = *c;
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  writeJSON(w, 200, out);
}

void famChoreDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  famRemove(s, w, req, &familyData::chores, "no such chore");
}

void famChoreDone(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string op = req.PathValue("op");
  // The op is checked before any body is read; anything other than done or skip gets 404.
  if (op != "done" && op != "skip") return writeError(w, 404, "not_found", "done or skip");
  WhoBody b;
  // The body is optional. Without one, who falls back to the person whose turn it is.
  if (req.content_length > 0 && !decode(w, req, b)) return;
  const base::Time today = famToday(s);
  const base::Time now = hubNow(s);
  const std::string id = req.PathValue("id");
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    family::familyChore* c = findID(doc.chores, id);
    if (c == nullptr) return famErr(404, "no such chore");
    if (c->people.empty()) return famErr(409, "nobody takes turns at this chore");
    const std::size_t n = c->people.size();
    const std::size_t at = family::turnIndex(c->turn, n);
    const std::string person = c->people[at];
    std::string who = family::famClean(b.who, 40);
    if (who.empty()) who = person;
    // History is newest first. Each entry records the time, who did it, the caller who recorded
    // it, whether it was a skip, and whose turn it was.
    c->history.insert(c->history.begin(), family::choreDone{now, who, caller(req), op == "skip", person});
    if (c->history.size() > kHistoryKept) c->history.resize(kHistoryKept);
    // Stars go to who, not to the person on turn, and only for done.
    if (op == "done" && c->stars > 0) family::famAddStars(doc, who, c->stars, c->name, caller(req), now);
    // The turn always advances by one, whoever did the chore; for example, with n=3 and at=2 it
    // becomes 0.
    c->turn = static_cast<std::int64_t>((at + 1) % n);
    // The next due day counts from today, not from the old due day. A chore overdue by four days
    // with every=7 is next due seven days after today.
    c->next = family::dayText(today.Add(std::chrono::hours(24 * c->every)));
    // notified is emptied together with the new due day.
    c->notified.clear();
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  // Replies with the full chore list as saved.
  writeChores(w, family::choreViews(*d, today), nullptr);
}

// --- timers

struct TimerBody {
  std::string name;
  // The timer's length in seconds. A new timer takes 5 to 86400; the "add" op takes 1 to 3600.
  std::int64_t seconds = 0;
  std::string tell;
};
void jsonFields(base::JsonRecord& r, TimerBody& b) {
  r.Name("api.famTimerBody").Field("name", b.name).Field("seconds", b.seconds).Field("tell", b.tell);
}

// Running timers get left recomputed from ends. Paused ones keep their stored left. The list is
// stably sorted by ascending left.
std::vector<family::familyTimer> timerViews(Server& s) {
  const base::Time now = hubNow(s);
  std::vector<family::familyTimer> out = timersLoad(s);
  for (family::familyTimer& t : out)
    if (!t.paused) t.left = family::secondsLeft(t.ends, now);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.left < b.left; });
  return out;
}

void writeTimers(Server& s, base::ResponseWriter& w, bool withNow) {
  const std::vector<family::familyTimer> views = timerViews(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("timers", views);
    // Only the GET route includes the hub's current time with the list.
    if (withNow) jw.Field("now", hubNow(s));
    jw.EndObject();
  });
}

void famTimers(Server& s, base::ResponseWriter& w, base::Request&) { writeTimers(s, w, true); }

// Runs change on timers.json under the family lock; change answers itself and returns
// false when nothing is to be written.
base::Status timersEdit(Server& s, const std::function<base::Result<bool>(std::vector<family::familyTimer>&)>& change,
                        bool* written) {
  *written = false;
  // Checked before taking the lock: with no setup folder, timer edits are refused with 409.
  if (famFile(s, family::kTimersFile).empty()) return unavailable();
  // This is the same mutex famEdit takes, so board edits and timer edits never run at the same
  // time.
  std::lock_guard lock(s.familyMu);
  bool damaged = false;
  std::vector<family::familyTimer> list = loadFile<std::vector<family::familyTimer>>(s, family::kTimersFile, &damaged);
  // An error from change propagates. A false result leaves the file exactly as it was.
  TRY(bool write, change(list));
  if (!write) return base::Ok();
  // A damaged timers file is set aside here, just as in famEdit.
  RETURN_IF_ERROR(saveFile(s, family::kTimersFile, damaged, family::encodeTimers(list)));
  *written = true;
  return base::Ok();
}

void famTimerNew(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<TimerBody> b = body<TimerBody>(w, req);
  if (!b) return;
  // A new timer runs for 5 seconds to 24 hours.
  if (b->seconds < 5 || b->seconds > 86400) return writeError(w, 400, "bad_request", "5 seconds to 24 hours");
  // The id is made before the lock is taken. If the list turns out to be full, it is simply
  // unused.
  base::Result<std::string> id = family::famID();
  if (!id.ok()) return famFail(w, id.error());
  family::familyTimer t;
  t.id = *id;
  t.name = family::famClean(b->name, 40);
  // A blank name becomes durationName of the length.
  if (t.name.empty()) t.name = family::durationName(b->seconds);
  t.seconds = b->seconds;
  // ends is an absolute time, so views recompute the remaining seconds from it.
  t.ends = hubNow(s).Add(std::chrono::seconds(b->seconds));
  t.by = caller(req);
  t.tell = family::famClean(b->tell, 40);
  bool full = false, written = false;
  base::Status st = timersEdit(s, [&](std::vector<family::familyTimer>& list) -> base::Result<bool> {
    // The comma expression sets full and returns false, so nothing is written. The 409 is sent
    // after the lock is released.
    if (list.size() >= kTimersMax) return full = true, false;
    list.push_back(t);
    return true;
  }, &written);
  if (!st.ok()) return famFail(w, st.error());
  if (full) return writeError(w, 409, "too_many", "30 timers at most");
  writeTimers(s, w, false);
}

void famTimerOp(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string op = req.PathValue("op");
  const std::string id = req.PathValue("id");
  TimerBody b;
  // Only "add" reads a body; the other ops ignore it.
  if (op == "add" && !decode(w, req, b)) return;
  const base::Time now = hubNow(s);
  // Holds the status, code and message of a refusal. A refusal returns false so nothing is
  // written, and the error is answered once timersEdit returns.
  std::optional<std::pair<int, std::pair<std::string, std::string>>> refused;
  auto refuse = [&](int status, std::string code, std::string message) -> base::Result<bool> {
    refused = {status, {std::move(code), std::move(message)}};
    return false;
  };
  bool written = false;
  base::Status st = timersEdit(s, [&](std::vector<family::familyTimer>& list) -> base::Result<bool> {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.id == id; });
    if (it == list.end()) return refuse(404, "not_found", "no such timer");
    family::familyTimer& t = *it;
    if (op == "add") {
      if (b.seconds < 1 || b.seconds > 3600) return refuse(400, "bad_request", "1 second to 1 hour");
      if (t.paused) {
        // A paused timer just gains seconds on its frozen remainder.
        t.left += b.seconds;
      } else {
        // If the timer already ended, the added time counts from now. For example, adding 60 to a
        // timer that ended ten minutes ago ends it 60 seconds from now. rang and notified are
        // cleared so it can go off again.
        if (t.ends < now) t.ends = now;
        t.ends = t.ends.Add(std::chrono::seconds(b.seconds));
        t.rang = base::Time{};
        t.notified = false;
      }
    } else if (op == "pause") {
      // Only a running timer that has not yet rung can be paused. At least 1 second is kept, so a
      // timer past its end that is not yet marked rung resumes with one second.
      if (!t.paused && t.rang.IsZero()) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(t.ends.Sub(now)).count();
        t.left = std::max<std::int64_t>(1, left);
        t.paused = true;
      }
    } else if (op == "resume") {
      if (t.paused) {
        // Resuming rebuilds ends from now plus the stored remainder.
        t.ends = now.Add(std::chrono::seconds(t.left));
        t.paused = false;
        t.left = 0;
      }
    } else if (op == "restart") {
      // Restart runs the full original length again from now, whatever state the timer was in.
      t.ends = now.Add(std::chrono::seconds(t.seconds));
      t.paused = false;
      t.left = 0;
      t.rang = base::Time{};
      t.notified = false;
    } else if (op == "cancel") {
      // After the erase, t dangles; nothing below touches it.
      list.erase(it);
    } else {
      return refuse(404, "not_found", "pause, resume, add, restart or cancel");
    }
    // Every accepted op rewrites the file, even a pause of a timer already paused.
    return true;
  }, &written);
  if (!st.ok()) return famFail(w, st.error());
  if (refused) return writeError(w, refused->first, refused->second.first, refused->second.second);
  writeTimers(s, w, false);
}

// --- dates

constexpr std::string_view kDateBad =
    "a name, a kind (birthday, anniversary, countdown, memorial) and a date (lunar: 1900–2100, not for countdowns)";

void famDates(Server& s, base::ResponseWriter& w, base::Request&) {
  // Each date view is computed against today's midnight.
  const std::vector<family::dateView> views = family::dateViews(famLoad(s), famToday(s));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("dates", views);
    jw.EndObject();
  });
}

void famDateSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<family::familyDate> b = body<family::familyDate>(w, req);
  if (!b) return;
  // The name is cleaned before dateValid, so validation sees the stored form.
  b->name = family::famClean(b->name, 60);
  if (!family::dateValid(*b)) return writeError(w, 400, "bad_request", kDateBad);
  const std::string id = req.PathValue("id");
  family::familyDate out;
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    family::familyDate* x = nullptr;
    if (id.empty()) {
      TRY(std::string nid, family::famID());
      // A new date records its creator; later edits keep the creator.
      x = &doc.dates.emplace_back();
      x->id = nid;
      x->by = caller(req);
    } else {
      x = findID(doc.dates, id);
      if (x == nullptr) return famErr(404, "no such date");
    }
    x->name = b->name;
    x->kind = b->kind;
    x->date = b->date;
    x->lunar = b->lunar;
    x->remind = b->remind;
    // notified is emptied on every save, edits included.
    x->notified.clear();
    out = *x;
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  // Replies with the view of the saved date as of today.
  writeJSON(w, 200, family::makeDateView(out, famToday(s)));
}

void famDateDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  famRemove(s, w, req, &familyData::dates, "no such date");
}

// --- household items

constexpr std::size_t kItemsMax = 500;

void famItems(Server& s, base::ResponseWriter& w, base::Request&) {
  const std::vector<family::itemView> views = family::itemViews(famLoad(s), famToday(s));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("items", views);
    jw.EndObject();
  });
}

void famItemSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<family::famItem> b = body<family::famItem>(w, req);
  if (!b) return;
  // Name, place and quantity are cleaned to 60, 30 and 20 characters.
  b->name = family::famClean(b->name, 60);
  b->where = family::famClean(b->where, 30);
  b->qty = family::famClean(b->qty, 20);
  // Kind defaults to "food".
  if (b->kind.empty()) b->kind = "food";
  // An item needs a name, an expiry day that parseDay accepts, and one of the three kinds.
  if (b->name.empty() || !family::parseDay(b->expires) ||
      (b->kind != "food" && b->kind != "medicine" && b->kind != "other"))
    return writeError(w, 400, "bad_request", "a name, a kind (food, medicine, other) and the expiry date");
  const std::string id = req.PathValue("id");
  const std::string today = family::dayText(famToday(s));
  family::famItem out;
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    family::famItem* x = nullptr;
    if (id.empty()) {
      // The 500-item cap applies only when creating; editing an item is never refused for it.
      if (doc.items.size() >= kItemsMax) return famErr(409, "500 things at most");
      TRY(std::string nid, family::famID());
      x = &doc.items.emplace_back();
      x->id = nid;
      x->by = caller(req);
      // The creator and the day added are set once and kept through edits.
      x->added = today;
    } else {
      x = findID(doc.items, id);
      if (x == nullptr) return famErr(404, "no such thing");
    }
    x->name = b->name;
    x->kind = b->kind;
    x->where = b->where;
    x->qty = b->qty;
    x->expires = b->expires;
    out = *x;
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  writeJSON(w, 200, out);
}

void famItemDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  famRemove(s, w, req, &familyData::items, "no such thing");
}

// --- upkeep

constexpr std::size_t kUpkeepHistoryKept = 20;

void writeUpkeep(base::ResponseWriter& w, const familyData& d, const base::Time& today) {
  const std::vector<family::upkeepView> views = family::upkeepViews(d, today);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("upkeep", views);
    jw.EndObject();
  });
}

void famUpkeeps(Server& s, base::ResponseWriter& w, base::Request&) { writeUpkeep(w, famLoad(s), famToday(s)); }

void famUpkeepSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<family::famUpkeep> b = body<family::famUpkeep>(w, req);
  if (!b) return;
  b->name = family::famClean(b->name, 60);
  // A blank last-done day defaults to today.
  if (b->last.empty()) b->last = family::dayText(famToday(s));
  // The interval runs from 1 to 3660 days.
  if (b->name.empty() || b->every < 1 || b->every > 3660 || !family::parseDay(b->last))
    return writeError(w, 400, "bad_request", "a name, how often (days, up to 10 years) and when it was last done");
  const std::string id = req.PathValue("id");
  family::famUpkeep out;
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    family::famUpkeep* x = nullptr;
    if (id.empty()) {
      TRY(std::string nid, family::famID());
      x = &doc.upkeep.emplace_back();
      x->id = nid;
    } else {
      x = findID(doc.upkeep, id);
      if (x == nullptr) return famErr(404, "no such upkeep");
    }
    x->name = b->name;
    x->every = b->every;
    x->last = b->last;
    x->notify = b->notify;
    // notified is emptied on every save, edits included.
    x->notified.clear();
    out = *x;
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  writeJSON(w, 200, out);
}

void famUpkeepDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  famRemove(s, w, req, &familyData::upkeep, "no such upkeep");
}

void famUpkeepDone(Server& s, base::ResponseWriter& w, base::Request& req) {
  const base::Time today = famToday(s);
  const std::string day = family::dayText(today);
  const std::string id = req.PathValue("id");
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    family::famUpkeep* x = findID(doc.upkeep, id);
    if (x == nullptr) return famErr(404, "no such upkeep");
    // Marking it done sets last to today, even if it was not yet due.
    x->last = day;
    x->notified.clear();
    // History is newest first and capped at 20. Marking it done twice on the same day adds two
    // equal entries.
    x->history.insert(x->history.begin(), day);
    if (x->history.size() > kUpkeepHistoryKept) x->history.resize(kUpkeepHistoryKept);
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  writeUpkeep(w, *d, today);
}

// --- the summary

template <typename T, typename Keep>
std::vector<T> keepIf(std::vector<T> all, Keep keep) {
  // all is taken by value, so the kept elements are moved out rather than copied.
  std::vector<T> out;
  for (T& x : all)
    if (keep(x)) out.push_back(std::move(x));
  return out;
}

void famSummary(Server& s, base::ResponseWriter& w, base::Request& req) {
  const familyData d = famLoad(s);
  const base::Time today = famToday(s);
  const base::Time now = hubNow(s);
  // Keeps chores due today or overdue.
  const auto chores = keepIf(family::choreViews(d, today), [](const family::choreView& v) { return v.days <= 0; });
  // Keeps dates at most 30 days away, but drops countdowns whose day has already passed.
  const auto dates = keepIf(family::dateViews(d, today), [](const family::dateView& v) {
    return v.days <= 30 && !(v.date.kind == "countdown" && v.since > 0);
  });
  // Keeps items expiring within 3 days, or already expired.
  const auto items = keepIf(family::itemViews(d, today), [](const family::itemView& v) { return v.days <= 3; });
  const auto upkeep = keepIf(family::upkeepViews(d, today), [](const family::upkeepView& v) { return v.days <= 0; });
  // Counts pinned notes that have not expired.
  const auto pinned = std::count_if(d.notes.begin(), d.notes.end(), [&](const family::familyNote& n) {
    return n.pinned && (!n.expires || *n.expires > now);
  });
  const std::vector<family::familyTimer> timers = timersLoad(s);
  // Counts timers whose rang time is zero, that is, not yet marked as rung; paused timers are
  // included.
  const auto ringing = std::count_if(timers.begin(), timers.end(), [](const auto& t) { return t.rang.IsZero(); });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("choresDue", chores);
    jw.Field("datesSoon", dates);
    jw.Field("pinnedNotes", static_cast<std::int64_t>(pinned));
    jw.Field("timers", static_cast<std::int64_t>(ringing));
    jw.Field("itemsSoon", items);
    jw.Field("upkeepDue", upkeep);
    jw.Field("wifi", d.wifi.has_value());
    // Counts every stored note, expired ones included.
    jw.Field("notes", static_cast<std::int64_t>(d.notes.size()));
    jw.Field("me", caller(req));
    jw.EndObject();
  });
}

// --- stars and rewards

struct GiveBody {
  std::string who;
  // Stars to add (positive) or take away (negative), from −100 to 100 and never 0.
  std::int64_t delta = 0;
  std::string why;
  // Id of the reward being redeemed; famStarGive ignores it.
  std::string reward;
};
void jsonFields(base::JsonRecord& r, GiveBody& b) {
  r.Name("api.famStarBody").Field("who", b.who).Field("delta", b.delta).Field("why", b.why).Field("reward", b.reward);
}

void writeStars(base::ResponseWriter& w, const familyData& d) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("stars", d.stars);
    jw.EndObject();
  });
}

void famStars(Server& s, base::ResponseWriter& w, base::Request& req) {
  familyData d = famLoad(s);
  // The star log is trimmed to its first 50 entries in the answer only; d is a local copy, so the
  // file keeps the whole log.
  if (d.starLog.size() > 50) d.starLog.resize(50);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("stars", d.stars);
    jw.Field("rewards", d.rewards);
    jw.Field("log", d.starLog);
    jw.Field("me", caller(req));
    jw.EndObject();
  });
}

void famStarGive(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<GiveBody> b = body<GiveBody>(w, req);
  if (!b) return;
  const std::string who = family::famClean(b->who, 40);
  const std::string why = family::famClean(b->why, 60);
  // The person is needed, and the change must be between −100 and 100 and not zero.
  if (who.empty() || b->delta == 0 || b->delta < -100 || b->delta > 100)
    return writeError(w, 400, "bad_request", "who, and how many stars (−100 to 100)");
  const base::Time now = hubNow(s);
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    auto have = doc.stars.find(who);
    // A name with no entry counts as 0. For example, 3 stars and a delta of −5 gives −2, which is
    // refused with 409.
    if ((have == doc.stars.end() ? 0 : have->second) + b->delta < 0) return famErr(409, "not that many stars");
    family::famAddStars(doc, who, b->delta, why, caller(req), now);
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  writeStars(w, *d);
}

void famStarRedeem(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<GiveBody> b = body<GiveBody>(w, req);
  if (!b) return;
  const base::Time now = hubNow(s);
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    // The reward is looked up by its id from the body.
    family::famReward* r = findID(doc.rewards, b->reward);
    if (r == nullptr) return famErr(404, "no such reward");
    auto have = doc.stars.find(b->who);
    const std::int64_t count = have == doc.stars.end() ? 0 : have->second;
    // For example, with a cost of 10 and a balance of 7, the message is "needs 10 stars, has 7".
    if (count < r->cost) return famErr(409, fmt::format("needs {} stars, has {}", r->cost, count));
    // The cost is deducted with the reward's name, behind a gift mark, as the reason.
    family::famAddStars(doc, b->who, -r->cost, "🎁 " + r->name, caller(req), now);
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  writeStars(w, *d);
}

void famRewardSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<family::famReward> b = body<family::famReward>(w, req);
  if (!b) return;
  const std::string name = family::famClean(b->name, 40);
  if (name.empty() || b->cost < 1 || b->cost > 1000)
    return writeError(w, 400, "bad_request", "a reward and its price in stars (1–1000)");
  family::famReward out;
  base::Result<familyData> d = famEdit(s, [&](familyData& doc) -> base::Status {
    // Each call creates a new reward; there is no route to edit one.
    TRY(std::string id, family::famID());
    out = {id, name, b->cost};
    doc.rewards.push_back(out);
    return base::Ok();
  });
  if (!d.ok()) return famFail(w, d.error());
  writeJSON(w, 200, out);
}

void famRewardDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  famRemove(s, w, req, &familyData::rewards, "no such reward");
}

}  // namespace

// Every refusal raised inside an edit carries kRefused. That lets famFail answer with the status
// given here.
base::Error famErr(int status, std::string message) {
  return base::Error::Http(status, std::string(kRefused), std::move(message));
}

// An empty setup folder gives "", which disables both family files.
std::string famFile(const Server& s, std::string_view name) {
  return s.setupDir.empty() ? "" : base::JoinPath(s.setupDir, name);
}

// Reads without taking the family lock. A missing or damaged board reads as empty data.
familyData famLoad(const Server& s) { return loadFile<familyData>(s, family::kBoardFile, nullptr); }

std::vector<family::familyTimer> timersLoad(const Server& s) {
  return loadFile<std::vector<family::familyTimer>>(s, family::kTimersFile, nullptr);
}

// Runs load, change and save under the family lock. An error from change aborts before anything is
// written. On success it returns the saved data, which callers reply from.
base::Result<familyData> famEdit(Server& s, const std::function<base::Status(familyData&)>& change) {
  if (famFile(s, family::kBoardFile).empty()) return unavailable();
  std::lock_guard lock(s.familyMu);
  bool damaged = false;
  // A damaged board starts from empty data, and the save below sets the old bytes aside.
  familyData d = loadFile<familyData>(s, family::kBoardFile, &damaged);
  RETURN_IF_ERROR(change(d));
  RETURN_IF_ERROR(saveFile(s, family::kBoardFile, damaged, family::encodeBoard(d)));
  return d;
}

void famFail(base::ResponseWriter& w, const base::Error& err) {
  // A refusal answers with its own status under "bad_request"; "unavailable" becomes 409; anything
  // else is a 500.
  if (err.code() == kRefused) return writeError(w, err.status(), "bad_request", err.message());
  if (err.code() == "unavailable") return writeError(w, 409, "unavailable", err.message());
  writeError(w, 500, "internal", err.message());
}

base::Time famToday(Server& s) {
  // Midnight of the hub's current civil day, as ToCivil gives it. This serves as the "today" that
  // chores, dates, items and upkeep count days from.
  const base::Time::Civil c = hubNow(s).ToCivil();
  return base::Time::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, 0);
}

void routeFamily(Router& r, Server& s) {
  using auth::kScopeAdmin, auth::kScopeControl, auth::kScopeRead;
  // Each route names its scope. Routes wrapped in members<> also refuse guests, while phones,
  // Wi-Fi, star giving and redeeming, and rewards are registered without that wrapper.
  r.Handle("GET /api/v1/family", guardedRoute(s, kScopeRead, members<famSummary>));
  r.Handle("GET /api/v1/family/people", guardedRoute(s, kScopeRead, members<famPeople>));
  r.Handle("PUT /api/v1/family/phones", guardedRoute(s, kScopeAdmin, famPhones));
  r.Handle("GET /api/v1/family/notes", guardedRoute(s, kScopeRead, members<famNotes>));
  r.Handle("POST /api/v1/family/notes", guardedRoute(s, kScopeControl, members<famNoteSave>));
  r.Handle("PUT /api/v1/family/notes/{id}", guardedRoute(s, kScopeControl, members<famNoteSave>));
  r.Handle("DELETE /api/v1/family/notes/{id}", guardedRoute(s, kScopeControl, members<famNoteDelete>));
  r.Handle("GET /api/v1/family/chores", guardedRoute(s, kScopeRead, members<famChores>));
  r.Handle("POST /api/v1/family/chores", guardedRoute(s, kScopeControl, members<famChoreSave>));
  r.Handle("PUT /api/v1/family/chores/{id}", guardedRoute(s, kScopeControl, members<famChoreSave>));
  r.Handle("DELETE /api/v1/family/chores/{id}", guardedRoute(s, kScopeControl, members<famChoreDelete>));
  r.Handle("POST /api/v1/family/chores/{id}/{op}", guardedRoute(s, kScopeControl, members<famChoreDone>));
  r.Handle("GET /api/v1/family/dates", guardedRoute(s, kScopeRead, members<famDates>));
  r.Handle("POST /api/v1/family/dates", guardedRoute(s, kScopeControl, members<famDateSave>));
  r.Handle("PUT /api/v1/family/dates/{id}", guardedRoute(s, kScopeControl, members<famDateSave>));
  r.Handle("DELETE /api/v1/family/dates/{id}", guardedRoute(s, kScopeControl, members<famDateDelete>));
  r.Handle("GET /api/v1/family/timers", guardedRoute(s, kScopeRead, members<famTimers>));
  r.Handle("POST /api/v1/family/timers", guardedRoute(s, kScopeControl, members<famTimerNew>));
  r.Handle("POST /api/v1/family/timers/{id}/{op}", guardedRoute(s, kScopeControl, members<famTimerOp>));
  r.Handle("GET /api/v1/family/wifi", guardedRoute(s, kScopeRead, famWifi));
  r.Handle("PUT /api/v1/family/wifi", guardedRoute(s, kScopeAdmin, famWifiSave));
  // Registration continues in routeFamilyMore.
  routeFamilyMore(r, s);
}

void routeFamilyMore(Router& r, Server& s) {
  using auth::kScopeAdmin, auth::kScopeControl, auth::kScopeRead;
  r.Handle("GET /api/v1/family/items", guardedRoute(s, kScopeRead, members<famItems>));
  r.Handle("POST /api/v1/family/items", guardedRoute(s, kScopeControl, members<famItemSave>));
  r.Handle("PUT /api/v1/family/items/{id}", guardedRoute(s, kScopeControl, members<famItemSave>));
  r.Handle("DELETE /api/v1/family/items/{id}", guardedRoute(s, kScopeControl, members<famItemDelete>));
  r.Handle("GET /api/v1/family/upkeep", guardedRoute(s, kScopeRead, members<famUpkeeps>));
  r.Handle("POST /api/v1/family/upkeep", guardedRoute(s, kScopeControl, members<famUpkeepSave>));
  r.Handle("PUT /api/v1/family/upkeep/{id}", guardedRoute(s, kScopeControl, members<famUpkeepSave>));
  r.Handle("DELETE /api/v1/family/upkeep/{id}", guardedRoute(s, kScopeControl, members<famUpkeepDelete>));
  r.Handle("POST /api/v1/family/upkeep/{id}/done", guardedRoute(s, kScopeControl, members<famUpkeepDone>));
  r.Handle("GET /api/v1/family/stars", guardedRoute(s, kScopeRead, members<famStars>));
  r.Handle("POST /api/v1/family/stars/give", guardedRoute(s, kScopeAdmin, famStarGive));
  r.Handle("POST /api/v1/family/stars/redeem", guardedRoute(s, kScopeAdmin, famStarRedeem));
  r.Handle("POST /api/v1/family/rewards", guardedRoute(s, kScopeAdmin, famRewardSave));
  r.Handle("DELETE /api/v1/family/rewards/{id}", guardedRoute(s, kScopeAdmin, famRewardDelete));
}

}  // namespace tarvel::api
