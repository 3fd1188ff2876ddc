/*
 * Builds a whole hub in process over a synthetic home so that a plugin can run against it. start
 * gives the Home Assistant client a loopback address on port 1 and feeds the store from a replay
 * sink. It also sets the Server's service hook so that every service call lands in the lab's
 * synthetic devices. Then it replays the home, opens a loopback listener and starts the plugin
 * runtime. Lab::New runs start and closes a half-built lab on failure. Close stops plugins, the
 * hub context, the listener and the devices in that order, and the destructor calls it before
 * releasing members server first. The other methods pass through to the devices or to the server's
 * in-process handler and helpers.
 */
#include "api/lab.h"

#include <cstdlib>

#include "api/network.h"
#include "api/pluginapi/plugin_attention.h"
#include "api/pluginapi/plugin_skills.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json_record.h"
#include "base/log.h"
#include "ha/client.h"
#include "live/engine.h"
#include "live/flags.h"
#include "plugins/flags.h"
#include "plugins/manager.h"
#include "setup/store.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

// Written into data/ as the flags files; write errors are ignored, so a lab still starts when they
// could not be written.
constexpr std::string_view kLiveFlags = R"({"spatialAutomation":true})";
constexpr std::string_view kPluginFlags = R"({"pluginPlatform":true,"pluginStore":true,"localPluginDevelopment":true})";
// Outgoing HTTP calls of the hub give up after 20 s; the listener waits at most 5 s for request
// headers.
constexpr auto kOutgoingTimeout = std::chrono::seconds(20);
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// Grace a plugin gets before its health counts, converted to milliseconds where start hands it to
// the plugin runtime.
constexpr auto kLabHealthGrace = std::chrono::seconds(8);

// Logging goes to standard error at info level only when TARVEL_LAB_LOG is set to a non-empty
// value; an empty value counts as unset and every line is discarded.
base::Logger labLogger() {
  const char* v = std::getenv("TARVEL_LAB_LOG");
  if (v != nullptr && *v != '\0') return base::Logger(base::StderrSink(base::LogLevel::kInfo));
  return base::Logger(base::DiscardSink());
}

// One observation of a single reachable router node with two access points and six clients, five
// of them online; internetUp only sets the WAN link, and the rest of the observation is the same
// either way.
NetObservation labRouter(bool internetUp) {
  NetObservation o;
  o.Provider = "lab:router";
  o.Reachable = true;
  NetWAN wan;
  wan.Up = internetUp;
  wan.IPv4 = true;
  o.WAN = wan;
  NetNode node;
  node.ID = "router";
  node.Name = "Lab router";
  node.Role = "router";
  node.Reachable = true;
  o.Nodes.push_back(std::move(node));
  o.APs.push_back({"ap-living-5g", "Living room 5 GHz", "router", true, "5g", 0, {"LabHome"}});
  o.APs.push_back({"ap-bedroom-2g", "Bedroom 2.4 GHz", "router", true, "2g", 0, {"LabHome"}});
  // One synthetic client; signal stays empty for the wired and the offline client, which also have
  // no access point.
  struct Row {
    const char* mac;
    const char* host;
    const char* conn;
    const char* ap;
    std::optional<int> signal;
    bool online;
  };
  const Row rows[] = {
      {"02:00:00:00:00:01", "living-tv", "wifi", "ap-living-5g", -48, true},
      {"02:00:00:00:00:02", "phone", "wifi", "ap-living-5g", -60, true},
      {"02:00:00:00:00:03", "laptop", "wifi", "ap-bedroom-2g", -71, true},
      {"02:00:00:00:00:04", "nas", "wired", "", std::nullopt, true},
      {"02:00:00:00:00:05", "smart-plug", "wifi", "ap-bedroom-2g", -80, true},
      {"02:00:00:00:00:06", "old-tablet", "wifi", "", std::nullopt, false},
  };
  for (const Row& r : rows) {
    NetClientObs c;
    c.MAC = r.mac;
    c.Hostname = r.host;
    c.Connection = r.conn;
    c.AP = r.ap;
    c.RSSI = r.signal;
    c.Online = r.online;
    o.Clients.push_back(std::move(c));
  }
  return o;
}

}  // namespace

// Every field not set here keeps the Config default.
Config LabConfig() {
  Config cfg;
  cfg.Version = "0.2.50-lab";
  cfg.Deployment = "home";
  cfg.HAMode = "external";
  return cfg;
}

// Only paths under dir are named; start writes session_key, while admin_password_hash and
// members.json are not written by the lab.
auth::Config LabAuthConfig(const std::string& dir) {
  auth::Config c;
  c.AdminUser = "admin";
  c.AdminPasswordFile = base::JoinPath(dir, "admin_password_hash");
  c.SessionKeyFile = base::JoinPath(dir, "session_key");
  c.MembersFile = base::JoinPath(dir, "members.json");
  return c;
}

void jsonFields(base::JsonRecord& r, LabAttention& a) {
  r.Name("api.LabAttention").Field("key", a.Key).Field("title", a.Title).Field("detail", a.Detail);
}

// The constructor is private, so labs only come from here. When start fails, Close stops whatever
// had already started, and the unique_ptr then destroys the rest as the error is returned.
base::Result<std::unique_ptr<Lab>> Lab::New(const std::string& dir, const replay::Registry& home) {
  std::unique_ptr<Lab> lab(new Lab());
  lab->dir_ = dir;
  base::Status st = lab->start(home);
  if (!st.ok()) {
    lab->Close();
    return st.error();
  }
  return lab;
}

base::Status Lab::start(const replay::Registry& home) {
  base::Logger log = labLogger();
  (void)base::MkdirAll(dir_, 0700);
  // The client gets a loopback address on port 1 and is never used for service calls, because the
  // service hook set below takes them all.
  ha_ = ha::New("http://127.0.0.1:1", []() -> base::Result<std::string> { return std::string(); }, log);
  store_ = store::Store::New(ha_.get(), log);
  sink_ = std::make_unique<store::ReplaySink>(store_.get());

  // A fresh session key from the secure random source, readable by the owner only.
  TRY(std::string random, base::RandomBytes(16));
  const auth::Config ac = LabAuthConfig(dir_);
  RETURN_IF_ERROR(base::WriteFileDurable(ac.SessionKeyFile, base::HexEncode(random)));

  server_ = std::make_unique<Server>(LabConfig(), log);
  server_->store = store_.get();
  server_->ha = ha_.get();
  // The authenticator reads the lab's auth config, so in-process owner requests and listener
  // requests are checked against the same key.
  server_->auth = std::make_shared<auth::Authenticator>(ac, nullptr);
  base::HttpClientOptions ho;
  ho.timeout = kOutgoingTimeout;
  server_->http = base::NewHttpClient(ho);

  const std::string data = base::JoinPath(dir_, "data");
  RETURN_IF_ERROR(base::MkdirAll(data, 0700));
  server_->setupDir = data;
  server_->Setup = std::make_shared<setup::Store>(data);
  (void)base::WriteFileDurable(base::JoinPath(data, live::kFlagsFile), kLiveFlags);
  (void)base::WriteFileDurable(base::JoinPath(data, plugins::kPluginFlagsFile), kPluginFlags);

  // The live engine and the synthetic devices share one clock, so the devices' delayed changes and
  // the engine's time agree.
  server_->liveClock = &clock_;
  // Devices start from the home's states, or none when the registry has no states. Their callback
  // ticks the live engine only once StartLive has created one.
  devices_ = std::make_unique<replay::LabDevices>(clock_, *sink_, home.States.value_or(std::vector<ha::State>{}),
                                                  [this] {
                                                    if (server_->Live) server_->Live->Tick();
                                                  });
  // Every service call of the hub ends here instead of going to the Home Assistant client.
  server_->serviceHook = [this](const base::Context& ctx, std::string_view domain, std::string_view service,
                                const std::vector<std::string>& entityIDs, const base::Json& payload) {
    return devices_->Execute(ctx, domain, service, entityIDs, payload);
  };

  // Close ends this context through cancel_; both the live engine and the plugins are started
  // under it.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel_ = cancel;
  server_->StartLive(ctx);

  // The replay fills the store through sink_ with the given home as its initial state. Only
  // afterwards is the engine told the store is connected and ticked, so its first evaluation sees
  // the replayed home.
  replay::Case c;
  c.Name = "plugin-lab";
  c.Start = base::Time::Now();
  c.Initial = home;
  replay::Player player(c, sink_.get());
  RETURN_IF_ERROR(player.Run());
  if (server_->Live) {
    server_->Live->StoreConnected(true);
    server_->Live->Tick();
  }

  // The plugin store's official registry is the lab's own directory; the process
  // environment stays as it is.
  server_->pluginRegistry = base::JoinPath(dir_, "registry");

  // The route table can fail to build, and the listener can fail to bind; either error is
  // returned. The listener's system-chosen address becomes url_.
  TRY(base::Handler handler, server_->Handler());
  base::HttpServerOptions options;
  options.header_timeout = kHeaderTimeout;
  options.log = log;
  TRY(http_, base::HttpServer::Listen(options, handler));
  url_ = "http://" + http_->address();
  // Set before StartPlugins so that plugin processes are launched with the address of this
  // listener.
  server_->SetPluginAPIURL(http_->address());

  // The runtime may not start, leaving Plugins null; the lab is still returned without it.
  server_->StartPlugins(ctx);
  if (server_->Plugins) {
    // Loopback is let through because the Plugin API of the lab only listens on 127.0.0.1.
    server_->Plugins->AllowLoopbackLAN = true;
    server_->Plugins->HealthGrace = std::chrono::duration_cast<std::chrono::milliseconds>(kLabHealthGrace);
  }
  return base::Ok();
}

Lab::~Lab() {
  Close();
  // The server's tasks reach into the store and the devices; they go first.
  server_.reset();
  // The remaining members go in reverse of their construction: devices write into the sink, the
  // sink into the store, and the store was built over the HA client.
  http_.reset();
  devices_.reset();
  sink_.reset();
  store_.reset();
  ha_.reset();
}

void Lab::Close() {
  // closed_ makes a second call a no-op; plugins stop first, then the context, the listener and
  // the devices.
  if (closed_) return;
  closed_ = true;
  if (server_ && server_->Plugins) server_->Plugins->StopAll();
  if (cancel_) cancel_();
  if (http_) http_->Stop();
  if (devices_) devices_->Stop();
}

// These pass straight to the synthetic devices; they need devices_, which lives until the
// destructor.
std::vector<LabCall> Lab::Calls() const { return devices_->Calls(); }

void Lab::Fail(const std::string& entity, const std::string& mode) { devices_->Fail(entity, mode); }

base::Status Lab::SetState(const std::string& entity, const std::string& state,
                           const std::optional<base::Json>& attributes) {
  return devices_->SetState(entity, state, attributes);
}

ha::State Lab::State(const std::string& entity) const { return devices_->State(entity); }

// Sends one request through serveInProcess from a loopback address. A body that fails to serialize
// is sent empty. A reply that is not a JSON object leaves Body as the default empty object.
AdminReply Lab::Admin(std::string_view method, std::string_view path, const std::optional<base::Json>& body) {
  std::string text;
  if (body)
    if (base::Result<std::string> t = base::ToJson(*body); t.ok()) text = std::move(*t);
  base::Request req = base::NewRequest(method, path, std::move(text));
  req.headers.Set("Content-Type", "application/json");
  req.remote_addr = "127.0.0.1:1";
  base::ResponseRecorder rec = server_->serveInProcess(std::move(req));
  AdminReply out;
  out.Status = rec.code();
  if (base::Result<base::Json> j = base::ParseJson(rec.body()); j.ok() && j->is_object()) out.Body = std::move(*j);
  return out;
}

// Plugin items come before network items, and only the English title of each item is kept.
std::vector<LabAttention> Lab::Attention() {
  std::vector<LabAttention> out;
  auto add = [&out](const std::vector<intel::AttentionItem>& items) {
    for (const intel::AttentionItem& a : items) out.push_back({a.Key, a.Title.EN, a.Detail});
  };
  add(pluginAttentionItems(*server_));
  add(networkAttention(*server_));
  return out;
}

std::vector<std::string> Lab::PluginToolNames() { return pluginToolNames(*server_); }

base::Result<base::Json> Lab::RunPluginTool(const std::string& name, const base::Json& args) {
  return runPluginTool(*server_, base::Context::Background(), name, args);
}

// The router observation is ingested into the network model, and the events that ingest produced
// are recorded under "lab:router", which is where the network attention item's key comes from.
void Lab::SeedNetwork(bool internetUp) {
  netmodel::World::Ingested in = server_->network().Ingest(labRouter(internetUp));
  recordNetEvents(*server_, "lab:router", in.events);
}

}  // namespace tarvel::api
