// The hub's side of its language model (ai/assistant.h): the gate every AI route passes
// (aiOn), the reply of a failed model call (aiFail), the settings, test, runtime and
// audit routes (routeAI, routes_ai.cc), the check-up route of the assistant's own family
// with the status and ask routes (routeAIFeatures, routes_ai_features.cc), the memo
// routes (routeAIMore, routes_ai_more.cc) and the Plugin API operation by which a
// plugin offers models (aiOfferOps, plugin_ops_ai_offer.cc).
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "ai/settings.h"
#include "api/pluginapi/pluginapi.h"
#include "api/router.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

// The gate of an AI route for one feature key: false once it has answered 409
// "no_model" (AI off) or "feature_off" (the key is in off), true with the settings
// otherwise. The key is not checked against the twelve.
std::pair<bool, ai::AISettings> aiOn(Server& s, base::ResponseWriter& w, std::string_view feature);

// Answers a failed model call: 502 with the model error's code and message, or code
// "model_error" and the error's text for any other error.
void aiFail(base::ResponseWriter& w, const base::Error& err);

// Which phones get the assistant's messages and which daily briefs are pushed
// (ai_push.json in the data directory, read on every use; defaults without one).
struct AIPush {
  std::vector<std::string> Targets;  // notify targets, "notify.<service>"
  std::string Brief = "off";         // "off", "morning" or "both"
  std::string Morning = "07:30";     // HH:MM
  std::string Evening = "21:00";     // HH:MM
  bool Alerts = false;
};
void jsonFields(base::JsonRecord& r, AIPush& p);
// The stored settings over the defaults.
AIPush aiPush(Server& s);
// True for a clock time written exactly HH:MM, 00:00 to 23:59.
bool validClock(std::string_view text);

void routeAI(Router& r, Server& s);
void routeAIFeatures(Router& r, Server& s);
// The remembered memos (routes_ai_more.cc).
void routeAIMore(Router& r, Server& s);

// ai.provider.offer.
void aiOfferOps(Server& s, OpTable& t);

}  // namespace tarvel::api
