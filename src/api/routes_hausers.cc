// Home Assistant's users, for the owner: the list, adding a user with a sign-in and a
// person, changing one, resetting a password and deleting one. Home Assistant keeps the
// users; the checks are haadmin/users.h. Passwords go only into the command that sets
// them: never into a log line, an error text or a reply.
#include <chrono>
#include <string>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "editor/people.h"
#include "haadmin/users.h"
#include "rooms/names.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Each limit is passed to haCommand together with the handler's context. In haUserAdd, the three
// commands share one 30 s context.
constexpr auto kListLimit = std::chrono::seconds(15);
constexpr auto kAddLimit = std::chrono::seconds(30);
constexpr auto kChangeLimit = std::chrono::seconds(20);
// Shown when the password is shorter than kPasswordMin and, in haUserPassword, also when the body
// cannot be read.
constexpr std::string_view kWeakPassword = "at least 8 characters";

// Admin picks the groups through GroupsFor; LocalOnly goes to Home Assistant as local_only.
struct AddBody {
  std::string Name;
  std::string Username;
  std::string Password;
  bool Admin = false;
  bool LocalOnly = false;
};
void jsonFields(base::JsonRecord& r, AddBody& b) {
  r.Name("api.haUserAdd")
      .Field("name", b.Name)
      .Field("username", b.Username)
      .Field("password", b.Password)
      .Field("admin", b.Admin)
      .Field("localOnly", b.LocalOnly);
}
struct PasswordBody {
  std::string Password;
};
void jsonFields(base::JsonRecord& r, PasswordBody& b) { r.Name("api.haUserPassword").Field("password", b.Password); }

base::Json command(std::string_view type) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", type);
  return cmd;
}

// err with every copy of the password taken out of its text.
base::Error withoutPassword(const base::Error& err, std::string_view password) {
  std::string text = err.message();
  // An empty password leaves the text as it is.
  if (!password.empty())
    for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at))
      text.replace(at, password.size(), "***");
  // Only the message changes; the error code is kept.
  return base::Error::Code(err.code(), text);
}

// Answers with status and {key: true}, for example {"deleted": true}.
void answerTrue(base::ResponseWriter& w, int status, std::string_view key) {
  writeJSONWith(w, status, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field(key, true);
    jw.EndObject();
  });
}

// Each user is paired with its person through PeopleByUser over the person.* states. Without a
// store, no people are attached.
void haUsers(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::Result<base::Json> got = haCommand(s, req.ctx, command("config/auth/list"), kListLimit);
  if (!got.ok()) return backendErr(w, got.error());
  std::map<std::string, std::string> people;
  if (s.store != nullptr) people = editor::PeopleByUser(s.store->StatesWithPrefix({"person."}));
  base::Json list = haadmin::UserList(haadmin::ReadUsers(*got), people);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("users");
    jw.Value(list);
    jw.EndObject();
  });
}

// Sends three commands in order: create the user, give it a Home Assistant sign-in, then create a
// person. A failed sign-in deletes the new user again. A failed person is ignored, and the user is
// still answered 201.
void haUserAdd(Server& s, base::ResponseWriter& w, base::Request& req) {
  AddBody body;
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  std::optional<std::string> name = rooms::CleanName(body.Name);
  std::optional<std::string> username = haadmin::SignInName(body.Username);
  if (!name || !username)
    return writeError(w, 400, "bad_name", "a name, and a sign-in name of lowercase letters, digits, . _ - @");
  // Only the length of the password is checked here.
  if (body.Password.size() < haadmin::kPasswordMin) return writeError(w, 400, "weak_password", kWeakPassword);

  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kAddLimit);
  base::Json create = command("config/auth/create");
  create.Set("name", *name);
  create.Set("group_ids", haadmin::GroupsFor(body.Admin));
  create.Set("local_only", body.LocalOnly);
  base::Result<base::Json> made = haCommand(s, ctx, std::move(create), kAddLimit);
  if (!made.ok()) {
    cancel();
    return backendErr(w, made.error());
  }
  const base::Json* user = made->Find("user");
  const base::Json* idJson = user != nullptr ? user->Find("id") : nullptr;
  // An answer without user.id leaves id empty, and the later commands are still sent with it.
  const std::string id = idJson != nullptr && idJson->is_string() ? idJson->string_value() : "";

  base::Json credentials = command("config/auth_provider/homeassistant/create");
  credentials.Set("user_id", id);
  credentials.Set("username", *username);
  credentials.Set("password", body.Password);
  if (base::Result<base::Json> got = haCommand(s, ctx, std::move(credentials), kAddLimit); !got.ok()) {
    // No user without a sign-in stays behind.
    base::Json undo = command("config/auth/delete");
    undo.Set("user_id", id);
    (void)haCommand(s, ctx, std::move(undo), kAddLimit);
    cancel();
    // The password is masked before the error reaches the reply, so it never shows in an error
    // text.
    return backendErr(w, withoutPassword(got.error(), body.Password));
  }
  base::Json person = command("person/create");
  person.Set("name", *name);
  person.Set("user_id", id);
  (void)haCommand(s, ctx, std::move(person), kAddLimit);
  cancel();
  // The log line carries the display name and the admin flag, never the sign-in password.
  s.log.Info("home assistant user added", {{"name", *name}, {"admin", body.Admin}, {"by", callerName(req)}});
  writeJSONWith(w, 201, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("id", id);
    jw.EndObject();
  });
}

// The user the path names, looked up before the body is read; none after an answer.
std::optional<haadmin::HAUser> haUserTarget(Server& s, base::ResponseWriter& w, base::Request& req,
                                            const base::Context& ctx) {
  // The full list is read and searched for the path's id; only the match is moved out.
  base::Result<base::Json> got = haCommand(s, ctx, command("config/auth/list"), kChangeLimit);
  if (!got.ok()) {
    backendErr(w, got.error());
    return std::nullopt;
  }
  const std::string id = req.PathValue("id");
  for (haadmin::HAUser& u : haadmin::ReadUsers(*got)) {
    if (u.ID != id) continue;
    // Owner and system users are refused with 409 before any body is read.
    if (u.Owner || u.System) {
      writeError(w, 409, "protected", "the owner and Home Assistant's own users are changed in Home Assistant");
      return std::nullopt;
    }
    return std::move(u);
  }
  // The list was read, but no user has this id.
  writeError(w, 404, "not_found", "no such user");
  return std::nullopt;
}

// Finds the target first, then reads the body. UserUpdate turns the change into the command, or
// into an error whose code and message go to the client with 400.
void haUserUpdate(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kChangeLimit);
  std::optional<haadmin::HAUser> user = haUserTarget(s, w, req, ctx);
  // return cancel() releases the context; haUserTarget has already written the answer.
  if (!user) return cancel();
  haadmin::UserChange change;
  if (base::Status st = readBody(req, change); !st.ok()) {
    cancel();
    return writeError(w, 400, "bad_request", st.error().message());
  }
  base::Result<base::Json> cmd = haadmin::UserUpdate(*user, change);
  if (!cmd.ok()) {
    cancel();
    return writeError(w, 400, cmd.error().code(), cmd.error().message());
  }
  base::Result<base::Json> got = haCommand(s, ctx, std::move(*cmd), kChangeLimit);
  cancel();
  if (!got.ok()) return backendErr(w, got.error());
  answerTrue(w, 200, "saved");
}

void haUserPassword(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kChangeLimit);
  std::optional<haadmin::HAUser> user = haUserTarget(s, w, req, ctx);
  if (!user) return cancel();
  PasswordBody body;
  // A body that cannot be read is answered as a weak password, the same as one shorter than
  // kPasswordMin.
  if (!readBody(req, body).ok() || body.Password.size() < haadmin::kPasswordMin) {
    cancel();
    return writeError(w, 400, "weak_password", kWeakPassword);
  }
  base::Json cmd = command("config/auth_provider/homeassistant/admin_change_password");
  cmd.Set("user_id", user->ID);
  cmd.Set("password", body.Password);
  base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), kChangeLimit);
  cancel();
  if (!got.ok()) return backendErr(w, withoutPassword(got.error(), body.Password));
  // Logs the user's name, never the password.
  s.log.Info("home assistant user password reset", {{"user", user->Name}, {"by", callerName(req)}});
  answerTrue(w, 200, "changed");
}

void haUserDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kChangeLimit);
  std::optional<haadmin::HAUser> user = haUserTarget(s, w, req, ctx);
  if (!user) return cancel();
  // The target was looked up first, so the owner and system users never reach this delete.
  base::Json cmd = command("config/auth/delete");
  cmd.Set("user_id", user->ID);
  base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), kChangeLimit);
  cancel();
  if (!got.ok()) return backendErr(w, got.error());
  s.log.Info("home assistant user deleted", {{"user", user->Name}, {"by", callerName(req)}});
  answerTrue(w, 200, "deleted");
}

}  // namespace

// All five routes need the admin scope through guardedRoute.
void routeHAUsers(Router& r, Server& s) {
  r.Handle("GET /api/v1/ha/users", guardedRoute(s, auth::kScopeAdmin, haUsers));
  r.Handle("POST /api/v1/ha/users", guardedRoute(s, auth::kScopeAdmin, haUserAdd));
  r.Handle("PATCH /api/v1/ha/users/{id}", guardedRoute(s, auth::kScopeAdmin, haUserUpdate));
  r.Handle("POST /api/v1/ha/users/{id}/password", guardedRoute(s, auth::kScopeAdmin, haUserPassword));
  r.Handle("DELETE /api/v1/ha/users/{id}", guardedRoute(s, auth::kScopeAdmin, haUserDelete));
}

}  // namespace tarvel::api
