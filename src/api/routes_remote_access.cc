// The owner's remote access routes, all for the administrator:
//   GET /api/v1/remote-access             the six ways in, the outside addresses, this
//                                         client's view of the hub and the host action
//   PUT /api/v1/remote-access/addresses   records (or, with a blank url, removes) the
//                                         outside address of one kind
//   POST /api/v1/remote-access/https      asks the host agent to turn HTTPS on for an own
//                                         domain, or off
//   POST /api/v1/remote-access/check      whether an address reaches this hub: its
//                                         discovery document must name this Home
// The check reaches whatever address it is given, so, like the network tools, only a
// person may run it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/ddns.h"
#include "api/guard.h"
#include "api/modules.h"
#include "api/nettools.h"
#include "api/remote_access.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "base/text.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

// Appears only in the bad_url replies of the addresses and check routes, so a client that sent an
// address NormalURL rejects is shown the expected shape.
constexpr char kExampleURL[] = "https://home.example.com";
constexpr char kExampleDomain[] = "home.example.com";
// kTailscaleLimit bounds only the tailscale status lookup in remoteURLs, so listing endpoints is
// not held up by that component; kCheckLimit is the base wait of the reachability check before the
// hub's waitScale is applied.
constexpr std::chrono::seconds kTailscaleLimit{3};
constexpr std::chrono::seconds kCheckLimit{10};

// The address book's file, or "" on a hub without a setup store.
std::string bookPath(const Server& s) {
  // An empty path is the signal remoteBook uses to give such a hub a book in memory, keyed by the
  // Server's address, instead of one backed by a file.
  if (!s.Setup || s.Setup->Dir() == setup::kNoSetupDir) return "";
  return base::JoinPath(s.Setup->Dir(), remote::kAccessFile);
}

// Returns the first recorded URL of the given kind, or "" when none is stored; the addresses route
// replaces any earlier entry of a kind, so a saved book holds one per kind.
std::string storedURL(const remote::Doc& doc, std::string_view via) {
  for (const remote::Address& a : doc.Addresses)
    if (a.Via == via) return a.URL;
  return "";
}

struct AddressBody {
  std::string Via;
  std::string URL;
};
void jsonFields(base::JsonRecord& r, AddressBody& b) {
  r.Name("api.remoteAddressBody").Field("via", b.Via).Field("url", b.URL);
}

struct HTTPSBody {
  std::string Domain;
  bool Off = false;
};
void jsonFields(base::JsonRecord& r, HTTPSBody& b) {
  r.Name("api.remoteHTTPSBody").Field("domain", b.Domain).Field("off", b.Off);
}

struct CheckBody {
  std::string URL;
};
void jsonFields(base::JsonRecord& r, CheckBody& b) { r.Name("api.remoteCheckBody").Field("url", b.URL); }

// Gathers every input before the writer starts, then reports six option objects in a fixed order;
// the hacloud entry carries only its availability, which is whether this hub has a Home Assistant
// client.
void remoteAccessGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  const bool home = componentsHere(s);
  const remote::Doc doc = remoteAccessLoad(s);
  const bool tsInstalled = moduleInstalled(s, "tailscale"), cfInstalled = moduleInstalled(s, "cloudflare");
  const std::optional<base::Json> ts = tailscaleStatus(s, req.ctx);
  const std::optional<base::Json> cf = cloudflareStatus(s, req.ctx);
  const std::vector<remote::Address> addresses = remoteURLsWith(doc, ts);
  const std::map<std::string, std::string> env = readModuleEnv(s, "cloudflare");
  const ddns::Config dyn = ddnsConf(s);
  const DDNS::Snapshot run = s.ddns().snapshot();
  // The domain option's canApply also tests s.Setup, so a hub without a setup store reports false
  // there whatever the store answers.
  setup::Store& store = setup::StoreOr(s.Setup);
  const setup::Apply apply = store.ApplyStatus();
  const std::string cfURL = storedURL(doc, "cloudflare"), domainURL = storedURL(doc, "domain");

  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("options");
    jw.BeginArray();

    jw.BeginObject();
    jw.Field("id", "tailscale").Field("available", home).Field("installed", tsInstalled);
    if (ts) {
      jw.Field("state", (*ts)["state"]).Field("tailnet", (*ts)["tailnet"]).Field("peersOnline", (*ts)["peersOnline"]);
      const base::Json& state = (*ts)["state"];
      jw.Field("url", remote::TailscaleURL(&*ts));
      // Tailscale counts as on only when its status state is the exact string "Running"; without a
      // status object neither url nor on is written.
      jw.Field("on", state.is_string() && state.string_value() == "Running");
    }
    jw.EndObject();

    jw.BeginObject();
    auto token = env.find("TUNNEL_TOKEN");
    const bool connected = cf && (*cf)["ready"].bool_value();
    jw.Field("id", "cloudflare").Field("available", home).Field("installed", cfInstalled);
    // Only whether a non-empty TUNNEL_TOKEN is set is reported; the token itself never reaches the
    // reply.
    jw.Field("hasToken", token != env.end() && !token->second.empty());
    jw.Field("service", "http://" + webServiceHost(s) + ":8080");
    if (cfInstalled) jw.Field("connected", connected);
    if (!cfURL.empty()) jw.Field("url", cfURL);
    // Cloudflare counts as on only when the connector reports ready and an outside URL has been
    // recorded for it; either alone leaves it off.
    jw.Field("on", connected && !cfURL.empty());
    jw.EndObject();

    const bool wgInstalled = moduleInstalled(s, "wireguard");
    jw.BeginObject();
    // Wireguard has no status to query here, so installed is reported as on.
    jw.Field("id", "wireguard").Field("available", home).Field("installed", wgInstalled).Field("on", wgInstalled);
    jw.EndObject();

    jw.BeginObject();
    jw.Field("id", "domain").Field("available", s.Setup != nullptr).Field("canApply", s.Setup && store.CanApply());
    jw.Field("ddns", dyn.Enabled).Field("ddnsName", dyn.fqdn()).Field("publicIPs", run.current);
    jw.Field("domain", doc.Domain);
    if (!domainURL.empty()) jw.Field("url", domainURL);
    jw.Field("on", !domainURL.empty());
    jw.EndObject();

    jw.BeginObject();
    // Cloud access is on when the hub runs Home Assistant in "edge" mode or is deployed as a
    // server.
    jw.Field("id", "cloud").Field("available", true).Field("on", s.cfg.HAMode == "edge" || s.cfg.Deployment == "server");
    jw.EndObject();

    jw.BeginObject();
    jw.Field("id", "hacloud").Field("available", s.ha != nullptr);
    jw.EndObject();

    jw.EndArray();
    jw.Field("addresses", addresses).Field("here", publicURL(req)).Field("apply", apply);
    jw.EndObject();
  });
}

// Example: via "domain" with url "" deletes the stored domain address and adds nothing; via
// "domain" with a valid url replaces it with the normalized URL stamped with the hub's wall time.
void remoteAccessAddresses(Server& s, base::ResponseWriter& w, base::Request& req) {
  AddressBody b;
  if (!decode(w, req, b)) return;
  if (b.Via != "cloudflare" && b.Via != "domain" && b.Via != "other") {
    writeError(w, 400, "bad_request", "via must be cloudflare, domain or other");
    return;
  }
  std::string url;
  // A url of only spaces counts as blank and removes the entry rather than failing NormalURL.
  if (!base::TrimSpace(b.URL).empty()) {
    url = remote::NormalURL(b.URL);
    if (url.empty()) {
      writeError(w, 400, "bad_url", std::string("an address like ") + kExampleURL);
      return;
    }
  }
  remote::Doc doc = remoteAccessLoad(s);
  std::erase_if(doc.Addresses, [&](const remote::Address& a) { return a.Via == b.Via; });
  if (!url.empty()) doc.Addresses.push_back({b.Via, url, s.wallNow()});
  // Copied before doc is moved into the save, so the reply lists exactly what was handed to the
  // book.
  const std::vector<remote::Address> stored = doc.Addresses;
  if (base::Status st = remoteAccessSave(s, std::move(doc)); !st.ok()) {
    writeError(w, 500, "save_failed", st.error().message());
    return;
  }
  s.log.Info("remote address recorded", {{"via", b.Via}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("addresses", stored);
    jw.EndObject();
  });
}

// The domain is trimmed and lowercased and validated only when turning HTTPS on; turning off sends
// whatever domain was given. The host request comes first, and the recorded domain changes only
// after the host accepted it.
void remoteAccessHTTPS(Server& s, base::ResponseWriter& w, base::Request& req) {
  HTTPSBody b;
  if (!decode(w, req, b)) return;
  const std::string domain = base::ToLower(base::TrimSpace(b.Domain));
  if (!b.Off && !setup::DomainName(domain)) {
    writeError(w, 400, "bad_domain", std::string("a domain like ") + kExampleDomain);
    return;
  }
  base::Result<setup::Apply> task = setup::StoreOr(s.Setup).RequestHTTPS(domain, b.Off);
  if (!task.ok()) {
    writeError(w, 409, "apply_failed", task.error().message());
    return;
  }
  remote::Doc doc = remoteAccessLoad(s);
  // Turning off clears the recorded domain; turning on records the validated, lowercased one.
  doc.Domain = b.Off ? "" : domain;
  (void)remoteAccessSave(s, std::move(doc));
  s.log.Info("https requested", {{"domain", domain}, {"off", b.Off ? "true" : "false"}, {"by", callerName(req)}});
  // 202 because the host applies the change later; the reply carries the task the store returned.
  writeJSON(w, 202, *task);
}

void remoteAccessCheck(Server& s, base::ResponseWriter& w, base::Request& req) {
  // toolsCaller receives the writer, and on false this handler returns without writing anything
  // itself.
  if (!toolsCaller(w, req)) return;
  CheckBody b;
  if (!decode(w, req, b)) return;
  const std::string url = remote::NormalURL(b.URL);
  if (url.empty()) {
    writeError(w, 400, "bad_url", std::string("an address like ") + kExampleURL);
    return;
  }
  // Tests shorten the wait through the hub's wait scale.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kCheckLimit * s.waitScale);
  // With a waitScale of 1 the limit is 10000 ms.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, limit);
  base::Result<base::Json> doc = modules::FetchObject(s.http.get(), ctx, url + "/api/v1/discovery", {});
  // Read before cancel(), so a done ctx with a live request context means this check's own limit
  // ran out rather than the client going away.
  const bool timedOut = ctx.Done() && !req.ctx.Done();
  cancel();
  std::string problem;
  if (!doc.ok()) {
    problem = timedOut ? "no answer within 10 s" : doc.error().message();
  } else if (const base::Json& id = (*doc)["homeId"];
             id.is_string() && !id.string_value().empty() && id.string_value() != s.homeID()) {
    problem = "another Tarvel answers at this address";
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // The reply is 200 either way; ok is true exactly when no problem was recorded.
    jw.Field("url", url).Field("ok", problem.empty());
    if (!problem.empty()) jw.Field("error", problem);
    jw.EndObject();
  });
}

}  // namespace

// Name, self, dataNode and remote are left out of the JSON when empty; node, url and status are
// always written.
void jsonFields(base::JsonRecord& r, Endpoint& e) {
  r.Name("api.endpoint")
      .Field("node", e.Node)
      .Field("name", e.Name, base::kJsonOmitEmpty)
      .Field("url", e.URL)
      .Field("status", e.Status)
      .Field("self", e.Self, base::kJsonOmitEmpty)
      .Field("dataNode", e.DataNode, base::kJsonOmitEmpty)
      .Field("remote", e.Remote, base::kJsonOmitEmpty);
}

remote::AddressBook& remoteBook(Server& s) {
  // One book per file for the life of the process, so the file is read once however many
  // requests come; a hub without a setup store has a book of its own in memory.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<remote::AddressBook>> books;  // guarded by mu
  const std::string path = bookPath(s);
  // Keying a store-less hub by its Server's address keeps two such Servers in one process from
  // sharing a book.
  const std::string key = path.empty() ? fmt::format("memory:{}", static_cast<const void*>(&s)) : path;
  // The lock covers only lookup and creation; Load and Save on the returned book run outside mu.
  // Books are never removed, and the unique_ptr keeps each one at a fixed address, so the returned
  // reference stays valid.
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<remote::AddressBook>& book = books[key];
  if (!book) book = std::make_unique<remote::AddressBook>(path);
  return *book;
}

remote::Doc remoteAccessLoad(Server& s) { return remoteBook(s).Load(); }

base::Status remoteAccessSave(Server& s, remote::Doc doc) { return remoteBook(s).Save(std::move(doc)); }

std::vector<remote::Address> remoteURLsWith(const remote::Doc& doc, const std::optional<base::Json>& tailscale) {
  std::vector<remote::Address> out;
  auto listed = [&](const std::string& url) {
    return std::any_of(out.begin(), out.end(), [&](const remote::Address& a) { return a.URL == url; });
  };
  for (const remote::Address& a : doc.Addresses)
    if (!a.URL.empty() && !listed(a.URL)) out.push_back(a);
  if (std::string ts = remote::TailscaleURL(tailscale ? &*tailscale : nullptr); !ts.empty() && !listed(ts))
    out.push_back({"tailscale", ts, base::Time{}});
  return out;
}

std::vector<remote::Address> remoteURLs(Server& s, const base::Context& ctx) {
  const remote::Doc doc = remoteAccessLoad(s);
  // The status lookup gets its own 3 s deadline under the caller's context; a lookup that fails or
  // runs out is passed on as an empty optional.
  auto [inner, cancel] = base::Context::WithTimeout(ctx, kTailscaleLimit);
  const std::optional<base::Json> ts = tailscaleStatus(s, inner);
  cancel();
  return remoteURLsWith(doc, ts);
}

std::vector<Endpoint> remoteEndpoints(Server& s, const base::Context& ctx) {
  std::vector<Endpoint> out;
  // Every merged address becomes an ACTIVE remote endpoint named by its kind; Node and the other
  // fields keep their defaults.
  for (remote::Address& a : remoteURLs(s, ctx))
    out.push_back(Endpoint{.Name = a.Via, .URL = a.URL, .Status = "ACTIVE", .Remote = true});
  return out;
}

void routeRemoteAccess(Router& r, Server& s) {
  r.Handle("GET /api/v1/remote-access", guardedRoute(s, auth::kScopeAdmin, remoteAccessGet));
  r.Handle("PUT /api/v1/remote-access/addresses", guardedRoute(s, auth::kScopeAdmin, remoteAccessAddresses));
  r.Handle("POST /api/v1/remote-access/https", guardedRoute(s, auth::kScopeAdmin, remoteAccessHTTPS));
  r.Handle("POST /api/v1/remote-access/check", guardedRoute(s, auth::kScopeAdmin, remoteAccessCheck));
}

}  // namespace tarvel::api
