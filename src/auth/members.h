// Family members: the records of members.json and the rules every change obeys.
//
// Besides the one administrator the hub knows up to 32 family members. Each has a
// name, a password hash, the time it was added and an access that may restrict it to
// rooms and devices, to daily hours and to minutes a day per device, may let it run
// sensitive actions without a person's confirmation, and, for guests, ends at a time.
// The file is owned by the sign-in component (auth.h): its operations Members,
// AddMemberWith, SetMemberPassword, SetMemberAccess, RemoveMember and GuestSession are
// methods of Authenticator, implemented in members.cc.
//
// Stored form: {"members": [Member, ...]} sorted by "createdAt", two-space indent and a
// final "\n", mode 0600. An absent, unreadable or malformed file counts as no members
// for readers; before a change is written, an unreadable or malformed file is set
// aside as members.json.damaged-<seconds> so that no member is silently lost.
//
// Refusals carry codes so that routes can map them; the message is always the text
// below: "bad_name", "name_taken", "weak_password" (ErrPasswordLength), "no_member"
// (ErrNoMember), "bad_access", "unsupported" and "too_many_members".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::auth {

inline constexpr std::size_t kMaxMembers = 32;
inline constexpr std::size_t kMaxMemberName = 32;  // code points
inline constexpr std::size_t kMaxLimits = 50;
inline constexpr std::size_t kMaxMemberIDs = 200;  // rooms and devices together
inline constexpr int kMaxDailyMinutes = 1440;
inline constexpr std::size_t kMembersFileLimit = 16 << 20;  // bytes read of members.json

inline constexpr std::string_view kErrBadName = "bad_name";
inline constexpr std::string_view kErrNameTaken = "name_taken";
inline constexpr std::string_view kErrBadAccess = "bad_access";
inline constexpr std::string_view kErrUnsupported = "unsupported";
inline constexpr std::string_view kErrTooManyMembers = "too_many_members";

inline constexpr std::string_view kMsgBadName = "a name needs 1 to 32 letters, digits, '.', '-' or '_'";
inline constexpr std::string_view kMsgNameTaken = "that name is already taken";
inline constexpr std::string_view kMsgBadLimit = "a usage limit needs a device and 1–1440 minutes";
inline constexpr std::string_view kMsgBadAccess =
    "a guest needs an end time in the future, and at most 200 rooms or devices";
inline constexpr std::string_view kMsgUnsupported = "family members are not available here";
inline constexpr std::string_view kMsgTooMany = "too many family members";

// A member's access as stored and as the administrator sends it. JSON keys: "guest"
// (left out when false), "rooms", "devices", "limits" (left out when empty),
// "sensitive", "expiresAt", "hours" (left out when absent).
struct MemberAccess {
  bool Guest = false;
  std::vector<std::string> Rooms{};
  std::vector<std::string> Devices{};
  std::optional<bool> Sensitive{};  // absent reads as true
  std::optional<base::Time> ExpiresAt{};
  std::optional<auth::Hours> Hours{};
  std::vector<UsageLimit> Limits{};
};

// One record of the members file: "name", "hash", "createdAt", then the access keys
// inline in the same object.
struct Member {
  std::string Name;
  std::string Hash;
  base::Time CreatedAt;
  MemberAccess Access;
};

// A member as the administrator sees it: "name", "createdAt", "guest", "rooms" and
// "devices" (always lists), "sensitive" (absent reads as true), "expiresAt" (left out
// when none), "expired", "hours" (left out when none), "limits" (left out when empty).
struct MemberInfo {
  std::string Name;
  base::Time CreatedAt;
  bool Guest = false;
  std::vector<std::string> Rooms;
  std::vector<std::string> Devices;
  bool Sensitive = true;
  std::optional<base::Time> ExpiresAt;
  bool Expired = false;
  std::optional<auth::Hours> Hours;
  std::vector<UsageLimit> Limits;
};

// The access of a signed-in member as the checks use it (Loc left empty).
Access AccessOf(const MemberAccess& a);
// The administrator's view of m at now.
MemberInfo InfoOf(const Member& m, const base::Time& now);

// The name rule, applied after trimming white space: 1 to 32 code points, each a
// letter or decimal digit of any script, or "-", "." or "_".
bool validMemberName(std::string_view name);

// The access rule of every add and access change. Refuses bad limits with
// kMsgBadLimit, and too many limits or ids, an invalid hours window, or a guest without
// an end time strictly after now with kMsgBadAccess (both code "bad_access"). On
// success an unstated Sensitive becomes false.
base::Status checkAccess(MemberAccess& a, const base::Time& now);

// The members file's records; "not a members file" when the document is not an object
// with a "members" list of records.
base::Result<std::vector<Member>> decodeMembers(std::string_view bytes);
// The file's bytes for these records as given (callers sort them first).
std::string encodeMembers(const std::vector<Member>& members);

void jsonFields(base::JsonRecord& r, auth::Hours& h);
void jsonFields(base::JsonRecord& r, UsageLimit& l);
void jsonFields(base::JsonRecord& r, MemberAccess& a);
void jsonFields(base::JsonRecord& r, Member& m);
void jsonFields(base::JsonRecord& r, MemberInfo& m);

}  // namespace tarvel::auth
