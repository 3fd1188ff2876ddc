// The family's people and places, calendars and reminders over Home Assistant: the three
// route families and the notify-target list that other features offer as the phones to
// send to. The records and checks are family/; these are the calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "family/places.h"

namespace tarvel::api {

class Router;
class Server;

// The home's notify targets from Home Assistant's get_services (under ctx's deadline):
// every notify service but "send_message", named for the home's language, sorted by id;
// the command's error when it fails.
base::Result<std::vector<family::CatalogItem>> notifyServices(Server& s, const base::Context& ctx);

// The path value "entity" when it is "<domain>.<object id>" with no further dot and the
// store holds a state for it; otherwise answers 404 "not_found" "no such <domain>".
std::optional<std::string> entityOfDomain(Server& s, base::ResponseWriter& w, const base::Request& req,
                                          std::string_view domain);

// Persons, zones and notify targets (routes_people.cc).
void routePeople(Router& r, Server& s);
// Calendars and to-do lists (routes_calendar.cc).
void routeCalendar(Router& r, Server& s);
// Location reminders (routes_reminders.cc).
void routeReminders(Router& r, Server& s);

}  // namespace tarvel::api
