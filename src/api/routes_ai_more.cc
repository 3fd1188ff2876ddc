// The assistant's remembered memos over HTTP (ai/memo.h): list, add and delete. None of
// the three looks at whether the AI or the memory feature is on.
#include <algorithm>

#include <chrono>
#include <cstdio>

#include "ai/assistant.h"
#include "ai/memo.h"
#include "api/ai_features.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/notify.h"
#include "api/people.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json_record.h"

namespace tarvel::api {

namespace {

// Lists the memos the caller may see, newest first by At; stable_sort keeps the store's order
// among memos with equal times. The on flag is only reported beside them.
void aiMemoryList(Server& s, base::ResponseWriter& w, base::Request& req) {
  ai::Assistant& a = s.assistant();
  std::vector<ai::Memo> memos = a.memos().visibleTo(callerName(req));
  std::stable_sort(memos.begin(), memos.end(), [](const ai::Memo& x, const ai::Memo& y) { return x.At > y.At; });
  bool on = a.settings().FeatureOn("memory");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("memories", memos);
    jw.Field("on", on);
    jw.EndObject();
  });
}

struct MemoBody {
  std::string Text;
  bool Shared = false;
};
void jsonFields(base::JsonRecord& r, MemoBody& b) { r.Name("api.memoBody").Field("text", b.Text).Field("shared", b.Shared); }

void aiMemoryAdd(Server& s, base::ResponseWriter& w, base::Request& req) {
  MemoBody body;
  if (base::Status st = readBodyN(req, body, 64 * 1024); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  const auth::Principal* p = principal(req);
  // Only an administrator can share a memo; a non-admin's shared request is stored as private
  // instead of being refused.
  bool shared = body.Shared && auth::Can(p, auth::kScopeAdmin);
  base::Result<ai::Memo> memo = s.assistant().memos().add(p->Name, body.Text, shared);
  if (!memo.ok()) {
    const base::Error& e = memo.error();
    // bad_memory from the store counts as a bad request and maps to 400; any other code is treated
    // as a server failure.
    writeError(w, e.code() == "bad_memory" ? 400 : 500, e.code(), e.message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("memory", *memo);
    jw.EndObject();
  });
}

void aiMemoryDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  // The store decides ownership from the name and the admin flag. An error result is a failure
  // (500), and an empty optional means no memo was removed for that id and caller (404).
  base::Result<std::optional<ai::Memo>> gone =
      s.assistant().memos().remove(p->Name, auth::Can(p, auth::kScopeAdmin), req.PathValue("id"));
  if (!gone.ok()) {
    writeError(w, 500, "internal", gone.error().message());
    return;
  }
  if (!*gone) {
    writeError(w, 404, "not_found", "no such memory");
    return;
  }
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("deleted", true);
    jw.EndObject();
  });
}

constexpr char kPushFile[] = "ai_push.json";

// Empty when the hub has no setup directory; aiPush then gives defaults and aiPushPut refuses to
// save.
std::string pushPath(Server& s) { return s.setupDir.empty() ? "" : s.setupDir + "/" + kPushFile; }

void aiPushGet(Server& s, base::ResponseWriter& w, base::Request&) {
  AIPush push = aiPush(s);
  bool on = s.assistant().settings().FeatureOn("push");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("push", push);
    jw.Field("on", on);
    jw.EndObject();
  });
}

// Normalizes the posted settings, keeps only targets the notify services currently offer, saves
// them to the push file and returns what was stored.
void aiPushPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  AIPush push;
  // Cleared so that a body omitting brief or a time falls through the checks below to off, 07:30
  // or 21:00, rather than keeping the struct's own defaults.
  push.Brief.clear();
  push.Morning.clear();
  push.Evening.clear();
  if (base::Status st = readBodyN(req, push, 65536); !st.ok())
    return writeError(w, 400, "bad_request", st.error().message());
  // Any other brief value, an empty one included, becomes off.
  if (push.Brief != "off" && push.Brief != "morning" && push.Brief != "both") push.Brief = "off";
  if (!validClock(push.Morning)) push.Morning = "07:30";
  if (!validClock(push.Evening)) push.Evening = "21:00";
  std::vector<std::string> offered;
  {
    // The service list gets at most 10 seconds. If it fails or times out, offered stays empty and
    // every target is dropped.
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(10));
    if (base::Result<std::vector<family::CatalogItem>> got = notifyServices(s, ctx); got.ok())
      for (const family::CatalogItem& item : *got) offered.push_back(item.ID);
    cancel();
  }
  std::vector<std::string> kept;
  for (const std::string& t : push.Targets)
    if (std::find(offered.begin(), offered.end(), t) != offered.end()) kept.push_back(t);
  push.Targets = std::move(kept);
  // Written as indented JSON. A failed encode, a missing data directory and a failed durable write
  // all answer 500 save_failed.
  base::JsonWriter jw(base::JsonWriteOptions{.indent = 2, .escape_html = false, .final_newline = true});
  toJson(push, jw);
  base::Result<std::string> text = jw.Finish();
  base::Status st = text.ok() ? (pushPath(s).empty() ? base::Status(base::Error("the hub has no data directory"))
                                                     : base::WriteFileDurable(pushPath(s), *text))
                              : base::Status(text.error());
  if (!st.ok()) return writeError(w, 500, "save_failed", st.error().message());
  writeJSONWith(w, 200, [&](base::JsonWriter& out) {
    out.BeginObject();
    out.Field("push", push);
    out.EndObject();
  });
}

// The push test's brief is asked as the hub itself, with an administrator's facts.
const auth::Principal& systemPrincipal() {
  static const auth::Principal p{"service", "", "system", auth::kScopeAdmin, false, std::nullopt};
  return p;
}

// Sends a brief to the saved targets right away. It needs the push feature on (aiOn answers
// otherwise) and at least one target, or it answers 409. A failed digest goes through aiFail and a
// failed send is 502.
void aiPushTest(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ok, settings] = aiOn(s, w, "push");
  if (!ok) return;
  AIPush push = aiPush(s);
  if (push.Targets.empty()) return writeError(w, 409, "no_targets", "choose at least one phone first");
  base::Result<ai::Brief> brief = digestFor(s, req.ctx, systemPrincipal(), homeLang(s), true, settings);
  if (!brief.ok()) return aiFail(w, brief.error());
  NotifyMessage m;
  m.Cat = "test";
  m.Targets = push.Targets;
  m.Text = brief->Text;
  if (base::Status st = notify(s, req.ctx, m); !st.ok())
    return writeError(w, 502, "backend_error", st.error().message());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // Returns the exact text that was sent.
    jw.Field("sent", brief->Text);
    jw.EndObject();
  });
}

}  // namespace

void jsonFields(base::JsonRecord& r, AIPush& p) {
  r.Name("api.AIPush")
      .Field("targets", p.Targets)
      .Field("brief", p.Brief)
      .Field("morning", p.Morning)
      .Field("evening", p.Evening)
      .Field("alerts", p.Alerts);
}

// Accepts only 24-hour HH:MM with two digits each. sscanf alone would take "+7:30" or " 7:30"
// (five characters, h = 7), but printing back gives "07:30", which differs, so the round trip
// rejects them. "24:00" fails the range check.
bool validClock(std::string_view text) {
  int h = 0, m = 0;
  char back[8];
  if (text.size() != 5 || std::sscanf(std::string(text).c_str(), "%2d:%2d", &h, &m) != 2) return false;
  if (h < 0 || h > 23 || m < 0 || m > 59) return false;
  std::snprintf(back, sizeof back, "%02d:%02d", h, m);
  return text == back;
}

// Any failure, from no data directory to an unreadable or undecodable file, yields a default
// AIPush. Decoding goes into a copy, so a partly decoded file never reaches the result.
AIPush aiPush(Server& s) {
  AIPush push;
  if (pushPath(s).empty()) return push;
  // The read is limited to 1 << 20 bytes, which is 1 MiB.
  base::Result<std::string> text = base::ReadFileLimited(pushPath(s), 1 << 20);
  if (!text.ok()) return push;
  AIPush read = push;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = true});
  if (d.Decode(*text, read).ok()) push = std::move(read);
  return push;
}

// Push settings are admin only. Memory routes need just read and leave who may see or remove a
// memo to the memo store's name and admin checks.
void routeAIMore(Router& r, Server& s) {
  r.Handle("GET /api/v1/ai/push", guardedRoute(s, auth::kScopeAdmin, aiPushGet));
  r.Handle("PUT /api/v1/ai/push", guardedRoute(s, auth::kScopeAdmin, aiPushPut));
  r.Handle("POST /api/v1/ai/push/test", guardedRoute(s, auth::kScopeAdmin, aiPushTest));
  r.Handle("GET /api/v1/ai/memory", guardedRoute(s, auth::kScopeRead, aiMemoryList));
  r.Handle("POST /api/v1/ai/memory", guardedRoute(s, auth::kScopeRead, aiMemoryAdd));
  r.Handle("DELETE /api/v1/ai/memory/{id}", guardedRoute(s, auth::kScopeRead, aiMemoryDelete));
}

}  // namespace tarvel::api
