// The store's calls into the Plugin API's services (store_bridge.h): the request road,
// the secret file, published view data, the latency ring, plugin tools, the capability
// match, attention items, automation templates and the plugin action road are the
// Plugin API's.
#include "api/store_bridge.h"

#include "api/ai.h"
#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/plugin_ops_actions.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/plugin_skills.h"
#include "api/pluginapi/plugin_templates.h"
#include "api/pluginapi/pluginapi.h"
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

namespace {

// The code that notHereYet stamps and answerNotHereYet tests with Is; both depend on this one
// value.
constexpr std::string_view kNotHereYet = "store_not_here_yet";

}  // namespace

// For example, notHereYet("templates") carries the message "templates is not available on this hub
// yet" under kNotHereYet's code.
base::Error notHereYet(std::string_view what) {
  return base::Error::Code(std::string(kNotHereYet), std::string(what) + " is not available on this hub yet");
}

// Writes a reply only for errors carrying kNotHereYet, so a caller can try it first and fall
// through to its own error reply on false.
bool answerNotHereYet(base::ResponseWriter& w, const base::Error& err) {
  if (!err.Is(kNotHereYet)) return false;
  writeError(w, 503, "unavailable", err.message());
  return true;
}

base::Result<base::Json> storeAskPlugin(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                        std::string_view kind, base::Json payload, std::chrono::seconds wait) {
  // askPlugin's answer arrives as text; an answer that is not valid JSON surfaces as ParseJson's
  // error.
  TRY(std::string text, askPlugin(s, ctx, session, kind, std::move(payload), wait));
  return base::ParseJson(text);
}

base::Result<base::Json> storePluginAction(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                           const auth::Principal* actor, StoreAction action) {
  // A Params that is null or any other non-object is replaced by an empty object before the action
  // is sent.
  const base::Json params = action.Params.is_object() ? action.Params : base::Json::Object();
  return pluginAction(s, ctx, *session, actor, action.Device, action.Action, params, action.Reason, "");
}

base::Status storeSetSecret(Server& s, std::string_view plugin, std::string_view key, std::string_view value) {
  return setPluginSecret(s, plugin, std::string(key), std::string(value));
}

void storeRemoveSecrets(Server& s, std::string_view plugin) { setPluginSecretFile(s, plugin, false); }

base::Json storePublished(Server& s, std::string_view plugin, std::string_view view) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    auto p = s.pluginHost->published.find(std::string(plugin));
    if (p != s.pluginHost->published.end())
      if (auto v = p->second.find(std::string(view)); v != p->second.end()) text = v->second;
  }
  // Nothing published, or published text that does not parse, both yield an empty object rather
  // than an error.
  if (text.empty()) return base::Json::Object();
  return base::ParseJson(text).value_or(base::Json::Object());
}

base::Json storeLatency(Server&) {
  base::Result<std::string> text = base::ToJson(perfRing().Summary());
  // The summary goes through JSON text and back; an encode or parse failure yields an empty array.
  return text.ok() ? base::ParseJson(*text).value_or(base::Json::Array()) : base::Json::Array();
}

std::vector<StoreTool> storePluginTools(Server& s) {
  std::vector<StoreTool> out;
  for (AiTool& t : pluginTools(s)) {
    // The lambda captures the server by reference and moves each tool's Run into itself, so the
    // returned tools must not outlive s.
    out.push_back({t.Name, [&s, run = std::move(t.Run)](const base::Context& ctx, const auth::Principal* caller,
                                                         const base::Json& args) {
                     AiCall call;
                     call.server = &s;
                     // A null caller leaves call.principal default-constructed; the language is
                     // always "en".
                     if (caller != nullptr) call.principal = *caller;
                     call.lang = "en";
                     return run(ctx, call, args);
                   }});
  }
  return out;
}

base::Result<base::Json> storeCapabilityMatch(Server& s, const std::vector<std::string>& required,
                                              const std::vector<std::string>& optional) {
  return capabilityMatch(s, required, optional);
}

std::vector<std::string> storeDeviceCapabilities(Server&, const model::Device& d) { return deviceCaps(d); }

int storeAttentionCount(Server& s, std::string_view plugin) {
  // The count is read under the plugin host's mutex; a plugin with no entry counts 0.
  std::lock_guard<std::mutex> lock(s.pluginHost->mu);
  auto it = s.pluginHost->attention.find(std::string(plugin));
  return it == s.pluginHost->attention.end() ? 0 : static_cast<int>(it->second.size());
}

void storeClearAttention(Server& s, std::string_view plugin) {
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    s.pluginHost->attention.erase(std::string(plugin));
  }
  // The save runs after the scope above has closed, outside the mutex.
  savePluginAttention(s);
}

base::Result<base::Json> storeTemplates(Server& s, const plugins::SessionPtr& session) {
  // The template list is encoded to text and reparsed, turning the typed value into base::Json.
  TRY(std::string text, base::ToJson(pluginTemplates(s, *session)));
  return base::ParseJson(text);
}

base::Result<base::Json> storeInstantiate(Server& s, const base::Context&, const plugins::SessionPtr& session,
                                          std::string_view templateID, const base::Json& slots, bool enable,
                                          std::string_view) {
  TRY(Instantiated made, instantiateTemplate(s, *session, templateID, slots, enable));
  // The reply object is written without a final newline and parsed straight back into a Json
  // value.
  base::JsonWriter w(base::JsonWriteOptions{.final_newline = false});
  w.BeginObject();
  w.Field("automation", made.Rule).Field("dryRun", made.Explanation);
  w.EndObject();
  TRY(std::string text, w.Finish());
  return base::ParseJson(text);
}

}  // namespace tarvel::api
