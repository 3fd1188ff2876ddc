#include "api/families.h"

#include "api/anticipate.h"
#include "api/ai_proposals.h"
#include "api/assistant.h"
#include "api/device_check.h"
#include "api/pool.h"
#include "api/ha_picture.h"
#include "api/energy.h"
#include "api/edge.h"
#include "api/engines.h"
#include "api/family_board.h"
#include "api/haadmin.h"
#include "api/haproxy.h"
#include "api/layers.h"
#include "api/xiaomi_repair.h"
#include "api/health.h"
#include "api/mcp.h"
#include "api/mcp_clients.h"
#include "api/modules.h"
#include "api/mqtt.h"
#include "api/node_channel.h"
#include "api/pairing_routes.h"
#include "api/people.h"
#include "api/presence.h"
#include "api/pluginapi/plugin_actions.h"
#include "api/pluginapi/plugin_conditions.h"
#include "api/remote_access.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/setup_wizard.h"
#include "api/stays.h"
#include "api/takeover.h"
#include "api/ui_extensions.h"
#include "api/updates.h"
#include "api/voice.h"
#include "api/webpages.h"

namespace tarvel::api {

// Marked non-blocking, which suits the stream the link becomes. The handler holds s by reference,
// so the Server must outlive the Router.
void appLinkRoute(Router& r, Server& s) {
  // The link checks its caller from memory and then runs as a stream, holding no thread.
  r.Handle("GET /api/v1/app/link", [&s](base::ResponseWriter& w, base::Request& req) { appLink(s, w, req); },
           {.blocking = false});
}

const std::vector<std::string_view>& standInRoutes() {
  static const std::vector<std::string_view> routes = {
      "GET /api/v1/activity",
      "GET /api/v1/automations/{id}/config",
      "GET /api/v1/traces",
      "GET /api/v1/traces/{domain}/{item}/{run}",
      "GET /api/v1/history",
      "GET /api/v1/people",
      "GET /api/v1/scenes",
      "GET /api/v1/integrations",
      "GET /api/v1/integrations/catalog",
      "GET /api/v1/calendars/events",
      "GET /api/v1/maintenance",
      "GET /api/v1/notices",
  };
  return routes;
}

// A request that a pattern matches: wildcards filled in, a bare pattern asked with GET,
// a subtree pattern asked one segment below.
base::Request sampleRequest(std::string_view pattern) {
  // A pattern without a space is asked as a GET of the whole pattern; "GET /api/v1/people" splits
  // into "GET" and "/api/v1/people".
  std::string method = "GET";
  std::string path(pattern);
  if (std::size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    method = std::string(pattern.substr(0, sp));
    path = std::string(pattern.substr(sp + 1));
  }
  std::string filled;
  // Each {name} wildcard becomes the segment "x": the index jumps to the closing brace, and the
  // loop's increment steps over it. So "/api/v1/traces/{domain}/{item}/{run}" becomes
  // "/api/v1/traces/x/x/x".
  for (std::size_t i = 0; i < path.size(); i++) {
    if (path[i] == '{') {
      i = path.find('}', i);
      filled += "x";
    } else {
      filled += path[i];
    }
  }
  // A pattern ending in "/" covers a subtree, so one segment is added to ask inside it:
  // "/api/v1/ha/api/" is asked as "/api/v1/ha/api/x".
  if (!filled.empty() && filled.back() == '/') filled += "x";
  return base::NewRequest(method, filled);
}

// Must run after the real families have registered, since it only fills patterns that they left
// untaken.
void routeStandIns(Router& r, Server& s) {
  for (std::string_view pattern : standInRoutes()) {
    // The pattern that would take the sample request; empty when none would.
    std::string taken = r.Match(sampleRequest(pattern));
    if (!taken.empty() && taken != "/api/") continue;
    // Passed through s.need with scope 0 like the other routes. It answers 503 "unavailable"
    // whatever the request holds.
    r.Handle(pattern, s.need(0, [](base::ResponseWriter& w, base::Request&) {
      writeError(w, 503, "unavailable", "this hub does not offer this yet");
    }));
  }
}

// Built once and shared by every caller. Order numbers follow table position from 1 to 114, except
// the node tunnel and the app link, which carry 0, so the order is a field and not the index.
// Several families share a prefix: "/api/v1/cluster" belongs to routeCluster, routePool,
// routeTakeover and routeEndpoints. "/api/v1/energy" belongs to five families, and
// "/api/v1/energy/dry" is listed under routeModules.
const std::vector<Family>& routeFamilies() {
  // order, registrar (or the single route's handler), paths, routes without the guard,
  // registrar (nullptr while the family is not built)
  static const std::vector<Family> table = {
      {1,
       "routePairing",
       {"/api/v1/discovery", "/api/v1/pairing", "/api/v1/clients", "/api/v1/edge"},
       {"GET /api/v1/discovery", "GET /api/v1/discovery/ca.pem", "POST /api/v1/pairing/claim",
        "POST /api/v1/pairing/requests", "GET /api/v1/pairing/requests/{id}", "GET /api/v1/edge/connect",
        "GET /api/v1/edge/stream"},
       routePairing},
      {2,
       "routeCluster",
       {"/api/v1/node", "/api/v1/cluster"},
       {"GET /api/v1/node/hello", "POST /api/v1/node/adopt", "POST /api/v1/node/sync", "POST /api/v1/node/task",
        "POST /api/v1/node/gossip"},
       routeCluster},
      {0, "nodeTunnel", {"/api/v1/node/tunnel/{service}"}, {"GET /api/v1/node/tunnel/{service}"}, tunnelRoute},
      {3, "routePool", {"/api/v1/cluster"}, {}, routePool},
      {4, "routePredict", {"/api/v1/predict"}, {}, routePredict},
      {5, "routeAnticipate", {"/api/v1/anticipate"}, {}, routeAnticipate},
      {6, "routeDeviceLatency", {"/api/v1/devices"}, {}, routeDeviceLatency},
      {7, "routePresence", {"/api/v1/presence"}, {}, routePresence},
      {8, "routeEngineSmart", {"/api/v1/engines"}, {}, routeEngineSmart},
      {9, "routeMCP", {"/api/v1/mcp"}, {"GET /api/v1/mcp"}, routeMCP},
      {10, "routeMCPClients", {"/api/v1/mcp"}, {}, routeMCPClients},
      {11, "routeTakeover", {"/api/v1/cluster"}, {}, routeTakeover},
      {12, "routeEndpoints", {"/api/v1/cluster"}, {}, routeEndpoints},
      {13, "routeLayers", {"/api/v1/layers"}, {}, routeLayers},
      {14,
       "routeClaim",
       {"/api/v1/setup", "/api/v1/pairing"},
       {"POST /api/v1/setup/claim", "POST /api/v1/pairing/login"},
       routeClaim},
      {15, "routePanels", {"/api/v1/device-panels"}, {}, routePanels},
      {16, "routeLive", {"/api/v1/live"}, {}, routeLive},
      {17, "routeIntel", {"/api/v1/intel"}, {}, routeIntel},
      {18, "routeGrants", {"/api/v1/members"}, {}, routeGrants},
      {19, "routeGuardian", {"/api/v1/guardian"}, {}, routeGuardian},
      {20, "routeSecurity", {"/api/v1/guardian"}, {}, routeSecurity},
      {21, "routeCabinet", {"/api/v1/guardian"}, {}, routeCabinet},
      {22, "routeAnnual", {"/api/v1/guardian"}, {}, routeAnnual},
      {23, "routeScenePreview", {"/api/v1/scenes"}, {}, routeScenePreview},
      {24, "routeDeviceCheck", {"/api/v1/devices", "/api/v1/guardian"}, {}, routeDeviceCheck},
      {25, "routePrivacy", {"/api/v1/privacy"}, {}, routePrivacy},
      {26, "routeStore", {"/api/v1/store"}, {}, routeStore},
      {27, "routeNetwork", {"/api/v1/network"}, {}, routeNetwork},
      {28, "routeTopology", {"/api/v1/network"}, {}, routeTopology},
      {29, "routeNetworkConsumer", {"/api/v1/network"}, {}, routeNetworkConsumer},
      {30,
       "routePluginAPI",
       {"/plugin-api/v1"},
       {"POST /plugin-api/v1/call", "GET /plugin-api/v1/info"},
       routePluginAPI},
      {31, "routeDeveloper", {"/api/v1/developer"}, {}, routeDeveloper},
      {32, "routeIntegrations", {"/api/v1/integrations", "/api/v1/plugins", "/api/v1/homeassistant"}, {}, routeIntegrations},
      {33, "routeOAuthRelay", {"/api/v1/integrations"}, {}, routeOAuthRelay},
      {34, "routeXiaomiRepair", {"/api/v1/repairs"}, {}, routeXiaomiRepair},
      {35, "routeHAProxy", {"/api/v1/ha"}, {"/api/v1/ha/api/websocket", "/api/v1/ha/api/"}, routeHAProxy},
      {0, "appLink", {"/api/v1/app/link"}, {"GET /api/v1/app/link"}, appLinkRoute},
      {36, "routeExtras", {"/api/v1/devices", "/api/v1/activity", "/api/v1/scenes", "/api/v1/notices"}, {}, routeExtras},
      {37, "routeRooms", {"/api/v1/rooms", "/api/v1/devices"}, {}, routeRooms},
      {38, "routeEnergy", {"/api/v1/energy"}, {}, routeEnergy},
      {39,
       "routeSetup",
       {"/api/v1/setup", "/api/v1/edge"},
       {"GET /api/v1/setup", "POST /api/v1/setup/admin", "GET /api/v1/edge/info", "POST /api/v1/edge/ha-token",
        "GET /api/v1/edge/backup", "GET /api/v1/edge/backup/snapshot", "GET /api/v1/edge/backup/digest"},
       routeSetup},
      {40, "routeMembers", {"/api/v1/members"}, {}, routeMembers},
      {41, "routeOffsite", {"/api/v1/backup"}, {}, routeOffsite},
      {42, "routeRehearse", {"/api/v1/automations"}, {}, routeRehearse},
      {43,
       "routeRecovery",
       {"/api/v1/auth"},
       {"POST /api/v1/auth/recover", "GET /api/v1/auth/questions", "POST /api/v1/auth/recover-questions"},
       routeRecovery},
      {44, "routeVersions", {"/api/v1/versions"}, {}, routeVersions},
      {45, "routeCare", {"/api/v1/care"}, {}, routeCare},
      {46, "routeWhyNot", {"/api/v1/automations"}, {}, routeWhyNot},
      {47, "routeTou", {"/api/v1/energy"}, {}, routeTou},
      {48, "routeStays", {"/api/v1/stays", "/api/v1/auth"}, {"POST /api/v1/auth/stay"}, routeStays},
      {49, "routeFloorPlan", {"/api/v1/floorplan"}, {}, routeFloorPlan},
      {50, "routeMigrate", {"/api/v1/migrate"}, {}, routeMigrate},
      {51, "routeIncidents", {"/api/v1/incidents"}, {}, routeIncidents},
      {52, "routeSim", {"/api/v1/presence-sim"}, {}, routeSim},
      {53, "routeSplit", {"/api/v1/energy"}, {}, routeSplit},
      {54, "routeReminders", {"/api/v1/reminders"}, {}, routeReminders},
      {55, "routeHandover", {"/api/v1/handover"}, {}, routeHandover},
      {56, "routeFloorPhotos", {"/api/v1/floorplan", "/api/v1/spatial"}, {}, routeFloorPhotos},
      {57, "routeAssist", {"/api/v1/assist"}, {}, routeAssist},
      {58, "routeSpatial", {"/api/v1/spatial", "/api/v1/twin"}, {}, routeSpatial},
      {59, "routeEditor", {"/api/v1/editor", "/api/v1/automations", "/api/v1/scenes", "/api/v1/scripts"}, {}, routeEditor},
      {60, "routeEntities", {"/api/v1/devices", "/api/v1/entities"}, {}, routeEntities},
      {61, "routeHelpers", {"/api/v1/helpers"}, {}, routeHelpers},
      {62, "routeLogs", {"/api/v1/logs"}, {}, routeLogs},
      {63, "routeMaintain", {"/api/v1/maintenance"}, {}, routeMaintain},
      {64,
       "routeModules",
       {"/api/v1/modules", "/api/v1/notify", "/api/v1/smart-center", "/api/v1/household", "/api/v1/context",
        "/api/v1/energy/dry", "/api/v1/roles", "/api/v1/remote-access", "/api/v1/hardware"},
       {},
       routeModules},
      {65, "routeApps", {"/api/v1/apps"}, {}, routeApps},
      {66, "routeComponentWeb", {"/api/v1/components"}, {}, routeComponentWeb},
      {67, "routeMQTT", {"/api/v1/mqtt"}, {}, routeMQTT},
      {68, "routeNetTools", {"/api/v1/tools"}, {}, routeNetTools},
      {69, "routeDDNS", {"/api/v1/ddns"}, {}, routeDDNS},
      {70, "routeFiles", {"/api/v1/files"}, {}, routeFiles},
      {71, "routeFamily", {"/api/v1/family"}, {}, routeFamily},
      {72, "routeInfrastructure", {"/api/v1/infrastructure"}, {}, routeInfrastructure},
      {73, "routeOverlays", {"/api/v1/world"}, {}, routeOverlays},
      {74, "routePluginConditions", {"/api/v1/live"}, {}, routePluginConditions},
      {75, "routePluginActions", {"/api/v1/live"}, {}, routePluginActions},
      {76, "routeUIExtensions", {"/api/v1/ui"}, {}, routeUIExtensions},
      {77, "routeModuleUse", {"/api/v1/modules"}, {}, routeModuleUse},
      {78, "routeAI", {"/api/v1/intelligence"}, {}, routeAI},
      {79, "routeAIFeatures", {"/api/v1/intelligence", "/api/v1/ai"}, {}, routeAIFeatures},
      {80, "routeHealth", {"/api/v1/health", "/api/v1/system/checkup"}, {}, routeHealth},
      {81, "routeDashboard", {"/api/v1/dashboard"}, {}, routeDashboard},
      {82, "routePeople", {"/api/v1/people", "/api/v1/zones", "/api/v1/notify"}, {}, routePeople},
      {83, "routeCameras", {"/api/v1/cameras"}, {}, routeCameras},
      {84, "routeEnergyPrefs", {"/api/v1/energy"}, {}, routeEnergyPrefs},
      {85, "routeDevTools", {"/api/v1/dev"}, {}, routeDevTools},
      {86, "routeBlueprints", {"/api/v1/blueprints"}, {}, routeBlueprints},
      {87, "routeDraft", {"/api/v1/editor"}, {}, routeDraft},
      {88, "routeCheck", {"/api/v1/automations"}, {}, routeCheck},
      {89, "routeSuggest", {"/api/v1/suggestions"}, {}, routeSuggest},
      {90, "routeUpdates", {"/api/v1/updates"}, {}, routeUpdates},
      {91, "routeHACS", {"/api/v1/hacs", "/api/v1/panels"}, {}, routeHACS},
      {92, "routeSync", {"/api/v1/sync"}, {}, routeSync},
      {93, "routeTraces", {"/api/v1/traces"}, {}, routeTraces},
      {94, "routeHistory", {"/api/v1/history"}, {}, routeHistory},
      {95, "routeEnergyReport", {"/api/v1/energy"}, {}, routeEnergyReport},
      {96, "routeHABackups", {"/api/v1/ha"}, {}, routeHABackups},
      {97,
       "routeRegistry2",
       {"/api/v1/floors", "/api/v1/rooms", "/api/v1/labels", "/api/v1/devices", "/api/v1/entities"},
       {},
       routeRegistry2},
      {98, "routeRadio", {"/api/v1/radio"}, {}, routeRadio},
      {99, "routeRemote", {"/api/v1/remote"}, {}, routeRemote},
      {100, "routeEdgeUpdate", {"/api/v1/edge"}, {}, routeEdgeUpdate},
      {101, "routeHAConfig", {"/api/v1/ha"}, {}, routeHAConfig},
      {102, "routeMap", {"/api/v1/map"}, {}, routeMap},
      {103, "routeMapProviders", {"/api/v1/map"}, {}, routeMapProviders},
      {104, "routeGuides", {"/api/v1/intelligence", "/api/v1/map"}, {}, routeGuides},
      {105, "routeAIMore", {"/api/v1/ai"}, {}, routeAIMore},
      {106, "routeLight", {"/api/v1/insights"}, {}, routeLight},
      {107, "routeHabitAutomate", {"/api/v1/insights"}, {}, routeHabitAutomate},
      {108, "routeVoiceAgent", {"/api/v1/ollama", "/api/v1/voice"}, {}, routeVoiceAgent},
      {109, "routeEngines", {"/api/v1/engines"}, {}, routeEngines},
      {110, "routeFallback", {"/api/v1/fallback"}, {}, routeFallback},
      {111, "routeCalendar", {"/api/v1/calendars", "/api/v1/todo"}, {}, routeCalendar},
      {112, "routeVoice", {"/api/v1/voice"}, {}, routeVoice},
      {113, "routeMedia", {"/api/v1/media"}, {}, routeMedia},
      {114, "routeHAUsers", {"/api/v1/ha"}, {}, routeHAUsers},
  };
  // The same static table on every call, returned by const reference and never copied.
  return table;
}

}  // namespace tarvel::api
