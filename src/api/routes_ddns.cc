// GET and PUT /api/v1/ddns and POST /api/v1/ddns/update, for the administrator: the
// dynamic DNS settings and status, and a forced update pass (ddns.h). The credentials are
// written to "ddns.json" (mode 0600) and never sent back: the view says only whether each
// is set. A hub without a setup store has nowhere to keep them and answers 503.
#include <chrono>
#include <string>
#include <utility>

#include "api/ddns.h"
#include "api/guard.h"
#include "api/nettools.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

// Joined onto the setup store's directory by ddnsPath.
constexpr char kDDNSFile[] = "ddns.json";
// How many events noteLocked keeps, newest first.
constexpr std::size_t kEventsKept = 30;

// The settings file, or "" on a hub without a setup store.
std::string ddnsPath(const Server& s) {
  // A setup store whose directory is kNoSetupDir counts as no store at all.
  if (!s.Setup || s.Setup->Dir() == setup::kNoSetupDir) return "";
  return base::JoinPath(s.Setup->Dir(), kDDNSFile);
}

// An absent or empty host entry in the config keeps the built-in endpoint.
std::string hostOr(const Server& s, const std::string& name, const std::string& fallback) {
  auto it = s.cfg.Hosts.find(name);
  return it == s.cfg.Hosts.end() || it->second.empty() ? fallback : it->second;
}

// Pairs the stored settings with a copy of the run state, so the reply is written from plain
// values and needs no lock.
struct View {
  ddns::Config conf;
  DDNS::Snapshot run;
};
void jsonFields(base::JsonRecord& r, View& v) {
  ddns::Config& c = v.conf;
  // The credentials are reduced to booleans here; none of Token, KeyID or Secret is written into
  // the view.
  bool tokenSet = !c.Token.empty(), keyIDSet = !c.KeyID.empty(), secretSet = !c.Secret.empty();
  std::string fqdn = c.fqdn();
  r.Name("api.ddnsView")
      .Field("enabled", c.Enabled)
      .Field("provider", c.Provider)
      .Field("zone", c.Zone)
      .Field("name", c.Name)
      .Field("ipv4", c.IPv4)
      .Field("ipv6", c.IPv6)
      .Field("tokenSet", tokenSet)
      .Field("keyIdSet", keyIDSet)
      .Field("secretSet", secretSet)
      .Field("fqdn", fqdn)
      .Field("lastCheck", v.run.lastCheck)
      .Field("addresses", v.run.current)
      .Field("records", v.run.pushed)
      .Field("error", v.run.lastErr)
      .Field("events", v.run.events);
}

// Writes the 503 itself, so callers only return when it gives false.
bool storeOK(const Server& s, base::ResponseWriter& w) {
  if (!ddnsPath(s).empty()) return true;
  writeError(w, 503, "unavailable", "no data directory");
  return false;
}

// The settings are read first, then the run state is copied under its lock; the reply is
// written after the lock is released.
void writeView(Server& s, base::ResponseWriter& w) {
  View v{.conf = ddnsConf(s), .run = s.ddns().snapshot()};
  writeJSON(w, 200, v);
}

void ddnsGet(Server& s, base::ResponseWriter& w, base::Request&) {
  if (!storeOK(s, w)) return;
  writeView(s, w);
}

void ddnsPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!storeOK(s, w)) return;
  // decode answers the request itself when the body cannot be read.
  ddns::Config next;
  if (!decode(w, req, next)) return;
  const ddns::Config stored = ddnsConf(s);
  // An empty credential in the body means keep the stored one, so a client that never sees the
  // secrets can still save other settings; by the same rule, sending "" cannot clear one.
  if (next.Token.empty()) next.Token = stored.Token;
  if (next.KeyID.empty()) next.KeyID = stored.KeyID;
  if (next.Secret.empty()) next.Secret = stored.Secret;
  // Normalising comes first so the check and the saved file see the same values.
  ddns::normalise(next);
  if (const std::string problem = ddns::problem(next); !problem.empty()) {
    writeError(w, 400, "bad_request", "needs " + problem);
    return;
  }
  base::Result<std::string> text = base::ToJson(next, base::JsonWriteOptions{.indent = 2, .final_newline = true});
  // A serialisation failure is turned into a Status so that it and a failed write share the one
  // 500 answer.
  base::Status written = text.ok() ? base::WriteFileDurable(ddnsPath(s), *text) : base::Status(text.error());
  if (!written.ok()) {
    writeError(w, 500, "internal", written.error().message());
    return;
  }
  // Clearing the pushed records makes the next run compare against nothing, so every enabled
  // record is sent again under the new settings.
  s.ddns().forget();
  s.log.Info("ddns settings saved", {{"provider", next.Provider},
                                     {"name", next.fqdn()},
                                     {"enabled", next.Enabled},
                                     {"by", callerName(req)}});
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("saved", true);
    jw.EndObject();
  });
}

void ddnsNow(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!storeOK(s, w)) return;
  // The deadline is derived from the request's context, so a client that goes away also cancels
  // the run.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(45));
  (void)ddnsRun(s, ctx, true);
  cancel();
  writeView(s, w);
}

}  // namespace

void jsonFields(base::JsonRecord& r, DDNSEvent& e) {
  r.Name("api.ddnsEvent").Field("at", e.At).Field("text", e.Text).Field("ok", e.OK);
}

ddns::Config ddnsConf(const Server& s) {
  ddns::Config c;
  const std::string path = ddnsPath(s);
  if (path.empty()) return c;
  // At most 1 << 20 bytes are read; a missing or unreadable file gives a default Config, which is
  // also what a hub without a store gets.
  base::Result<std::string> text = base::ReadFileLimited(path, 1 << 20);
  if (!text.ok()) return c;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = false});
  (void)d.Decode(*text, c);  // what decodes before a fault is kept
  return c;
}

DDNS& Server::ddns() {
  // std::call_once builds the one DDNS object on first use, even with concurrent callers; host
  // overrides are read only at that moment.
  std::call_once(ddnsOnce_, [this] {
    ddns::Endpoints e;
    e.cloudflare = hostOr(*this, "cloudflare", e.cloudflare);
    e.duckdns = hostOr(*this, "duckdns", e.duckdns);
    e.dnspod = hostOr(*this, "dnspod", e.dnspod);
    e.aliyun = hostOr(*this, "aliyun", e.aliyun);
    ddns_ = std::make_shared<DDNS>(std::move(e));
  });
  return *ddns_;
}

DDNS::Snapshot DDNS::snapshot() const {
  // Copying every field under one lock gives a view of a single run, never a mix of two.
  std::lock_guard<std::mutex> lk(mu_);
  return Snapshot{.lastCheck = lastCheck_, .current = current_, .pushed = pushed_, .lastErr = lastErr_,
                  .events = events_};
}

void DDNS::forget() {
  std::lock_guard<std::mutex> lk(mu_);
  // Only the pushed records are cleared; addresses, the last error and events stay for the view.
  pushed_.clear();
}

// The caller must already hold mu_. The new event goes to the front and the tail is cut back to
// kEventsKept, so the oldest event is dropped once the list is full.
void DDNS::noteLocked(const base::Time& at, bool ok, std::string text) {
  events_.insert(events_.begin(), DDNSEvent{.At = at, .Text = std::move(text), .OK = ok});
  if (events_.size() > kEventsKept) events_.resize(kEventsKept);
}

base::Status ddnsRun(Server& s, const base::Context& ctx, bool force) {
  // The settings are read before the running flag is claimed, so a run works on one version of the
  // file throughout.
  const ddns::Config conf = ddnsConf(s);
  DDNS& d = s.ddns();
  {
    std::lock_guard<std::mutex> lk(d.mu_);
    // An overlapping run fails at once instead of waiting for the lock-free part of the other run.
    if (d.running_) return base::Error("already running");
    d.running_ = true;
  }
  // The destructor clears running_ on every return path from here on, including the "not set up"
  // return just below.
  struct Done {
    DDNS& d;
    ~Done() {
      std::lock_guard<std::mutex> lk(d.mu_);
      d.running_ = false;
    }
  } done{d};
  if (conf.Provider.empty()) return base::Error("not set up");

  std::vector<std::string> errors;
  std::map<std::string, std::string> current;
  struct Family {
    bool on;
    const char *type, *network, *name;
  };
  // A is tried before AAAA; each enabled family looks up its public address over its own network,
  // and a failed lookup adds an error and leaves that type out of current.
  for (const Family& f : {Family{conf.IPv4, "A", "tcp4", "IPv4"}, Family{conf.IPv6, "AAAA", "tcp6", "IPv6"}}) {
    if (!f.on) continue;
    base::Result<std::string> ip = publicIP(s, ctx, f.network);
    if (ip.ok())
      current[f.type] = *ip;
    else
      errors.push_back("public " + std::string(f.name) + " address: " + ip.error().message());
  }

  // The network calls work on a copy of pushed_, so mu_ is never held while a provider is
  // contacted.
  std::map<std::string, std::string> work;
  {
    std::lock_guard<std::mutex> lk(d.mu_);
    work = d.pushed_;
  }
  std::vector<std::pair<std::string, std::string>> changed;
  for (const auto& [type, address] : current) {  // "A" before "AAAA"
    // Without force, an address equal to the last one pushed for that type is skipped; a forced
    // run sends every found address.
    if (auto it = work.find(type); !force && it != work.end() && it->second == address) continue;
    // A true result means the provider's record changed; a false one still counts as pushed, so it
    // is stored in work but gives no event or log line.
    base::Result<bool> set = d.clients.set(ctx, type, address, conf);
    if (!set.ok()) {
      errors.push_back(type + ": " + set.error().message());
      continue;
    }
    work[type] = address;
    if (*set) changed.emplace_back(type, address);
  }

  std::string joined;
  // Errors are joined with "; ": errors "x" and "y" give "x; y", and no errors give "", which
  // marks a clean run.
  for (const std::string& e : errors) joined += (joined.empty() ? "" : "; ") + e;
  const std::string fqdn = conf.fqdn();
  {
    // All results are published under one lock so a snapshot sees this run complete.
    std::lock_guard<std::mutex> lk(d.mu_);
    const base::Time now = s.wallNow();
    d.lastCheck_ = now;
    d.pushed_ = std::move(work);
    d.current_ = std::move(current);
    // One success event per changed record, then at most one failure event; since noteLocked
    // inserts at the front, the failure ends up newest.
    for (const auto& [type, address] : changed) d.noteLocked(now, true, fqdn + " " + type + " → " + address);
    d.lastErr_ = joined;
    if (!joined.empty()) d.noteLocked(now, false, joined);
  }
  // Logging happens after the lock is released.
  for (const auto& [type, address] : changed)
    s.log.Info("ddns record changed", {{"name", fqdn}, {"type", type}, {"address", address}});
  if (!joined.empty()) return base::Error(joined);
  return base::Ok();
}

void routeDDNS(Router& r, Server& s) {
  r.Handle("GET /api/v1/ddns", guardedRoute(s, auth::kScopeAdmin, ddnsGet));
  r.Handle("PUT /api/v1/ddns", guardedRoute(s, auth::kScopeAdmin, ddnsPut));
  r.Handle("POST /api/v1/ddns/update", guardedRoute(s, auth::kScopeAdmin, ddnsNow));
}

}  // namespace tarvel::api
