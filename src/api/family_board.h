// The family board: family.json and timers.json in the data directory, changed only
// under the family lock, and its route family under /api/v1/family.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "family/board.h"

namespace tarvel::api {

class Router;
class Server;

// A refused change: answered with its status, code "bad_request" and the message.
base::Error famErr(int status, std::string message);

// The path of a family file in the data directory; "" without one.
std::string famFile(const Server& s, std::string_view name);

// family.json as read; missing, unreadable or unparseable reads as empty.
family::familyData famLoad(const Server& s);
std::vector<family::familyTimer> timersLoad(const Server& s);

// The only way family.json changes: under the family lock, loads the document, runs
// change on it and, unless it refused, writes it back (an unparseable file is set aside
// first). Returns the document as changed, or the refusal or the failed write. Without
// a data directory it fails with 409 "unavailable".
base::Result<family::familyData> famEdit(Server& s, const std::function<base::Status(family::familyData&)>& change);

// The error reply of a failed famEdit: a famErr with its status and "bad_request",
// 409 "unavailable" as it is, anything else 500 "internal".
void famFail(base::ResponseWriter& w, const base::Error& err);

// Today in the home's time zone as 00:00 UTC of that day, by the hub's clock.
base::Time famToday(Server& s);

// The family organiser's routes.
void routeFamily(Router& r, Server& s);
void routeFamilyMore(Router& r, Server& s);

}  // namespace tarvel::api
