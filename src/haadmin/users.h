// Home Assistant's own users as the owner manages them through the hub: the list
// without Home Assistant's system users, the checks of a new user, and the update built
// from a user's current record. Home Assistant's owner and system users are never changed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::haadmin {

// One entry of "config/auth/list".
struct HAUser {
  std::string ID;
  std::string Name;
  std::optional<std::string> Username;
  bool Owner = false;
  bool Active = false;
  bool LocalOnly = false;
  bool System = false;
  std::vector<std::string> Groups;
};
void jsonFields(base::JsonRecord& r, HAUser& u);

// The users of a "config/auth/list" result (entries that do not read are left out).
std::vector<HAUser> ReadUsers(const base::Json& result);

// The list reply: system users left out, the owner first, then by name; `person` from
// people (user id to person name).
base::Json UserList(const std::vector<HAUser>& users, const std::map<std::string, std::string>& people);

// The groups of an administrator or of anyone else.
base::Json GroupsFor(bool admin);

// The sign-in name trimmed and lower-cased when it then has 1 to 40 characters of a-z,
// 0-9, "_", ".", "@" and "-"; none otherwise.
std::optional<std::string> SignInName(std::string_view text);

inline constexpr std::size_t kPasswordMin = 8;  // bytes

// A changeable user's update.
struct UserChange {
  std::optional<std::string> Name;
  std::optional<bool> Admin;
  std::optional<bool> Active;
  std::optional<bool> LocalOnly;
};
void jsonFields(base::JsonRecord& r, UserChange& c);

// "config/auth/update" from the current record with the change applied; a bad name
// fails with code "bad_name".
base::Result<base::Json> UserUpdate(const HAUser& current, const UserChange& change);

}  // namespace tarvel::haadmin
