/*
 * Joins the Server to the modules subsystem: each helper reads its inputs afresh, from the hub's
 * config, the setup store's directory or the host agent, and keeps nothing. moduleAgent fetches
 * the agent's status, and moduleState and moduleHost turn one status into the presence sets and
 * host facts that modulesPlanFor passes to the planner. moduleInstalled is the gate for
 * per-component features. It rereads the host's report on every call, and moduleGate,
 * tailscaleStatus and cloudflareStatus all build on it.
 */
#include "api/modules.h"

#include "api/network.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "base/text.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

// Every path helper below resolves against this directory, so components' files, settings and
// apply files all follow the same store.
const std::string& dataDir(Server& s) { return setup::StoreOr(s.Setup).Dir(); }

}  // namespace

bool componentsHere(const Server& s) { return s.cfg.Deployment == "home" && s.cfg.Role != "local"; }

modules::Agent agentClient(const Server& s) { return modules::Agent(s.http, s.cfg.AgentURL); }

// A missing agent address and a failed request both come back as no status, so callers cannot tell
// the two apart.
std::optional<base::Json> moduleAgent(Server& s, const base::Context& ctx) {
  const modules::Agent agent = agentClient(s);
  if (!agent.Configured()) return std::nullopt;
  base::Result<base::Json> status = agent.Status(ctx);
  if (!status.ok()) return std::nullopt;
  return std::move(*status);
}

modules::Host moduleHost(const std::optional<base::Json>& status) {
  return modules::HostFacts(status ? &*status : nullptr);
}

// Each source only adds entries, and a later one never removes an earlier one.
ModuleState moduleState(Server& s, const std::optional<base::Json>& status) {
  ModuleState st;
  st.Sets.Present["tarvel"] = true;
  const std::string& mode = s.cfg.HAMode;
  if (mode == "bundled" || mode == "supervisor" || mode.empty())
    st.Sets.Present["homeassistant"] = true;
  else
    st.Sets.Elsewhere["homeassistant"] = true;
  // The agent's mqtt feature is consulted only when the report cannot be read; a readable report
  // that omits mqtt leaves it absent even if the broker runs.
  auto [report, ok] = readHostModules(s);
  if (ok) {
    for (const std::string& id : report.Installed) st.Sets.Present[id] = true;
    st.Containers = std::move(report.Containers);
  } else if (status && (*status)["features"]["mqtt"].string_value() == "enabled") {
    st.Sets.Present["mqtt"] = true;
  }
  // The match ignores case, so a provider named "My-OpenWrt" marks the router as an outside
  // provider.
  for (const std::string& provider : s.network().ProviderNames())
    if (base::ToLower(provider).find("openwrt") != std::string::npos) st.Sets.External["openwrt-router"] = true;
  return st;
}

std::pair<modules::HostModules, bool> readHostModules(Server& s) { return modules::ReadHostModules(dataDir(s)); }

// Checking the deployment first avoids reading the report on hubs that never choose components.
// The match is case-sensitive, so "Mqtt" does not match "mqtt".
bool moduleInstalled(Server& s, std::string_view id) {
  if (!componentsHere(s)) return false;
  auto [report, ok] = readHostModules(s);
  return ok && std::find(report.Installed.begin(), report.Installed.end(), id) != report.Installed.end();
}

std::string moduleEnvPath(Server& s, std::string_view id) { return modules::EnvPath(dataDir(s), id); }

std::map<std::string, std::string> readModuleEnv(Server& s, std::string_view id) {
  return modules::ReadEnv(dataDir(s), id);
}

base::Status writeModuleEnv(Server& s, std::string_view id, const std::map<std::string, std::string>& values,
                            const std::vector<std::string>& keys) {
  return modules::WriteEnv(dataDir(s), id, values, keys);
}

std::string moduleURL(const char* variable, const std::string& fallback) {
  return modules::ModuleURL(variable, fallback);
}

bool moduleGate(Server& s, base::ResponseWriter& w, std::string_view id) {
  if (moduleInstalled(s, id)) return true;
  writeError(w, 404, "not_installed",
             std::string(id) + " is not installed on this computer (System → Local components)");
  return false;
}

std::string applyFilePath(Server& s, std::string_view name) {
  return base::JoinPath(base::JoinPath(dataDir(s), "apply"), name);
}

std::string hostSetting(const Server& s, const std::string& name, const std::string& fallback) {
  auto it = s.cfg.Hosts.find(name);
  return it == s.cfg.Hosts.end() || it->second.empty() ? fallback : it->second;
}

std::string containerHostAlias(const Server& s) { return hostSetting(s, "containerHost", "host.docker.internal"); }

std::string webServiceHost(const Server& s) { return hostSetting(s, "tarvelWeb", "tarvel"); }

// The status is fetched once and used for both the presence sets and the host facts, so the two
// inputs to the planner describe the same moment.
modules::Plan modulesPlanFor(Server& s, const base::Context& ctx, const modules::Request& req) {
  const std::optional<base::Json> status = moduleAgent(s, ctx);
  const ModuleState st = moduleState(s, status);
  return modules::Default().Plan(st.Sets, moduleHost(status), req);
}

// A failed agent call still returns an object rather than none, which lets callers tell "not
// installed" apart from "installed but unreachable".
std::optional<base::Json> tailscaleStatus(Server& s, const base::Context& ctx) {
  const modules::Agent agent = agentClient(s);
  if (!moduleInstalled(s, "tailscale") || !agent.Configured()) return std::nullopt;
  base::Result<base::Json> status = agent.TailscaleStatus(ctx);
  if (status.ok()) return std::move(*status);
  base::Json failed = base::Json::Object();
  failed.Set("available", false);
  failed.Set("error", status.error().message());
  return failed;
}

// The connector's metrics address from the environment, read once as the program starts.
const std::string kCloudflaredFromEnv = modules::ModuleURL("TARVEL_CLOUDFLARED_METRICS", "");

// An empty Hosts entry counts as unset and falls through to the environment value and then to the
// built-in address.
std::string cloudflaredMetricsURL(const Server& s) {
  if (auto it = s.cfg.Hosts.find("cloudflared"); it != s.cfg.Hosts.end() && !it->second.empty()) return it->second;
  return kCloudflaredFromEnv.empty() ? std::string("http://tarvel-cloudflare:2000") : kCloudflaredFromEnv;
}

std::optional<base::Json> cloudflareStatus(Server& s, const base::Context& ctx) {
  // 64 << 10 is 65536 bytes, the most of the /ready body that is read.
  constexpr std::size_t kReadyMax = 64 << 10;
  if (!moduleInstalled(s, "cloudflare")) return std::nullopt;
  base::Json out = base::Json::Object();
  base::HttpRequest req;
  req.url = cloudflaredMetricsURL(s) + "/ready";
  // The result starts out as an error, so a URL refused by CheckAddress takes the same "not
  // answering" path as a failed request.
  base::Result<base::HttpResponse> resp = base::Error("no outgoing HTTP client");
  if (modules::CheckAddress(s.http.get(), "Get", req.url).ok()) {
    auto [inner, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(4));
    resp = base::DoLimited(*s.http, inner, req, kReadyMax);
    // Cancelling right after the request releases the 4-second timer, whether or not the call
    // finished early.
    cancel();
  }
  if (!resp.ok()) {
    out.Set("ready", false);
    out.Set("error", "the connector is not answering");
    return out;
  }
  // A body that is not a JSON object, or that has no readyConnections, leaves the count at 0, so
  // the reply reports not ready with 0 connections.
  std::int64_t ready = 0;
  if (base::Result<base::Json> body = base::ParseJson(resp->body);
      body.ok() && body->is_object())
    ready = (*body)["readyConnections"].Int64().value_or(0);
  out.Set("ready", resp->status == 200 && ready > 0);
  out.Set("connections", ready);
  return out;
}

}  // namespace tarvel::api
