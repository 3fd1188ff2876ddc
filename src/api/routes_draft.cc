// Configurations of automations, scenes and scripts written by the language model for
// the administrator's editors (editor/draft.h): the model is given a picture of the home
// and the request, its answer is read, checked with the editor's own rules and refused
// when it would unlock, disarm or open a garage door. Nothing is saved here.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/assistant.h"
#include "api/assistant.h"
#include "api/draft.h"
#include "api/guard.h"
#include "api/people.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/gofmt.h"
#include "base/json_record.h"
#include "base/text.h"
#include "editor/editor.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// kDraftLimit bounds the whole language model call. kNotifyLimit bounds only the notify lookup
// made while the home picture is built, so a slow lookup cannot use up the model's time.
constexpr auto kDraftLimit = std::chrono::seconds(90);
constexpr auto kNotifyLimit = std::chrono::seconds(10);
// Passed as call.MaxTokens, so the model's answer is capped at this many tokens.
constexpr int kDraftTokens = 2500;

// The request body. Current, a JSON configuration, is used in preference to CurrentYaml when both
// are sent. A Kind other than "script" or "scene" is treated as "automation".
struct DraftBody {
  std::string Text;
  std::string Kind;
  std::optional<base::Json> Current;
  std::string CurrentYaml;
};
// The JSON keys readBodyN uses to fill a DraftBody.
void jsonFields(base::JsonRecord& r, DraftBody& b) {
  r.Name("api.draftBody")
      .Field("text", b.Text)
      .Field("kind", b.Kind)
      .Field("current", b.Current)
      .Field("currentYaml", b.CurrentYaml);
}

// Each entity whose id starts with prefix, rendered as editor::namedEntity text, in the order
// StatesWithPrefix returns them.
std::vector<std::string> namedWithPrefix(Server& s, const std::string& prefix) {
  std::vector<std::string> out;
  for (const ha::State& st : s.store->StatesWithPrefix({prefix}))
    out.push_back(editor::namedEntity(st.entity_id, st.attributes));
  return out;
}

// The home as the model sees it; the device list's error when the home is not built.
base::Result<editor::DraftContext> draftContext(Server& s, const base::Context& ctx, bool withNow) {
  // A failure to list devices is returned through TRY and fails the draft. A failure to list rooms
  // is tolerated, and the entities are then sent without room names.
  if (s.store == nullptr) return base::Error("no home");
  TRY(std::vector<model::Device> devices, s.store->Devices("", ""));
  // Room id to room name, used to give each entity its device's room name.
  std::map<std::string, std::string> roomNames;
  if (base::Result<std::vector<model::Room>> rooms = s.store->Rooms(); rooms.ok())
    for (const model::Room& r : *rooms) roomNames[r.id] = r.name;

  editor::DraftContext c;
  for (const model::Device& d : devices) {
    for (const std::string& entity : s.store->DeviceEntities(d.ID)) {
      // Once editor::kDraftEntities entities are collected, the break leaves only this device's
      // loop. Every later device is still visited but stops at once, so the cap holds.
      if (c.entities.size() >= editor::kDraftEntities) break;
      std::optional<ha::State> st = s.store->StateOf(entity);
      // Entities with no known state are skipped and do not count toward the cap.
      if (!st) continue;
      editor::DraftEntity e;
      e.id = entity;
      const base::Json* name = st->attributes.Find("friendly_name");
      // The friendly_name attribute when it is a non-empty string; otherwise the device's name.
      e.name = name != nullptr && name->is_string() && !name->string_value().empty() ? name->string_value() : d.Name;
      if (auto room = roomNames.find(d.Room); room != roomNames.end()) e.room = room->second;
      // An hvac_modes array is sent as JSON text, so the model can see which modes the entity
      // accepts. Other entities leave states empty.
      if (const base::Json* modes = st->attributes.Find("hvac_modes"); modes != nullptr && modes->is_array())
        e.states = base::ToJson(*modes).value_or("");
      // Only scene drafts ask for current states. Brightness is appended with no decimals, for
      // example state "on" with brightness 127.6 gives "on brightness 128".
      if (withNow) {
        e.now = st->state;
        if (std::optional<double> b = st->attributes["brightness"].Double())
          e.now += " brightness " + base::FormatFloat(*b, 'f', 0);
      }
      c.entities.push_back(std::move(e));
    }
  }
  c.people = namedWithPrefix(s, "person.");
  c.scenes = namedWithPrefix(s, "scene.");
  c.scripts = namedWithPrefix(s, "script.");
  c.helpers = namedWithPrefix(s, "input_boolean.");
  // The notify targets get their own limit. A failure or timeout leaves c.notify empty instead of
  // failing the draft.
  auto [notifyCtx, cancel] = base::Context::WithTimeout(ctx, kNotifyLimit);
  if (base::Result<std::vector<family::CatalogItem>> targets = notifyServices(s, notifyCtx); targets.ok())
    for (const family::CatalogItem& t : *targets) c.notify.push_back(t.ID);
  cancel();
  // The home's time zone name, so the model can write time-based triggers.
  c.timezone = s.store->TimeZone().name();
  return c;
}

// Reads and validates the request, builds the home picture, asks the model, then parses the answer
// and runs it through the kind's checks and the safety check. It replies with the draft and the
// model name but never stores it.
void editorDraft(Server& s, base::ResponseWriter& w, base::Request& req) {
  DraftBody body;
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  // The text is trimmed before the length check, so surrounding whitespace does not count.
  // RuneCount counts characters, not bytes.
  const std::string text(base::TrimSpace(body.Text));
  if (text.empty() || base::RuneCount(text) > editor::kDraftText) {
    writeError(w, 400, "bad_text", "describe it in at most 500 characters");
    return;
  }
  const std::string kind = body.Kind == "script" || body.Kind == "scene" ? body.Kind : "automation";
  std::string current;
  // The stored id is erased before the configuration is sent, so the model sees the configuration
  // without it.
  if (body.Current) {
    base::Json sent = *body.Current;
    sent.Erase("id");
    current = base::ToJson(sent).value_or("");
  } else if (!base::TrimSpace(body.CurrentYaml).empty()) {
    current = body.CurrentYaml;
  }
  // The size is measured in bytes of the serialised configuration or YAML text.
  if (current.size() > editor::kDraftCurrent) {
    writeError(w, 400, "too_long", "the configuration is too long to send to the model");
    return;
  }
  // aiOn writes its own error reply when the feature is off, so a false result only needs a
  // return.
  std::pair<bool, ai::AISettings> gate = aiOn(s, w, "write");
  if (!gate.first) return;
  const ai::AISettings& settings = gate.second;
  // The third argument is true only for scenes, so only scene drafts carry the entities' current
  // states.
  base::Result<editor::DraftContext> home = draftContext(s, req.ctx, kind == "scene");
  if (!home.ok()) {
    notReady(w, base::Status(home.error()));
    return;
  }

  ai::LlmRequest call;
  call.Feature = "write";
  call.User = callerName(req);
  // The system prompt depends on the kind and on whether an existing configuration is being
  // edited. The user message combines the home as JSON, the current configuration (possibly empty)
  // and the request text.
  call.Messages = {ai::textMsg("system", editor::draftSystemPrompt(kind, !current.empty())),
                   ai::textMsg("user", editor::draftUserMessage(base::ToJson(*home).value_or("{}"), current, text))};
  call.MaxTokens = kDraftTokens;
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kDraftLimit);
  base::Result<ai::LlmReply> answer = s.assistant().llm(ctx, call, settings);
  cancel();
  if (!answer.ok()) {
    aiFail(w, answer.error());
    return;
  }
  // Text that does not hold a readable configuration is answered with 422 and parseDraft's
  // message.
  base::Result<base::Json> draft = editor::parseDraft(answer->Text);
  if (!draft.ok()) {
    writeError(w, 422, "no_draft", draft.error().message());
    return;
  }
  // Each kind is validated with the editor's own check, and the first problem found is returned as
  // a 422.
  const std::string problem = kind == "scene"    ? editor::checkSceneDraft(*draft)
                              : kind == "script" ? editor::checkScript(*draft)
                                                 : editor::checkAutomation(*draft);
  if (!problem.empty()) {
    writeError(w, 422, "no_draft", problem);
    return;
  }
  // unsafeDraft is given a lookup from entity id to device class. Any non-empty reason refuses the
  // draft.
  if (std::string why = editor::unsafeDraft(*draft, draftDeviceClass(s)); !why.empty()) {
    writeError(w, 422, "unsafe_draft", why);
    return;
  }
  s.log.Info("draft written by the language model",
             {{"kind", kind}, {"edit", current.empty() ? "false" : "true"}, {"by", callerName(req)}});
  // The reply holds only the checked configuration and the model that wrote it.
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("config", *draft);
    jw.Field("model", settings.Model);
    jw.EndObject();
  });
}

}  // namespace

// The returned function captures the server by reference, so the server must outlive it. It gives
// an empty string when there is no store or the entity has no state.
editor::DeviceClassFn draftDeviceClass(Server& s) {
  return [&s](const std::string& entity) -> std::string {
    if (s.store == nullptr) return "";
    std::optional<ha::State> st = s.store->StateOf(entity);
    return st ? st->attributes["device_class"].string_value() : "";
  };
}

// Drafting is open only to callers with the admin scope.
void routeDraft(Router& r, Server& s) {
  r.Handle("POST /api/v1/editor/draft", guardedRoute(s, auth::kScopeAdmin, editorDraft));
}

}  // namespace tarvel::api
