// The hub. Server is the one hub object: every route handler, background loop and plugin
// operation is a method on it (or a function of a route family that takes it), and it
// carries the start-up settings, the logger and the shared services the routes use.
//
// Handler() builds the route table and the chain of outer steps around it. A request
// from outside passes, outermost first: the optional delay (TARVEL_DEV_SLOW_MS), crash
// recovery (sets "Cache-Control: no-store" and "X-Content-Type-Options: nosniff" and
// turns a crash into 500 "internal"), the home proxy, the offline guard (only when the
// role is "local"), the route table, the route guard of the route, and its handler.
//
// Adding to the server: a subsystem that the routes need becomes a member below (a
// pointer that may be null while the subsystem is not built, with a line on who sets it
// and which lock guards its state). A route family is a function
// `void routeFoo(Router&, Server&)` in its own routes_foo.cc, added at its place in the
// ordered family table in families.cc; families never register themselves.
//
// Lifetime: built by the lab (or a test) before Handler is first called; it must outlive
// every handler built from it and every request in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/care.h"
#include "api/dispatch.h"
#include "api/anticipate.h"
#include "api/habits.h"
#include "api/home_context.h"
#include "api/health.h"
#include "api/insights.h"
#include "api/notify.h"
#include "api/pairing.h"
#include "api/pairing_routes.h"
#include "api/voice.h"
#include "api/router.h"
#include "api/security.h"
#include "api/spatial.h"
#include "auth/auth.h"
#include "auth/grants.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "energy/energy.h"
#include "family/reminders.h"
#include "guardian/annual.h"
#include "guardian/privacy.h"
#include "guardian/security.h"
#include "setup/updates.h"

namespace tarvel::store {
class Store;
class Listener;
}
namespace tarvel::live {
class Engine;
}
namespace tarvel::intel {
class Intel;
class LiveEngine;
}
namespace tarvel::ha {
class Client;
}
namespace tarvel::logbuf {
class Buffer;
}
namespace tarvel::plugins {
class Manager;
class Registry;
}
namespace tarvel::live {
class Automations;
}
namespace tarvel::devapi {
class Store;
}
namespace tarvel::setup {
class Store;
class Releases;
}
namespace tarvel::ai {
class Assistant;
}
namespace tarvel::edge {
class Hub;
}
namespace tarvel::haadmin {
class Admin;
}
namespace tarvel::guardian {
class Cabinet;
class Guardian;
class HomeView;
}

namespace tarvel::netmodel {
class World;
}

namespace tarvel::mcp {
class State;
}

namespace tarvel::engines {
struct State;
}

namespace tarvel::api {
struct NodeChannel;

class ClusterMembership;
class HomeMirror;
using NetWorld = netmodel::World;
struct ActionEngine;
struct ActionNodes;
class HeldChanges;
class MqttExplorer;
class DDNS;
struct MapState;
struct McpClients;
struct RuleNodes;
struct PluginHost;

// The start-up settings, never written to a file.
struct Config {
  std::string Version;          // "0.2.50-lab" in the lab
  std::string Edition;
  std::string AgentURL;         // base address of the host agent; "" for none
  std::string IntelligenceURL;  // base address of the intelligence service; "" for none
  std::string HAPublicPort;     // Home Assistant's public port, as text
  std::string HAFrontendURL;    // Home Assistant's own web front end
  std::string Deployment;       // "home" in the lab
  std::string HAMode;           // "bundled", "supervisor", "edge" or other for an outside install
  std::string PluginsURL;
  std::string Role;             // "local" on an offline-fallback node
  std::string WebRoot;          // directory of the web application served at "/"; "" for none
  std::string CAURL;
  std::string Downloads;        // base address of the hub's releases ("/stable" names the newest)
  std::string HAFeed;           // the Home Assistant version feed; "" for none (no Core release known)
  std::string SupervisorURL;    // the Supervisor API (setup::kSupervisorAPI in an add-on)
  std::string SyncDir;
  std::string LocalAIBase;  // this node's local model service; "" for TARVEL_LOCALAI_URL or the default
  std::string AppsOrigin;   // where add-on and component pages open ("http://host:port"); "" for none
  std::chrono::system_clock::time_point StartedAt{};
  // Addresses of outside services by name ("" or absent: the built-in default).
  std::map<std::string, std::string> Hosts;
};

// Timings of the events stream (events.h); tests shorten them.
struct StreamTimings {
  std::chrono::milliseconds keepAlive{25000};    // credentials check and ping, this often
  std::chrono::milliseconds pingTimeout{10000};  // time for the client's answer to a ping
  std::chrono::milliseconds writeTimeout{10000};  // time for one message to be written
};

// Node traffic counters.
struct Traffic {
  std::atomic<std::int64_t> Forwarded{0};
  std::atomic<std::int64_t> Requests{0};
  std::atomic<std::int64_t> BytesOut{0};
  std::atomic<std::int64_t> BytesIn{0};
};

// The app link's timings and limits (applink.cc); tests shorten them.
struct AppLinkOptions {
  std::chrono::milliseconds tick{25000};      // credentials checked again and a ping sent
  std::chrono::milliseconds pongWait{10000};  // the longest wait for the ping's answer
  std::size_t maxInFlight = 16;               // requests of one connection answered at once
};

// The Home Assistant pass-through's waits (haproxy.h); tests shorten them.
struct HAProxyTimings {
  std::chrono::milliseconds exchange{60000};  // one REST exchange, its reply's body included
  std::chrono::milliseconds signIn{10000};    // the app's sign-in after "auth_required"
};

class Server {
 public:
  Server(Config cfg, base::Logger log);
  // Waits for the tasks of startTask: the hub's context must have ended first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds a new route table and handlers, replaces the inner handler slot and returns
  // the outer handler. Fails when two routes conflict or a pattern is malformed; the
  // error names the patterns.
  base::Result<base::Handler> Handler();

  // The inner handler (crash recovery over the guarded table, no delay and no home
  // proxy) for the node channel; a plain 404 handler before Handler was first called.
  base::Handler inner() const;

  // Serves one request in process through a freshly built outer handler and returns the
  // recorded reply. The request is marked as issued in process (inProcess).
  base::ResponseRecorder serveInProcess(base::Request req);

  // Wall-clock now for the owner's own records and checks: clock when set, else the
  // system clock.
  base::Time wallNow() const;

  // "local" when Role is exactly "local", else "server".
  std::string role() const;

  // The hub's one path for service calls: serviceHook when it is set, else the Home
  // Assistant client (an error of its own when there is none).
  base::Status callService(const base::Context& ctx, std::string_view domain, std::string_view service,
                           const std::vector<std::string>& entityIDs, const base::Json& data);

  // --- members, in the order the routes rely on them ---
  Config cfg;
  // The home state store and the Home Assistant client; both set by the builder before
  // Handler is first called and outliving the server. Null: the home routes answer as
  // before the first load and every Home Assistant call fails as not connected.
  store::Store* store = nullptr;
  ha::Client* ha = nullptr;
  base::Logger log;
  // "Now" of the hub's own rules (family members' hours, grants); the wall clock when
  // null. Tests set a manual clock.
  const base::Clock* clock = nullptr;
  // How long the Xiaomi Home repair waits after reloading the integration before it
  // reads Home Assistant's log; tests shorten it.
  std::chrono::milliseconds repairSettle = std::chrono::seconds(8);
  // The clock handed to the live engine; the wall clock when null. The lab sets its
  // offset clock. Set before the live engine is built.
  const base::Clock* liveClock = nullptr;
  // When set, every service call of the hub (callService) goes here instead of to Home
  // Assistant: the lab answers them itself. Set before Handler is first called; called
  // from any request thread.
  std::function<base::Status(const base::Context& ctx, std::string_view domain, std::string_view service,
                              const std::vector<std::string>& entityIDs, const base::Json& data)>
      serviceHook;
  // The outgoing client for the host agent and the intelligence service; null makes
  // those calls fail as unreachable.
  base::HttpClientPtr http;
  Traffic traffic;
  // The setup store's directory, where the hub keeps its own state files (grants.json,
  // ...); "" keeps that state in memory only.
  std::string setupDir;
  // The setup store over the data directory (setup/store.h): the off-site backup
  // settings and the host agent's request files. Set by the builder before Handler is
  // first called (the lab makes it over its data directory); null on a hub without one,
  // and then nothing can be asked of the host. The store has its own lock.
  std::shared_ptr<setup::Store> Setup;
  // The ring of the hub's latest log records; null in the lab.
  std::shared_ptr<logbuf::Buffer> Logs;
  // Keep-alive and write time-outs of every events stream; set before Handler.
  StreamTimings eventsTimings;
  // Set before Handler is first called; read by every app link connection.
  AppLinkOptions appLinkOptions;

  // The route guard: wraps a handler so that it runs only for a caller with at least
  // the given scope (0 read, 1 control, 2 admin). Set by the sign-in component; until
  // then every guarded route answers 401 "unauthenticated" "sign in first".
  std::function<base::Handler(int scope, base::Handler)> need;

  // The sign-in component (passwords, session cookies, recovery). Set by whoever builds
  // the server, before Handler is first called; null means no one can sign in. Once
  // set, the constructor's `need` runs the route guard of api/guard.h over it.
  std::shared_ptr<auth::Authenticator> auth;

  // What the live engine lends the shared device-action executor (actions.h): action
  // verification, the state source, cause expectations and ACTION_RESULT events. Set by
  // the live start-up before Handler is first called; null while the engine does not
  // run, and then device actions are sent without verification.
  std::shared_ptr<ActionEngine> actionEngine;
  // How the executor reaches grouped devices and devices of other nodes of the home
  // (actions.h); null on a hub of one node, and then only this node's devices act.
  std::shared_ptr<ActionNodes> actionNodes;

  // The developer store (tokens, the call log, webhooks); null on a hub without a
  // developer API (always so in the lab), and then the developer routes and every
  // token caller answer 404 "unavailable". Set with attachDeveloper (api/developer.h)
  // before Handler is first called; the store has its own lock.
  std::shared_ptr<devapi::Store> Dev;

  // The paired companion apps; null on a hub without a pairing store (always so in the
  // lab), and then there are no paired clients and the pairing routes are off. Set with
  // attachPairing (pairing_routes.h) before Handler is first called; the store has its
  // own lock.
  std::shared_ptr<PairingStore> Pairing;
  // The pairing routes' attempt limiter and CA certificate cache (pairing_routes.h),
  // each with its own lock.
  PairingFront pairingFront;
  // The voice agent switch (voice.h): setup and teardown one at a time.
  VoiceAgentSwitch voiceAgent;

  // What the security checkup reads of the setup store and the update checks; each set
  // by its component before Handler is first called, called from any request.
  SecuritySources securitySources;
  // The port the checkup dials for the hub's own certificate; tests set their own
  // TLS server's.
  int ownCertPort = kOwnCertPort;
  // The checkup's cache for the attention feed (security.h). Lock order: secMu, then
  // the components' own locks.
  std::mutex secMu;
  base::Time secAt;                            // guarded by secMu; zero until first filled
  std::vector<guardian::SecFinding> secCache;  // guarded by secMu

  // How the running components forget the privacy inventory's items themselves; each
  // sets its hook when it starts. An item without one has its files removed.
  guardian::ForgetHooks forgetHooks;
  // The care watch's learned days in memory (its own lock).
  CareWatch care;
  // The rule-based insights (their own lock), evaluated by the guardian loop and on
  // reads of the list.
  LightEngine light;
  // The automation-fight notices shown with the insights (their own lock).
  FightState fights;
  // The system checkup's settings, memory samples and last result (its own lock).
  SystemCheckup sysck;
  // The habit model's state, the logbook cache and the dismissal lock (habits.h).
  Habits habits;
  // The anticipation rule book and the rehearsal cache (anticipate.h).
  LearnedHistory learned;
  // The notification path's state, the smart center and the latency figures (notify.h),
  // made on first use over setupDir; each has its own lock.
  Notices notices;
  // Where pushTo sends one notification to one notify target instead of Home
  // Assistant's notify service; unset, Home Assistant's. Set before Handler is first
  // called; called from any thread, outside every lock of the hub.
  std::function<base::Status(const base::Context& ctx, const std::string& target, const std::string& title,
                             const std::string& text)>
      pushHook;

  // The location reminders of reminders.json in setupDir (routes_reminders.cc); they
  // hold their own lock.
  family::Reminders reminders;
  // The family lock: every change of family.json and timers.json holds it from the read
  // to the rename (family_board.h).
  std::mutex familyMu;
  // What other features add to the home context document (home_context.h): the tariff,
  // the drying comparison and the arrival, weather and laundry hints; each set by its
  // feature before Handler is first called, empty until then.
  ContextSources contextSources;
  // The platforms the home context is pushed to (its own lock).
  ContextPush contextPush;
  // The energy features' memory: the tariff advice cache (its own lock).
  energy::Energy energy;
  // Entity id to the name of the self-learning engine that controls it, for the activity
  // feed's causes; unset while no engine runs, and then nothing is engine-managed. Set
  // before Handler is first called; called from any request thread.
  std::function<std::map<std::string, std::string>()> engineManagedEntities;
  // The self-learning engines' assists and bridge record (engines/assists.h, glue in
  // api/engines.h): made with the server; each part has its own lock.
  const std::shared_ptr<engines::State> engineState;

  // The home intelligence's summary of a year's daily rollups (yearly report); unset
  // while the intelligence keeps no rollups, and then the year reads all zero.
  std::function<guardian::YearSummary(const std::string& year)> yearSummary;

  // The home intelligence's powered minutes today of an entity; unset while the hub has
  // no intelligence, and then every device's usage reads 0.
  std::function<int(const std::string& entityID)> usageToday;

  // Whether the guardian's work is up beside its cabinet (guardianReady, guardian.h):
  // false holds the guardian's routes and every route behind notGuest at 503; unset
  // counts as up. hubdev's "guardian down" sets it. Set before Handler is first called;
  // called from any request thread.
  std::function<bool()> guardianUp;

  // The hub's one grant store, made on first use from setupDir + "/grants.json" (in
  // memory only when setupDir is empty) and kept for the server's life.
  auth::Grants& grants();

  // The offline guard around the route table on a "local" node; the constructor sets
  // the hub's own (api::localGuard in homeproxy.h).
  std::function<base::Handler(base::Handler)> localGuard;

  // Started after every local write (not GET or HEAD) under "/api/", in its own task.
  std::function<void()> homeSyncNow;

  // The local fallback's sync (syncEdge in api/edge.h, set by the constructor): sends a
  // connected edge that runs a local fallback everything it needs; nothing without an
  // edge link. Tests may replace it before Handler is first called.
  std::function<void()> SyncEdge;
  // The edge link (edge/hub.h): the control channel of a paired Tarvel Edge, which also
  // carries the plugin operations out where Home Assistant runs when HAMode is "edge".
  // Null in this program (every edge route answers "edge_disabled"); hubdev's
  // --with-edge sets an edge::Link, tests a fake, before serving.
  std::shared_ptr<edge::Hub> Edge;
  // Runs SyncEdge as a task of startTask, a crash logged; nothing while it is unset.
  void startEdgeSync();
  // The Home Assistant token source: the token text or an error; unset on a hub that
  // knows none. Set before Handler is first called; called from any request.
  std::function<base::Result<std::string>()> HAToken;
  // When the last sync to the local fallback succeeded, and when an edge last fetched
  // the home backup's snapshot or digest: Unix nanoseconds, 0 until the first (memory
  // only; api/edge.h reads them).
  std::atomic<std::int64_t> lastSyncNs{0};
  std::atomic<std::int64_t> lastBackupFetchNs{0};
  // Test support: every wait of the edge's update requests and of the update job (its
  // polls, deadlines and the wait for Home Assistant to come back) is multiplied by this.
  double waitScale = 1.0;
  // The update job of this hub's run (api/updates.h); none until the first job.
  setup::UpdateSlot updates{[this] { return wallNow(); }};
  // The hub's context (from StartLive; the background context before): background
  // work that outlives a request runs under it.
  base::Context hubContext() const { return liveCtx_; }

  // Serialises every read and write of panels.json (routes_panels.cc).
  std::mutex panelsMu;
  // Held by first-run setup from the test for an administrator through consuming the
  // setup code (setup_wizard.h).
  std::mutex setupMu;
  // The hub-wide home-page lock: a change of dashboards.json holds it from reading the
  // file until its write is done (routes_dashboards.cc).
  std::mutex dashboardsMu;
  // The add-on store's refresh state (api/apps.h): whether a refresh runs and the errors
  // of the last finished one (none before the first), both under mu.
  struct AppsState {
    std::mutex mu;
    bool refreshing = false;
    std::optional<std::map<std::string, std::string>> lastErr;
  } appsSt;

  // The cluster membership store; absent on a hub without a cluster (always so in this
  // program), and then the home proxy serves every request here.
  std::shared_ptr<ClusterMembership> Cluster;
  // The last 30 named task runs and the local model service's capability cache
  // (dispatch.h); each has its own lock.
  TaskLog tasks;
  AICapCache aiCaps;
  // Task sets added to the task table after the hub's own (taskDefs); tests append.
  // Set before Handler is first called.
  std::vector<std::function<void(TaskDefs&)>> extraTasks;
  // The compute pool's address for a "pool/" model, "" when it is not running here;
  // unset while the hub has no compute pool (always so in this program).
  std::function<std::string(std::string_view model)> poolURL;
  // The read-only copy of the home kept on a node that does not hold its data; absent
  // without a cluster.
  std::shared_ptr<HomeMirror> mirror;
  // True while the data node has been silent for 15 seconds or more; unset: never.
  std::function<bool()> hubDown;
  // How often a relayed WebSocket's caller is checked again.
  std::chrono::milliseconds sessionWatch{25000};
  // Set before Handler is first called; read by every Home Assistant pass-through.
  HAProxyTimings haProxyTimings;
  // The HTTP transport for requests to other nodes and to add-on and component pages:
  // this one when set before the first forward, else built on first use (no redirects
  // followed, no time-out of its own).
  base::HttpClientPtr nodeClient;
  base::HttpClientPtr nodeTransport();
  // The open tunnels and peer links (node_channel.h); made on first use.
  NodeChannel& nodeChannel();
  // Switches the node protocol off: no tunnel is served or dialled. Set before serving.
  bool tnpOff = false;
  // The peer links' keep-alive (a link silent for three of them is dropped); zero for the
  // links' own 5 s. Tests shorten it. Set before serving.
  std::chrono::milliseconds peerKeepAlive{0};
  // The mirror's route table; a plain 404 handler when there is none.
  base::Handler mirrorMux() const;

  // The live engine: null until StartLive builds it, then kept for the server's life.
  // Set once, before the hub serves; read by the live routes (behind their live gate) and
  // by every subsystem that follows the live picture of the home.
  std::shared_ptr<live::Engine> Live;
  // The spatial model of the home as the world projects it, or none when none exists.
  // StartLive sets it to the hub's own model (loadSpatialModel, spatial_store.h) unless a
  // builder set another before; projectWorld calls it.
  std::function<std::optional<HomeSpatialModel>()> loadSpatial;

  // Builds the live world from the data directory (setupDir; memory only when empty) and
  // starts it (live.cc): the live flags of live_flags.json, the device identities, the
  // event log under events/, the world bindings and the engine on liveClock; with the
  // flag liveWorldV1 on, the engine becomes the store's first listener and the tasks
  // "live engine" (a tick every second) and the event-log pruning run until ctx ends.
  // Called once, when the hub is built, before the home is loaded and before it serves.
  void StartLive(const base::Context& ctx);
  // Gives the world the saved spatial model's objects (an empty projection without one);
  // nothing before StartLive. Called by StartLive and after every save of the model.
  void projectWorld();

  // The home intelligence: null until startIntel builds it (and while the live world is
  // off), then kept for the server's life. Set once, before the hub serves.
  std::shared_ptr<intel::Intel> Intel;
  // Builds the intelligence over the live engine (which must exist) from the data
  // directory (setupDir): its switches in intel_flags.json, its models under intel/, the
  // room topology of spatial.json and the home's time zone; starts its 30-second loop
  // ("intel tick") until ctx ends, and points usageToday at it. Called by StartLive
  // after the spatial automations and before the guardian (intel.cc).
  void startIntel(const base::Context& ctx);
  // The room adjacency of the spatial model (loadSpatialModel: spatial.json in setupDir,
  // or the model derived from the floor plan): pairs of room ids, the smaller first;
  // empty without a model.
  std::vector<std::pair<std::string, std::string>> roomTopology() const;
  // Whether the home's background jobs run on this node: never while the isolation
  // mark is set; always without a cluster; otherwise when dataNodeURL (homeproxy.h) is
  // empty, so a data node whose address the store does not know counts as here.
  bool homeJobsHere() const;
  // The Home's id: the cluster store's in a Home of several nodes, else the pairing
  // store's server id, else "".
  std::string homeID() const;
  // The isolation mark: set, this node considers itself cut off from the home network
  // and runs no Home jobs. Starts unset; nothing in this program sets it.
  std::atomic<bool> isolated{false};

  // Runs fn on a thread of its own, a crash logged under name; the destructor waits for
  // it. Work that blocks must end with the hub's context.
  void startTask(std::string name, std::function<void()> fn);

  // The guardian (api/guardian.h), its view of the live home and its device cabinet: set
  // by startGuardian when the live world starts, before the hub serves, and kept for the
  // server's life; null while the hub holds no guardian (the live world off), and then
  // every guardian route answers 503 "not_ready". Each component has its own lock.
  std::shared_ptr<guardian::Guardian> guardian;
  std::shared_ptr<guardian::HomeView> guardianHome;
  std::shared_ptr<guardian::Cabinet> cabinet;

  // The plugin host state (plugin_host.h), made with the server; declared before Plugins
  // so that it outlives the manager, whose launches read it.
  const std::shared_ptr<PluginHost> pluginHost;
  // The plugin runtime, made by StartPlugins before the hub serves and kept for the
  // server's life; null while the hub runs without plugins (no setup directory, or the
  // manager could not be built), and then the store routes answer 503.
  std::shared_ptr<plugins::Manager> Plugins;
  // The plugin directory: the setup directory joined with "plugins"; "" without one.
  std::string pluginDir() const;
  // Builds the plugin runtime over pluginDir() with the switches of plugin_flags.json in
  // the setup directory, and sets Plugins. Process plugins run as this program again in
  // its child mode, so a program that serves them calls plugins::MaybeLaunch first thing
  // in main. Then it recovers what an earlier run left half done (each note logged as
  // "plugin recovery") and, with the plugin platform on, starts the installed plugins
  // ("plugin start" notes), so call SetPluginAPIURL first. The registries come from the
  // TARVEL_*REGISTRY* variables (plugin_host.h) with their cache in store-cache.json;
  // live events reach the plugins after every other handler of the live engine (so call
  // StartLive first); the task "plugin store refresh" refreshes the store and, when ctx
  // ends, stops every plugin. Call once, before Handler serves requests; ctx is the
  // hub's long-lived context, which must end before the server is destroyed (the
  // destructor waits for that task). A manager that cannot be built is logged ("plugin runtime
  // not started") and the hub runs without plugins.
  void StartPlugins(const base::Context& ctx);
  // Records where process plugins reach the Plugin API: "http://127.0.0.1:" + the port of
  // the listening address (host and port, such as "[::]:8123"; 8080 when it has no port)
  // + "/plugin-api/v1". The host part is never used: plugins always use loopback.
  void SetPluginAPIURL(std::string_view listenAddress);
  // Refreshes the plugin registries (pluginHost->registry) and hands the revocations of
  // the index they then hold to the manager, each withdrawn plugin logged as "community
  // plugin withdrawn by the store"; answers the refresh's error. Run at start and hourly
  // by the store refresh task (see StartPlugins) and by the store's refresh route.
  base::Status refreshStore(const base::Context& ctx);

  // The spatial automations: built by the live start-up when the live world is on and
  // kept for the server's life; null otherwise, and then the rule routes answer 503
  // "not_ready". Its hooks and rnodes are set with it, before events flow.
  std::shared_ptr<live::Automations> Rules;
  // The rule-node cache of ruleNode (live_rules.h).
  std::shared_ptr<RuleNodes> rnodes;

  // The official plugin registry directory of the plugin store; when empty, the
  // directory named by TARVEL_PLUGIN_REGISTRY applies (pluginRegistryDir). The lab sets
  // it, so that a lab never changes the process environment. Set before Handler.
  std::string pluginRegistry;
  // pluginRegistry, else TARVEL_PLUGIN_REGISTRY, else "" (no directory registry).
  std::string pluginRegistryDir() const;

  // The home network model (network.h), made on first use and kept for the server's life.
  NetWorld& network();

  // The language-model connection (ai/assistant.h, glue in api/assistant.h): made on
  // first use over setupDir with wallNow in the system's zone as its clock, and kept
  // for the server's life; it has its own locks.
  ai::Assistant& assistant();
  // The assistant's held changes (held.h): made on first use, kept in memory for the
  // server's life; the stores have their own lock.
  HeldChanges& held();
  // The MCP server's switch, call log and held calls (api/mcp.h): made on first use over
  // setupDir, kept for the server's life; it has its own lock.
  mcp::State& mcp();
  // The remote MCP servers, their tool lists and the add-on scan (mcp_clients.h): made
  // on first use, kept for the server's life; it has its own locks.
  McpClients& mcpc();
  // The MQTT explorer (mqtt.h): made on first use, kept for the server's life; it has
  // its own lock and tasks.
  MqttExplorer& mqttX();
  // Dynamic DNS (ddns.h): the run state of update passes and the provider clients; made
  // on first use, kept in memory for the server's life; it has its own lock.
  DDNS& ddns();
  // The Home Assistant administration (haadmin/admin.h): the clients of the
  // configuration-file service and of the OAuth callback relay. Made with the server.
  const std::shared_ptr<haadmin::Admin> haAdmin;

  // The newest-release caches of the hub and of Home Assistant Core
  // (setup/versions.h): made on first use from cfg (HAMode, Downloads, HAFeed,
  // SupervisorURL) and http, on the live clock (the wall clock without one), their
  // background fetches run with startTask; kept for the server's life.
  setup::Releases& releases();

  // Route families, called in this order after the hub's own routes and before the
  // "/api/" fallback. Tests may append; the hub's table lives in families.cc.
  std::vector<std::function<void(Router&, Server&)>> extraRoutes;

  // The map states (map.h, mapState): made on first use, kept for the server's life.
  std::once_flag mapOnce;
  std::shared_ptr<MapState> mapStates;

 private:
  base::Handler buildTable(base::Status& err);

  std::once_flag grantsOnce_;
  std::unique_ptr<auth::Grants> grantStore_;  // set once under grantsOnce_

  mutable std::mutex slots_mu_;
  std::shared_ptr<const base::Handler> apiInner_;  // guarded by slots_mu_; replaced whole
  std::shared_ptr<const base::Handler> mirrorMux_;  // guarded by slots_mu_; replaced whole
  std::once_flag nodeClientOnce_;
  std::once_flag channelOnce_;
  std::shared_ptr<NodeChannel> channel_;  // set once under channelOnce_
  std::once_flag netOnce_;
  std::shared_ptr<NetWorld> net_;  // set once under netOnce_
  std::once_flag assistantOnce_;
  std::shared_ptr<ai::Assistant> assistant_;  // set once under assistantOnce_
  std::once_flag heldOnce_;
  std::shared_ptr<HeldChanges> held_;  // set once under heldOnce_
  std::once_flag mcpOnce_;
  std::shared_ptr<mcp::State> mcp_;  // set once under mcpOnce_
  std::once_flag mcpcOnce_;
  std::shared_ptr<McpClients> mcpc_;  // set once under mcpcOnce_
  std::once_flag mqttOnce_;
  std::shared_ptr<MqttExplorer> mqttX_;  // set once under mqttOnce_
  std::once_flag ddnsOnce_;
  std::shared_ptr<DDNS> ddns_;  // set once under ddnsOnce_
  std::once_flag releasesOnce_;
  std::shared_ptr<setup::Releases> releases_;  // set once under releasesOnce_

  // The store's second listener, which keeps time zones and the hub's Home Assistant
  // user current; set by StartLive.
  std::shared_ptr<store::Listener> zoneListener_;
  // The store's third listener, the drying comparison's recorder; set by StartLive.
  std::shared_ptr<store::Listener> dryListener_;
  base::Context liveCtx_ = base::Context::Background();  // the hub's context, from StartLive
  // The live engine as the intelligence reads it; set with Intel, which refers to it.
  std::shared_ptr<intel::LiveEngine> intelLive_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;  // guarded by tasksMu_; finished ones are joined at the next start
};

// The route families, each in its own routes_*.cc.
void routeSession(Router& r, Server& s);   // the session routes (hub's own rows 3 to 6)
void routeRecovery(Router& r, Server& s);  // administrator recovery
void routeMembers(Router& r, Server& s);   // family members
void routeGrants(Router& r, Server& s);    // temporary grants and usage
void routeLogs(Router& r, Server& s);      // the hub's and Home Assistant's logs
void routeStore(Router& r, Server& s);     // the plugin store: installed plugins
void routePanels(Router& r, Server& s);    // device panels
void routeDashboard(Router& r, Server& s);  // each caller's home page
void routeLive(Router& r, Server& s);       // the live world under /api/v1/live
void routeIntel(Router& r, Server& s);      // the home intelligence under /api/v1/intel
void routeDeveloper(Router& r, Server& s); // developer tokens and webhooks
void routeDevTools(Router& r, Server& s);  // the owner's developer tools under /api/v1/dev
void routeIncidents(Router& r, Server& s);  // incident records
void routeGuardian(Router& r, Server& s);   // outage recovery, leave-home checks and weather
void routeCabinet(Router& r, Server& s);    // the device cabinet and consumables
void routeSecurity(Router& r, Server& s);   // the security checkup and its fixes
void routePrivacy(Router& r, Server& s);    // the privacy page, the data export and forgetting
void routeCare(Router& r, Server& s);       // the care watch's settings
void routeHandover(Router& r, Server& s);   // handing the home to a new owner
void routeAnnual(Router& r, Server& s);     // the yearly report
void routeScenePreview(Router& r, Server& s);  // scene preview and verified run (routes_scenes.cc)
void routePluginAPI(Router& r, Server& s);  // the Plugin API gateway (routes_pluginapi.cc)
void routeOverlays(Router& r, Server& s);   // the world overlays of running plugins
void routeHAConfig(Router& r, Server& s);   // Home Assistant's core settings, check and reloads
void routeOAuthRelay(Router& r, Server& s);  // the OAuth callback relay
void routeBlueprints(Router& r, Server& s);  // automation blueprints
void routeRegistry2(Router& r, Server& s);   // floors and labels
void routeEntities(Router& r, Server& s);    // entity settings, device hiding, removal and restore
void routeHelpers(Router& r, Server& s);     // Home Assistant's helpers
void routeFiles(Router& r, Server& s);      // configuration files through the file service
void routeVersions(Router& r, Server& s);   // the change history and its take-back
void routeModules(Router& r, Server& s);    // the components' group: notifications, the smart center
void routeApps(Router& r, Server& s);       // the add-on app store (routes_apps.cc)
void routeNotify(Router& r, Server& s);     // the notification policy and log (routes_notify.cc)
void routeCenter(Router& r, Server& s);     // the smart center (routes_notify.cc)
void routeDeviceLatency(Router& r, Server& s);  // device command latency (routes_latency.cc)
void routeEditor(Router& r, Server& s);     // the automation, scene and script editors
void routeCheck(Router& r, Server& s);      // static checks of an automation (routes_check.cc)
void routeTraces(Router& r, Server& s);     // run traces of automations and scripts (routes_traces.cc)
void routeMigrate(Router& r, Server& s);    // rules in plain language made automations (routes_migrate.cc)
void routeDraft(Router& r, Server& s);      // editor drafts from the language model (routes_draft.cc)
void routeOffsite(Router& r, Server& s);    // off-site backup settings and runs
void routeMaintain(Router& r, Server& s);   // maintenance: versions, backups, host actions
void routeExtras(Router& r, Server& s);     // device history, the activity feed, scenes to run
void routeHistory(Router& r, Server& s);    // history windows and statistics
void routeTopology(Router& r, Server& s);   // router roles of the home network (routes_topology.cc)
void routeNetwork(Router& r, Server& s);    // the owner's home network routes (routes_network.cc)
void routeNetworkConsumer(Router& r, Server& s);  // the network check, restore, undo and discovery (network_consumer.cc)
void routeInfrastructure(Router& r, Server& s);  // the infrastructure board (routes_infrastructure.cc)
void routeNetTools(Router& r, Server& s);  // the owner's network tools (routes_nettools.cc)
void routeMap(Router& r, Server& s);           // OpenStreetMap tiles and map points (routes_map.cc)
void routeMapProviders(Router& r, Server& s);  // map settings, keys and the raster tile proxy
void routeGuides(Router& r, Server& s);        // guides for the owner: the map probes (routes_guides.cc)
void routeDDNS(Router& r, Server& s);      // dynamic DNS settings and update passes (routes_ddns.cc)
void routeCluster(Router& r, Server& s);    // the node-task route (routes_cluster.cc)
void routeRooms(Router& r, Server& s);      // rooms and device placement (routes_rooms.cc)
void routeMedia(Router& r, Server& s);      // speakers: players and spoken messages (routes_media.cc)
void routeFloorPlan(Router& r, Server& s);  // the floor plan (routes_spatial.cc)
void routeFloorPhotos(Router& r, Server& s);  // rooms read from photos and scans (routes_floorphotos.cc)
void routeSpatial(Router& r, Server& s);    // the spatial model, its meshes and the twin archive
void routePredict(Router& r, Server& s);    // habit predictions and training (predict.cc)
void routeSuggest(Router& r, Server& s);    // habit suggestions from the logbook (suggest.cc)
void routeHabitAutomate(Router& r, Server& s);  // a habit made into an automation (suggest.cc)
void routeLight(Router& r, Server& s);      // the insights list, dismissal and rule switches (routes_insights.cc)

// The hub's own route handlers, registered by Handler in the order of its table.
// Core home routes (routes_home.cc).
void health(Server& s, base::ResponseWriter& w, base::Request& req);
void ready(Server& s, base::ResponseWriter& w, base::Request& req);
void home(Server& s, base::ResponseWriter& w, base::Request& req);
void rooms(Server& s, base::ResponseWriter& w, base::Request& req);
void room(Server& s, base::ResponseWriter& w, base::Request& req);
void devices(Server& s, base::ResponseWriter& w, base::Request& req);
void device(Server& s, base::ResponseWriter& w, base::Request& req);
void deviceAction(Server& s, base::ResponseWriter& w, base::Request& req);
void automations(Server& s, base::ResponseWriter& w, base::Request& req);
void automationAction(Server& s, base::ResponseWriter& w, base::Request& req);
// The room states view (room_state.cc).
void roomStates(Server& s, base::ResponseWriter& w, base::Request& req);
// System and intelligence status (routes_system.cc).
void system(Server& s, base::ResponseWriter& w, base::Request& req);
void agentStatus(Server& s, base::ResponseWriter& w, base::Request& req);
void runtimeStats(Server& s, base::ResponseWriter& w, base::Request& req);
void intelligenceStatus(Server& s, base::ResponseWriter& w, base::Request& req);
void intent(Server& s, base::ResponseWriter& w, base::Request& req);
// The events stream (events.cc).
void events(Server& s, base::ResponseWriter& w, base::Request& req);
// The app link for companion apps (applink.cc); checks its callers itself.
void appLink(Server& s, base::ResponseWriter& w, base::Request& req);

// True for a request issued in process through serveInProcess; no network client can
// set this mark.
bool inProcess(const base::Request& req);

// The request context key of the in-process mark.
extern const base::RequestKey<bool> kInProcessKey;

// The crash-recovery step: common headers, then next; a crash is logged as "panic" with
// the path and answered 500 "internal" "internal error".
base::Handler recoverer(base::Logger log, base::Handler next);

// The delay step for TARVEL_DEV_SLOW_MS (a whole number of milliseconds, at least 1), or
// next itself when the value is missing or not such a number.
base::Handler withDevDelay(const char* env_value, base::Handler next);

// The web application over root: security headers, unknown paths and directories
// (other than "/") served as the start page, "Cache-Control: no-cache", conditional and
// range requests.
base::Handler webRootHandler(std::string root);

}  // namespace tarvel::api
