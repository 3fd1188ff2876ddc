// The family members routes: the administrator lists, adds and removes members, resets
// a member's password and replaces its access. All are guarded at admin; the members
// file and its rules belong to the sign-in component (auth/members.h).
#include "api/guard.h"
#include "api/members.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/members.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

// Each route that takes a body decodes it before checking that a sign-in component exists, so a
// malformed body answers 400 even where members are unsupported, while removal checks at once. A
// change goes to s.auth and, on success, starts an edge sync, logs the member with the acting name
// and answers the fresh member list, 201 after an add. memberError turns the sign-in component's
// error codes into an HTTP status and a short code for every changing route. AddBody holds a new
// member's name and password next to its access.
struct AddBody {
  std::string name;
  std::string password;
  auth::MemberAccess access;
};
// Two bindings over one object, so that access members keep their own record's name in
// messages.
base::Status fromJson(const base::Json& j, AddBody& b, base::JsonDecoder& d) {
  // RETURN_IF_ERROR stops at the first binding failure, so access is decoded only after the name
  // and password have bound.
  RETURN_IF_ERROR(base::JsonFields(d, "api.memberAdd").Field("name", b.name).Field("password", b.password).Bind(j));
  return base::fromJson(j, b.access, d);
}

struct PasswordBody {
  std::string password;
};
void jsonFields(base::JsonRecord& r, PasswordBody& b) {
  r.Name("api.memberPassword").Field("password", b.password);
}

void writeMembers(Server& s, base::ResponseWriter& w, int status) {
  // The list is read again after the change so the reply shows what is stored; every caller has
  // already checked s.auth.
  std::vector<auth::MemberInfo> list = s.auth->Members();
  writeJSONWith(w, status, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("members", list);
    jw.EndObject();
  });
}

// The name of whoever made the request, for the log.
std::string by(const base::Request& req) {
  const auth::Principal* p = principal(req);
  // The name is empty when no principal is attached.
  return p != nullptr ? p->Name : "";
}

bool signInMissing(Server& s, base::ResponseWriter& w) {
  // When s.auth is absent, 409 unsupported is written and true returned so the caller stops.
  if (s.auth) return false;
  writeError(w, 409, "unsupported", std::string(auth::kMsgUnsupported));
  return true;
}

void memberList(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<auth::MemberInfo> members;
  bool enabled = false;
  // Listing works without a sign-in component: it answers an empty list with enabled false instead
  // of 409.
  if (s.auth) {
    members = s.auth->Members();
    enabled = s.auth->MembersEnabled();
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("members", members).Field("enabled", enabled);
    jw.EndObject();
  });
}

void memberAdd(Server& s, base::ResponseWriter& w, base::Request& req) {
  AddBody body;
  if (auto st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (signInMissing(s, w)) return;
  if (auto st = s.auth->AddMemberWith(body.name, body.password, std::move(body.access)); !st.ok()) {
    memberError(w, st.error());
    return;
  }
  s.startEdgeSync();
  // The member's name is logged with its surrounding spaces trimmed.
  s.log.Info("family member added", {{"member", std::string(base::TrimSpace(body.name))}, {"by", by(req)}});
  writeMembers(s, w, 201);
}

void memberPassword(Server& s, base::ResponseWriter& w, base::Request& req) {
  PasswordBody body;
  if (auto st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (signInMissing(s, w)) return;
  std::string name = req.PathValue("name");
  if (auto st = s.auth->SetMemberPassword(name, body.password); !st.ok()) {
    memberError(w, st.error());
    return;
  }
  s.startEdgeSync();
  s.log.Info("family member password reset", {{"member", name}, {"by", by(req)}});
  writeJSONText(w, 200, "{\"changed\":true}");
}

void memberAccess(Server& s, base::ResponseWriter& w, base::Request& req) {
  auth::MemberAccess access;
  if (auto st = readBody(req, access); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (signInMissing(s, w)) return;
  std::string name = req.PathValue("name");
  // Guest is read before access is moved into SetMemberAccess, so the log line can still report
  // it.
  bool guest = access.Guest;
  if (auto st = s.auth->SetMemberAccess(name, std::move(access)); !st.ok()) {
    memberError(w, st.error());
    return;
  }
  s.startEdgeSync();
  s.log.Info("family member access changed", {{"member", name}, {"guest", guest}, {"by", by(req)}});
  writeMembers(s, w, 200);
}

void memberRemove(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (signInMissing(s, w)) return;
  std::string name = req.PathValue("name");
  if (auto st = s.auth->RemoveMember(name); !st.ok()) {
    memberError(w, st.error());
    return;
  }
  s.startEdgeSync();
  s.log.Info("family member removed", {{"member", name}, {"by", by(req)}});
  writeMembers(s, w, 200);
}

}  // namespace

void memberError(base::ResponseWriter& w, const base::Error& e) {
  const std::string& code = e.code();
  // Any code not listed answers 500 internal, and the error's own message is passed on in every
  // case; kErrNameTaken, for example, becomes 409 name_taken.
  int status = 500;
  std::string_view out = "internal";
  if (code == auth::kErrBadName) {
    status = 400, out = "bad_name";
  } else if (code == auth::kErrNameTaken) {
    status = 409, out = "name_taken";
  } else if (code == auth::kErrWeakPassword) {
    status = 400, out = "weak_password";
  } else if (code == auth::kErrNoMember) {
    status = 404, out = "not_found";
  } else if (code == auth::kErrBadAccess) {
    status = 400, out = "bad_access";
  } else if (code == auth::kErrUnsupported) {
    status = 409, out = "unsupported";
  }
  writeError(w, status, out, e.message());
}

void routeMembers(Router& r, Server& s) {
  // admin binds the server to a handler and puts it behind the admin scope check.
  auto admin = [&s](void (*h)(Server&, base::ResponseWriter&, base::Request&)) {
    return s.need(auth::kScopeAdmin, [&s, h](base::ResponseWriter& w, base::Request& req) { h(s, w, req); });
  };
  r.Handle("GET /api/v1/members", admin(memberList));
  r.Handle("POST /api/v1/members", admin(memberAdd));
  r.Handle("POST /api/v1/members/{name}/password", admin(memberPassword));
  r.Handle("PUT /api/v1/members/{name}/access", admin(memberAccess));
  r.Handle("DELETE /api/v1/members/{name}", admin(memberRemove));
}

}  // namespace tarvel::api
