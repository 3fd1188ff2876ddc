// The household's calendars and to-do lists as Home Assistant keeps them (its calendar
// and todo entities). The hub keeps no copy: it lists the entities, reads events over
// Home Assistant's REST calendar endpoint and items with a WebSocket command, and makes
// every change as a service call or command (api/routes_calendar.cc). This file holds
// the records, the event window and the checks and data of the changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "ha/records.h"

namespace tarvel::base {
class JsonRecord;
}

namespace tarvel::family {

// One calendar entity; the two flags are bits 1 and 2 of "supported_features".
struct CalendarEntry {
  std::string ID;
  std::string Name;
  bool CanAdd = false;
  bool CanDelete = false;
};
void jsonFields(base::JsonRecord& r, CalendarEntry& c);
CalendarEntry calendarOf(const ha::State& st);

// One event of one calendar as Home Assistant gave it.
struct CalendarEvent {
  std::string Calendar;
  std::string UID;
  std::string RecurrenceID;
  std::string Summary;
  std::string Description;
  std::string Location;
  std::string Start;  // start.dateTime, else start.date
  std::string End;
  bool AllDay = false;  // no start.dateTime
};
void jsonFields(base::JsonRecord& r, CalendarEvent& e);
CalendarEvent eventOf(std::string_view calendar, const base::Json& event);
// By start text in byte order; equal starts keep their order.
void sortEvents(std::vector<CalendarEvent>& events);

// One to-do list entity; open is its state (the number of unfinished items).
struct TodoList {
  std::string ID;
  std::string Name;
  std::string Open;
};
void jsonFields(base::JsonRecord& r, TodoList& t);
TodoList todoListOf(const ha::State& st);

// The window of an events listing, in UTC: start defaults to today's 00:00 UTC; end to
// start plus 14 days, replaced by the asked end only when it parses, lies after the
// start and is less than 400 days away.
struct Window {
  base::Time Start;
  base::Time End;
};
Window eventWindow(const base::Time& now, std::string_view start, std::string_view end);
// "/api/calendars/<escaped entity>?end=...&start=..." with whole-second UTC times.
std::string eventsPath(std::string_view entity, const Window& w);

// A new event as asked.
struct NewEvent {
  std::string Summary;
  std::string Description;
  std::string Start;
  std::string End;
  bool AllDay = false;
};
void jsonFields(base::JsonRecord& r, NewEvent& e);
// The service data of calendar.create_event, or the refusal (code "bad_name" or
// "bad_time" with its message). Times go without a zone: Home Assistant reads them in
// its own.
base::Result<base::Json> createEventData(const NewEvent& e);

// A to-do item to add or change.
struct TodoBody {
  std::string Summary;
  std::string Due;
  std::optional<bool> Done;
};
void jsonFields(base::JsonRecord& r, TodoBody& b);
// todo.add_item's data, or 400 "bad_name" "1 to 200 characters".
base::Result<base::Json> addItemData(const TodoBody& b);
// todo.update_item's data for the item uid: rename when a summary was given, status
// when done was.
base::Json updateItemData(std::string_view uid, const TodoBody& b);

}  // namespace tarvel::family
