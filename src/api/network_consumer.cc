// The owner's network check and "restore normal Internet": the hub's own Internet probe,
// the check and its diagnosis, the restore (and its preview) with the undo of the newest
// network change, OpenWrt discovery, their admin routes and the two assistant tools.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/guard.h"
#include "api/network.h"
#include "api/pluginapi/plugin_conditions.h"
#include "api/pluginapi/plugin_events.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http_client.h"
#include "base/netaddr.h"
#include "live/engine.h"
#include "live/event.h"
#include "netmodel/discover.h"
#include "netmodel/topology.h"
#include "nettools/nettools.h"
#include "plugins/manager.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

using intel::Text;
using netmodel::textJson;

// The whole built-in probe, TCP dials and name lookups together, must finish within this budget.
constexpr auto kProbeBudget = std::chrono::seconds(4);
// Each ubus request to a discovery candidate gives up after 1.5 s.
constexpr auto kOpenWrtTimeout = std::chrono::milliseconds(1500);
// The discovery route's total budget; probes still running past it see a cancelled context.
constexpr auto kDiscoverBudget = std::chrono::seconds(5);
// The most bytes read from a discovery request body.
constexpr std::size_t kDiscoverBody = 64 * 1024;
// The most bytes read from each ubus answer.
constexpr std::size_t kUbusAnswer = 4096;
// The label of the undo point that a real restore records before it clears the managed clients.
constexpr char kRestoreLabel[] = "restore normal internet";
constexpr char kRestoreEvent[] = "NETWORK_RESTORE_REQUESTED";

// The devices bound to network clients, each as often as bound.
std::vector<std::string> linkedDevices(Server& s) {
  // Only CONFIRMED bindings count, and a device bound to two clients appears twice, so
  // offlineLinked and networkCheck count it twice too.
  return s.network().Read([](const netmodel::NetDoc& doc) {
    std::vector<std::string> out;
    for (const auto& [id, c] : doc.Clients)
      if (c.BindStatus == "CONFIRMED") out.push_back(c.Device);
    return out;
  });
}

// Builds one restore step; "available": false is written only for steps that cannot be carried
// out, and the key is left out otherwise.
base::Json step(const std::string& id, const char* impact, bool done, bool unavailable, const Text& text) {
  base::Json j = base::Json::Object();
  j.Set("id", id);
  j.Set("impact", impact);
  j.Set("done", done);
  if (unavailable) j.Set("available", false);
  j.Set("text", textJson(text));
  return j;
}

// A new restore event from the owner.
std::optional<live::HomeEvent> restoreEvent(Server& s) {
  // Returns none when random bytes cannot be drawn; the caller then leaves that plugin's step not
  // done.
  base::Result<std::string> random = base::RandomBytes(8);
  if (!random.ok()) return std::nullopt;
  live::HomeEvent ev;
  ev.ID = "nev_" + base::HexEncode(*random);
  ev.Type = kRestoreEvent;
  ev.At = liveNow(s);
  ev.Source = "owner";
  ev.SchemaVersion = 1;
  ev.Payload["reason"] = base::Json("restore normal Internet");
  return ev;
}

// A plugin counts as routing only when all three hold: it may subscribe to events, its manifest
// lists the "network" event, and it holds network.routing.runtime.
bool routingPlugin(const plugins::Session& p) {
  const std::vector<std::string>& events = p.Manifest().Events;
  return p.Can("events.subscribe") && std::find(events.begin(), events.end(), "network") != events.end() &&
         p.Can("network.routing.runtime");
}

base::HttpClient& ubusClient() {
  // Built once on first use and shared by every probe; C++ runs the static initialiser exactly
  // once, even when discovery threads reach it together.
  static const base::HttpClientPtr client = [] {
    base::HttpClientOptions o;
    // Redirects and environment proxies are off, so each request goes only to the dialled address,
    // and answers are cut at kUbusAnswer bytes.
    o.timeout = kOpenWrtTimeout;
    o.follow_redirects = false;
    o.env_proxy = false;
    o.max_body = kUbusAnswer;
    // Only the home's own addresses are ever dialled.
    o.check_dial = [](std::string_view ip, int) -> base::Status {
      std::optional<base::IPAddr> a = base::ParseIP(ip);
      if (a && (a->IsPrivate() || a->IsLoopback())) return base::Ok();
      return base::Error("not a home network address");
    };
    return base::NewHttpClient(o);
  }();
  return *client;
}

struct DiscoverBody {
  std::vector<std::string> Addresses;
};
// Only the addresses array is read from the body.
void jsonFields(base::JsonRecord& r, DiscoverBody& x) { r.Name("api.DiscoverBody").Field("addresses", x.Addresses); }

void checkPost(Server& s, base::ResponseWriter& w, base::Request& req) { writeJSON(w, 200, networkCheck(s, req.ctx)); }

void restoreGet(Server& s, base::ResponseWriter& w, base::Request&) {
  writeJSON(w, 200, restoreNormalInternet(s, true));
}

void restorePost(Server& s, base::ResponseWriter& w, base::Request&) {
  writeJSON(w, 200, restoreNormalInternet(s, false));
}

void undoPost(Server& s, base::ResponseWriter& w, base::Request&) {
  // An empty label means nothing was undone; the reply is still 200, with undone false.
  const std::string label = s.network().Undo();
  base::Json out = base::Json::Object();
  out.Set("undone", !label.empty());
  out.Set("change", label);
  writeJSON(w, 200, out);
}

void discoverPost(Server&, base::ResponseWriter& w, base::Request& req) {
  // A body that fails to decode or is too large is not answered with an error; discovery runs with
  // whatever addresses were read, possibly none.
  DiscoverBody body;
  (void)readBodyN(req, body, kDiscoverBody);
  // The 5 s deadline is derived from the request's context, so cancelling the request also cancels
  // the probes.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kDiscoverBudget);
  base::Json out = base::Json::Object();
  out.Set("found", discoverOpenWrt(ctx, body.Addresses));
  // cancel runs only after discoverOpenWrt has joined every probe thread.
  cancel();
  writeJSON(w, 200, out);
}

}  // namespace

// Starts as the built-in probe; replacing it changes what networkCheck runs.
InternetProbe internetProbe = builtinInternetProbe;

netmodel::ProbeResult builtinInternetProbe(const base::Context& parent) {
  // Both loops share this deadline, so slow dials leave less time for the lookups.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kProbeBudget);
  netmodel::ProbeResult out;
  for (const char* ip : {"1.1.1.1", "223.5.5.5", "8.8.8.8"}) {
    // Remaining falls back to the full budget when the context reports no deadline; each dial gets
    // only the time left, e.g. 2.6 s after a first dial that failed after 1.4 s.
    const auto left = ctx.Remaining().value_or(kProbeBudget);
    if (ctx.Done() || left <= decltype(left)::zero()) break;
    // The first address that accepts a TCP connection on 443 ends the loop; later addresses are
    // not tried.
    if (nettools::dialPort(ip, 443, std::chrono::duration_cast<std::chrono::milliseconds>(left)).open) {
      out.internet = true;
      break;
    }
  }
  // DNS is tested even when every TCP dial failed, so the result can report dns without internet.
  for (const char* host : {"downloads.openwrt.org", "www.baidu.com", "www.apple.com"}) {
    if (ctx.Done()) break;
    base::Result<std::vector<base::IPAddr>> found = base::SystemLookup(ctx, host);
    // A lookup that succeeds but returns no addresses does not count.
    if (found.ok() && !found->empty()) {
      out.dns = true;
      break;
    }
  }
  cancel();
  // probed is set even when the deadline cut both loops short, so a false flag may also mean the
  // check was not tried.
  out.probed = true;
  return out;
}

std::vector<std::string> offlineLinked(Server& s) {
  std::vector<std::string> out;
  // Without a store no names are returned; devices the store does not know are skipped rather than
  // treated as offline.
  if (s.store == nullptr) return out;
  for (const std::string& id : linkedDevices(s))
    if (auto d = s.store->Device(id); d && !d->first.Online) out.push_back(d->first.Name);
  return out;
}

base::Json diagnoseInternet(Server& s, const netmodel::ProbeResult& probe) {
  // Incidents, deployment profiles and offline linked devices are each read in a separate call, so
  // they may not reflect the same instant.
  return netmodel::diagnoseInternet(probe, networkIncidents(s), netmodel::deploymentProfiles(s.network()),
                                    offlineLinked(s));
}

base::Json networkCheck(Server& s, const base::Context& ctx) {
  netmodel::CheckFacts f;
  // The probe runs first, under the caller's context, before the overview is read.
  f.probe = internetProbe(ctx);
  base::Json overview = networkOverview(s);
  // summary, providers and incidents all come from the same networkOverview result, so they agree
  // with each other.
  f.summary = overview["summary"];
  f.providers = overview["providers"].items().size();
  f.profiles = netmodel::deploymentProfiles(s.network());
  const std::vector<std::string> linked = linkedDevices(s);
  // linked counts bindings, not distinct devices, and offline counts every offline binding whose
  // device the store knows.
  f.linked = linked.size();
  if (s.store != nullptr)
    for (const std::string& id : linked)
      if (auto d = s.store->Device(id); d && !d->first.Online) f.offline++;
  // diagnoseInternet computes the incidents again on its own, while the incidents passed here come
  // from the overview.
  return netmodel::checkDocument(f, overview["incidents"], diagnoseInternet(s, f.probe));
}

base::Json restoreNormalInternet(Server& s, bool preview) {
  netmodel::World& world = s.network();
  // The whole restore runs inside world.Change, so the world's lock is held while plugins are
  // listed and events are appended and pushed.
  return world.Change([&](netmodel::NetDoc& doc) {
    base::Json steps = base::Json::Array();
    const std::vector<netmodel::NetDeploymentProfile> profiles = netmodel::profilesLocked(doc);
    // Managed clients are counted before clearing, so the step still reports them, e.g. 3 managed
    // clients give "3 devices go back to the main router".
    if (const std::size_t managed = doc.Managed.size(); managed > 0) {
      const std::string n = std::to_string(managed);
      // A preview changes nothing; only a real run records an undo point, clears the managed
      // clients and saves, and the outcome of the save is discarded.
      if (!preview) {
        // The undo point is taken before Managed is cleared, so it holds the clients as they were.
        world.RememberLocked(kRestoreLabel);
        doc.Managed.clear();
        (void)world.SaveLocked();
      }
      // done follows !preview, so in a preview the step describes what would happen.
      steps.Push(step("bypass_clients", "SELECTED_DEVICES", !preview, false,
                      {n + " 个设备改回走主路由器（只影响这些设备）。",
                       n + " devices go back to the main router (only these devices)."}));
    }
    for (const netmodel::NetDeploymentProfile& p : profiles) {
      // Main routers and transparent gateways get a step marked unavailable and never done;
      // profiles in other modes add no step.
      if (p.Mode == "PRIMARY_ROUTER")
        steps.Push(step("primary_basic", "WHOLE_HOME", false, true,
                        {"「" + p.Name + "」是主路由：恢复基础路由需要网络写操作，这个版本里是关闭的。如果上不了网，可以先重启它。",
                         "“" + p.Name +
                             "” is the main router: restoring basic routing needs network write actions, which are off "
                             "in this version. If the Internet is down, restart it first."}));
      else if (p.Mode == "TRANSPARENT_GATEWAY")
        steps.Push(step("transparent_off", "LOCAL_NETWORK", false, true,
                        {"「" + p.Name + "」是透明网关：关闭流量接管需要网络写操作（目前关闭）。",
                         "“" + p.Name +
                             "” is a transparent gateway: turning interception off needs network write actions (off "
                             "for now)."}));
    }
    // Without a plugin manager no routing steps are added.
    if (s.Plugins != nullptr) {
      for (const plugins::SessionPtr& p : s.Plugins->Sessions()) {
        if (!routingPlugin(*p)) continue;
        bool done = false;
        if (!preview) {
          // Each routing plugin gets its own event with a fresh id; without a live engine the
          // event is only pushed to the plugin and is not logged.
          if (std::optional<live::HomeEvent> ev = restoreEvent(s)) {
            if (s.Live) (void)s.Live->events().Append(*ev);
            p->Push(ev->ID, "event", ev->At, pluginEventDTO(false, *ev));
            // done means the event was pushed; the outcome of Push is not looked at.
            done = true;
          }
        }
        // The step id is "routing_" plus the plugin id, and the manifest name is shown in Chinese
        // and English.
        const plugins::Text& name = p->Manifest().Name;
        steps.Push(step("routing_" + p->ID(), "SELECTED_DEVICES", done, false,
                        {"「" + name.In("zh") + "」里的所有设备改回普通网络（设置保留，可以再打开）。",
                         "Every device in “" + name.In("en") +
                             "” goes back to normal Internet (settings are kept; you can turn it back on)."}));
      }
    }
    // An empty step list means no managed clients, no router or gateway profiles and no routing
    // plugins; otherwise the message depends on preview.
    const Text message = steps.items().empty()
                             ? Text{"没有需要恢复的设置：Tarvel 没有改动过你的网络。",
                                    "Nothing to restore: Tarvel has not changed your network."}
                         : preview ? Text{"恢复普通网络会做这些：", "Restoring normal Internet would:"}
                                   : Text{"已恢复：先保证基本上网。", "Restored: basic connectivity first."};
    base::Json out = base::Json::Object();
    out.Set("preview", preview);
    out.Set("steps", std::move(steps));
    out.Set("message", textJson(message));
    out.Set("local", true);
    out.Set("note", textJson({"这个功能只在本地运行，不需要互联网、Tarvel 云或商店。",
                              "This runs locally and needs no Internet, Tarvel Cloud or Store."}));
    return out;
  });
}

// A transport error, a non-JSON answer, a non-object, or a missing or different jsonrpc value all
// give false.
bool probeOpenWrt(const base::Context& ctx, const std::string& address) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = "http://" + address + "/ubus";
  req.headers.Set("Content-Type", "application/json");
  req.body = std::string(netmodel::kUbusListBody);
  base::Result<base::HttpResponse> r = base::DoLimited(ubusClient(), ctx, req, kUbusAnswer);
  if (!r.ok()) return false;
  base::Result<base::Json> j = base::ParseJson(r->body);
  if (!j.ok() || !j->is_object()) return false;
  const base::Json* v = j->Find("jsonrpc");
  return v != nullptr && v->is_string() && v->string_value() == "2.0";
}

base::Json discoverOpenWrt(const base::Context& ctx, const std::vector<std::string>& addresses) {
  // Candidates come from the given addresses and the default gateway;
  // netmodel::discoveryCandidates decides which ones and how many.
  const std::vector<std::string> candidates = netmodel::discoveryCandidates(addresses, netmodel::defaultGateway());
  std::mutex mu;
  base::Json found = base::Json::Array();
  // One thread is started per candidate, all at once, and the shared ctx bounds how long each one
  // waits.
  std::vector<std::thread> probes;
  probes.reserve(candidates.size());
  for (const std::string& a : candidates)
    probes.emplace_back([&ctx, &mu, &found, a] {
      if (!probeOpenWrt(ctx, a)) return;
      base::Json f = base::Json::Object();
      f.Set("address", a);
      f.Set("kind", "openwrt");
      // The lock guards only the append, so results land in order of completion.
      std::lock_guard<std::mutex> g(mu);
      found.Push(std::move(f));
    });
  for (std::thread& t : probes) t.join();
  return found;
}

std::vector<AiTool> consumerNetworkTools(Server& s) {
  // The tools keep a raw Server pointer, so the server must outlive them.
  Server* sp = &s;
  // Every tool built here takes no parameters and gets Scope 2.
  auto make = [](std::string name, std::string desc, decltype(AiTool::Run) run) {
    AiTool t;
    t.Name = std::move(name);
    t.Desc = std::move(desc);
    t.Params = *base::ParseJson(R"({"type":"object","properties":{},"required":[]})");
    t.Scope = 2;
    t.Run = std::move(run);
    return t;
  };
  std::vector<AiTool> out;
  out.push_back(make("check_my_network",
                     "Check the home network like a person would: Internet, DNS, OpenWrt, main router, Wi-Fi, important "
                     "devices; and which part is at fault if the Internet is broken. Use for "
                     "“帮我检查一下网络”/“网络坏了，为什么？”.",
                     [sp](const base::Context& ctx, const AiCall&, const base::Json&) -> base::Result<base::Json> {
                       return networkCheck(*sp, ctx);
                     }));
  out.push_back(make("preview_restore_normal_internet",
                     "What “restore normal Internet” would do (basic connectivity first; in bypass mode every device "
                     "back to the main router). Never executes: the owner taps Restore in Tarvel. Use for “恢复普通网络”.",
                     [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
                       // The assistant only ever gets the preview; the real restore is the admin
                       // POST route.
                       return restoreNormalInternet(*sp, true);
                     }));
  return out;
}

void routeNetworkConsumer(Router& r, Server& s) {
  // All five routes require the admin scope.
  r.Handle("POST /api/v1/network/check", guardedRoute(s, auth::kScopeAdmin, checkPost));
  r.Handle("GET /api/v1/network/restore", guardedRoute(s, auth::kScopeAdmin, restoreGet));
  r.Handle("POST /api/v1/network/restore", guardedRoute(s, auth::kScopeAdmin, restorePost));
  r.Handle("POST /api/v1/network/undo", guardedRoute(s, auth::kScopeAdmin, undoPost));
  r.Handle("POST /api/v1/network/discover", guardedRoute(s, auth::kScopeAdmin, discoverPost));
}

}  // namespace tarvel::api
