// Who makes a request. A Principal is found by the sign-in component (a cookie, a
// bearer token) or supplied by the lab for its in-process owner steps, and travels with
// the request to the handler. Scope is the level a route asks for: 0 read, 1 control,
// 2 admin. A family member also carries its Access; every other principal has none.
//
// Can and SeesOnly take a pointer so that "nobody" (nullptr) answers false.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace tarvel::auth {

using Scope = int;
inline constexpr Scope kScopeRead = 0;
inline constexpr Scope kScopeControl = 1;
inline constexpr Scope kScopeAdmin = 2;

// "control" for 1, "admin" for 2 and "read" for anything else.
const char* ScopeName(Scope s);

// A daily window of use: "HH:MM" to "HH:MM" in the home's time zone (an end before the
// start runs past midnight), on the named days ("sun".."sat"; none means every day).
struct Hours {
  std::string From;
  std::string To;
  std::vector<std::string> Days;
  bool OffAtEnd = false;  // stored and shown; nothing acts on it
};

// Daily minutes of one device, 1 to 1440.
struct UsageLimit {
  std::string Device;
  int DailyMinutes = 0;
  bool OffAtLimit = false;  // stored and shown; nothing acts on it
};

// Minutes after midnight of an exact "HH:MM" (hour 0-23, minute 0-59); none otherwise.
std::optional<int> hhmm(std::string_view text);
// Both times valid, different from each other, and at most 7 days named.
bool Valid(const Hours& h);
// Whether the window is open at the instant, read in the instant's own offset (the
// home's zone). No window, or a start or end that is not a time, is always open. A
// window past midnight counts its early hours to the day it opened on, so 22:00-06:00
// on "fri" is open Friday from 22:00 and Saturday until 06:00.
bool Open(const Hours* h, const base::Time& at);

// A family member's restrictions, made from the stored member for each request.
struct Access {
  bool Guest = false;
  std::vector<std::string> Rooms;
  std::vector<std::string> Devices;
  bool Sensitive = true;  // an absent "sensitive" reads as true
  std::optional<base::Time> ExpiresAt;
  std::optional<auth::Hours> Hours;
  std::vector<UsageLimit> Limits;
  std::string Loc;  // the home's time zone, set per request by the route guard
};

// A guest's access, or one that lists any room, device, window or limit. The sensitive
// flag alone restricts nothing.
bool Restricted(const Access& a);

struct Principal {
  std::string Kind;  // "user", "service", "token" or "client"
  std::string ID;    // "" when the kind has none
  std::string Name;
  auth::Scope Scope = kScopeRead;
  bool Sensitive = false;  // developer tokens: may run sensitive actions itself
  std::optional<auth::Access> Access;
  // A path prefix such as "/api/v1/ollama/": a bearer token of this principal signs in
  // only for requests under it. "" for every path.
  std::string OnlyUnder = "";
};

// True when p is present and its scope is at least level.
bool Can(const Principal* p, Scope level);
// True when p is present and has a guest's access.
bool SeesOnly(const Principal* p);

// {"kind", "id" (left out when empty), "name"}; scope and access are never written.
void jsonFields(base::JsonRecord& r, Principal& p);

}  // namespace tarvel::auth
