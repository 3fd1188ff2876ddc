#include "family/calendar.h"

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "base/json_record.h"
#include "base/text.h"
#include "family/places.h"

namespace tarvel::family {

namespace {

constexpr std::int64_t kDay = 86400;

// A missing key or a non-string value gives "".
std::string text(const base::Json& j, std::string_view key) {
  const base::Json* v = j.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// dateTime of a start or end object, else its date.
std::string when(const base::Json& event, std::string_view key, bool* timed = nullptr) {
  const base::Json& t = event[key];
  std::string dt = text(t, "dateTime");
  // Reports whether dateTime was present; eventOf uses this for the start only, to set AllDay.
  if (timed != nullptr) *timed = !dt.empty();
  return dt.empty() ? text(t, "date") : dt;
}

bool titleOK(std::string_view title) {
  // Counts code points, not bytes; callers trim the title before checking.
  std::size_t n = base::RuneCount(title);
  return n >= 1 && n <= 200;
}

}  // namespace

void jsonFields(base::JsonRecord& r, CalendarEntry& c) {
  r.Name("family.CalendarEntry")
      .Field("id", c.ID)
      .Field("name", c.Name)
      .Field("canAdd", c.CanAdd)
      .Field("canDelete", c.CanDelete);
}

CalendarEntry calendarOf(const ha::State& st) {
  // The name falls back to the entity id.
  CalendarEntry c{st.entity_id, friendlyName(st).value_or(st.entity_id)};
  const base::Json* f = st.attributes.Find("supported_features");
  if (f != nullptr && f->is_number()) {
    // Read as a double and truncated. A feature value that is missing or not a number leaves both
    // flags false.
    const auto bits = static_cast<std::int64_t>(f->Double().value_or(0));
    c.CanAdd = (bits & 1) != 0;
    c.CanDelete = (bits & 2) != 0;
  }
  return c;
}

void jsonFields(base::JsonRecord& r, CalendarEvent& e) {
  r.Name("family.CalendarEvent")
      .Field("calendar", e.Calendar)
      .Field("uid", e.UID, base::kJsonOmitEmpty)
      .Field("recurrenceId", e.RecurrenceID, base::kJsonOmitEmpty)
      .Field("summary", e.Summary)
      .Field("description", e.Description, base::kJsonOmitEmpty)
      .Field("location", e.Location, base::kJsonOmitEmpty)
      .Field("start", e.Start)
      .Field("end", e.End)
      .Field("allDay", e.AllDay);
}

CalendarEvent eventOf(std::string_view calendar, const base::Json& event) {
  CalendarEvent e;
  e.Calendar = std::string(calendar);
  e.UID = text(event, "uid");
  e.RecurrenceID = text(event, "recurrence_id");
  e.Summary = text(event, "summary");
  e.Description = text(event, "description");
  e.Location = text(event, "location");
  bool timed = false;
  e.Start = when(event, "start", &timed);
  e.End = when(event, "end");
  // All-day depends only on whether start had a dateTime; the end's form is not checked.
  e.AllDay = !timed;
  return e;
}

void sortEvents(std::vector<CalendarEvent>& events) {
  // Start is compared as text. A bare date such as "2026-05-01" is a prefix of a date-time on the
  // same day, so it sorts first. Times with different offsets sort by their text, not by the
  // instant they name.
  std::stable_sort(events.begin(), events.end(),
                   [](const CalendarEvent& a, const CalendarEvent& b) { return a.Start < b.Start; });
}

void jsonFields(base::JsonRecord& r, TodoList& t) {
  r.Name("family.TodoList").Field("id", t.ID).Field("name", t.Name).Field("open", t.Open);
}

// Open is the raw state string, not parsed.
TodoList todoListOf(const ha::State& st) { return {st.entity_id, friendlyName(st).value_or(st.entity_id), st.state}; }

Window eventWindow(const base::Time& now, std::string_view start, std::string_view end) {
  // Whole days counted from the zero time, which is itself a midnight.
  std::int64_t since = now.sec - base::kZeroTimeUnix;
  Window w;
  // Floors now to the start of its day. For example, since = 100000 gives 100000 - 13600 = 86400,
  // which is one day after the zero time.
  w.Start = base::Time::Unix(base::kZeroTimeUnix + (since - since % kDay));
  // An empty or unparseable start keeps the floored midnight. A given start keeps its own time of
  // day and is not floored.
  if (base::Result<base::Time> t = base::ParseRFC3339(start); !start.empty() && t.ok()) w.Start = *t;
  w.Start = w.Start.UTC();
  // The default end is 14 days after whichever start was chosen.
  w.End = w.Start.Add(std::chrono::hours(24 * 14));
  if (base::Result<base::Time> t = base::ParseRFC3339(end); !end.empty() && t.ok()) {
    const base::Duration span = t->Sub(w.Start);
    // A span of zero or less, or of 400 days or more, keeps the 14-day default.
    if (span > base::Duration::zero() && span < std::chrono::hours(24 * 400)) w.End = *t;
  }
  w.End = w.End.UTC();
  return w;
}

std::string eventsPath(std::string_view entity, const Window& w) {
  // Whole seconds: the times are cut, not rounded.
  auto whole = [](const base::Time& t) { return base::FormatRFC3339(base::Time::Unix(t.sec)); };
  return "/api/calendars/" + base::PathEscape(entity) + "?" +
         base::EncodeQuery({{"end", {whole(w.End)}}, {"start", {whole(w.Start)}}});
}

void jsonFields(base::JsonRecord& r, NewEvent& e) {
  r.Name("family.NewEvent")
      .Field("summary", e.Summary)
      .Field("description", e.Description)
      .Field("start", e.Start)
      .Field("end", e.End)
      .Field("allDay", e.AllDay);
}

base::Result<base::Json> createEventData(const NewEvent& e) {
  const std::string summary(base::TrimSpace(e.Summary));
  if (!titleOK(summary)) return base::Error::Code("bad_name", "an event needs a title (1 to 200 characters)");
  // Only lengths are checked: 10 characters for a YYYY-MM-DD date and 16 for YYYY-MM-DDTHH:MM. The
  // text itself is not parsed here.
  if (e.AllDay && (e.Start.size() < 10 || e.End.size() < 10))
    return base::Error::Code("bad_time", "all-day events need a start and end date");
  if (!e.AllDay && (e.Start.size() < 16 || e.End.size() < 16))
    return base::Error::Code("bad_time", "events need a start and end time");
  base::Json data = base::Json::Object();
  data.Set("summary", summary);
  const std::string description(base::TrimSpace(e.Description));
  if (!description.empty()) data.Set("description", description);
  if (e.AllDay) {
    data.Set("start_date", e.Start.substr(0, 10));
    data.Set("end_date", e.End.substr(0, 10));
  } else {
    // Cut to the minute with ":00" added, so "2026-05-01T09:30:45+02:00" becomes
    // "2026-05-01T09:30:00"; the seconds and any zone are dropped.
    data.Set("start_date_time", e.Start.substr(0, 16) + ":00");
    data.Set("end_date_time", e.End.substr(0, 16) + ":00");
  }
  return data;
}

void jsonFields(base::JsonRecord& r, TodoBody& b) {
  r.Name("family.TodoBody").Field("summary", b.Summary).Field("due", b.Due).Field("done", b.Done);
}

base::Result<base::Json> addItemData(const TodoBody& b) {
  const std::string summary(base::TrimSpace(b.Summary));
  if (!titleOK(summary)) return base::Error::Code("bad_name", "1 to 200 characters");
  base::Json data = base::Json::Object();
  data.Set("item", summary);
  // A due text of at least 10 characters is sent as its first 10. A shorter one is left out
  // without an error.
  if (b.Due.size() > 9) data.Set("due_date", b.Due.substr(0, 10));
  return data;
}

// The title is not checked here. An empty or all-space summary means no rename, and an unset Done
// leaves status out, so the data may hold only the item.
base::Json updateItemData(std::string_view uid, const TodoBody& b) {
  base::Json data = base::Json::Object();
  data.Set("item", uid);
  const std::string summary(base::TrimSpace(b.Summary));
  if (!summary.empty()) data.Set("rename", summary);
  if (b.Done) data.Set("status", *b.Done ? "completed" : "needs_action");
  return data;
}

}  // namespace tarvel::family
