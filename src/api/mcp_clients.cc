/*
 * Keeps the remote MCP servers the owner configured, stored as JSON in setupDir, and turns their
 * tools into agent tools. The list and each server's last connection state live in McpClients
 * under one lock, loaded from file on first use; the lock is released while connecting, scanning
 * or calling a remote, and a state is stored back only for a server still listed. mcpClientTools
 * serves tools from cached states and starts at most one background refresh at a time when a state
 * is missing or old. Add-on servers come from Supervisor scans or app announcements; admin routes
 * add, switch and remove servers, saving before the list changes.
 */
#include "api/mcp_clients.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "api/ai_agent.h"
#include "api/apps.h"
#include "api/developer.h"
#include "api/guard.h"
#include "api/pairing_routes.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "mcp/client.h"

namespace tarvel::api {

namespace {

// A state missing or checked this long ago (600 s, ten minutes) counts as stale and is refreshed.
constexpr std::int64_t kStaleSeconds = 600;
// A Supervisor scan result is reused for this many seconds.
constexpr std::int64_t kScanSeconds = 120;
// Limit for one server's connect during a refresh; servers are connected one after another, each
// with its own limit.
constexpr auto kConnectFor = std::chrono::seconds(20);
// Limit for a whole Supervisor scan, including every probe in it.
constexpr auto kScanFor = std::chrono::seconds(20);
// Largest body clientsPost reads.
constexpr std::size_t kPostLimit = 65536;
// File name under setupDir holding the list.
constexpr const char kFile[] = "mcp_clients.json";
constexpr const char kNeeded[] = "a name and an http(s) address are needed";

// One configured remote server.
struct McpRemote {
  std::string ID, Name, URL, Token;
  bool Enabled = false;
  // For an add-on server Addon, Port, Path and Host locate it and URL only labels it; effective
  // builds the real address.
  std::string Addon;
  std::int64_t Port = 0;
  std::string Path, Host;
  std::int64_t Scope = auth::kScopeControl;  // the least scope of its tools
};
// Token and add-on fields are left out of the file when empty; id, name, url, enabled and scope
// are always written.
void jsonFields(base::JsonRecord& r, McpRemote& m) {
  r.Name("api.mcpRemote")
      .Field("id", m.ID)
      .Field("name", m.Name)
      .Field("url", m.URL)
      .Field("token", m.Token, base::kJsonOmitEmpty)
      .Field("enabled", m.Enabled)
      .Field("addon", m.Addon, base::kJsonOmitEmpty)
      .Field("port", m.Port, base::kJsonOmitEmpty)
      .Field("path", m.Path, base::kJsonOmitEmpty)
      .Field("host", m.Host, base::kJsonOmitEmpty)
      .Field("scope", m.Scope);
}

// The last connection to a server.
struct RemoteState {
  // Tools and Session come from a successful connect, Error from a failed one; Checked is set
  // before the connect either way.
  std::vector<mcp::RemoteTool> Tools;
  base::Time Checked;
  std::string Error, Session;
};

}  // namespace

// One per server, reached through Server::mcpc. mu guards loaded, list and states; scanMu guards
// scannedAt, scan and names; backgroundRunning is atomic so mcpClientTools can claim the refresh
// outside the lock.
struct McpClients {
  std::mutex mu;  // the clients lock
  bool loaded = false;
  std::vector<McpRemote> list;
  std::map<std::string, RemoteState> states;
  std::atomic<bool> backgroundRunning{false};

  std::mutex scanMu;  // the scan lock
  std::optional<base::Time> scannedAt;
  std::vector<apps::MCPAnnouncement> scan;
  std::map<std::string, std::string> names;

  base::HttpClientPtr http;  // 60 s for a whole exchange
};

namespace {

McpClients& clients(Server& s) { return s.mcpc(); }

// With no setupDir there is no file: loading finds nothing and saving succeeds without writing.
std::string filePath(const Server& s) { return s.setupDir.empty() ? "" : base::JoinPath(s.setupDir, kFile); }

// Under the clients lock.
void loadLocked(Server& s, McpClients& c) {
  // loaded is set before reading, so a missing, unreadable, over 16 MiB or undecodable file is
  // tried only once and leaves the list as it was.
  if (c.loaded) return;
  c.loaded = true;
  const std::string path = filePath(s);
  if (path.empty()) return;
  base::Result<std::string> text = base::ReadFileLimited(path, 16 << 20);
  if (!text.ok()) return;
  std::vector<McpRemote> list;
  if (base::DecodeJson(*text, list).ok()) c.list = std::move(list);
}

// Under the clients lock. The durable write keeps the old file whole when it fails.
base::Status saveLocked(Server& s, const std::vector<McpRemote>& list) {
  const std::string path = filePath(s);
  // Nothing to write without a file path, which counts as a successful save.
  if (path.empty()) return base::Ok();
  TRY(std::string text, base::ToJson(list));
  return base::WriteFileDurable(path, text);
}

// A server with no state yet, such as one just added, is stale; so is one checked 600 s or more
// ago.
bool stale(const Server& s, const std::map<std::string, RemoteState>& states, const std::string& id) {
  auto it = states.find(id);
  return it == states.end() || s.wallNow().Sub(it->second.Checked) >= std::chrono::seconds(kStaleSeconds);
}

bool onHAOS(const Server& s) { return supervisorMode(s); }

// Where and how a stored record is reached.
mcp::Endpoint effective(const Server& s, const McpRemote& m) {
  // Plain servers use their stored URL and token. Add-ons with a Host are reached directly at
  // host, port and path; others go through the ingress service's addon-port route with the ingress
  // key header, e.g. addon "demo", port 8000, path "/mcp" give base + "/addon-port/demo/8000/mcp".
  mcp::Endpoint e{m.URL, m.Token, {}};
  if (m.Addon.empty()) return e;
  if (!m.Host.empty()) {
    e.URL = mcp::HostPort(m.Host, static_cast<int>(m.Port)) + m.Path;
    return e;
  }
  std::string base = ingressServiceURL();
  if (base.ends_with('/')) base.pop_back();
  e.URL = base + "/addon-port/" + base::PathEscape(m.Addon) + "/" + std::to_string(m.Port) + m.Path;
  e.Headers.emplace_back("X-Tarvel-Ingress", ensureIngressKey(s));
  return e;
}

// Picks servers under the lock, every enabled one when force, else only stale ones, then connects
// to each without the lock so other callers are not blocked.
void refresh(Server& s, const base::Context& ctx, bool force) {
  McpClients& c = clients(s);
  std::vector<McpRemote> pick;
  {
    std::lock_guard lock(c.mu);
    loadLocked(s, c);
    for (const McpRemote& m : c.list)
      if (m.Enabled && (force || stale(s, c.states, m.ID))) pick.push_back(m);
  }
  for (const McpRemote& m : pick) {
    RemoteState st;
    // Checked is the attempt's time, so a failed server is also left alone until it turns stale
    // again.
    st.Checked = s.wallNow();
    auto [cctx, cancel] = base::Context::WithTimeout(ctx, kConnectFor);
    base::Result<mcp::Connection> conn = mcp::Connect(*c.http, cctx, effective(s, m));
    cancel();
    if (conn.ok()) {
      st.Tools = std::move(conn->Tools);
      st.Session = std::move(conn->Session);
    } else {
      st.Error = conn.error().message();
    }
    std::lock_guard lock(c.mu);
    // A server removed meanwhile gets no state back.
    if (std::any_of(c.list.begin(), c.list.end(), [&m](const McpRemote& x) { return x.ID == m.ID; }))
      c.states[m.ID] = std::move(st);
  }
}

base::Result<base::Json> runRemote(Server& s, const McpRemote& m, const mcp::RemoteTool& t, const base::Context& ctx,
                                   const AiCall& call, const base::Json& args) {
  McpClients& c = clients(s);
  // Uses the session from the last refresh, or empty when that server has no state yet.
  std::string session;
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.states.find(m.ID); it != c.states.end()) session = it->second.Session;
  }
  base::Json params = base::Json::Object();
  params.Set("name", t.Name);
  params.Set("arguments", args);
  TRY(base::Json result, mcp::Exchange(*c.http, ctx, effective(s, m), session, "tools/call", params, false));
  // Only calls the remote marks as possibly acting add a done entry naming server and tool to the
  // caller's trail; read-only calls add none.
  if (!t.readOnly())
    call.trail->add([&](ai::TrailLists& l) { l.done.push_back({"🔌 " + m.Name + " · " + t.Name, "", ""}); });
  return result;
}

// name, or name with "_2", "_3" ... (the whole within 64 bytes) when taken.
std::string uniqueName(std::string name, std::vector<std::string>& taken) {
  std::string out = name;
  // Counts up until the result is free, e.g. with "x" taken, "x" becomes "x_2"; a 70-byte name
  // with "_2" keeps its first 62 bytes.
  for (int n = 2; std::find(taken.begin(), taken.end(), out) != taken.end(); ++n) {
    const std::string suffix = "_" + std::to_string(n);
    out = name.substr(0, std::min(name.size(), 64 - suffix.size())) + suffix;
  }
  taken.push_back(out);
  return out;
}

// The announcements through the Supervisor: the running add-ons that look like MCP servers,
// probed on their ports.
std::vector<apps::MCPAnnouncement> haosScan(Server& s, const base::Context& ctx,
                                            std::map<std::string, std::string>& names) {
  std::vector<apps::MCPAnnouncement> out;
  base::Json self;
  std::string own;
  // The hub's own add-on slug, when the Supervisor reports it, is skipped below.
  if (svCall(s, ctx, "GET", "/addons/self/info", std::nullopt, self).ok()) own = self["slug"].string_value();
  base::Json listed;
  if (!svCall(s, ctx, "GET", "/addons", std::nullopt, listed).ok()) return out;
  base::HttpClientOptions o;
  // A separate client, without environment proxies, for the probes.
  o.env_proxy = false;
  base::HttpClientPtr probe = base::NewHttpClient(o);
  static const std::vector<std::string> kServices = {"mcp", "mcp_server", "model_context_protocol"};
  for (const base::Json& a : listed["addons"].items()) {
    const std::string slug = a["slug"].string_value();
    // Only started add-ons with a slug, other than the hub itself, are looked at.
    if (a["state"].string_value() != "started" || slug.empty() || slug == own) continue;
    base::Json info;
    if (!svCall(s, ctx, "GET", "/addons/" + base::PathEscape(slug) + "/info", std::nullopt, info).ok()) continue;
    const std::string host = info["hostname"].string_value();
    if (host.empty()) continue;
    // An add-on counts when its slug or name contains mcp in any case, or its discovery lists one
    // of kServices.
    bool looks = base::ToLower(slug + " " + a["name"].string_value()).find("mcp") != std::string::npos;
    for (const base::Json& d : info["discovery"].items())
      looks = looks || std::find(kServices.begin(), kServices.end(), d.string_value()) != kServices.end();
    if (!looks) continue;
    const int ingress = static_cast<int>(info["ingress_port"].Int64().value_or(0));
    bool found = false;
    // Ports from ProbePorts are tried in order, each with /mcp then /; the first answer ends the
    // search for that add-on and records whether it needs a token.
    for (int port : mcp::ProbePorts(info["network"], ingress)) {
      for (const char* path : {"/mcp", "/"}) {
        mcp::ProbeResult r = mcp::Probe(*probe, ctx, mcp::HostPort(host, port) + path);
        if (r == mcp::ProbeResult::None) continue;
        names[slug] = a["name"].string_value();
        out.push_back({slug, host, port, path, "", r == mcp::ProbeResult::NeedsToken});
        found = true;
        break;
      }
      if (found) break;
    }
  }
  return out;
}

std::string haosAddonName(Server& s, const base::Context& ctx, const std::string& slug) {
  (void)mcpAnnouncements(s, ctx);
  McpClients& c = clients(s);
  std::lock_guard lock(c.scanMu);
  auto it = c.names.find(slug);
  // Falls back to the slug when no name was recorded or the recorded one is empty.
  return it != c.names.end() && !it->second.empty() ? it->second : slug;
}

// The add-on app's name from its install record, else the slug.
std::string appName(const Server& s, const std::string& slug) {
  std::pair<base::Json, bool> spec = readAppSpec(s, slug);
  const std::string name = spec.first["name"].string_value();
  return spec.second && !name.empty() ? name : slug;
}

// An add-on path goes after an internal address that carries the ingress key: only a plain
// absolute path passes.
bool safeAddonPath(std::string_view path) {
  // An empty path passes; otherwise ".." and escaped dots or slashes in any case are refused, e.g.
  // "/mcp" passes, "/a/../b" and "/%2E%2e" do not.
  if (path.empty()) return true;
  const std::string low = base::ToLower(path);
  return path.starts_with('/') && low.find("..") == std::string::npos && low.find("%2e") == std::string::npos &&
         low.find("%2f") == std::string::npos;
}

bool validMCPURL(std::string_view u) {
  std::size_t colon = u.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = base::ToLower(u.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = u.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return rest.find(']') > 1 && rest.find(']') != std::string_view::npos;
  rest = rest.substr(0, rest.find(':'));
  return !rest.empty() && rest.find_first_of(" \t\r\n") == std::string_view::npos;
}

// Scope stays empty when not sent, so clientsPost can default it to control and badScope can let
// it pass.
struct PostBody {
  std::string Name, URL, Token, Addon;
  std::int64_t Port = 0;
  std::string Path, Host;
  std::optional<std::int64_t> Scope;
};
void jsonFields(base::JsonRecord& r, PostBody& b) {
  r.Name("api.mcpRemote")
      .Field("name", b.Name)
      .Field("url", b.URL)
      .Field("token", b.Token)
      .Field("addon", b.Addon)
      .Field("port", b.Port)
      .Field("path", b.Path)
      .Field("host", b.Host)
      .Field("scope", b.Scope);
}

// A field left out of the body leaves that part of the stored record unchanged.
struct PutBody {
  std::optional<bool> Enabled;
  std::optional<std::int64_t> Scope;
};
void jsonFields(base::JsonRecord& r, PutBody& b) {
  r.Name("api.mcpSwitch").Field("enabled", b.Enabled).Field("scope", b.Scope);
}

// No scope is fine; a given scope must be read or control, else 400 is written and true returned
// so the caller stops.
bool badScope(base::ResponseWriter& w, const std::optional<std::int64_t>& scope) {
  if (!scope || *scope == auth::kScopeRead || *scope == auth::kScopeControl) return false;
  writeError(w, 400, "bad_request", "scope is 0 (read) or 1 (control)");
  return true;
}

// Every change answers with the whole list view, not just the touched record.
void answerView(Server& s, base::ResponseWriter& w, int status) {
  base::Json out = base::Json::Object();
  out.Set("clients", mcpClientsView(s));
  writeJSON(w, status, out);
}

// Applies change to a copy of the list and saves it; the list changes only once saved.
bool changeList(Server& s, base::ResponseWriter& w, const std::function<void(std::vector<McpRemote>&)>& change,
                const std::string& dropState = "") {
  McpClients& c = clients(s);
  std::lock_guard lock(c.mu);
  loadLocked(s, c);
  std::vector<McpRemote> next = c.list;
  change(next);
  // On a failed save the error is written and both list and states stay as they were.
  if (base::Status st = saveLocked(s, next); !st.ok()) {
    writeError(w, 500, "save_failed", "the MCP servers could not be saved: " + st.error().message());
    return false;
  }
  c.list = std::move(next);
  // Removing a server also drops its connection state, in the same locked step as the save.
  if (!dropState.empty()) c.states.erase(dropState);
  return true;
}

void clientsPost(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!personCaller(w, req)) return;
  PostBody body;
  // An unreadable body is not refused yet: the add-on branch is then skipped and the URL branch
  // answers 400.
  const bool read = readBodyN(req, body, kPostLimit).ok();
  if (read && badScope(w, body.Scope)) return;
  McpRemote m;
  if (read && !body.Addon.empty()) {
    // The add-on must still announce a server on that port; the last match wins. Path and, when
    // announced, token come from the announcement, not from the body.
    std::optional<apps::MCPAnnouncement> found;
    for (const apps::MCPAnnouncement& a : mcpAnnouncements(s, req.ctx))
      if (a.Addon == body.Addon && a.Port == body.Port) found = a;
    if (!found) return writeError(w, 404, "not_found", "that add-on announced no MCP server on that port");
    if (!safeAddonPath(found->Path))
      return writeError(w, 400, "bad_request", "the add-on announced an MCP path that is not a plain path");
    m.Addon = found->Addon;
    m.Port = found->Port;
    m.Path = found->Path;
    m.Token = !found->Token.empty() ? found->Token : std::string(base::TrimSpace(body.Token));
    // URL is only a label for add-ons; effective builds the real address from the add-on fields.
    m.URL = "add-on " + m.Addon + " · port " + std::to_string(m.Port) + m.Path;
    if (onHAOS(s)) {
      m.Host = found->Host;
      m.Name = haosAddonName(s, req.ctx, m.Addon);
    } else {
      m.Name = appName(s, m.Addon);
    }
  } else {
    if (!read || base::TrimSpace(body.Name).empty() || !validMCPURL(body.URL))
      return writeError(w, 400, "bad_request", kNeeded);
    m.Name = body.Name;
    m.URL = body.URL;
    m.Token = body.Token;
    m.Port = body.Port;
    m.Path = body.Path;
    m.Host = body.Host;
  }
  // Every new server gets a fresh id, starts enabled, and has control scope unless read was asked.
  m.ID = newID();
  m.Enabled = true;
  m.Name = std::string(base::TrimSpace(m.Name));
  m.Scope = body.Scope.value_or(auth::kScopeControl);
  if (!changeList(s, w, [&m](std::vector<McpRemote>& l) { l.push_back(m); })) return;
  s.log.Info("mcp server added", {{"id", m.ID}, {"name", m.Name}, {"by", principal(req)->Name}});
  // A forced refresh connects to every enabled server, so the answer already shows the new
  // server's tools or error.
  refresh(s, req.ctx, true);
  answerView(s, w, 201);
}

void clientsPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!personCaller(w, req)) return;
  PutBody body;
  // A bad body is treated as empty: nothing changes, but the list is still saved and refreshed.
  if (!readBody(req, body).ok()) body = PutBody{};
  if (badScope(w, body.Scope)) return;
  const std::string id = req.PathValue("id");
  // An unknown id matches no record; the list is saved unchanged and 200 is returned.
  if (!changeList(s, w, [&](std::vector<McpRemote>& l) {
        for (McpRemote& m : l)
          if (m.ID == id) {
            if (body.Enabled) m.Enabled = *body.Enabled;
            if (body.Scope) m.Scope = *body.Scope;
          }
      }))
    return;
  refresh(s, req.ctx, true);
  answerView(s, w, 200);
}

void clientsDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!personCaller(w, req)) return;
  const std::string id = req.PathValue("id");
  // The id is also passed as dropState, so the removed server's state is erased with the save.
  if (!changeList(
          s, w,
          [&id](std::vector<McpRemote>& l) {
            std::erase_if(l, [&id](const McpRemote& m) { return m.ID == id; });
          },
          id))
    return;
  answerView(s, w, 200);
}

}  // namespace

// Built once per server; the shared client has a 60 s timeout and ignores environment proxies, and
// serves connects and tool calls to remote servers.
McpClients& Server::mcpc() {
  std::call_once(mcpcOnce_, [this] {
    mcpc_ = std::make_shared<McpClients>();
    base::HttpClientOptions o;
    o.timeout = std::chrono::seconds(60);
    o.env_proxy = false;
    mcpc_->http = base::NewHttpClient(o);
  });
  return *mcpc_;
}

// Builds one agent tool per cached remote tool of each enabled server; a server never connected
// adds none this time, only a refresh request.
std::vector<AiTool> mcpClientTools(Server& s) {
  McpClients& c = clients(s);
  std::vector<AiTool> out;
  std::vector<std::string> taken;
  bool needRefresh = false;
  {
    std::lock_guard lock(c.mu);
    loadLocked(s, c);
    for (const McpRemote& m : c.list) {
      if (!m.Enabled) continue;
      needRefresh = needRefresh || stale(s, c.states, m.ID);
      auto it = c.states.find(m.ID);
      if (it == c.states.end()) continue;
      for (const mcp::RemoteTool& t : it->second.Tools) {
        AiTool a;
        // Names come from ToolName of server and tool name, kept unique across all servers in this
        // one list.
        a.Name = uniqueName(mcp::ToolName(m.Name, t.Name), taken);
        a.Desc = "[" + m.Name + "] " + t.Description;
        // A remote tool without a schema gets an empty object schema.
        a.Params = t.InputSchema ? *t.InputSchema
                                 : *base::ParseJson(R"({"type":"object","properties":{},"required":[]})");
        // A server's own hint lowers the scope only where the owner allowed read scope.
        a.Scope = t.readOnly() && m.Scope == auth::kScopeRead ? auth::kScopeRead : auth::kScopeControl;
        a.Acts = !t.readOnly();
        Server* sp = &s;
        // The record and remote tool are copied into Run, so a later change to the list does not
        // alter a tool already handed out; the server must outlive it.
        a.Run = [sp, m, t](const base::Context& ctx, const AiCall& call, const base::Json& args) {
          return runRemote(*sp, m, t, ctx, call, args);
        };
        out.push_back(std::move(a));
      }
    }
  }
  // exchange claims the flag, so while one background refresh runs later calls start none; the
  // task clears it when done and refreshes stale servers only.
  if (needRefresh && !c.backgroundRunning.exchange(true)) {
    s.startTask("mcp refresh", [&s, &c] {
      refresh(s, base::Context::Background(), false);
      c.backgroundRunning = false;
    });
  }
  return out;
}

// The token itself is never shown, only whether one is set; tools, error and checked appear once a
// connection was tried.
base::Json mcpClientsView(Server& s) {
  McpClients& c = clients(s);
  std::lock_guard lock(c.mu);
  loadLocked(s, c);
  base::Json out = base::Json::Array();
  for (const McpRemote& m : c.list) {
    base::Json v = base::Json::Object();
    v.Set("id", m.ID);
    v.Set("name", m.Name);
    v.Set("url", m.URL);
    v.Set("enabled", m.Enabled);
    v.Set("hasToken", !m.Token.empty());
    v.Set("addon", m.Addon);
    v.Set("scope", m.Scope);
    if (auto it = c.states.find(m.ID); it != c.states.end()) {
      v.Set("tools", static_cast<std::int64_t>(it->second.Tools.size()));
      v.Set("error", it->second.Error);
      v.Set("checked", base::FormatRFC3339Nano(it->second.Checked));
    }
    out.Push(std::move(v));
  }
  return out;
}

std::vector<apps::MCPAnnouncement> mcpAnnouncements(Server& s, const base::Context& ctx) {
  // Off HAOS, announcements are read from the apps directory on every call.
  if (!onHAOS(s)) return apps::ReadMCPAnnouncements(appsDir(s));
  McpClients& c = clients(s);
  std::lock_guard lock(c.scanMu);
  const base::Time now = s.wallNow();
  // On HAOS a scan is reused for 120 s; the scan lock stays held while scanning, so concurrent
  // callers wait for that scan.
  if (c.scannedAt && now.Sub(*c.scannedAt) < std::chrono::seconds(kScanSeconds)) return c.scan;
  // names is cleared first so it holds only add-ons found by this scan.
  c.names.clear();
  auto [sctx, cancel] = base::Context::WithTimeout(ctx, kScanFor);
  c.scan = haosScan(s, sctx, c.names);
  cancel();
  c.scannedAt = now;
  return c.scan;
}

// Lists announced add-on servers not yet configured, matched on add-on and port, with names from
// the Supervisor on HAOS or from the app record elsewhere.
base::Json mcpDiscovered(Server& s, const base::Context& ctx) {
  std::vector<std::pair<std::string, std::int64_t>> have;
  {
    McpClients& c = clients(s);
    std::lock_guard lock(c.mu);
    loadLocked(s, c);
    for (const McpRemote& m : c.list)
      if (!m.Addon.empty()) have.emplace_back(m.Addon, m.Port);
  }
  base::Json out = base::Json::Array();
  for (const apps::MCPAnnouncement& a : mcpAnnouncements(s, ctx)) {
    if (std::find(have.begin(), have.end(), std::make_pair(a.Addon, a.Port)) != have.end()) continue;
    base::Json v = base::Json::Object();
    v.Set("addon", a.Addon);
    v.Set("name", onHAOS(s) ? haosAddonName(s, ctx, a.Addon) : appName(s, a.Addon));
    v.Set("port", a.Port);
    v.Set("path", a.Path);
    v.Set("needsToken", a.NeedsToken);
    out.Push(std::move(v));
  }
  return out;
}

void routeMCPClients(Router& r, Server& s) {
  using Fn = void (*)(Server&, base::ResponseWriter&, base::Request&);
  // Each route needs admin scope and passes through writable before the handler runs.
  auto at = [&s](Fn fn) {
    return s.need(auth::kScopeAdmin,
                  writable(s, [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); }));
  };
  r.Handle("POST /api/v1/mcp/clients", at(clientsPost));
  r.Handle("PUT /api/v1/mcp/clients/{id}", at(clientsPut));
  r.Handle("DELETE /api/v1/mcp/clients/{id}", at(clientsDelete));
}

}  // namespace tarvel::api
