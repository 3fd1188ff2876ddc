/*
 * Reads Home Assistant's user list, builds the hub's list reply from it, checks sign-in names and
 * builds user updates. ReadUsers decodes entries through the HAUser field mapping, and UserList
 * filters and orders them. UserUpdate starts from a user's full current record and overlays a
 * UserChange, using GroupsFor when the administrator flag is given.
 */
#include "haadmin/users.h"

#include <algorithm>

#include "base/text.h"
#include "rooms/names.h"

namespace tarvel::haadmin {

namespace {

constexpr std::size_t kSignInMax = 40;

// Only lower-case letters pass, so SignInName lower-cases the text before this check.
bool signInChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '@' || c == '-';
}

}  // namespace

void jsonFields(base::JsonRecord& r, HAUser& u) {
  r.Name("haadmin.HAUser")
      .Field("id", u.ID)
      .Field("name", u.Name)
      .Field("username", u.Username)
      .Field("is_owner", u.Owner)
      .Field("is_active", u.Active)
      .Field("local_only", u.LocalOnly)
      .Field("system_generated", u.System)
      .Field("group_ids", u.Groups);
}

// The wire name for LocalOnly here is "localOnly", unlike HAUser's "local_only".
void jsonFields(base::JsonRecord& r, UserChange& c) {
  r.Name("haadmin.UserChange")
      .Field("name", c.Name)
      .Field("admin", c.Admin)
      .Field("active", c.Active)
      .Field("localOnly", c.LocalOnly);
}

std::vector<HAUser> ReadUsers(const base::Json& result) {
  std::vector<HAUser> out;
  if (!result.is_array()) return out;
  for (const base::Json& item : result.items()) {
    // Each entry gets a fresh non-strict decoder, so an entry that fails to bind is skipped
    // without affecting the others.
    base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
    HAUser u;
    if (d.Bind(item, u).ok()) out.push_back(std::move(u));
  }
  return out;
}

base::Json UserList(const std::vector<HAUser>& users, const std::map<std::string, std::string>& people) {
  std::vector<const HAUser*> shown;
  for (const HAUser& u : users)
    if (!u.System) shown.push_back(&u);
  // The owner sorts ahead of everyone else, then names compare as plain strings. stable_sort keeps
  // users with equal names in input order.
  std::stable_sort(shown.begin(), shown.end(), [](const HAUser* a, const HAUser* b) {
    if (a->Owner != b->Owner) return a->Owner;
    return a->Name < b->Name;
  });
  base::Json out = base::Json::Array();
  for (const HAUser* u : shown) {
    base::Json j = base::Json::Object();
    j.Set("id", u->ID);
    j.Set("name", u->Name);
    // A user without a username is listed with "".
    j.Set("username", u->Username.value_or(""));
    j.Set("owner", u->Owner);
    j.Set("active", u->Active);
    j.Set("localOnly", u->LocalOnly);
    j.Set("admin", std::find(u->Groups.begin(), u->Groups.end(), "system-admin") != u->Groups.end());
    // `person` is true when the user id is a key of people; the person's name itself is not sent.
    j.Set("person", people.contains(u->ID));
    out.Push(std::move(j));
  }
  return out;
}

base::Json GroupsFor(bool admin) {
  base::Json groups = base::Json::Array();
  // The array holds exactly one group, so setting it replaces every other group the user had.
  groups.Push(admin ? "system-admin" : "system-users");
  return groups;
}

std::optional<std::string> SignInName(std::string_view text) {
  // Trimming comes before the length check. " Anna.B@Home " becomes "anna.b@home" and passes,
  // while 41 characters or an inner space fail.
  std::string name = base::ToLower(base::TrimSpace(text));
  if (name.empty() || name.size() > kSignInMax) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), signInChar)) return std::nullopt;
  return name;
}

// Every member is first set from current, so unchanged values are sent again. Each present field
// of change then overwrites its member.
base::Result<base::Json> UserUpdate(const HAUser& current, const UserChange& change) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "config/auth/update");
  cmd.Set("user_id", current.ID);
  cmd.Set("name", current.Name);
  base::Json groups = base::Json::Array();
  for (const std::string& g : current.Groups) groups.Push(g);
  cmd.Set("group_ids", std::move(groups));
  cmd.Set("is_active", current.Active);
  cmd.Set("local_only", current.LocalOnly);
  if (change.Name) {
    std::optional<std::string> name = rooms::CleanName(*change.Name);
    // A rejected name fails the whole update.
    if (!name) return base::Error::Code("bad_name", "1 to 60 characters");
    cmd.Set("name", *name);
  }
  if (change.Admin) cmd.Set("group_ids", GroupsFor(*change.Admin));
  if (change.Active) cmd.Set("is_active", *change.Active);
  if (change.LocalOnly) cmd.Set("local_only", *change.LocalOnly);
  return cmd;
}

}  // namespace tarvel::haadmin
