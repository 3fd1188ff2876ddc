// Suggestion cards (GET /api/v1/ai/suggestions): the model writes at most five from
// the home facts, habits and devices; an action card's acceptable device actions become
// held changes ("tickets") that the person confirms with a tap. Dismissed keys
// (POST /api/v1/ai/suggestions/dismiss) never come back, for anyone.
#include <algorithm>
#include <string>
#include <vector>

#include "ai/assistant.h"
#include "ai/explain.h"
#include "ai/llm.h"
#include "ai/suggest.h"
#include "ai/tooltext.h"
#include "api/actions.h"
#include "api/ai.h"
#include "api/ai_agent.h"
#include "api/ai_features.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/held.h"
#include "api/reply.h"
#include "api/risk.h"
#include "api/server.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// The loop in aiSuggestions stops once five cards are kept. Extra cards from the model are
// dropped, even though the prompt already asks for at most 5.
constexpr std::size_t kMostCards = 5;
// This is the most devices aiDevices puts into the facts the model sees.
constexpr std::size_t kMostDevices = 120;
// This is the byte budget passed to innerText for the habits text taken from the suggestions
// route.
constexpr std::size_t kHabitsBytes = 3000;
constexpr std::size_t kMostKeyBytes = 100;
// Only dismissals newer than 30 days are listed to the model in dismissedBefore. Older dismissed
// keys are still filtered out of every answer, because that filter reads the whole dismissed map.
constexpr auto kShownDismissals = std::chrono::hours(24 * 30);

// The text ends in "Answer in " so that the language from answerLanguage follows it directly, and
// kSuggestShape is appended after that.
const char* const kSuggestSystem =
    "You suggest what this home could do better, from the facts. At most 5 useful, concrete ideas, most useful "
    "first:\n"
    "a habit worth turning into an automation, something left on or open while nobody is home, preparing for the "
    "weather, a battery to change. No idea whose key is in dismissedBefore. Nothing generic. Answer in ";
const char* const kSuggestShape =
    R"( with JSON only: {"cards":[{"key":"short stable id like off-when-away-living-light","title":"...","body":"...",)"
    R"("kind":"action|automation|info","actions":[{"device_id":"...","action":"turnOff","params":{}}],)"
    R"("automation":"for kind automation: the automation in one sentence"}]}. )"
    "kind action only for things to do right now with the devices listed (ids from devices).";

// This is the body of the dismiss request: a single "key" field read under the record name
// api.suggestionDismiss.
struct DismissBody {
  std::string Key;
};
void jsonFields(base::JsonRecord& r, DismissBody& b) { r.Name("api.suggestionDismiss").Field("key", b.Key); }

// The held changes of an action card's acceptable actions: an online device of the
// home, a risk below high and an action the device lists.
std::vector<std::string> ticketsFor(Server& s, const auth::Principal& p, const ai::ModelCard& card) {
  std::vector<std::string> out;
  if (s.store == nullptr) return out;
  for (const ai::ModelAction& a : card.Actions) {
    auto found = s.store->Device(a.DeviceID);
    if (!found) continue;
    const model::Device& d = found->first;
    if (!d.Online || aiRisk(d, a.Action) == "high") continue;
    if (std::find(d.Actions.begin(), d.Actions.end(), a.Action) == d.Actions.end()) continue;
    // Params that are missing or not an object become an empty object, so the held request and
    // actionText always get an object.
    base::Json params = a.Params.is_object() ? a.Params : base::Json::Object();
    std::string text = actionText(d, a.Action, params);
    out.push_back(holdPut(s, HeldStore::kPending, heldOwner(p), d.ID, {model::ActionRequest{a.Action, params}},
                          std::move(text), nullptr, nullptr));
  }
  return out;
}

}  // namespace

// The flow is: check the AI gate, serve the cached answer if there is one, gather facts, make one
// model call, filter and shape the cards, then cache and reply. An empty or unreadable model
// answer still returns 200.
void aiSuggestions(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::pair<bool, ai::AISettings> gate = aiOn(s, w, "suggest");
  if (!gate.first) return;
  const ai::AISettings& a = gate.second;
  const auth::Principal& p = *principal(req);
  const std::string lang = req.Query("lang");
  ai::Suggestions& store = s.assistant().suggestions();
  // The cache key joins the language key with the held owner, so each person and language keeps a
  // separate cached answer.
  const std::string key = std::string(ai::langKey(lang)) + "|" + heldOwner(p);
  const base::Time now = liveHomeNow(s);
  // Any non-empty refresh query value skips the cache and always calls the model again.
  if (req.Query("refresh").empty())
    if (std::optional<ai::SuggestAnswer> hit = store.cached(key, now)) return writeJSON(w, 200, *hit);

  const bool admin = auth::Can(&p, auth::kScopeAdmin);
  base::Json facts = homeFacts(s, req.ctx, p, a).facts;
  const AiCall call{&s, p, lang, a};
  // Habits are added only for admins whose settings are Local or allow history. If innerText
  // yields nothing, the facts simply have no habits field.
  if (admin && (a.Local || a.Privacy.History))
    if (std::optional<std::string> habits = innerText(call, req.ctx, "/api/v1/suggestions", kHabitsBytes))
      facts.Set("habits", *habits);
  facts.Set("devices", aiDevices(s, &p, "", "", "", kMostDevices));
  base::Json before = base::Json::Array();
  for (const auto& [k, at] : store.dismissed())
    if (now.Sub(at) <= kShownDismissals) before.Push(k);
  facts.Set("dismissedBefore", std::move(before));
  // Tickets are made only for people with the control scope when the "act" feature is on. For
  // anyone else, action cards are shown as plain info.
  const bool mayAct = auth::Can(&p, auth::kScopeControl) && a.FeatureOn("act");

  base::Result<std::string> reply =
      oneShot(s, req.ctx, p, "suggest", kSuggestSystem + ai::answerLanguage(lang) + kSuggestShape,
              "Facts: " + ai::modelJSON(facts), 1800, true, a);
  if (!reply.ok()) return aiFail(w, reply.error());
  ai::ModelCards cards;
  // The first JSON object is pulled out of the reply text and bound loosely (strict off) into
  // ModelCards.
  base::Result<base::Json> object = ai::jsonObject(*reply);
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  base::Status read = object.ok() ? d.Bind(*object, cards) : base::Status(object.error());
  // An answer that cannot be read is logged and answered with an empty SuggestAnswer. It is not
  // cached, so the next request asks the model again.
  if (!read.ok()) {
    s.log.Warn("ai suggestions: the model's answer is not JSON", {{"err", read.error().message()}});
    const ai::SuggestAnswer none;
    return writeJSON(w, 200, none);
  }

  const std::map<std::string, base::Time> dismissed = store.dismissed();
  ai::SuggestAnswer answer;
  answer.Model = a.Model;
  for (const ai::ModelCard& c : cards.Cards) {
    if (answer.Cards.size() == kMostCards) break;
    // Cards whose key was dismissed, and cards with no title, are skipped. This applies even if
    // the model ignored dismissedBefore.
    if (dismissed.contains(c.Key) || c.Title.empty()) continue;
    ai::Card out{c.Key, c.Title, c.Body, c.Kind, "", std::nullopt};
    // Automation cards are kept only for admins. Action cards fall back to "info" when the person
    // may not act or when every action was rejected. Example: two actions whose devices are both
    // offline give no tickets, so the card shows as info. Any other kind passes through unchanged.
    if (c.Kind == "automation") {
      if (!admin) continue;
      out.Automation = c.Automation;
    } else if (c.Kind == "action") {
      if (mayAct) {
        out.Tickets = ticketsFor(s, p, c);
        if (out.Tickets->empty()) out.Kind = "info";
      } else {
        out.Kind = "info";
      }
    }
    answer.Cards.push_back(std::move(out));
  }
  // The filtered answer is cached under the same person-and-language key.
  store.store(key, now, answer);
  writeJSON(w, 200, answer);
}

void aiSuggestionDismiss(Server& s, base::ResponseWriter& w, base::Request& req) {
  DismissBody body;
  // This reference points at body.Key, so it sees the value filled in by readBodyN below.
  const std::string& key = body.Key;
  // Bodies larger than 64 KiB, or bodies that do not bind, get 400.
  if (!readBodyN(req, body, 64 * 1024).ok()) return writeError(w, 400, "bad_request", "which suggestion?");
  if (key.empty() || key.size() > kMostKeyBytes) return writeError(w, 400, "bad_request", "which suggestion?");
  // Dismissal is recorded under the key alone with the home's current time, so it affects every
  // person's later answers.
  if (base::Status st = s.assistant().suggestions().dismiss(key, liveHomeNow(s)); !st.ok())
    return writeError(w, 500, "internal", st.error().message());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("dismissed", key);
    jw.EndObject();
  });
}

}  // namespace tarvel::api
