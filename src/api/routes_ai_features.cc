// The assistant's own routes: the model check-up, the assistant's state for the app
// (GET /api/v1/ai/status), one conversation turn (POST /api/v1/ai/ask), the
// confirmation and undo of held changes (held.h), the explanations, the home brief and
// the suggestion cards (ai_features.h), and the model's proposals of device names and
// rooms, home pages and camera answers (ai_proposals.h).
#include <map>
#include <string>
#include <vector>

#include "ai/agent.h"
#include "ai/assistant.h"
#include "ai/text.h"
#include "api/ai_agent.h"
#include "api/ai_features.h"
#include "api/ai_proposals.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/held.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

// Runs only when the model is enabled. The check-up result is stored with storeCaps before it is
// logged or returned, so a failed store answers 500 and the caller gets no caps.
void aiCheckup(Server& s, base::ResponseWriter& w, base::Request& req) {
  ai::Assistant& a = s.assistant();
  ai::AISettings settings = a.settings();
  if (!settings.Enabled) {
    writeError(w, 409, "no_model", "connect a language model on the Intelligence page first");
    return;
  }
  // principal may be null here; the check-up then runs with an empty name.
  const auth::Principal* p = principal(req);
  ai::AICaps caps = a.runCheckup(req.ctx, p ? p->Name : "", settings);
  if (base::Status st = a.storeCaps(caps); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  s.log.Info("model checkup", {{"model", caps.Model},
                               {"tools", caps.Tools},
                               {"json", caps.JSON},
                               {"vision", caps.Vision},
                               {"ms", caps.LatencyMs}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("caps", caps);
    jw.EndObject();
  });
}

// Reports the stored settings without running the model; caps appear only after a check-up has
// stored them.
void aiStatus(Server& s, base::ResponseWriter& w, base::Request& req) {
  ai::AISettings a = s.assistant().settings();
  const auth::Principal* p = principal(req);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("enabled", a.Enabled);
    jw.Field("model", a.Model);
    jw.Field("local", a.Local);
    jw.Key("features");
    jw.BeginObject();
    // Sends one boolean per key from ai::featureKeys, so the app sees every feature, whether on or
    // off.
    for (std::string_view k : ai::featureKeys()) jw.Field(k, a.FeatureOn(k));
    jw.EndObject();
    // Acting needs both the caller's control scope and the act feature; either one alone gives
    // false.
    jw.Field("canAct", auth::Can(p, auth::kScopeControl) && a.FeatureOn("act"));
    jw.Field("privacy", a.Privacy);
    if (a.Caps) {
      jw.Key("caps");
      jw.BeginObject();
      jw.Field("tools", a.Caps->Tools);
      jw.Field("json", a.Caps->JSON);
      jw.Field("vision", a.Caps->Vision);
      jw.Field("latencyMs", a.Caps->LatencyMs);
      jw.EndObject();
    }
    jw.EndObject();
  });
}

struct AskMessage {
  std::string Role;
  std::string Content;
};
void jsonFields(base::JsonRecord& r, AskMessage& m) { r.Name("api.askMessage").Field("role", m.Role).Field("content", m.Content); }

struct AskBody {
  std::vector<AskMessage> Messages;
  std::string Lang;
  std::optional<std::map<std::string, std::string>> Context;
};
void jsonFields(base::JsonRecord& r, AskBody& b) {
  r.Name("api.askBody").Field("messages", b.Messages).Field("lang", b.Lang).Field("context", b.Context);
}

// Turns the client's transcript into the model history, runs one agent turn, and returns the reply
// with the trail's done, pending and used lists.
void aiAsk(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Not a structured binding: the reply's writer below captures the settings.
  std::pair<bool, ai::AISettings> gate = aiOn(s, w, "ask");
  if (!gate.first) return;
  const ai::AISettings& settings = gate.second;
  AskBody body;
  if (base::Status st = readBodyN(req, body, 64 * 1024); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  std::vector<ai::LlmMsg> kept;
  // Only user and assistant turns with non-blank text survive, so other roles sent by the client
  // are dropped. Each kept text is cut with ai::cutText at 2000.
  for (const AskMessage& m : body.Messages) {
    if ((m.Role != "user" && m.Role != "assistant") || base::TrimSpace(m.Content).empty()) continue;
    kept.push_back(ai::textMsg(m.Role, ai::cutText(m.Content, 2000)));
  }
  // Keeps the newest 16 turns: with 20 kept, the first 4 are erased.
  if (kept.size() > 16) kept.erase(kept.begin(), kept.end() - 16);
  ai::HistoryRecord history = ai::historyRecord(std::move(kept));
  // The trimmed history must end on a user turn, or there is nothing to answer; a transcript whose
  // last kept turn is the assistant's gets 400.
  if (history.messages.empty() || history.messages.back().Role != "user") {
    writeError(w, 400, "bad_text", "ask something");
    return;
  }
  const auth::Principal& p = *principal(req);
  // history.note is appended after the text from askSystem, which gets the context map only when
  // the body carried one.
  std::string system = askSystem(s, p, body.Lang, body.Context ? &*body.Context : nullptr) + history.note;
  AgentAnswer answer =
      runAgent(s, req.ctx, p, "ask", body.Lang, std::move(system), history.messages, std::nullopt, settings, 12);
  // A failed agent run is answered through aiFail and sends no trail.
  if (!answer.reply.ok()) {
    aiFail(w, answer.reply.error());
    return;
  }
  ai::TrailLists trail = answer.trail->lists();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("reply", *answer.reply);
    jw.Field("done", trail.done);
    jw.Field("pending", trail.pending);
    jw.Field("used", trail.used);
    jw.Field("model", settings.Model);
    jw.EndObject();
  });
}

}  // namespace

// Scopes rise with effect: reading, asking and the cards need read, confirming or undoing held
// changes needs control, and the check-up and device organizing need admin.
void routeAIFeatures(Router& r, Server& s) {
  r.Handle("POST /api/v1/intelligence/ai/checkup", guardedRoute(s, auth::kScopeAdmin, aiCheckup));
  r.Handle("GET /api/v1/ai/status", guardedRoute(s, auth::kScopeRead, aiStatus));
  r.Handle("POST /api/v1/ai/ask", guardedRoute(s, auth::kScopeRead, aiAsk));
  r.Handle("POST /api/v1/ai/confirm", guardedRoute(s, auth::kScopeControl, aiConfirm));
  r.Handle("POST /api/v1/ai/undo", guardedRoute(s, auth::kScopeControl, aiUndo));
  r.Handle("POST /api/v1/ai/explain", guardedRoute(s, auth::kScopeRead, aiExplain));
  r.Handle("GET /api/v1/ai/digest", guardedRoute(s, auth::kScopeRead, aiDigest));
  r.Handle("POST /api/v1/ai/organize", guardedRoute(s, auth::kScopeAdmin, aiOrganize));
  r.Handle("POST /api/v1/ai/organize/apply", guardedRoute(s, auth::kScopeAdmin, aiOrganizeApply));
  r.Handle("GET /api/v1/ai/suggestions", guardedRoute(s, auth::kScopeRead, aiSuggestions));
  r.Handle("POST /api/v1/ai/suggestions/dismiss", guardedRoute(s, auth::kScopeRead, aiSuggestionDismiss));
  r.Handle("POST /api/v1/ai/layout", guardedRoute(s, auth::kScopeRead, aiLayout));
  r.Handle("POST /api/v1/ai/camera", guardedRoute(s, auth::kScopeRead, aiCamera));
}

}  // namespace tarvel::api
