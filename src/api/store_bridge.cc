// The store's calls into the Plugin API's services (store_bridge.h). The request road,
// the action road, the secret file, published view data, the latency ring, plugin tools
// and templates belong to the Plugin API; until the hub has each of them its function
// here answers "unavailable".
#include "api/store_bridge.h"

#include "api/pluginapi.h"
#include "api/reply.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kNotHereYet = "store_not_here_yet";

base::Error unavailable(std::string_view what) { return notHereYet(what); }

}  // namespace

base::Error notHereYet(std::string_view what) {
  return base::Error::Code(std::string(kNotHereYet), std::string(what) + " is not available on this hub yet");
}

bool answerNotHereYet(base::ResponseWriter& w, const base::Error& err) {
  if (!err.Is(kNotHereYet)) return false;
  writeError(w, 503, "unavailable", err.message());
  return true;
}

base::Result<base::Json> storeAskPlugin(Server&, const base::Context&, const plugins::SessionPtr&, std::string_view,
                                        base::Json, std::chrono::seconds) {
  return unavailable("asking a plugin");
}

base::Result<base::Json> storePluginAction(Server&, const base::Context&, const plugins::SessionPtr&,
                                           const auth::Principal*, StoreAction) {
  return unavailable("a plugin's device action");
}

base::Status storeSetSecret(Server&, std::string_view, std::string_view, std::string_view) {
  return unavailable("the plugin secret file");
}

base::Json storePublished(Server&, std::string_view, std::string_view) { return base::Json::Object(); }

base::Json storeLatency(Server&) { return base::Json::Array(); }

std::vector<StoreTool> storePluginTools(Server&) { return {}; }

base::Result<base::Json> storeCapabilityMatch(Server&, const std::vector<std::string>&,
                                              const std::vector<std::string>&) {
  return unavailable("the capability match");
}

std::vector<std::string> storeDeviceCapabilities(Server&, const model::Device&) { return {}; }

int storeAttentionCount(Server&, std::string_view) { return 0; }

base::Result<base::Json> storeTemplates(Server&, const plugins::SessionPtr&) {
  return unavailable("automation templates");
}

base::Result<base::Json> storeInstantiate(Server&, const base::Context&, const plugins::SessionPtr&, std::string_view,
                                          const base::Json&, bool, std::string_view) {
  return unavailable("automation templates");
}

}  // namespace tarvel::api
