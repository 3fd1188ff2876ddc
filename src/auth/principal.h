// Who makes a request. A Principal is found by the sign-in component (a cookie, a
// bearer token) or supplied by the lab for its in-process owner steps, and travels with
// the request to the handler. Scope is the level a route asks for: 0 read, 1 control,
// 2 admin. A family member also carries its Access; every other principal has none.
//
// Can and SeesOnly take a pointer so that "nobody" (nullptr) answers false.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace tarvel::auth {

using Scope = int;
inline constexpr Scope kScopeRead = 0;
inline constexpr Scope kScopeControl = 1;
inline constexpr Scope kScopeAdmin = 2;

// "control" for 1, "admin" for 2 and "read" for anything else.
const char* ScopeName(Scope s);

// A family member's restrictions as the sign-in component needs them. The daily window
// and the per-device limits live with the restriction checks that use them.
struct Access {
  bool Guest = false;
  std::vector<std::string> Rooms;
  std::vector<std::string> Devices;
  bool Sensitive = true;  // an absent "sensitive" reads as true
  std::optional<base::Time> ExpiresAt;
  std::string Loc;  // the home's time zone, set per request by the route guard
};

struct Principal {
  std::string Kind;  // "user", "service", "token" or "client"
  std::string ID;    // "" when the kind has none
  std::string Name;
  auth::Scope Scope = kScopeRead;
  bool Sensitive = false;  // developer tokens: may run sensitive actions itself
  std::optional<auth::Access> Access;
};

// True when p is present and its scope is at least level.
bool Can(const Principal* p, Scope level);
// True when p is present and has a guest's access.
bool SeesOnly(const Principal* p);

// {"kind", "id" (left out when empty), "name"}; scope and access are never written.
void toJson(const Principal& p, base::JsonWriter& w);

}  // namespace tarvel::auth
