// Home Assistant's voice talking to the hub's assistant: four routes of the Ollama API
// under /api/v1/ollama that answer each chat turn with the assistant's tool-calling
// agent, and the switch under /api/v1/voice/tarvel-agent that sets Home Assistant's
// Ollama integration up against them and takes it down again (api/voice.h).
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/wire.h"
#include "api/ai_agent.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/notify.h"
#include "api/pairing_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/voice.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_record.h"
#include "ha/client.h"
#include "voice/agent.h"
#include "voice/ollama.h"
#include "voice/pipeline.h"

namespace tarvel::api {

namespace {

// The whole setup gets 90 seconds from the request's context and an undo or switch-off gets 60;
// each Home Assistant command below gets 30 of its own within those.
constexpr auto kSetupLimit = std::chrono::seconds(90);
constexpr auto kTeardownLimit = std::chrono::seconds(60);
constexpr auto kCommandLimit = std::chrono::seconds(30);
// Polls one second apart, so setupSteps waits up to about 20 seconds for the entry to load and
// again for its conversation entity.
constexpr int kWaitTries = 20;
// Passed to runAgent as its round count for each chat turn.
constexpr int kChatRounds = 8;

// --- The Ollama API --------------------------------------------------------------

// {"error": text}, the form Ollama's clients read.
void ollamaError(base::ResponseWriter& w, int status, std::string_view text) {
  writeJSONWith(w, status, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("error", text);
    jw.EndObject();
  });
}

// The model list is stamped with the hub's wall clock, so each call shows a fresh time.
void ollamaTags(Server& s, base::ResponseWriter& w, base::Request&) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) { voice::WriteTags(jw, s.wallNow()); });
}

// Reports the fixed voice::kOllamaVersion, whatever the hub's own version is.
void ollamaVersion(Server&, base::ResponseWriter& w, base::Request&) {
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("version", voice::kOllamaVersion);
    jw.EndObject();
  });
}

// The request body is never read, so every model name gets the same description.
void ollamaShow(Server&, base::ResponseWriter& w, base::Request&) {
  writeJSONWith(w, 200, [](base::JsonWriter& jw) { voice::WriteShow(jw); });
}

void ollamaChat(Server& s, base::ResponseWriter& w, base::Request& req) {
  voice::ChatRequest body;
  // A body that does not decode gets 400 with the decoder's message in Ollama's error form.
  if (base::Status st = readBody(req, body); !st.ok()) {
    ollamaError(w, 400, st.error().message());
    return;
  }
  // One snapshot of the settings is checked here and handed to runAgent, so the gate and the turn
  // see the same settings.
  const ai::AISettings settings = s.assistant().settings();
  if (!settings.FeatureOn("ask")) {
    ollamaError(w, 503, "Tarvel's AI is off: connect a language model on the Intelligence page");
    return;
  }
  // ChatWindow picks the part of the history sent to the agent; when nothing is left the turn is
  // refused with 400.
  std::vector<voice::ChatMessage> window = voice::ChatWindow(body.Messages);
  if (window.empty()) {
    ollamaError(w, 400, "nothing was said");
    return;
  }
  const auth::Principal& p = *principal(req);
  const std::string lang = homeLang(s);
  // The assistant's usual system prompt for this caller and home language, with the voice
  // instruction appended on its own line.
  std::string system = askSystem(s, p, lang, nullptr) + "\n" + std::string(voice::kVoiceInstruction);
  std::vector<ai::LlmMsg> messages;
  // The window's strings are moved out, so window holds only empty roles and contents after this
  // loop.
  for (voice::ChatMessage& m : window) messages.push_back(ai::textMsg(std::move(m.Role), std::move(m.Content)));

  // Taken before runAgent so that took covers the agent's whole run, tool calls included.
  const auto started = std::chrono::steady_clock::now();
  AgentAnswer answer = runAgent(s, req.ctx, p, "ask", lang, std::move(system), messages, std::nullopt, settings,
                                kChatRounds);
  // An agent failure becomes 502, its message passed through ChatErrorText.
  if (!answer.reply.ok()) {
    ollamaError(w, 502, voice::ChatErrorText(answer.reply.error().message()));
    return;
  }
  voice::ChatAnswer done;
  done.text = *answer.reply;
  done.at = s.wallNow();
  // Nanoseconds: a turn of 1.5 seconds gives 1500000000.
  done.took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // A missing stream flag counts as streaming; the whole answer is then sent as one NDJSON write,
  // since it is complete by now.
  if (body.Stream.value_or(true)) {
    w.header().Set("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    (void)w.Write(voice::ChatStream(done));
    return;
  }
  writeJSONText(w, 200, voice::ChatReply(done));
}

// --- The switch --------------------------------------------------------------------

std::optional<std::string> agentFile(const Server& s) {
  // Without a setup directory there is no state file, so the switch always reads as off and setup
  // fails at its last step.
  if (s.setupDir.empty()) return std::nullopt;
  return base::JoinPath(s.setupDir, std::string(voice::kAgentFile));
}

// The switch is on exactly when the state file can be read and parsed; a file that cannot be read
// counts as off.
std::optional<voice::AgentState> agentState(const Server& s) {
  std::optional<std::string> path = agentFile(s);
  if (!path) return std::nullopt;
  base::Result<std::string> bytes = base::ReadFile(*path);
  if (!bytes.ok()) return std::nullopt;
  return voice::ReadAgentState(*bytes);
}

base::Status haREST(Server& s, const base::Context& ctx, std::string_view method, std::string_view path,
                    const base::Json* body, base::Json* out) {
  // Without a Home Assistant client every step fails with kNotConnected before anything is sent.
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  return s.ha->REST(ctx, method, path, body, out);
}

// One step of a configuration flow.
base::Result<base::Json> haFlow(Server& s, const base::Context& ctx, std::string_view path, const base::Json& body) {
  base::Json out;
  // FlowStep turns the flow's answer into the step's result or its error.
  RETURN_IF_ERROR(haREST(s, ctx, "POST", path, &body, &out));
  return voice::FlowStep(std::move(out));
}

base::Status setPipelineEngine(Server& s, const base::Context& ctx, const base::Json& pipeline,
                               std::string_view engine, std::string_view language) {
  // Only the command's success matters; its answer is dropped.
  RETURN_IF_ERROR(haCommand(s, ctx, voice::EngineCommand(pipeline, engine, language), kCommandLimit));
  return base::Ok();
}

base::Result<base::Json> listPipelines(Server& s, const base::Context& ctx) {
  base::Json cmd = base::Json::Object();
  // Its answer carries "pipelines" and "preferred_pipeline", as setupSteps and voiceAgentTeardown
  // read them.
  cmd.Set("type", "assist_pipeline/pipeline/list");
  return haCommand(s, ctx, std::move(cmd), kCommandLimit);
}

// Undoes what st records, each step whatever the others did. The revocation's error is
// the result (an unknown client counts as revoked); the file is removed only after the
// client is gone, so that a failed revocation can be tried again.
base::Status voiceAgentTeardown(Server& s, const base::Context& ctx, const voice::AgentState& st) {
  // Nothing to put back when setup failed before a pipeline was recorded.
  if (!st.Pipeline.empty()) {
    if (base::Result<base::Json> listed = listPipelines(s, ctx); listed.ok()) {
      for (const base::Json& p : (*listed)["pipelines"].items()) {
        // Only a pipeline that still uses this agent's entity is touched, so an engine the user
        // picked since is left alone.
        if (base::FormatV(p["id"]) != st.Pipeline || base::FormatV(p["conversation_engine"]) != st.Entity) continue;
        // RestoredEngine maps the recorded previous engine back; the pipeline keeps its own
        // language.
        base::Status back =
            setPipelineEngine(s, ctx, p, voice::RestoredEngine(st.PrevEngine), p["language"].string_value());
        if (!back.ok()) s.log.Warn("voice agent: pipeline back", {{"err", back.error().message()}});
      }
    }
  }
  if (!st.EntryID.empty()) {
    // A failed removal is only logged, so an integration left in Home Assistant never blocks
    // switching off.
    base::Status removed = haREST(s, ctx, "DELETE", "/api/config/config_entries/entry/" + st.EntryID, nullptr, nullptr);
    if (!removed.ok()) s.log.Warn("voice agent: remove integration", {{"err", removed.error().message()}});
  }
  base::Status revoked = base::Ok();
  // Without pairing there is nothing to revoke and revoked stays Ok.
  if (!st.ClientID.empty() && s.Pairing) {
    revoked = s.Pairing->Revoke(st.ClientID);
    if (!revoked.ok() && revoked.error().code() == kPairNotFound) revoked = base::Ok();
  }
  // Returning before the removal keeps the state file, so a later switch-off retries all steps.
  if (!revoked.ok()) return revoked;
  if (std::optional<std::string> path = agentFile(s)) (void)base::RemoveAll(*path);
  return base::Ok();
}

// The entry's state in Home Assistant's list of config entries; "" when it is not there.
std::string entryState(Server& s, const base::Context& ctx, const std::string& entry) {
  base::Json entries;
  // A failed call reads like a missing entry, so setupSteps just keeps waiting.
  if (!haREST(s, ctx, "GET", "/api/config/config_entries/entry", nullptr, &entries).ok()) return "";
  for (const base::Json& e : entries.items())
    if (e["entry_id"].is_string() && e["entry_id"].string_value() == entry) return e["state"].string_value();
  return "";
}

// The conversation entity of the entry in Home Assistant's entity registry (the last
// one listed); "" when there is none yet.
std::string agentEntity(Server& s, const base::Context& ctx, const std::string& entry) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "config/entity_registry/list");
  base::Result<base::Json> listed = haCommand(s, ctx, std::move(cmd), kCommandLimit);
  std::string found;
  if (!listed.ok()) return found;
  // Every match overwrites found, so the last conversation entity listed for the entry wins.
  for (const base::Json& e : listed->items()) {
    const std::string& id = e["entity_id"].string_value();
    if (e["config_entry_id"].is_string() && e["config_entry_id"].string_value() == entry &&
        id.starts_with("conversation."))
      found = id;
  }
  return found;
}

// Each thing made is recorded in st at once, so that voiceAgentSetup can undo exactly what exists
// when a later step fails.
base::Result<voice::AgentState> setupSteps(Server& s, const base::Context& ctx, voice::AgentState& st) {
  // The new code is claimed at once, and the token it yields becomes the integration's API key, so
  // Home Assistant calls the Ollama routes as a paired client; the code's expiry is not used.
  std::pair<std::string, base::Time> code = s.Pairing->NewCode();
  TRY(auto paired, s.Pairing->Claim(code.first, voice::kClientName, voice::kClientPlatform));
  st.ClientID = paired.first.ID;
  const std::string token = paired.second;

  base::Json start = base::Json::Object();
  start.Set("handler", "ollama");
  start.Set("show_advanced_options", false);
  base::Result<base::Json> flow = haFlow(s, ctx, "/api/config/config_entries/flow", start);
  // A failed first step names the integration in the error.
  if (!flow.ok()) return flow.error().Wrap("Home Assistant's Ollama integration");
  base::Json form = base::Json::Object();
  form.Set("url", st.URL);
  form.Set("api_key", token);
  // The second step posts the address and the token to the flow started above, named by its
  // flow_id.
  TRY(base::Json made, haFlow(s, ctx, "/api/config/config_entries/flow/" + base::FormatV((*flow)["flow_id"]), form));
  const base::Json& entry = made["result"]["entry_id"];
  // Any answer but create_entry with a non-empty entry id fails, naming the type Home Assistant
  // returned.
  if (made["type"].string_value() != "create_entry" || !entry.is_string() || entry.string_value().empty())
    return base::Error(fmt::format("Home Assistant did not add the integration ({})", base::FormatV(made["type"])));
  // Recorded before waiting, so an undo deletes the entry even when a later step fails.
  st.EntryID = entry.string_value();

  // Waits up to kWaitTries seconds for "loaded" but goes on regardless; the subentry flow then
  // decides.
  for (int i = 0; i < kWaitTries && entryState(s, ctx, st.EntryID) != "loaded"; ++i) (void)ctx.WaitFor(std::chrono::seconds(1));

  // The subentry handler is the pair [entry id, "conversation"].
  base::Json sub = base::Json::Object();
  base::Json handler = base::Json::Array();
  handler.Push(st.EntryID);
  handler.Push("conversation");
  sub.Set("handler", std::move(handler));
  TRY(base::Json subFlow, haFlow(s, ctx, "/api/config/config_entries/subentries/flow", sub));
  base::Json agent = base::Json::Object();
  agent.Set("name", voice::kAgentName);
  agent.Set("model", voice::kModelName);
  // The answer is not inspected; the entity poll below decides whether the agent exists.
  TRY(base::Json added,
      haFlow(s, ctx, "/api/config/config_entries/subentries/flow/" + base::FormatV(subFlow["flow_id"]), agent));
  (void)added;

  // Sleeps only after a miss, so a found entity ends the poll at once.
  for (int i = 0; i < kWaitTries && st.Entity.empty(); ++i) {
    st.Entity = agentEntity(s, ctx, st.EntryID);
    if (st.Entity.empty()) (void)ctx.WaitFor(std::chrono::seconds(1));
  }
  if (st.Entity.empty()) return base::Error("the conversation agent did not appear in Home Assistant");

  TRY(base::Json listed, listPipelines(s, ctx));
  const std::string preferred = base::FormatV(listed["preferred_pipeline"]);
  bool found = false;
  for (const base::Json& p : listed["pipelines"].items()) {
    if (!p["id"].is_string() || p["id"].string_value() != preferred) continue;
    found = true;
    // Recorded before the engine is switched; if the switch fails, teardown finds the engine
    // unchanged and leaves it.
    st.Pipeline = preferred;
    // The previous engine is kept so that teardown can set it back.
    st.PrevEngine = base::FormatV(p["conversation_engine"]);
    // "*" is passed as the language for the new engine, while teardown restores the pipeline's
    // own.
    RETURN_IF_ERROR(setPipelineEngine(s, ctx, p, st.Entity, "*"));
  }
  if (!found) return base::Error("Home Assistant has no voice assistant yet: add one on the Voice page first");

  std::optional<std::string> path = agentFile(s);
  // Fails after everything was made; voiceAgentSetup then undoes it all.
  if (!path) return base::Error("this hub has no data directory to remember the setup in");
  // Written durably and last, since this file alone is what makes the switch read as on.
  RETURN_IF_ERROR(base::WriteFileDurable(*path, voice::AgentStateFile(st)));
  return st;
}

// The whole setup; a failure undoes what was recorded so far with a context of its own,
// so that the undoing finishes even after the request's time ran out.
base::Result<voice::AgentState> voiceAgentSetup(Server& s, const base::Context& ctx, const std::string& url) {
  voice::AgentState st;
  st.URL = url;
  // st is passed by reference so that the partial record survives a failure for the undo.
  base::Result<voice::AgentState> done = setupSteps(s, ctx, st);
  if (!done.ok()) {
    // A fresh background context with its own 60 seconds, so the undo runs even when the request
    // was cancelled or its time ran out.
    auto [undo, cancel] = base::Context::WithTimeout(base::Context::Background(), kTeardownLimit);
    (void)voiceAgentTeardown(s, undo, st);
    cancel();
  }
  return done;
}

void writeOn(base::ResponseWriter& w, const voice::AgentState& st) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("on", true).Field("entity", st.Entity).Field("pipeline", st.Pipeline).Field("url", st.URL);
    jw.EndObject();
  });
}

void writeOff(base::ResponseWriter& w) {
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("on", false);
    jw.EndObject();
  });
}

std::string suggestedURL(const base::Request& req) { return publicURL(req) + "/api/v1/ollama"; }

void voiceAgentGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (std::optional<voice::AgentState> st = agentState(s)) {
    writeOn(w, *st);
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("on", false).Field("suggestedUrl", suggestedURL(req));
    jw.EndObject();
  });
}

struct OnBody {
  std::string URL;
};
void jsonFields(base::JsonRecord& r, OnBody& b) { r.Name("api.voiceAgentOnBody").Field("url", b.URL); }

void voiceAgentOn(Server& s, base::ResponseWriter& w, base::Request& req) {
  OnBody body;
  // A body that does not decode counts as no URL given.
  if (!readBody(req, body).ok()) body.URL.clear();
  // Held for the whole setup, so two concurrent requests can't both see no state file and both
  // build an agent.
  std::lock_guard<std::mutex> lock(s.voiceAgent.mu);
  if (agentState(s)) {
    writeError(w, 409, "already_on", "Tarvel's AI already answers the voice assistant");
    return;
  }
  if (!s.assistant().settings().Enabled) {
    writeError(w, 409, "no_model", "connect a language model on the Intelligence page first");
    return;
  }
  // AgentAddress chooses between the given URL and the suggested one; its error code is returned
  // as is.
  base::Result<std::string> url = voice::AgentAddress(body.URL, suggestedURL(req));
  if (!url.ok()) {
    writeError(w, 400, url.error().code(), url.error().message());
    return;
  }
  if (!s.Pairing) {
    writeError(w, 503, "unavailable", "pairing is not available here");
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kSetupLimit);
  base::Result<voice::AgentState> st = voiceAgentSetup(s, ctx, *url);
  // Cancelled as soon as setup returns, which frees the context's timer.
  cancel();
  if (!st.ok()) {
    writeError(w, 502, "setup_failed", st.error().message());
    return;
  }
  s.log.Info("Tarvel AI now answers Home Assistant's voice",
             {{"entity", st->Entity}, {"pipeline", st->Pipeline}, {"by", callerName(req)}});
  writeOn(w, *st);
}

void voiceAgentOff(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::lock_guard<std::mutex> lock(s.voiceAgent.mu);
  std::optional<voice::AgentState> st = agentState(s);
  // Already off answers like a successful switch-off, so repeating DELETE is harmless.
  if (!st) {
    writeOff(w);
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kTeardownLimit);
  base::Status done = voiceAgentTeardown(s, ctx, *st);
  cancel();
  if (!done.ok()) {
    // Only a failed revocation reaches here, and the state file remains for a retry.
    writeError(w, 502, "backend_error", "the client of Home Assistant could not be revoked: " + done.error().message());
    return;
  }
  s.log.Info("Tarvel AI no longer answers Home Assistant's voice", {{"by", callerName(req)}});
  writeOff(w);
}

template <void (*fn)(Server&, base::ResponseWriter&, base::Request&)>
base::Handler changing(Server& s) {
  // Admin scope plus the writable wrapper; s is captured by reference, so the Server must outlive
  // the handler.
  return s.need(auth::kScopeAdmin, writable(s, [&s](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); }));
}

}  // namespace

// Reading the model, version and description needs read scope, a chat turn needs control, and the
// switch needs admin.
void routeVoiceAgent(Router& r, Server& s) {
  r.Handle("GET /api/v1/ollama/api/tags", guardedRoute(s, auth::kScopeRead, ollamaTags));
  r.Handle("GET /api/v1/ollama/api/version", guardedRoute(s, auth::kScopeRead, ollamaVersion));
  r.Handle("POST /api/v1/ollama/api/show", guardedRoute(s, auth::kScopeRead, ollamaShow));
  r.Handle("POST /api/v1/ollama/api/chat", guardedRoute(s, auth::kScopeControl, ollamaChat));
  r.Handle("GET /api/v1/voice/tarvel-agent", guardedRoute(s, auth::kScopeAdmin, voiceAgentGet));
  r.Handle("POST /api/v1/voice/tarvel-agent", changing<voiceAgentOn>(s));
  r.Handle("DELETE /api/v1/voice/tarvel-agent", changing<voiceAgentOff>(s));
}

}  // namespace tarvel::api
