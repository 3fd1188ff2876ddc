// The model features of the app's pages: explanations of automations, runs, devices,
// changes, logs, updates, pages and more (POST /api/v1/ai/explain, ai_explain.cc), the
// cached automation sentences and the review before saving (ai_sentences.cc), the home
// brief with the home facts it is written from (GET /api/v1/ai/digest, ai_brief.cc) and
// the suggestion cards with their tickets and dismissal (GET /api/v1/ai/suggestions,
// POST /api/v1/ai/suggestions/dismiss, ai_suggest.cc).
//
// The stores these keep (sentence cache, briefs, suggestion answers and dismissals) are
// the assistant's (ai/assistant.h); no lock is held while the model writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/brief.h"
#include "ai/settings.h"
#include "api/ai.h"
#include "auth/principal.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

// The body of POST /api/v1/ai/explain; every member but kind may be absent.
struct ExplainBody {
  std::string Kind;
  std::string ID;
  std::string Run;
  std::string Text;
  std::optional<base::Json> Config;  // an automation or script configuration
  std::string Lang;
  std::string Period;
  std::int64_t Offset = 0;
};
void jsonFields(base::JsonRecord& r, ExplainBody& b);

// The decimal text of n.
std::string itoa(std::int64_t n);

// The release notes of an "update." entity: Home Assistant's update/release_notes answer
// (20 s), else the entity's release_summary, a line break and its release_url; "" for
// any other id or when neither is known.
std::string releaseNotes(Server& s, const base::Context& ctx, const std::string& entityID);

// POST /api/v1/ai/explain (read scope).
void aiExplain(Server& s, base::ResponseWriter& w, base::Request& req);

// The configuration object of automation id, read in process as p from the editor's
// route; error code "not_found" when it cannot be read.
base::Result<base::Json> automationConfigFor(Server& s, const base::Context& ctx, const auth::Principal& p,
                                             const std::string& id);
// One sentence for one automation (body config, or id for an administrator), cached per
// configuration and language. Errors are model errors (aiFail answers them).
base::Result<std::string> explainAutomation(Server& s, const base::Context& ctx, const auth::Principal& p,
                                            const ai::AISettings& a, const ExplainBody& body);
// Sentences for every automation of the home; answers the request itself.
void explainAll(Server& s, base::ResponseWriter& w, const base::Context& ctx, const auth::Principal& p,
                const ai::AISettings& a, const ExplainBody& body);
// A review of body config before it is saved; not cached.
base::Result<std::string> reviewConfig(Server& s, const base::Context& ctx, const auth::Principal& p,
                                       const ai::AISettings& a, const ExplainBody& body);

// The home's facts for the model as p may see them, and the brief's highlight chips
// (offline, battery, then, for an administrator, update).
struct HomeFacts {
  base::Json facts = base::Json::Object();
  std::vector<ai::Highlight> highlights;
};
HomeFacts homeFacts(Server& s, const base::Context& ctx, const auth::Principal& p, const ai::AISettings& a);

// The brief of the current slot for p in lang: the cached one unless refresh, else a new
// one from the model (cached when it succeeds).
base::Result<ai::Brief> digestFor(Server& s, const base::Context& ctx, const auth::Principal& p,
                                  const std::string& lang, bool refresh, const ai::AISettings& a);

// GET /api/v1/ai/digest (read scope).
void aiDigest(Server& s, base::ResponseWriter& w, base::Request& req);
// GET /api/v1/ai/suggestions and POST /api/v1/ai/suggestions/dismiss (read scope).
void aiSuggestions(Server& s, base::ResponseWriter& w, base::Request& req);
void aiSuggestionDismiss(Server& s, base::ResponseWriter& w, base::Request& req);

// The reply of GET path, served in process as the call's principal, re-encoded as
// compact JSON and cut at max bytes ("…" appended); none when the route fails.
std::optional<std::string> innerText(const AiCall& call, const base::Context& ctx, std::string_view path,
                                     std::size_t max);

// Now on the hub's live clock (the wall clock without one), in the home's time zone.
base::Time liveHomeNow(Server& s);

}  // namespace tarvel::api
