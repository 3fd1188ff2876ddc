/*
 * Implements the route guard. need builds a check that finds the principal in order from the
 * sign-in component, an in-process caller and then a node-forwarded principal. The check refuses
 * by scope, origin and guest route and stores the principal under kPrincipalKey. A run step then
 * sends token principals through tokenServe and all others straight to the handler. withPort and
 * sameOrigin compare an Origin header's host with the request's Host.
 */
#include "api/guard.h"

#include "api/access.h"
#include "api/developer.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/homeproxy.h"  // the node channel's forwarded principal
#include "auth/auth.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

const base::RequestKey<auth::Principal> kPrincipalKey{"principal"};

const auth::Principal* principal(const base::Request& req) { return req.Value(kPrincipalKey); }

const auth::Principal& labPrincipal() {
  // A function-local static, built once on first call, so every in-process caller gets a reference
  // to the same principal.
  static const auth::Principal p{"service", "lab", "lab owner", auth::kScopeAdmin, false, std::nullopt};
  return p;
}

namespace {

// A bracketed IPv6 host has a port only when ':' directly follows ']' ("[::1]:9000"). Otherwise
// exactly one colon means host:port, so a bare "::1" with several colons counts as portless.
bool hasPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    return close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':';
  }
  std::size_t colon = host.find(':');
  return colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos;
}

}  // namespace

std::string withPort(std::string_view host, std::string_view scheme) {
  if (hasPort(host)) return std::string(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string port = scheme == "https" ? "443" : "80";
  // A colon left after stripping marks an IPv6 address, which needs brackets before the port:
  // "::1" with http becomes "[::1]:80".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

bool sameOrigin(const base::Request& req) {
  std::string origin = req.headers.Get("Origin");
  if (!origin.empty()) {
    std::size_t sep = origin.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    std::string scheme = base::ToLower(origin.substr(0, sep));
    std::string rest = origin.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::size_t at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    if (rest.empty()) return false;
    return base::EqualFold(withPort(rest, scheme), withPort(req.host, scheme));
  }
  std::string site = req.headers.Get("Sec-Fetch-Site");
  // Without Origin, a missing Sec-Fetch-Site counts as same origin, and any other value such as
  // "same-site" or "none" is refused.
  return site.empty() || site == "same-origin";
}

bool hasSessionCookie(const base::Request& req) {
  for (const std::string& line : req.headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      // Each ';'-separated part is trimmed and its name before '=' compared exactly; a part
      // without '=' is skipped.
      std::size_t semi = rest.find(';');
      std::string_view part = base::TrimSpace(rest.substr(0, semi));
      std::size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == auth::kCookieName) return true;
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return false;
}

base::Handler need(Server& s, auth::Scope least, base::Handler next) {
  auto check = [&s, least](base::ResponseWriter& w, base::Request& req) -> bool {
    std::optional<auth::Principal> p;
    if (s.auth) p = s.auth->Authenticate(req);
    // In process: the principal a caller of the hub's own routes attached (the
    // assistant's tools run as their person), else the lab owner.
    if (!p && inProcess(req)) p = principal(req) != nullptr ? *principal(req) : labPrincipal();
    // A principal another node vouched for over the node channel, only when nothing the
    // request itself carries authenticates.
    if (!p)
      if (const auth::Principal* fp = forwardedPrincipal(req)) p = *fp;
    if (!p) {
      writeError(w, 401, "unauthenticated", "sign in first");
      return false;
    }
    if (!auth::Can(&*p, least)) {
      writeError(w, 403, "forbidden", "not allowed for " + p->Name);
      return false;
    }
    // The cross-site check applies only to principals of kind "user" on methods other than GET.
    if (p->Kind == "user" && req.method != "GET" && !sameOrigin(req)) {
      writeError(w, 403, "cross_origin", "cross-site request refused");
      return false;
    }
    // Fills the access location on the copy the request will carry: the store's time zone name, or
    // empty without a store.
    if (p->Access) p->Access->Loc = s.store != nullptr ? s.store->TimeZone().name() : std::string();
    if (auth::SeesOnly(&*p) && !guestMayUse(req.method, req.path)) {
      writeError(w, 403, "guest", "guests can only see and control their own devices");
      return false;
    }
    // The principal is moved into the request, so held is read back from the request rather than
    // from p.
    req.SetValue(kPrincipalKey, std::move(*p));
    // A developer token's request takes the token path: person-only areas, its rate
    // limit and the call log.
    const auth::Principal& held = *principal(req);
    // A false result ends the request before run. For a token principal, tokenAdmitted's answer
    // decides.
    return held.Kind != "token" || tokenAdmitted(s, w, req, held);
  };
  auto run = [&s, next = std::move(next)](base::ResponseWriter& w, base::Request& req) {
    const auth::Principal* p = principal(req);
    if (p != nullptr && p->Kind == "token") {
      tokenServe(s, w, req, *p, next);
      return;
    }
    next(w, req);
  };
  return base::Guarded(std::move(check), std::move(run));
}

std::string callerName(const base::Request& req) {
  const auth::Principal* p = principal(req);
  return p != nullptr ? p->Name : "";
}

base::Handler guardedRoute(Server& s, auth::Scope least, RouteFn fn) {
  // Goes through the server's need; fn is a plain function pointer captured by value with the
  // server.
  return s.need(least, [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); });
}

}  // namespace tarvel::api
