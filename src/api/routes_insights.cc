// The insights routes:
//   GET  /api/v1/insights            the list in the language of ?lang (read scope)
//   POST /api/v1/insights/dismiss    puts one card aside for a number of hours (read
//                                    scope; a safety card needs the admin scope)
//   GET  /api/v1/insights/settings   the switched-off rules and the rule names (admin)
//   PUT  /api/v1/insights/settings   writes the switched-off rules (admin)
#include <algorithm>

#include "api/guard.h"
#include "api/habits.h"
#include "api/insights.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"

namespace tarvel::api {

namespace {

// Used whenever the requested hours fall outside 1 to kMaxDismissHours, including a missing value
// of 0.
constexpr std::int64_t kDefaultDismissHours = 24;
constexpr std::int64_t kMaxDismissHours = 720;

struct InsightsReply {
  std::vector<Insight> List;
  std::int64_t LearnedDays = 0;
  base::Time At;
};
void jsonFields(base::JsonRecord& r, InsightsReply& v) {
  r.Name("api.insightsReply").Field("insights", v.List).Field("learnedDays", v.LearnedDays).Field("at", v.At);
}

struct DismissBody {
  std::string ID;
  std::int64_t Hours = 0;
};
void jsonFields(base::JsonRecord& r, DismissBody& b) {
  r.Name("api.insightDismiss").Field("id", b.ID).Field("hours", b.Hours);
}

struct SettingsReply {
  LightSettings Settings;
  std::vector<std::string> Rules;
};
// When writing, rules is added only if non-empty, so the PUT reply, which passes no rules, carries
// only settings.
void jsonFields(base::JsonRecord& r, SettingsReply& v) {
  r.Name("api.lightSettingsReply").Field("settings", v.Settings);
  if (r.reading() || !v.Rules.empty()) r.Field("rules", v.Rules);
}

// Runs any due evaluation first, so the list reflects the current time. It then copies each
// insight whose id is not in the dismissed map, with text in the requested language. LearnedDays
// is the largest day count across the stats.
void insightsGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  lightEvalDue(s, lightNow(s));
  const std::string lang = req.Query("lang");
  // The reply is built and written inside the With callback, against the same state the evaluation
  // just updated.
  s.light.With(s.setupDir, [&](LightState& st) {
    InsightsReply reply;
    for (const Insight& in : st.insights) {
      if (st.dismissed.contains(in.ID)) continue;
      Insight shown = in;
      shown.Text = lightText(lang, in);
      reply.List.push_back(std::move(shown));
    }
    for (const auto& [_, days] : st.stats.Days) reply.LearnedDays = std::max(reply.LearnedDays, days);
    reply.At = st.evalAt;
    writeJSON(w, 200, reply);
  });
}

// Puts one insight aside until a computed end time. A body with no id is a 400.
void insightDismiss(Server& s, base::ResponseWriter& w, base::Request& req) {
  DismissBody body;
  if (!readBody(req, body).ok() || body.ID.empty()) {
    writeError(w, 400, "bad_request", "id");
    return;
  }
  // Silencing a leak or gas alarm silences it for everybody.
  if (body.ID.starts_with("safety|")) {
    const auth::Principal* p = principal(req);
    if (p == nullptr || p->Scope < auth::kScopeAdmin) {
      writeError(w, 403, "forbidden", "administrators only");
      return;
    }
  }
  // The value is clamped to the default rather than the limit. For example, 48 stays 48, while 0,
  // -5 and 1000 all become 24.
  const std::int64_t hours = body.Hours >= 1 && body.Hours <= kMaxDismissHours ? body.Hours : kDefaultDismissHours;
  const base::Time end = lightNow(s).Add(std::chrono::duration_cast<base::Duration>(std::chrono::hours(hours)));
  // The end time is keyed by id, so dismissing the same card again replaces its earlier end time.
  s.light.With(s.setupDir, [&](LightState& st) { st.dismissed[body.ID] = end; });
  // A habit card is also dismissed in the habit store, using the id after the six-character
  // "habit|" prefix. The result of that call is ignored.
  if (body.ID.starts_with("habit|")) (void)dismissHabit(s, body.ID.substr(6));
  writeTrue(w, 200, "dismissed");
}

void lightSettingsGet(Server& s, base::ResponseWriter& w, base::Request&) {
  // Returns the saved settings together with the full list of rule names the client may switch
  // off.
  writeJSON(w, 200, SettingsReply{{lightSettings(s.setupDir)}, lightRules()});
}

void lightSettingsPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  LightSettings body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  const std::vector<std::string>& rules = lightRules();
  // Names that are not known rules are removed before saving, so only valid rules are stored and
  // echoed back.
  std::erase_if(body.Off, [&](const std::string& r) { return std::find(rules.begin(), rules.end(), r) == rules.end(); });
  if (base::Status st = saveLightSettings(s.setupDir, body.Off); !st.ok()) {
    writeError(w, 500, "save_failed", st.error().message());
    return;
  }
  // After a successful save, the stored evaluation time is reset to the zero time.
  s.light.With(s.setupDir, [](LightState& st) { st.evalAt = base::Time{}; });
  writeJSON(w, 200, SettingsReply{std::move(body), {}});
}

}  // namespace

void routeLight(Router& r, Server& s) {
  // Pairs a scope with a handler. Insight reads and dismissals need only the read scope, while
  // settings need admin.
  auto at = [&s](int scope, void (*h)(Server&, base::ResponseWriter&, base::Request&)) {
    return s.need(scope, [&s, h](base::ResponseWriter& w, base::Request& req) { h(s, w, req); });
  };
  r.Handle("GET /api/v1/insights", at(auth::kScopeRead, insightsGet));
  r.Handle("POST /api/v1/insights/dismiss", at(auth::kScopeRead, insightDismiss));
  r.Handle("GET /api/v1/insights/settings", at(auth::kScopeAdmin, lightSettingsGet));
  r.Handle("PUT /api/v1/insights/settings", at(auth::kScopeAdmin, lightSettingsPut));
}

}  // namespace tarvel::api
