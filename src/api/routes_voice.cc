// The Voice page: Home Assistant's voice assistants with the agents and engines to
// choose from, saving, deleting and preferring one, which devices the voice assistant
// may control, and trying a sentence. Each route is one or a few Home Assistant calls;
// the commands are built by voice/pipeline.h, so a refused save sends nothing.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/voice.h"
#include "base/json_record.h"
#include "ha/client.h"
#include "store/store.h"
#include "voice/pipeline.h"

namespace tarvel::api {

namespace {

constexpr auto kListLimit = std::chrono::seconds(20);
constexpr auto kSaveLimit = std::chrono::seconds(20);
constexpr auto kChangeLimit = std::chrono::seconds(15);
constexpr auto kTryLimit = std::chrono::seconds(45);
constexpr std::size_t kMostDevices = 500;

// Builds a command that holds only its type.
base::Json command(std::string_view type) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", type);
  return cmd;
}

base::Json member(const base::Result<base::Json>& got, std::string_view key) {
  // A failed call gives a null value, so its list is written empty.
  if (!got.ok()) return base::Json();
  return (*got)[key];
}

void writeList(base::JsonWriter& jw, std::string_view key, const base::Json& list) {
  jw.Key(key);
  // Any value that is not an array is written as [].
  if (list.is_array())
    jw.Value(list);
  else {
    jw.BeginArray();
    jw.EndArray();
  }
}

void voiceGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  // One 20-second context is shared by all five commands, on top of each command's own limit.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kListLimit);
  base::Result<base::Json> pipelines = haCommand(s, ctx, command("assist_pipeline/pipeline/list"), kListLimit);
  base::Result<base::Json> agents = haCommand(s, ctx, command("conversation/agent/list"), kListLimit);
  base::Result<base::Json> stt = haCommand(s, ctx, command("stt/engine/list"), kListLimit);
  base::Result<base::Json> tts = haCommand(s, ctx, command("tts/engine/list"), kListLimit);
  base::Result<base::Json> exposed = haCommand(s, ctx, command("homeassistant/expose_entity/list"), kListLimit);
  cancel();
  // Only the pipeline list is required. Any other failure gives an empty list, or no device marked
  // exposed.
  if (!pipelines.ok()) {
    backendErr(w, pipelines.error());
    return;
  }
  const base::Json& shown = member(exposed, "exposed_entities");
  std::vector<model::Device> devices;
  // A failed device query gives no devices.
  if (s.store != nullptr) devices = s.store->Devices("", "").value_or(std::vector<model::Device>{});
  // A stable sort by name, so devices with equal names keep the store's order.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const model::Device& a, const model::Device& b) { return a.Name < b.Name; });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    writeList(jw, "assistants", (*pipelines)["pipelines"]);
    jw.Field("preferred", (*pipelines)["preferred_pipeline"]);
    writeList(jw, "agents", member(agents, "agents"));
    writeList(jw, "stt", member(stt, "providers"));
    writeList(jw, "tts", member(tts, "providers"));
    jw.Key("devices");
    jw.BeginArray();
    for (const model::Device& d : devices) {
      // A device is exposed if any of its backing entities is exposed to "conversation"; a device
      // with no entities is not.
      bool on = std::any_of(d.BackingEntities.begin(), d.BackingEntities.end(), [&](const std::string& e) {
        return shown[e]["conversation"].bool_value();
      });
      jw.BeginObject();
      jw.Field("id", d.ID).Field("name", d.Name).Field("room", d.Room).Field("type", d.Type);
      jw.Field("exposed", on).Field("entities", d.BackingEntities);
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

void voiceSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The body is kept as raw values for voice::SaveCommand. POST and PUT share this handler, and
  // only PUT's path carries an id.
  std::map<std::string, base::Json> body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  base::Result<base::Json> cmd = voice::SaveCommand(body, req.PathValue("id"));
  if (!cmd.ok()) {
    // A refusal from SaveCommand is answered 400 with its own code, and nothing is sent.
    writeError(w, 400, cmd.error().code(), cmd.error().message());
    return;
  }
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(*cmd), kSaveLimit);
  if (!got.ok()) {
    backendErr(w, got.error());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // Home Assistant's reply is returned unchanged.
    jw.Field("assistant", *got);
    jw.EndObject();
  });
}

// One command on the assistant of the path, answered {key: value}.
void pipelineChange(Server& s, base::ResponseWriter& w, base::Request& req, std::string_view type,
                    std::string_view key, const base::Json& value) {
  base::Json cmd = command(type);
  // The pipeline id comes from the path.
  cmd.Set("pipeline_id", req.PathValue("id"));
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kChangeLimit); !got.ok()) {
    backendErr(w, got.error());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // The answer echoes the given value, not Home Assistant's reply.
    jw.Field(key, value);
    jw.EndObject();
  });
}

void voiceDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Answers {"deleted": true}.
  pipelineChange(s, w, req, "assist_pipeline/pipeline/delete", "deleted", base::Json(true));
}

void voicePreferred(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Answers with the id of the path.
  pipelineChange(s, w, req, "assist_pipeline/pipeline/set_preferred", "preferred", base::Json(req.PathValue("id")));
}

struct ExposeBody {
  std::vector<std::string> Devices;
  bool Expose = false;
};
void jsonFields(base::JsonRecord& r, ExposeBody& b) {
  r.Name("api.voiceExposeBody").Field("devices", b.Devices).Field("expose", b.Expose);
}

void voiceExpose(Server& s, base::ResponseWriter& w, base::Request& req) {
  ExposeBody body;
  // Needs between 1 and 500 device ids and a body that reads.
  if (!readBody(req, body).ok() || body.Devices.empty() || body.Devices.size() > kMostDevices) {
    writeError(w, 400, "bad_request", "which devices?");
    return;
  }
  base::Json entities = base::Json::Array();
  // Unknown device ids add nothing and duplicates are not removed. The answer is 404 only when no
  // device yields any entity.
  if (s.store != nullptr)
    for (const std::string& id : body.Devices)
      for (std::string& e : s.store->DeviceEntities(id)) entities.Push(std::move(e));
  if (entities.empty()) {
    writeError(w, 404, "not_found", "no such devices");
    return;
  }
  // Counted before the array is moved into the command.
  const std::size_t sent = entities.size();
  base::Json cmd = command("homeassistant/expose_entity");
  base::Json assistants = base::Json::Array();
  // Exposure is changed for the conversation assistant only.
  assistants.Push("conversation");
  cmd.Set("assistants", std::move(assistants));
  cmd.Set("entity_ids", std::move(entities));
  // False removes the entities from exposure.
  cmd.Set("should_expose", body.Expose);
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kListLimit); !got.ok()) {
    backendErr(w, got.error());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("saved", true).Field("entities", sent);
    jw.EndObject();
  });
}

struct TryBody {
  std::string Text;
  std::string Language;
  std::string Agent;
};
void jsonFields(base::JsonRecord& r, TryBody& b) {
  r.Name("api.voiceTryBody").Field("text", b.Text).Field("language", b.Language).Field("agent", b.Agent);
}

void voiceTry(Server& s, base::ResponseWriter& w, base::Request& req) {
  TryBody body;
  std::optional<std::string> text;
  // A body that fails to read, or a sentence TrySentence refuses, gives the same 400.
  if (readBody(req, body).ok()) text = voice::TrySentence(body.Text);
  if (!text) {
    writeError(w, 400, "bad_request", "say something (up to 300 characters)");
    return;
  }
  base::Json ask = base::Json::Object();
  ask.Set("text", *text);
  // Language and agent are sent only when given.
  if (!body.Language.empty()) ask.Set("language", body.Language);
  if (!body.Agent.empty()) ask.Set("agent_id", body.Agent);
  base::Json reply;
  // Starts as not connected, so with no client the caller gets backendErr.
  base::Status st = base::Error(ha::kNotConnected);
  if (s.ha != nullptr) {
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kTryLimit);
    st = s.ha->REST(ctx, "POST", "/api/conversation/process", &ask, &reply);
    cancel();
  }
  if (!st.ok()) {
    backendErr(w, st.error());
    return;
  }
  // Only the "response" member of the reply is read.
  voice::TryAnswer answer = voice::ReadTryAnswer(reply["response"]);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("speech", answer.speech).Field("type", answer.type).Field("targets", answer.targets);
    jw.EndObject();
  });
}

}  // namespace

void routeVoice(Router& r, Server& s) {
  // Every voice route needs the admin scope.
  r.Handle("GET /api/v1/voice", guardedRoute(s, auth::kScopeAdmin, voiceGet));
  r.Handle("POST /api/v1/voice/assistants", guardedRoute(s, auth::kScopeAdmin, voiceSave));
  r.Handle("PUT /api/v1/voice/assistants/{id}", guardedRoute(s, auth::kScopeAdmin, voiceSave));
  r.Handle("DELETE /api/v1/voice/assistants/{id}", guardedRoute(s, auth::kScopeAdmin, voiceDelete));
  r.Handle("POST /api/v1/voice/assistants/{id}/preferred", guardedRoute(s, auth::kScopeAdmin, voicePreferred));
  r.Handle("PUT /api/v1/voice/expose", guardedRoute(s, auth::kScopeAdmin, voiceExpose));
  // Admin, not control: Home Assistant's agent runs the sentence with the hub's token
  // over every exposed entity, past a family member's restrictions.
  r.Handle("POST /api/v1/voice/try", guardedRoute(s, auth::kScopeAdmin, voiceTry));
}

}  // namespace tarvel::api
