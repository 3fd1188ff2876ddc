// Guest stays on the hub (the records are family/stays.h): the administrator's routes,
// the guest's sign-in with the link token, check-out and the task that checks out the
// stays whose time is up.
//   GET /api/v1/stays, POST /api/v1/stays, DELETE /api/v1/stays/{id}   admin
//   POST /api/v1/auth/stay                                           the guest's link
//
// Check-out removes the stay's account, switches its devices off (or runs its scene or
// script) and records the grid energy used during the stay. It runs on the hub's own
// context, so a caller that goes away does not cut it short, and it is idempotent: a stay
// is checked out once, while it is not done.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace tarvel::api {

class Router;
class Server;

void routeStays(Router& r, Server& s);

// stays.json in the data directory; "" without one.
std::string staysFile(const Server& s);

// The name a signed-in account is shown by: the guest's name for a stay account, the
// account name for everyone else.
std::string displayName(Server& s, std::string_view account);

// Checks out every stay that is not done and whose check-out has come; the error of the
// save that records the check-outs, if it failed.
base::Status checkOutDue(Server& s, const base::Context& ctx);

// Starts the task "stays check-out": checkOutDue once a minute of the hub's clock, until
// ctx ends. Called by StartLive.
void startStays(Server& s, const base::Context& ctx);

}  // namespace tarvel::api
