// Administrator recovery routes: recovery codes, security questions and the paired
// app's way to set the administrator password. Recovery and the questions list are open
// (the recovery page is used by someone who cannot sign in); the rest need admin.
#include <vector>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

namespace {

// Body of the open recovery-code route: the one-time recovery code and the new administrator
// password, both handed unchanged to auth's Recover.
struct RecoverBody {
  std::string code;
  std::string password;
};
// Binds the JSON keys "code" and "password" to the two fields under the record name
// api.recoverBody, which readBody uses to fill a RecoverBody.
void jsonFields(base::JsonRecord& r, RecoverBody& b) {
  r.Name("api.recoverBody").Field("code", b.code).Field("password", b.password);
}

// Body of the security-question recovery route; the answers list and the new password go as they
// are to RecoverWithAnswers, which judges them.
struct AnswersBody {
  std::vector<std::string> answers;
  std::string password;
};
void jsonFields(base::JsonRecord& r, AnswersBody& b) {
  r.Name("api.answersBody").Field("answers", b.answers).Field("password", b.password);
}

// Body of PUT questions. current is the present administrator password and is checked before
// anything is stored. questions and answers arrive as two separate lists that SetQuestions checks
// together.
struct QuestionsBody {
  std::string current;
  std::vector<std::string> questions;
  std::vector<std::string> answers;
};
void jsonFields(base::JsonRecord& r, QuestionsBody& b) {
  r.Name("api.questionsBody")
      .Field("current", b.current)
      .Field("questions", b.questions)
      .Field("answers", b.answers);
}

// Body of the paired app's password route: only the new administrator password. No current
// password is asked for, because the caller must instead be a client principal.
struct PasswordOnly {
  std::string password;
};
void jsonFields(base::JsonRecord& r, PasswordOnly& b) {
  r.Name("api.adminPasswordBody").Field("password", b.password);
}

// Shared reply shape {"questions": [...]}. GET uses it, PUT uses it with the list read back from
// auth, and DELETE uses it with an empty list, so the page parses one form.
void writeQuestionsReply(base::ResponseWriter& w, const std::vector<std::string>& q) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("questions", q);
    jw.EndObject();
  });
}

// The steps every open recovery route takes first: the hub's own pages, not the
// offline fallback, a readable body. False when a refusal was written.
template <typename T>
bool recoveryPreamble(Server& s, base::ResponseWriter& w, base::Request& req, T& body) {
  // Origin is checked before the body is read, so a cross-site post is refused without being
  // parsed.
  if (!sameOrigin(req)) {
    writeError(w, 403, "cross_origin", "cross-site request refused");
    return false;
  }
  // A hub in the "local" role answers 409 instead of resetting anything.
  if (s.role() == "local") {
    writeError(w, 409, "offline_readonly", "reset the password on the server once the internet is back");
    return false;
  }
  // The body is read before auth's presence is checked, so a malformed body answers 400 even on a
  // server without auth.
  if (auto st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return false;
  }
  // After this check, callers use s.auth without testing it again.
  if (!s.auth) {
    writeError(w, 409, "unavailable", "recovery codes are not available on this server");
    return false;
  }
  return true;
}

// Open route with no scope guard. On success it sets the new session cookie and the reply tells
// how many recovery codes remain, e.g. {"authenticated":true,"codesLeft":7}.
void recoverAdmin(Server& s, base::ResponseWriter& w, base::Request& req) {
  RecoverBody body;
  if (!recoveryPreamble(s, w, req, body)) return;
  auto cookie = s.auth->Recover(req, body.code, body.password);
  if (!cookie.ok()) {
    const base::Error& e = cookie.error();
    // Auth error codes map to HTTP: throttled is 429, an invalid code is 401 and a weak password
    // is 400. Unavailable is 409 with the server command to run, and anything else is 500.
    if (e.code() == auth::kErrThrottled) {
      writeError(w, 429, "throttled", e.message());
    } else if (e.code() == auth::kErrInvalid) {
      writeError(w, 401, "invalid_code", "this recovery code is not valid (each works once)");
    } else if (e.code() == auth::kErrWeakPassword) {
      writeError(w, 400, "weak_password", e.message());
    } else if (e.code() == auth::kErrUnavailable) {
      writeError(w, 409, "unavailable", "on the server run: sudo tarvel setup-code --reset-admin");
    } else {
      writeError(w, 500, "internal", e.message());
    }
    return;
  }
  // Edge sync starts only after a successful reset; every failed attempt returns above before
  // reaching it.
  s.startEdgeSync();
  // Read after Recover has run, so the count reflects this use.
  int left = s.auth->RecoveryCodesLeft();
  s.log.Warn("administrator password reset with a recovery code", {{"ip", s.auth->ClientIP(req)}, {"left", left}});
  // The cookie header is added before writeJSONWith writes the status and body, since headers
  // cannot follow them.
  w.header().Add("Set-Cookie", cookie->String());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("authenticated", true).Field("codesLeft", left);
    jw.EndObject();
  });
}

// Admin only. A server without auth reports 0 codes instead of an error, and the number is spliced
// into hand-built JSON, e.g. {"left":3}.
void recoveryStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  writeJSONText(w, 200, "{\"left\":" + std::to_string(s.auth ? s.auth->RecoveryCodesLeft() : 0) + "}");
}

// Needs a "user" principal on top of the admin scope, so a client principal holding admin scope is
// refused 403 here.
void recoveryNew(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  if (p == nullptr || p->Kind != "user") {
    writeError(w, 403, "people_only", "sign in with the administrator password to make recovery codes");
    return;
  }
  // Any failure to make codes answers 409 with auth's own message.
  auto codes = s.auth->NewRecoveryCodes();
  if (!codes.ok()) {
    writeError(w, 409, "unavailable", codes.error().message());
    return;
  }
  // Only the maker's name is logged, not the codes.
  s.log.Info("recovery codes made", {{"by", p->Name}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("codes", *codes);
    jw.EndObject();
  });
}

// The counterpart of recoveryNew: only a "client" principal may set the password here, and a
// signed-in user gets 403.
void appSetsAdminPassword(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  if (p == nullptr || p->Kind != "client") {
    writeError(w, 403, "people_only", "only the owner's paired app can do this");
    return;
  }
  // Refused in the "local" role before the body is read.
  if (s.role() == "local") {
    writeError(w, 409, "offline_readonly", "change it once the server is reachable");
    return;
  }
  PasswordOnly body;
  if (auto st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  // A weak password answers 400; any other failure from SetAdminPassword answers 409.
  if (auto st = s.auth->SetAdminPassword(body.password); !st.ok()) {
    if (st.error().code() == auth::kErrWeakPassword) {
      writeError(w, 400, "weak_password", st.error().message());
    } else {
      writeError(w, 409, "unavailable", st.error().message());
    }
    return;
  }
  // Unlike the recovery routes, no cookie is set, and the reply is only {"changed":true}.
  s.log.Warn("administrator password set from a paired app", {{"app", p->Name}});
  s.startEdgeSync();
  writeJSONText(w, 200, "{\"changed\":true}");
}

// Open, so the recovery page can show the questions before sign-in. Only the question texts are
// sent, and the list is empty when the server has no auth.
void questionsGet(Server& s, base::ResponseWriter& w, base::Request&) {
  writeQuestionsReply(w, s.auth ? s.auth->Questions() : std::vector<std::string>{});
}

// Same preamble and flow as recoverAdmin, but it checks answers instead of a code. It also has a
// separate lock state: kErrQuestionsLocked answers 429 "locked", apart from plain throttling.
void recoverQuestions(Server& s, base::ResponseWriter& w, base::Request& req) {
  AnswersBody body;
  if (!recoveryPreamble(s, w, req, body)) return;
  auto cookie = s.auth->RecoverWithAnswers(req, body.answers, body.password);
  if (!cookie.ok()) {
    const base::Error& e = cookie.error();
    const std::string& c = e.code();
    if (c == auth::kErrThrottled) {
      writeError(w, 429, "throttled", e.message());
    } else if (c == auth::kErrQuestionsLocked) {
      writeError(w, 429, "locked", e.message());
    } else if (c == auth::kErrInvalid) {
      // Only wrong answers are logged with the client IP here; other failures are just answered.
      s.log.Warn("wrong security answers", {{"ip", s.auth->ClientIP(req)}});
      writeError(w, 401, "wrong_answers", "the answers are not right");
    } else if (c == auth::kErrWeakPassword) {
      writeError(w, 400, "weak_password", e.message());
    } else if (c == auth::kErrNoQuestions || c == auth::kErrUnavailable) {
      // No questions set and auth unavailable both answer 409 with auth's message.
      writeError(w, 409, "unavailable", e.message());
    } else {
      writeError(w, 500, "internal", e.message());
    }
    return;
  }
  // On success it logs, starts edge sync and sets the cookie. The reply carries no codesLeft,
  // since no recovery code was spent.
  s.log.Warn("administrator password reset with security questions", {{"ip", s.auth->ClientIP(req)}});
  s.startEdgeSync();
  w.header().Add("Set-Cookie", cookie->String());
  writeJSONText(w, 200, "{\"authenticated\":true}");
}

// Setting questions needs a "user" principal and also the current password. The password is
// checked through CheckAdminPassword with the request, which can answer throttled.
void questionsPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  if (p == nullptr || p->Kind != "user") {
    writeError(w, 403, "people_only", "sign in with the administrator password to set security questions");
    return;
  }
  QuestionsBody body;
  if (auto st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (auto st = s.auth->CheckAdminPassword(req, body.current); !st.ok()) {
    // Throttling answers 429; every other password failure reads as a wrong password, 400.
    if (st.error().code() == auth::kErrThrottled) {
      writeError(w, 429, "throttled", st.error().message());
    } else {
      writeError(w, 400, "wrong_password", "the current password is not correct");
    }
    return;
  }
  // Questions are stored only after the password check has passed; a refusal from SetQuestions
  // answers 400 bad_questions.
  if (auto st = s.auth->SetQuestions(body.questions, body.answers); !st.ok()) {
    writeError(w, 400, "bad_questions", st.error().message());
    return;
  }
  s.log.Info("security questions set", {{"by", p->Name}});
  // Replies with the list read back from auth, not with the body's list.
  writeQuestionsReply(w, s.auth->Questions());
}

// Removing questions needs a "user" principal but, unlike questionsPut, no current password.
void questionsDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  if (p == nullptr || p->Kind != "user") {
    writeError(w, 403, "people_only", "sign in with the administrator password");
    return;
  }
  if (auto st = s.auth->ClearQuestions(); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  s.log.Info("security questions removed", {{"by", p->Name}});
  // Replies with an empty list without reading auth back.
  writeQuestionsReply(w, {});
}

using Route = void (*)(Server&, base::ResponseWriter&, base::Request&);

// Adapts a Route to base::Handler by capturing the Server by reference, so the Server must outlive
// the router holding these handlers.
base::Handler bind(Server& s, Route fn) {
  return [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); };
}

}  // namespace

// recover, GET questions and recover-questions carry no scope guard, since their callers cannot
// sign in; the other five routes need admin scope.
void routeRecovery(Router& r, Server& s) {
  r.Handle("POST /api/v1/auth/recover", bind(s, recoverAdmin));
  r.Handle("GET /api/v1/auth/recovery-codes", s.need(auth::kScopeAdmin, bind(s, recoveryStatus)));
  r.Handle("POST /api/v1/auth/recovery-codes", s.need(auth::kScopeAdmin, bind(s, recoveryNew)));
  r.Handle("POST /api/v1/auth/admin-password", s.need(auth::kScopeAdmin, bind(s, appSetsAdminPassword)));
  r.Handle("GET /api/v1/auth/questions", bind(s, questionsGet));
  r.Handle("POST /api/v1/auth/recover-questions", bind(s, recoverQuestions));
  r.Handle("PUT /api/v1/auth/questions", s.need(auth::kScopeAdmin, bind(s, questionsPut)));
  r.Handle("DELETE /api/v1/auth/questions", s.need(auth::kScopeAdmin, bind(s, questionsDelete)));
}

}  // namespace tarvel::api
