// The app link: opening checks, the connection's main loop, its reader and the request
// tasks. See applink.h for what the app sees.
//
// Each connection runs on the handler's own thread (opening, then the main loop), one
// reader thread, and one thread per request in flight, at most
// AppLinkOptions::maxInFlight of them; while all slots are taken the reader stops
// reading, so a client that floods the link is slowed down by its own socket instead
// of piling up work. The handler returns only after the reader and every request task
// have ended, so nothing outlives the request.
#include "api/applink.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/deflate.h"
#include "base/recover.h"
#include "base/text.h"
#include "base/websocket.h"
#include "ha/client.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kReadLimit = 1 << 20;    // one incoming message
constexpr std::size_t kCompressOver = 900;     // bytes of text before z=1 deflates
constexpr milliseconds kWriteLimit{15000};     // one outgoing message
constexpr milliseconds kCommandLimit{20000};   // one Home Assistant command

// One connection. The WebSocket is shared by the main loop, the reader and the request
// tasks; writeMu keeps one message at a time on the wire, in the order it is taken.
struct LinkConn {
  std::unique_ptr<base::WebSocket> ws;
  bool zip = false;
  std::mutex writeMu;
};

// The request tasks of one connection.
struct LinkTasks {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t inFlight = 0;  // guarded by mu
};

// Writes one encoded message: deflated into one binary message when the app asked for
// it and the text is long, else as text.
base::Status send(LinkConn& c, const base::Context& ctx, const base::Result<std::string>& text) {
  if (!text.ok()) return text.error();
  if (c.zip && text->size() > kCompressOver) {
    TRY(std::string packed, base::DeflateRaw(*text, base::kDeflateFastest));
    std::lock_guard<std::mutex> g(c.writeMu);
    return c.ws->WriteBinary(ctx, packed, kWriteLimit);
  }
  std::lock_guard<std::mutex> g(c.writeMu);
  return c.ws->WriteText(ctx, *text, kWriteLimit);
}

// The messages of the hub, each written with its members in ascending order of name.

base::Result<std::string> helloMessage(const store::LinkAnswer& a, const LinkHome& home, bool withRegistry) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("cfg", home.cfg);
  w.Field("full", a.Full);
  w.Field("gen", a.Gen);
  w.Field("reg", home.digest);
  if (withRegistry) w.Field("registry", home.registry);
  w.Field("rev", a.Rev);
  w.Key("rm");
  toJson(a.Removed, w);
  w.Key("st");
  linkStates(a.States, w);
  w.Field("t", "hello");
  w.EndObject();
  return w.Finish();
}

// "s" for a delta; a full answer becomes a resync "hello" with the configuration and
// digest last sent.
base::Result<std::string> changeMessage(const store::LinkAnswer& a, const LinkConfig& cfg, const std::string& reg) {
  base::JsonWriter w;
  w.BeginObject();
  if (a.Full) {
    w.Field("cfg", cfg);
    w.Field("full", true);
    w.Field("gen", a.Gen);
    w.Field("reg", reg);
  }
  w.Field("rev", a.Rev);
  w.Key("rm");
  toJson(a.Removed, w);
  w.Key("st");
  linkStates(a.States, w);
  w.Field("t", a.Full ? "hello" : "s");
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> registryMessage(const LinkHome& home) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("cfg", home.cfg);
  w.Field("reg", home.digest);
  w.Field("registry", home.registry);
  w.Field("t", "reg");
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> answerMessage(std::int64_t i, const base::Result<base::Json>& result) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("i", i);
  if (result.ok()) {
    w.Field("ok", true);
    w.Key("r");
    w.Value(*result, base::JsonStyle::kGeneric);
  } else {
    w.Field("m", result.error().message());
    w.Field("ok", false);
  }
  w.Field("t", "r");
  w.EndObject();
  return w.Finish();
}

// A request of the app. Bound the way the app's JSON is meant: `i` a 64-bit integer,
// `data`, `target` and `c` objects (or absent).
struct LinkRequestMsg {
  std::string t;
  std::int64_t i = 0;
  std::string d;
  std::string s;
  base::Json data;
  base::Json target;
  base::Json c;
};

void jsonFields(base::JsonRecord& r, LinkRequestMsg& m) {
  r.Name("api.linkMsg")
      .Field("t", m.t)
      .Field("i", m.i)
      .Field("d", m.d)
      .Field("s", m.s)
      .Field("data", m.data)
      .Field("target", m.target)
      .Field("c", m.c);
}

std::optional<LinkRequestMsg> parseRequest(std::string_view bytes) {
  base::Result<base::Json> j = base::ParseJson(bytes);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  LinkRequestMsg m;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = false});
  if (!d.Bind(*j, m).ok()) return std::nullopt;
  for (const base::Json* v : {&m.data, &m.target, &m.c})
    if (!v->is_null() && !v->is_object()) return std::nullopt;
  return m;
}

base::Result<base::Json> refusal(std::string_view text) { return base::Error(std::string(text)); }

// Handles one request of the app; see applink.h.
void linkRequest(Server& s, const base::Context& ctx, LinkConn& conn, std::string_view bytes) {
  std::optional<LinkRequestMsg> m = parseRequest(bytes);
  if (!m) return;
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, kCommandLimit);
  base::Json command;
  if (m->t == "cmd") {
    const base::Json* type = m->c.Find("type");
    std::string kind = type && type->is_string() ? type->string_value() : "";
    if (!linkCommandAllowed(kind)) {
      cancel();
      (void)send(conn, ctx, answerMessage(m->i, refusal("not available through Tarvel")));
      return;
    }
    command = std::move(m->c);
    command.Erase("id");
  } else if (m->t == "call") {
    if (m->d.empty() || m->s.empty()) {
      cancel();
      (void)send(conn, ctx, answerMessage(m->i, refusal("domain and service are required")));
      return;
    }
    command = base::Json::Object();
    command.Set("type", "call_service");
    command.Set("domain", m->d);
    command.Set("service", m->s);
    command.Set("service_data", m->data.is_object() ? m->data : base::Json::Object());
    if (m->target.is_object() && !m->target.empty()) command.Set("target", m->target);
  } else {
    cancel();
    return;
  }
  base::Result<base::Json> result =
      s.ha ? s.ha->Command(cctx, std::move(command)) : refusal(ha::kNotConnected);
  cancel();
  (void)send(conn, ctx, answerMessage(m->i, result));
}

// Reads the app's messages until a read fails, starting one task per message once a
// slot is free; then cancels the connection's context.
void readLoop(Server& s, const base::Context& ctx, const std::function<void()>& cancel,
              const std::shared_ptr<LinkConn>& conn, const std::shared_ptr<LinkTasks>& tasks) {
  const std::size_t most = std::max<std::size_t>(1, s.appLinkOptions.maxInFlight);
  auto woken = ctx.OnDone([tasks] {
    std::lock_guard<std::mutex> g(tasks->mu);
    tasks->cv.notify_all();
  });
  for (;;) {
    base::Result<base::WsMessage> msg = conn->ws->Read(ctx);
    if (!msg.ok()) break;
    {
      std::unique_lock<std::mutex> g(tasks->mu);
      tasks->cv.wait(g, [&] { return tasks->inFlight < most || ctx.Done(); });
      if (ctx.Done()) break;
      tasks->inFlight++;
    }
    auto task = [&s, ctx, conn, tasks, log = s.log, data = std::move(msg->data)] {
      base::RunRecovered(log, "app link request", [&] { linkRequest(s, ctx, *conn, data); });
      std::lock_guard<std::mutex> g(tasks->mu);
      tasks->inFlight--;
      tasks->cv.notify_all();
    };
    try {
      std::thread(task).detach();
    } catch (const std::system_error&) {
      task();  // no thread to be had: answer this one before reading on
    }
  }
  ctx.RemoveCallback(woken);
  cancel();
}

std::string tokenOf(const base::Request& req) {
  std::string h = req.headers.Get("Authorization");
  if (h.size() > 6 && h.starts_with("Bearer ")) return h.substr(7);
  return h;
}

}  // namespace

std::optional<auth::Principal> pairedApp(Server& s, std::string_view token) {
  token = base::TrimSpace(token);
  if (!s.auth || !s.auth->Clients || token.empty()) return std::nullopt;
  std::optional<auth::Principal> p = s.auth->Clients(token);
  if (!p || p->Kind != "client" || p->Scope < auth::kScopeAdmin) return std::nullopt;
  return p;
}

void haUnauthorized(base::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(401);
  (void)w.Write(R"({"message":"401: Unauthorized"})");
}

void jsonFields(base::JsonRecord& r, LinkConfig& c) {
  r.Name("api.LinkConfig");
  if (r.reading() || c.lat != 0 || c.lon != 0) r.Field("lat", c.lat).Field("lon", c.lon);
  r.Field("name", c.name).Field("tz", c.tz).Field("version", c.version);
}

// A row is written as an array, not as an object, and never read.
void toJson(const LinkEntityRow& e, base::JsonWriter& w) {
  w.BeginArray();
  w.String(e.area);
  w.String(e.device);
  w.String(e.category);
  w.Int(e.hidden);
  w.Int(e.disabled);
  w.EndArray();
}

// Written only: its entity rows are arrays that are never read.
void toJson(const LinkRegistry& r, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("areas", r.areas);
  w.Field("devices", r.devices);
  w.Field("entities", r.entities);
  w.EndObject();
}

LinkHome linkHomeOf(const ha::Config& cfg, const std::map<std::string, ha::Area>& areas,
                    const std::map<std::string, ha::Device>& devices,
                    const std::map<std::string, ha::Entity>& entities) {
  LinkHome h;
  h.cfg = LinkConfig{cfg.location_name, cfg.version, cfg.time_zone, cfg.latitude, cfg.longitude};
  for (const auto& [id, a] : areas) h.registry.areas[id] = a.name;
  for (const auto& [id, d] : devices) {
    std::string name = d.name_by_user && !d.name_by_user->empty() ? *d.name_by_user : d.name;
    h.registry.devices[id] = {d.area_id.value_or(""), name, d.manufacturer.value_or(""), d.model.value_or("")};
  }
  for (const auto& [id, e] : entities) {
    h.registry.entities[id] = LinkEntityRow{e.area_id.value_or(""), e.device_id.value_or(""),
                                            e.entity_category.value_or(""), e.hidden_by ? 1 : 0,
                                            e.disabled_by ? 1 : 0};
  }
  return h;
}

std::string linkDigestText(const LinkRegistry& registry, const LinkConfig& cfg) {
  base::JsonWriter w;
  w.BeginArray();
  toJson(registry, w);
  toJson(cfg, w);
  w.EndArray();
  base::Result<std::string> text = w.Finish();
  return text.ok() ? *text : w.text();
}

std::string linkDigest(const LinkRegistry& registry, const LinkConfig& cfg) {
  return base::Sha256Hex(linkDigestText(registry, cfg)).substr(0, 16);
}

LinkHome linkHome(Server& s) {
  LinkHome h;
  if (!s.store) {
    h.digest = linkDigest(h.registry, h.cfg);
    return h;
  }
  s.store->LinkHome([&](const ha::Config& cfg, const std::map<std::string, ha::Area>& areas,
                        const std::map<std::string, ha::Device>& devices,
                        const std::map<std::string, ha::Entity>& entities) {
    h = linkHomeOf(cfg, areas, devices, entities);
  });
  h.digest = linkDigest(h.registry, h.cfg);
  return h;
}

void linkStates(const std::vector<ha::State>& states, base::JsonWriter& w) {
  w.BeginArray();
  for (const ha::State& st : states) {
    w.BeginArray();
    w.String(st.entity_id);
    w.String(st.state);
    if (st.attributes.is_object())
      w.Value(st.attributes, base::JsonStyle::kGeneric);
    else
      w.Value(base::Json::Object());
    w.Int(st.last_changed.UnixMilliseconds());
    w.EndArray();
  }
  w.EndArray();
}

bool linkCommandAllowed(std::string_view type) {
  std::string t = base::ToLower(type);
  if (t.empty() || t.find("subscribe") != std::string::npos) return false;
  return !t.starts_with("auth") && !t.starts_with("config/auth");
}

std::uint64_t linkRevOf(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      // Out of range; the rest must still be digits for the text to be a number.
      for (char rest : text)
        if (rest < '0' || rest > '9') return 0;
      return std::numeric_limits<std::uint64_t>::max();
    }
    v = v * 10 + digit;
  }
  return v;
}

void appLink(Server& s, base::ResponseWriter& w, base::Request& req) {
  // 1. Only the hub's own pages may open the link from a browser.
  if (req.headers.Has("Origin") && !sameOrigin(req)) {
    writeError(w, 403, "cross_origin", "cross-site WebSocket refused");
    return;
  }
  // 2. Only an administrator-scope paired app.
  const std::string token = tokenOf(req);
  if (!pairedApp(s, token)) {
    haUnauthorized(w);
    return;
  }
  // 3, 4. Watch first, so that a change made while the link opens wakes it.
  std::string gen = req.Query("gen");
  std::uint64_t rev = linkRevOf(req.Query("rev"));
  if (!s.store) {
    writeError(w, 503, "not_ready", "Tarvel is still loading the home");
    return;
  }
  auto [wake, unwatch] = s.store->WatchLink();
  store::LinkAnswer first = s.store->LinkSince(gen, rev);
  if (!first.Loaded) {
    unwatch();
    writeError(w, 503, "not_ready", "Tarvel is still loading the home");
    return;
  }
  // 5. The origin was checked above; the app deflates its own messages.
  base::WebSocketOptions wo;
  wo.read_limit = kReadLimit;
  wo.permessage_deflate = false;
  wo.check_origin = false;
  base::Result<std::unique_ptr<base::WebSocket>> ws = w.Upgrade(req, wo);
  if (!ws.ok()) {
    unwatch();
    return;
  }
  auto conn = std::make_shared<LinkConn>();
  conn->ws = std::move(*ws);
  auto [ctx, cancel] = base::Context::WithCancel(req.ctx);
  // 6, 7, 8.
  conn->zip = req.Query("z") == "1";
  LinkHome home = linkHome(s);
  const AppLinkOptions opts = s.appLinkOptions;
  auto tasks = std::make_shared<LinkTasks>();
  std::thread reader;

  bool open = send(*conn, ctx, helloMessage(first, home, req.Query("reg") != home.digest)).ok();
  // 9. The reader, then the main loop.
  if (open) {
    try {
      reader = std::thread([&s, ctx = ctx, cancel = cancel, conn, tasks] {
        base::RunRecovered(s.log, "app link reader", [&] { readLoop(s, ctx, cancel, conn, tasks); });
        cancel();
      });
    } catch (const std::system_error&) {
      open = false;
    }
  }
  if (open) {
    std::string lastGen = first.Gen;
    std::uint64_t lastRev = first.Rev;
    std::uint64_t lastRegRev = first.RegRev;
    std::string digest = home.digest;
    LinkConfig cfg = home.cfg;
    auto nextTick = std::chrono::steady_clock::now() + opts.tick;
    for (;;) {
      if (ctx.Done()) {
        (void)conn->ws->Close(base::kWsCloseNormal, "");
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= nextTick) {
        nextTick += opts.tick;
        if (nextTick <= now) nextTick = now + opts.tick;
        if (!pairedApp(s, token)) {
          (void)conn->ws->Close(base::kWsClosePolicy, "credentials revoked");
          break;
        }
        if (!conn->ws->Ping(ctx, "", opts.pongWait).ok()) {
          if (ctx.Done()) continue;  // ended meanwhile: close normally
          break;
        }
        continue;
      }
      if (!wake->Wait(ctx, nextTick - now)) continue;
      store::LinkAnswer a = s.store->LinkSince(lastGen, lastRev);
      if (!a.Loaded) continue;
      if (a.Full || !a.States.empty() || !a.Removed.empty()) {
        if (!send(*conn, ctx, changeMessage(a, cfg, digest)).ok()) break;
      }
      lastGen = a.Gen;
      lastRev = a.Rev;
      if (a.RegRev != lastRegRev) {
        LinkHome fresh = linkHome(s);
        if (fresh.digest != digest) {
          if (!send(*conn, ctx, registryMessage(fresh)).ok()) break;
          digest = fresh.digest;
          cfg = fresh.cfg;
        }
        lastRegRev = a.RegRev;
      }
    }
  }

  // Ending: the wake-up registration, the context, then the connection.
  unwatch();
  cancel();
  if (!conn->ws->closed()) conn->ws->Shutdown();
  if (reader.joinable()) reader.join();
  std::unique_lock<std::mutex> g(tasks->mu);
  tasks->cv.wait(g, [&] { return tasks->inFlight == 0; });
}

}  // namespace tarvel::api
