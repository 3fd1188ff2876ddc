// Setup assistance (POST /api/v1/assist): a setup page sends the owner's sentence, its
// own context and a topic, and the model answers one JSON object of settings in the
// topic's shape, which goes back to the page unsaved. The context reaches the model
// exactly as the page wrote it.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "ai/assistant.h"
#include "ai/llm.h"
#include "ai/wire.h"
#include "api/ai_proposals.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/notify.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/json_span.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

// Upper bound on the request body handed to readJSONBytes; it leaves room above the 49152-byte
// context and the 1000-byte sentence (50152 together) for the topic, the language and the JSON
// punctuation.
constexpr std::size_t kAssistBody = 65536;
// Counted in bytes of the decoded sentence, before trimming, so a sentence in a script of three
// UTF-8 bytes per character stops at about 333 characters.
constexpr std::size_t kMostTextBytes = 1000;
// Measured on the context member's raw bytes as the page sent them, whitespace and quoting
// included, not on a re-encoded value.
constexpr std::size_t kMostContextBytes = 49152;
// Used both as the model call's own Timeout and as the deadline of the context derived from the
// request, so the two cannot disagree.
constexpr auto kAssistLimit = std::chrono::seconds(90);
// Every validation failure after the body is read gets this one message, whichever check failed.
constexpr char kBadAssist[] = "send a topic, a sentence and the page's context";

// name is compared exactly against the body's topic; instruction opens the system message.
struct Topic {
  std::string_view name;
  std::string_view instruction;
};

// Each topic's task, ending with the shape of the one object the model answers.
constexpr Topic kTopics[] = {
    {"care",
     "Help set up care for someone living alone: the family is told when the day looks wrong (no movement in the "
     "morning, a long quiet daytime, the fridge not opened all day). Use the owner's sentence and the home's "
     "sensors. Reply with one JSON object only: "
     R"({"person":"how to call them in alerts, short, e.g. 奶奶","morningBy":"HH:MM, the latest time movement )"
     R"(is expected, a little after their usual getting-up time","fridge":"id of the fridge door sensor, or )"
     R"(\"\"","entities":["ids of the sensors and lights in the rooms they use; [] means all"],)"
     R"("explain":"2 to 3 short sentences on why"})"},
    {"presence",
     "Help set up look lived-in while away: the lights are switched following last week's real rhythm. Use the "
     "owner's sentence and the home's lights. Reply with one JSON object only: "
     R"({"auto":"true or false: start by itself 30 minutes after everyone left","vacation":"true or false: )"
     R"(start now, whoever is home","lights":["ids of the lights a passer-by would see: living room, bedrooms, )"
     R"(hall; not closets or bathrooms"],"explain":"2 to 3 short sentences on why"})"},
    {"stays",
     "Help create a homestay or rental stay: the guest gets a QR code for some rooms until check-out. Use the "
     "owner's sentence, the rooms, the scenes and the current local time. Reply with one JSON object only: "
     R"({"guest":"a short label, e.g. Mr. Wang·301","from":"YYYY-MM-DDTHH:MM local","to":"YYYY-MM-DDTHH:MM )"
     R"(local, the check-out, 12:00 when not said","rooms":["room ids the guest may use"],"scene":"scene id to )"
     R"(run at check-out, or \"\"","welcome":"a short friendly welcome message; wifi or door codes only if the )"
     R"(owner gave them","explain":"1 to 2 short sentences"})"},
    {"handover",
     "Help hand a smart home over (sold, or new tenants): personal data is cleared, devices and automations stay. "
     "Write a clear checklist from the owner's sentence and what the home has. Reply with one JSON object only: "
     R"({"mode":"sale or tenant","before":["short things to do before handing over"],"after":["what the new )"
     R"(people should do first"],"keep":["what stays for them"],"explain":"1 to 2 short sentences"})"},
    {"recipe",
     "Explain a shared home automation to someone deciding whether to import it. Its devices are placeholders "
     "($1, $2 and so on) with a kind and a name hint in \"slots\". Reply with one JSON object only: "
     R"({"title":"a short name for it","explain":"what it does in 1 to 2 plain sentences, naming the )"
     R"(placeholders by their hints","needs":["the kinds of devices needed, in plain words"]})"},
    {"twin",
     "Label a room of the home's digital twin from its measured object kinds (sizes are hints) and its devices. "
     "The geometry is measured by a LiDAR scanner and is NOT yours to change: never output coordinates, sizes, "
     "angles, walls or outlines. Reply with one JSON object only: "
     R"({"roomType":"one of livingRoom, bedroom, bathroom, kitchen, diningRoom, hallway, office, balcony, )"
     R"(storage, laundry, garage, other","suggestedName":"short room name in the request's language",)"
     R"("confidence":0.0,"objects":[{"id":"an object id from the context","label":"a snake_case label such as )"
     R"(wardrobe, bookshelf, tv_stand, cabinet, desk, coffee_table, dining_table","confidence":0.0}],)"
     R"("automations":[{"title":"...","trigger":"...","conditions":["..."],"actions":[{"entityID":"an entity )"
     R"(from the context","service":"such as turn_on or turn_off"}],"rationale":"...","confidence":0.0}]})"},
    {"developer",
     "Help a non-programmer use the home's open API: propose what to create and give a ready example. Reply with "
     "one JSON object only: "
     R"({"kind":"token or webhook","name":"short name","scope":"read, control or admin: the least that works",)"
     R"("events":["for a webhook: device.state, automation.run, notice"],"example":"one ready command or short )"
     R"(script, a curl command unless the owner asks for another tool, using BASE_URL and TOKEN placeholders",)"
     R"("explain":"2 to 3 short sentences in plain words"})"},
};

// Linear, case-sensitive search; an unknown or empty name gives nullptr, which assist answers with
// 400.
const Topic* topicNamed(std::string_view name) {
  for (const Topic& t : kTopics)
    if (t.name == name) return &t;
  return nullptr;
}

// The context has no field here: it is cut out of the raw bytes so that its text is never
// re-encoded.
struct AssistBody {
  std::string Topic;
  std::string Text;
  std::string Lang;  // the context is read from the body's own bytes (RawMember)
};
void jsonFields(base::JsonRecord& r, AssistBody& b) {
  r.Name("api.assistBody").Field("topic", b.Topic).Field("text", b.Text).Field("lang", b.Lang);
}

// "2026-03-07 08:05 Sat".
std::string localClock(const base::Time& t) {
  // Indexed by c.weekday, so the civil weekday must run 0 to 6 starting from Sunday.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const base::Time::Civil c = t.ToCivil();
  // The usual output, such as "2026-03-07 08:05 Sat", is 20 characters plus the terminator;
  // snprintf cuts anything longer to fit.
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d %s", c.year, c.month, c.day, c.hour, c.minute,
                kDays[c.weekday]);
  return out;
}

void assist(Server& s, base::ResponseWriter& w, base::Request& req) {
  // When the gate is closed the handler returns without writing anything itself, so the reply is
  // aiOn's.
  std::pair<bool, ai::AISettings> gate = aiOn(s, w, "suggest");
  if (!gate.first) return;
  const ai::AISettings& a = gate.second;
  // A body that cannot be read or is over kAssistBody is refused here with the reader's own
  // message, not kBadAssist.
  base::Result<std::string> bytes = readJSONBytes(req, kAssistBody);
  if (!bytes.ok()) return writeError(w, 400, "bad_request", bytes.error().message());
  AssistBody body;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = true});
  // Decoding failure does not return at once, so that it shares one 400 with the checks below.
  const bool decoded = d.Decode(*bytes, body).ok();
  // The context as the page wrote it, so the model reads the page's own bytes.
  const std::string_view context = decoded ? base::RawMember(*bytes, "context").value_or("null") : "";
  // Runs even when decoding failed; body.Topic is then empty and the lookup gives nullptr.
  const Topic* topic = topicNamed(body.Topic);
  // A missing context reads as "null" (4 bytes) and passes; for example a 1001-byte sentence, or a
  // 49153-byte context, is refused.
  if (!decoded || topic == nullptr || body.Text.size() > kMostTextBytes || context.size() > kMostContextBytes)
    return writeError(w, 400, "bad_request", kBadAssist);

  // The rule about ids makes the model pick from the ids the page put in the context rather than
  // invent them.
  std::string system = std::string(topic->instruction) +
                       "\nUse only ids that appear in the context. Write names and explanations in the request's "
                       "language.";
  // An empty lang falls back to the home's language; an empty sentence is replaced by a request
  // for defaults, while a sentence of only spaces is trimmed to nothing and sent as such.
  std::string user = "Request language: " + (body.Lang.empty() ? homeLang(s) : body.Lang) +
                     "\nLocal time: " + localClock(s.assistant().now()) + "\nContext: " + std::string(context) +
                     "\nThe owner says: " +
                     (body.Text.empty() ? std::string("(nothing: propose sensible defaults)")
                                        : std::string(base::TrimSpace(body.Text)));
  ai::LlmRequest call;
  call.Feature = "suggest";
  call.User = callerName(req);
  call.Messages = {ai::textMsg("system", std::move(system)), ai::textMsg("user", std::move(user))};
  // JSON mode is asked for when the model's capabilities are unknown (null Caps) or say JSON is
  // supported.
  call.JSON = !a.Caps || a.Caps->JSON;
  // Caps the answer length, so a long answer may come back cut off and then fail to parse below.
  call.MaxTokens = 900;
  call.Timeout = kAssistLimit;
  // Derived from the request's context, so the call stops at 90 seconds or when the request itself
  // is cancelled.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kAssistLimit);
  base::Result<ai::LlmReply> reply = s.assistant().llm(ctx, call, a);
  // Called straight after the call to release the timer, before any reply is written.
  cancel();
  if (!reply.ok()) return aiFail(w, reply.error());
  // An answer that holds no readable JSON object is reported as 502, since the fault lies
  // upstream.
  base::Result<base::Json> result = ai::jsonObject(reply->Text);
  if (!result.ok()) return writeError(w, 502, "unreadable", "the model's answer could not be read; try again");
  // Sends {"result": the model's object, "model": the configured model}; nothing is stored.
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("result", *result);
    jw.Field("model", a.Model);
    jw.EndObject();
  });
}

}  // namespace

// Only administrator-scoped callers reach assist, through guardedRoute.
void routeAssist(Router& r, Server& s) { r.Handle("POST /api/v1/assist", guardedRoute(s, auth::kScopeAdmin, assist)); }

}  // namespace tarvel::api
