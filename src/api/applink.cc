// The app link: opening checks, the connection's loop, and the request tasks. See
// applink.h for what the app sees.
//
// A connection holds no thread between messages: the opening checks run in the handler,
// and the link then lives on its connection's network thread, woken by the link log, the
// tick timer and the app's messages. Each request of the app is answered by a task on
// the server's worker pool (Home Assistant's answer may take seconds), at most
// AppLinkOptions::maxInFlight at once; while all slots are taken the link stops reading,
// so a client that floods the link is slowed down by its own socket instead of piling up
// work. The server's Stop waits for those tasks, so nothing outlives it.
#include "api/applink.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "api/guard.h"
#include "api/haproxy.h"
#include "api/hubstream.h"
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

// Writes one encoded message: deflated into one binary message when the app asked for
// it and the text is long, else as text. done gets the write's outcome.
base::Status send(base::WsStream& ws, bool zip, const base::Result<std::string>& text,
                  std::function<void(base::Status)> done = {}) {
  if (!text.ok()) return text.error();
  if (zip && text->size() > kCompressOver) {
    TRY(std::string packed, base::DeflateRaw(*text, base::kDeflateFastest));
    return ws.Send(base::WsMessageType::kBinary, std::move(packed), kWriteLimit, std::move(done));
  }
  return ws.Send(base::WsMessageType::kText, *text, kWriteLimit, std::move(done));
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

// Handles one request of the app; see applink.h. Blocks while Home Assistant answers.
void linkRequest(Server& s, const base::Context& ctx, base::WsStream& ws, bool zip, std::string_view bytes) {
  std::optional<LinkRequestMsg> m = parseRequest(bytes);
  if (!m) return;
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, kCommandLimit);
  base::Json command;
  if (m->t == "cmd") {
    const base::Json* type = m->c.Find("type");
    std::string kind = type && type->is_string() ? type->string_value() : "";
    if (!linkCommandAllowed(kind)) {
      cancel();
      (void)send(ws, zip, answerMessage(m->i, refusal("not available through Tarvel")));
      return;
    }
    command = std::move(m->c);
    command.Erase("id");
  } else if (m->t == "call") {
    if (m->d.empty() || m->s.empty()) {
      cancel();
      (void)send(ws, zip, answerMessage(m->i, refusal("domain and service are required")));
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
  (void)send(ws, zip, answerMessage(m->i, result));
}

// One connection after the upgrade. It runs on the link's network thread; request
// tasks run on workers and only send.
class Link : public HubStream {
 public:
  Link(Server& s, const base::Request& req, std::shared_ptr<base::WsStream> ws, std::string token, bool zip,
       store::WakeSignalPtr wake, std::function<void()> unwatch, const store::LinkAnswer& first, const LinkHome& home)
      : HubStream(req, std::move(ws), KeepAlive{s.appLinkOptions.tick, s.appLinkOptions.pongWait, "credentials revoked"}),
        s_(s),
        token_(std::move(token)),
        zip_(zip),
        most_(std::max<std::size_t>(1, s.appLinkOptions.maxInFlight)),
        wake_(std::move(wake)),
        unwatch_(std::move(unwatch)),
        lastGen_(first.Gen),
        lastRev_(first.Rev),
        lastRegRev_(first.RegRev),
        digest_(home.digest),
        cfg_(home.cfg) {}

  void Start(const base::Result<std::string>& hello) {
    base::WsStream::Callbacks cb;
    std::weak_ptr<HubStream> weak = weak_from_this();
    cb.message = [weak](base::WsMessage m) {
      if (auto self = weak.lock()) static_cast<Link*>(self.get())->request(std::move(m.data));
    };
    Begin(std::move(cb));
    if (!send(*ws_, zip_, hello).ok()) {
      ws_->Shutdown();
      return;
    }
    // Watching began before the first answer, so a change made meanwhile wakes it.
    wake_->SetNotify(onThread(&Link::changes));
    ws_->Post(onThread(&Link::changes));
  }

 private:
  // --- the app's requests ---

  void request(std::string data) {
    if (!live()) return;
    if (++inFlight_ >= most_) ws_->PauseReading();
    startTask(std::move(data), false);
  }

  void startTask(std::string data, bool retried) {
    auto self = std::static_pointer_cast<Link>(shared_from_this());
    bool queued = base::RunBlocking(req_, [self, data] {
      base::RunRecovered(self->s_.log, "app link request",
                         [&] { linkRequest(self->s_, self->req_.ctx, *self->ws_, self->zip_, data); });
      self->ws_->Post([self] { self->taskDone(); });
    });
    if (queued) {
      if (retried && inFlight_ < most_) ws_->ResumeReading();
      return;
    }
    // No worker to be had now: read nothing more and try again shortly.
    ws_->PauseReading();
    retryCancel_ = ws_->After(std::chrono::milliseconds(50), [self, data] { self->startTask(data, true); });
  }

  void taskDone() {
    if (inFlight_-- >= most_ && live()) ws_->ResumeReading();
  }

  // --- changes of the link log ---

  // Answers a wake-up with what changed, one message at a time: while a change message
  // is being written, later wake-ups wait (the link log sums them up).
  void changes() {
    if (!live() || changeInFlight_ > 0) return;
    if (!wake_->TryTake()) return;
    store::LinkAnswer a = s_.store->LinkSince(lastGen_, lastRev_);
    if (!a.Loaded) return;
    if (a.Full || !a.States.empty() || !a.Removed.empty()) {
      if (!sendChange(changeMessage(a, cfg_, digest_))) return;
    }
    lastGen_ = a.Gen;
    lastRev_ = a.Rev;
    if (a.RegRev != lastRegRev_) {
      LinkHome fresh = linkHome(s_);
      if (fresh.digest != digest_) {
        if (!sendChange(registryMessage(fresh))) return;
        digest_ = fresh.digest;
        cfg_ = fresh.cfg;
      }
      lastRegRev_ = a.RegRev;
    }
  }

  bool sendChange(const base::Result<std::string>& text) {
    std::weak_ptr<HubStream> weak = weak_from_this();
    ++changeInFlight_;
    base::Status st = send(*ws_, zip_, text, [weak](base::Status r) {
      auto self = weak.lock();
      if (!self) return;
      Link& link = *static_cast<Link*>(self.get());
      --link.changeInFlight_;
      if (r.ok()) link.changes();
    });
    if (st.ok()) return true;
    --changeInFlight_;
    ws_->Shutdown();  // a failed send ends the link
    return false;
  }

  bool callerHolds() override { return pairedApp(s_, token_).has_value(); }

  // Ending releases the wake-up registration; request tasks still running only send,
  // which fails quietly.
  void ended() override {
    if (retryCancel_) retryCancel_();
    wake_->SetNotify(nullptr);
    unwatch_();
  }

  Server& s_;
  const std::string token_;
  const bool zip_;
  const std::size_t most_;  // requests in flight at most
  store::WakeSignalPtr wake_;
  std::function<void()> unwatch_;
  // What the app was sent last.
  std::string lastGen_;
  std::uint64_t lastRev_;
  std::uint64_t lastRegRev_;
  std::string digest_;
  LinkConfig cfg_;
  std::size_t inFlight_ = 0;
  int changeInFlight_ = 0;
  std::function<void()> retryCancel_;
};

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
  if (type.empty() || base::ToLower(type).find("subscribe") != std::string::npos) return false;
  return !haCommandRefused(type);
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
  // 5. The origin was checked above; the app deflates its own messages. The queue has
  // room for every answer in flight and the one change message written at a time.
  base::WebSocketOptions wo;
  wo.read_limit = kReadLimit;
  wo.permessage_deflate = false;
  wo.check_origin = false;
  wo.send_queue = std::max<std::size_t>(1, s.appLinkOptions.maxInFlight) + 2;
  base::Result<std::shared_ptr<base::WsStream>> ws = w.UpgradeStream(req, wo);
  if (!ws.ok()) {
    unwatch();
    return;
  }
  // 6, 7, 8, 9.
  bool zip = req.Query("z") == "1";
  LinkHome home = linkHome(s);
  auto link = std::make_shared<Link>(s, req, std::move(*ws), token, zip, wake, unwatch, first, home);
  link->Start(helloMessage(first, home, req.Query("reg") != home.digest));
}

}  // namespace tarvel::api
