// The developer API on the hub: the owner's routes under /api/v1/developer (routeDeveloper
// in routes_developer.cc) and the path every request made with a developer token takes.
//
// A request whose principal has kind "token" takes the token path in the route guard
// (guard.h): tokenAdmitted, in the guard's check before the body is read, answers a path
// under one of the person-only prefixes 403 "people_only" (logged with 403) and a token
// past its rate limit 429 "rate_limited" with "Retry-After: 1" (not logged); any other
// request runs its handler through tokenServe and is logged once its reply is complete,
// with the status the reply went out with (200 when the handler set none). Without a
// developer store every token request answers 404 "unavailable" "the developer API is
// not available here".
//
// The developer routes themselves are for people only (personOnly): a principal of kind
// "user" (a signed-in person) or "client" (a paired app), at admin scope.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "auth/principal.h"
#include "base/http.h"

namespace tarvel::devapi {
class Store;
}

namespace tarvel::api {

class Server;

// Path prefixes a developer token may never reach, whatever its scope (a plain prefix
// test on the request path).
inline constexpr std::array<std::string_view, 9> kPersonOnlyPrefixes = {
    "/api/v1/developer", "/api/v1/auth/",  "/api/v1/pairing",         "/api/v1/clients",       "/api/v1/members",
    "/api/v1/setup",     "/api/v1/ha/",    "/api/v1/intelligence/ai", "/api/v1/backup/offsite"};

// Home Assistant's pass-through for paired apps (haproxy.h), below the "/api/v1/ha/"
// prefix: a developer token there gets the pass-through's own 401, not "people_only".
inline constexpr std::string_view kHAPassThroughPrefix = "/api/v1/ha/api/";

// True when the caller is a person: a principal of kind "user" (a signed-in person) or
// "client" (a paired app). Otherwise answers 403 "people_only" and returns false. The
// developer routes run behind it, and so do the changes of Home Assistant's
// configuration files, which no developer token may make.
bool personCaller(base::ResponseWriter& w, const base::Request& req);

// Gives the hub its developer store: sets s.Dev and the sign-in component's token lookup.
// Call before the hub serves; s.auth must be set first for tokens to sign anyone in.
void attachDeveloper(Server& s, std::shared_ptr<devapi::Store> dev);

// The token path described above; p is the principal the guard found. tokenAdmitted
// answers a refusal and returns false, or returns true to let tokenServe run next.
bool tokenAdmitted(Server& s, base::ResponseWriter& w, const base::Request& req, const auth::Principal& p);
void tokenServe(Server& s, base::ResponseWriter& w, base::Request& req, const auth::Principal& p,
                const base::Handler& next);
// Refuses a developer token on a person-only path before any route runs, the routes
// that take no guard (sign-in, sign-out, the session probe, recovery) among them: the
// same refusal and log entry as tokenAdmitted. Paths under kHAPassThroughPrefix and
// anything else go on to next.
base::Handler tokenPathGate(Server& s, base::Handler next);

}  // namespace tarvel::api
