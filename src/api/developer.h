// The developer API on the hub: the owner's routes under /api/v1/developer (routeDeveloper
// in routes_developer.cc) and the path every request made with a developer token takes.
//
// A request whose principal has kind "token" is handed by the route guard (guard.h) to
// tokenRequest instead of running its handler: a path under one of the person-only
// prefixes answers 403 "people_only" and is logged with 403; a token past its rate
// limit answers 429 "rate_limited" with "Retry-After: 1" and is not logged; any other
// request runs its handler through a statusWriter and is logged with the status the
// handler set (200 when it set none). Without a developer store every token request
// answers 404 "unavailable" "the developer API is not available here".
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

// Gives the hub its developer store: sets s.Dev and the sign-in component's token lookup.
// Call before the hub serves; s.auth must be set first for tokens to sign anyone in.
void attachDeveloper(Server& s, std::shared_ptr<devapi::Store> dev);

// The token request path described above; p is the principal the guard found.
void tokenRequest(Server& s, base::ResponseWriter& w, base::Request& req, const auth::Principal& p,
                  const base::Handler& next);

// A reply writer that remembers the status the handler set (200 until it sets one) and
// passes everything on, streaming, upgrades and aborts included.
class statusWriter : public base::ResponseWriter {
 public:
  explicit statusWriter(base::ResponseWriter& inner) : inner_(inner) {}
  base::Headers& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override { return inner_.Flush(); }
  int status() const override { return inner_.status(); }
  void Abort() override { inner_.Abort(); }
  base::Result<std::unique_ptr<base::WebSocket>> Upgrade(const base::Request& req,
                                                         const base::WebSocketOptions& options) override;
  // The status for the call log.
  int code() const { return code_; }

 private:
  base::ResponseWriter& inner_;
  int code_ = 0;
};

}  // namespace tarvel::api
