// The owner's guides: finding model servers on the home network and listing the models
// of one address before it is saved, and the map probes that try a provider before it is
// saved and size the offline map.
#include <chrono>
#include <string>
#include <vector>

#include "ai/assistant.h"
#include "ai/probe.h"
#include "ai/settings.h"
#include "api/guard.h"
#include "api/map.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kGuideBody = 64 * 1024;
constexpr auto kDiscoverLimit = std::chrono::seconds(6);
constexpr auto kModelsLimit = std::chrono::seconds(10);

struct DiscoverBody {
  std::string Host;
};
void jsonFields(base::JsonRecord& r, DiscoverBody& b) { r.Name("api.discoverBody").Field("host", b.Host); }

struct ModelsBody {
  std::string BaseURL;
  std::string APIKey;
};
void jsonFields(base::JsonRecord& r, ModelsBody& b) {
  r.Name("api.modelsBody").Field("baseURL", b.BaseURL).Field("apiKey", b.APIKey);
}

// One client for every probe of the hub: its requests end after 2.5 s each.
base::HttpClient& probeClient() {
  static const base::HttpClientPtr client = ai::newProbeClient();
  return *client;
}

void aiDiscover(Server& s, base::ResponseWriter& w, base::Request& req) {
  DiscoverBody body;
  if (!readBodyN(req, body, kGuideBody).ok()) body = DiscoverBody{};
  std::vector<std::string> hosts;
  if (!body.Host.empty()) {
    base::Result<std::string> host = ai::discoveryHost(body.Host);
    if (!host.ok()) return writeError(w, 400, host.error().code(), host.error().message());
    hosts.push_back(*host);
  }
  hosts.insert(hosts.end(), {std::string(ai::kContainerHostAlias), "127.0.0.1", std::string(ai::kBridgeGateway)});
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kDiscoverLimit);
  std::vector<ai::FoundModel> found = ai::discoverModels(ctx, probeClient(), hosts, body.Host);
  cancel();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("found", found);
    jw.Field("deployment", s.cfg.Deployment);
    jw.EndObject();
  });
}

void aiModels(Server& s, base::ResponseWriter& w, base::Request& req) {
  ModelsBody body;
  if (base::Status st = readBodyN(req, body, kGuideBody); !st.ok())
    return writeError(w, 400, "bad_request", st.error().message());
  base::Result<std::string> url = ai::checkModelURL(body.BaseURL);
  if (!url.ok()) return writeError(w, 400, "bad_url", url.error().message());
  std::string key(base::TrimSpace(body.APIKey));
  // The stored key goes only where it was given for: the stored model address's scheme,
  // host and port.
  if (key.empty()) {
    const ai::AISettings settings = s.assistant().settings();
    const std::string stored = ai::addressOrigin(settings.BaseURL);
    if (!stored.empty() && stored == ai::addressOrigin(*url)) key = s.assistant().key();
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kModelsLimit);
  base::Result<ai::FoundModel> got = ai::probeModels(ctx, probeClient(), *url, key);
  cancel();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ok", got.ok());
    if (got.ok())
      jw.Field("models", got->Models);
    else
      jw.Field("error", got.error().message());
    jw.EndObject();
  });
}

}  // namespace

void routeGuides(Router& r, Server& s) {
  r.Handle("POST /api/v1/intelligence/ai/discover", guardedRoute(s, auth::kScopeAdmin, aiDiscover));
  r.Handle("POST /api/v1/intelligence/ai/models", guardedRoute(s, auth::kScopeAdmin, aiModels));
  r.Handle("POST /api/v1/map/test", guardedRoute(s, auth::kScopeAdmin, mapTest));
  r.Handle("GET /api/v1/map/offline/estimate", guardedRoute(s, auth::kScopeAdmin, mapOfflineEstimate));
}

}  // namespace tarvel::api
