#include "api/server.h"

#include <cstdlib>
#include <optional>
#include <thread>

#include "api/developer.h"
#include "api/energy.h"
#include "api/engines.h"
#include "api/edge.h"
#include "api/families.h"
#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/maintain.h"
#include "api/network.h"
#include "api/node_channel.h"
#include "api/pool.h"
#include "api/pluginapi/plugin_host.h"
#include "api/reply.h"
#include "base/async.h"
#include "base/recover.h"
#include "ha/client.h"
#include "haadmin/admin.h"

namespace tarvel::api {

const base::RequestKey<bool> kInProcessKey{"in-process"};

bool inProcess(const base::Request& req) {
  const bool* v = req.Value(kInProcessKey);
  return v != nullptr && *v;
}

namespace {

using RouteFn = void (*)(Server&, base::ResponseWriter&, base::Request&);

void apiNotFound(base::ResponseWriter& w, base::Request&) {
  writeError(w, 404, "not_found", "no such endpoint");
}

void commonHeaders(base::ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

void Server::startEdgeSync() {
  if (!SyncEdge) return;
  startTask("edge sync", SyncEdge);
}

base::Handler recoverer(base::Logger log, base::Handler next) {
  // The answer to a crash, here or in a later stage of the request (Proceed): what was
  // written is dropped when none of it went out, else the reply is cut off.
  auto crashed = std::make_shared<const base::Request::CrashAnswer>(
      [log](base::ResponseWriter& w, base::Request& req, std::string_view what) {
        log.Error("panic", {{"path", req.path}, {"panic", what}});
        if (!w.Reset()) {
          w.Abort();
          return;
        }
        commonHeaders(w);
        writeError(w, 500, "internal", "internal error");
      });
  return [next, crashed](base::ResponseWriter& w, base::Request& req) {
    commonHeaders(w);
    req.on_crash = crashed;
    struct Call {
      const base::Handler& next;
      base::ResponseWriter& w;
      base::Request& req;
    } call{next, w, req};
    if (std::optional<std::string> crash = base::CrashText([&call] { call.next(call.w, call.req); }))
      (*crashed)(w, req, *crash);
  };
}

base::Handler withDevDelay(const char* env_value, base::Handler next) {
  if (env_value == nullptr) return next;
  std::string v(env_value);
  // A whole decimal number: an optional sign and digits, nothing else.
  std::size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
  if (i == v.size() || v.size() - i > 9) return next;
  for (std::size_t j = i; j < v.size(); ++j)
    if (v[j] < '0' || v[j] > '9') return next;
  long ms = std::stol(v);
  if (ms < 1) return next;
  // The reply waits on a timer, holding no thread.
  return [ms, next](base::ResponseWriter& w, base::Request& req) {
    std::shared_ptr<base::AsyncReply> hold = w.Suspend();
    base::After(std::chrono::milliseconds(ms), [hold, &req, next] {
      next(*hold, req);
      hold->Finish();
    });
  };
}

Server::Server(Config c, base::Logger l)
    : cfg(std::move(c)),
      log(std::move(l)),
      engineState(std::make_shared<engines::State>()),
      pluginHost(std::make_shared<PluginHost>()),
      haAdmin(std::make_shared<haadmin::Admin>()) {
  need = [this](int scope, base::Handler next) { return api::need(*this, scope, std::move(next)); };
  localGuard = [](base::Handler next) { return api::localGuard(std::move(next)); };
  SyncEdge = [this] { api::syncEdge(*this); };
  setHostSources(*this);
  contextSources.touSettings = [this] { return touSettings(*this); };
  contextSources.dryByRoom = [this](const std::string& room) { return dryByRoom(*this, room); };
  contextSources.arrivalContext = [this](base::Json& doc, const base::Time& now) { arrivalContext(*this, doc, now); };
  contextSources.weatherContext = [this](base::Json& doc, const base::Time& now) { weatherContext(*this, doc, now); };
  contextSources.laundryContext = [this](base::Json& doc, const base::Time& now) { laundryContext(*this, doc, now); };
  engineManagedEntities = [this] { return api::engineManagedEntities(*this); };
}

void Server::startTask(std::string name, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(tasksMu_);
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([log = log, name = std::move(name), fn = std::move(fn), done] {
    base::RunRecovered(log, name, fn);
    done->store(true);
  });
  tasks_.push_back({std::move(thread), std::move(done)});
}

Server::~Server() {
  closePool(*this);  // the pool's watchers and forwarders end with its processes
  if (channel_) closeNodeLinks(*this);  // the peer links' tasks end with their sessions
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> g(tasksMu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

std::string Server::role() const { return cfg.Role == "local" ? "local" : "server"; }

base::Time Server::wallNow() const {
  return base::Time::FromSys(clock ? clock->Now() : std::chrono::system_clock::now());
}

base::Status Server::callService(const base::Context& ctx, std::string_view domain, std::string_view service,
                                 const std::vector<std::string>& entityIDs, const base::Json& data) {
  if (serviceHook) return serviceHook(ctx, domain, service, entityIDs, data);
  if (ha == nullptr) return base::Error(ha::kNotConnected);
  return ha->CallService(ctx, domain, service, entityIDs, data);
}

base::Handler Server::buildTable(base::Status& err) {
  auto table = std::make_shared<Router>();
  Router& r = *table;

  // The hub's own routes, in the order of its table; -1 runs without the guard. The
  // readers of the store answer from memory where the request was read; the events
  // stream goes on without any thread; the others may wait on files, Home Assistant or
  // other services.
  constexpr RouteOptions kQuick{.blocking = false};
  auto own = [&](const char* pattern, int scope, RouteFn fn, RouteOptions o = {}) {
    base::Handler h = [this, fn](base::ResponseWriter& w, base::Request& req) { fn(*this, w, req); };
    r.Handle(pattern, scope < 0 ? h : need(scope, h), o);
  };
  own("GET /healthz", -1, health, kQuick);
  own("GET /readyz", -1, ready, kQuick);
  routeSession(r, *this);  // login, logout, password, session
  own("GET /api/v1/home", 0, home, kQuick);
  own("GET /api/v1/rooms", 0, rooms, kQuick);
  own("GET /api/v1/room-states", 0, roomStates);
  own("GET /api/v1/rooms/{id}", 0, room, kQuick);
  own("GET /api/v1/devices", 0, devices, kQuick);
  own("GET /api/v1/devices/{id}", 0, device, kQuick);
  own("POST /api/v1/devices/{id}/actions", 1, deviceAction);
  own("GET /api/v1/automations", 0, automations, kQuick);
  own("POST /api/v1/automations/{id}/actions", 2, automationAction);
  own("GET /api/v1/system", 0, system);
  own("GET /api/v1/system/status", 2, agentStatus);
  own("GET /api/v1/system/runtime", 2, runtimeStats);
  own("GET /api/v1/intelligence/status", 0, intelligenceStatus);
  own("POST /api/v1/intelligence/intent", 2, intent);
  own("GET /api/v1/events", 0, events, kQuick);

  for (const Family& f : routeFamilies())
    if (f.registrar) f.registrar(r, *this);
  for (auto& fn : extraRoutes) fn(r, *this);
  routeStandIns(r, *this);

  r.Handle("/api/", apiNotFound, kQuick);
  if (!cfg.WebRoot.empty()) r.Handle("/", webRootHandler(cfg.WebRoot));

  err = r.Err();
  return tokenPathGate(*this, [table](base::ResponseWriter& w, base::Request& req) { table->ServeHTTP(w, req); });
}

base::Result<base::Handler> Server::Handler() {
  base::Status err;
  // One table is built at a time: registering routes sets hooks on the server the first
  // time, and in-process requests build tables from many threads at once.
  static std::mutex build_mu;
  std::unique_lock build(build_mu);
  base::Handler guarded = buildTable(err);
  build.unlock();
  if (!err.ok()) return err.error().Wrap("building the route table");
  if (role() == "local" && localGuard) guarded = localGuard(guarded);

  auto innerH = std::make_shared<const base::Handler>(recoverer(log, guarded));
  std::shared_ptr<const base::Handler> mirrorH;
  if (mirror) mirrorH = std::make_shared<const base::Handler>(mirror->routes(*this));
  {
    std::lock_guard<std::mutex> lock(slots_mu_);
    apiInner_ = innerH;
    mirrorMux_ = mirrorH;
  }
  base::Handler outer = recoverer(log, homeProxy(*this, guarded));
  // Every step of the chain hands what may block to Proceed (the route table does so
  // for each route), so the chain itself runs where the request was read.
  return base::NonBlocking(withDevDelay(std::getenv("TARVEL_DEV_SLOW_MS"), std::move(outer)));
}

namespace {

// The handler in a slot, or a plain not-found handler while the slot is empty.
base::Handler slotHandler(std::shared_ptr<const base::Handler> h) {
  if (!h) {
    return [](base::ResponseWriter& w, base::Request&) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
    };
  }
  return [h](base::ResponseWriter& w, base::Request& req) { (*h)(w, req); };
}

}  // namespace

base::Handler Server::inner() const {
  std::lock_guard<std::mutex> lock(slots_mu_);
  return slotHandler(apiInner_);
}

base::Handler Server::mirrorMux() const {
  std::lock_guard<std::mutex> lock(slots_mu_);
  return slotHandler(mirrorMux_);
}

base::HttpClientPtr Server::nodeTransport() {
  std::call_once(nodeClientOnce_, [this] {
    if (nodeClient) return;
    base::HttpClientOptions o;
    // A relay passes redirects on as they are, sends only the caller's User-Agent, and
    // lasts as long as the caller's request.
    o.follow_redirects = false;
    o.user_agent = "";
    nodeClient = api::nodeClient(*this, base::NewHttpClient(o));
  });
  return nodeClient;
}

std::string Server::pluginRegistryDir() const {
  if (!pluginRegistry.empty()) return pluginRegistry;
  const char* env = std::getenv("TARVEL_PLUGIN_REGISTRY");
  return env != nullptr ? std::string(env) : std::string();
}

NetWorld& Server::network() {
  std::call_once(netOnce_, [this] { net_ = makeNetWorld(*this); });
  return *net_;
}

base::ResponseRecorder Server::serveInProcess(base::Request req) {
  base::ResponseRecorder rec;
  req.SetValue(kInProcessKey, true);
  auto h = Handler();
  if (!h.ok()) {
    log.Error("route table", {{"err", h.error()}});
    writeError(rec, 500, "internal", "internal error");
    return rec;
  }
  (*h)(rec, req);
  rec.Wait();
  return rec;
}

}  // namespace tarvel::api
