// The assistant's remembered memos over HTTP (ai/memo.h): list, add and delete. None of
// the three looks at whether the AI or the memory feature is on.
#include <algorithm>

#include "ai/assistant.h"
#include "ai/memo.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"

namespace tarvel::api {

namespace {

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
  bool shared = body.Shared && auth::Can(p, auth::kScopeAdmin);
  base::Result<ai::Memo> memo = s.assistant().memos().add(p->Name, body.Text, shared);
  if (!memo.ok()) {
    const base::Error& e = memo.error();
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

}  // namespace

void routeAIMore(Router& r, Server& s) {
  r.Handle("GET /api/v1/ai/memory", guardedRoute(s, auth::kScopeRead, aiMemoryList));
  r.Handle("POST /api/v1/ai/memory", guardedRoute(s, auth::kScopeRead, aiMemoryAdd));
  r.Handle("DELETE /api/v1/ai/memory/{id}", guardedRoute(s, auth::kScopeRead, aiMemoryDelete));
}

}  // namespace tarvel::api
