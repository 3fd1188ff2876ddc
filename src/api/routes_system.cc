// The system and intelligence status routes: the system report (the hub's own facts,
// Home Assistant's state, the host agent's and the intelligence service's status), the
// raw status documents of those two services, the process's runtime figures (with the
// HTTP connections open and refused past the limit), and the
// relay of an owner's intent to the intelligence service.
//
// The host agent and the intelligence service are separate programs reached over HTTP
// with the server's outgoing client; either may be missing. Objects they send are read
// as generic maps and written again the way every generic map is written (members in
// byte order, numbers as their nearest double), so what they add passes through.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "api/guard.h"
#include "api/modules.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "edge/hub.h"
#include "ha/client.h"
#include "setup/store.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

using Object = std::map<std::string, base::Json>;

// Taken once when the hub's code is initialised at process start.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
const std::chrono::system_clock::time_point kProcessStartWall = std::chrono::system_clock::now();

constexpr std::size_t kIntentBodyLimit = 65536;   // an intent request
constexpr std::size_t kIntentReplyLimit = 1 << 20;  // the relayed intent answer
constexpr auto kSystemLimit = std::chrono::seconds(5);
constexpr auto kIntentLimit = std::chrono::seconds(60);

base::Json toObject(const Object& m) {
  base::Json o = base::Json::Object();
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

void writeGeneric(base::JsonWriter& jw, const Object& m) { jw.Value(toObject(m), base::JsonStyle::kGeneric); }

// GET of address with the server's outgoing client, as a generic map (FetchObject).
base::Status fetchJSON(Server& s, const base::Context& ctx, const std::string& address, Object& target) {
  TRY(base::Json object, modules::FetchObject(s.http.get(), ctx, address, std::chrono::milliseconds(0)));
  for (const base::JsonMember& m : object.members()) target[m.key] = m.value;
  return base::Ok();
}

// The host agent's status document as a generic map.
base::Status agentJSON(Server& s, const base::Context& ctx, Object& target) {
  TRY(base::Json object, agentClient(s).Status(ctx));
  for (const base::JsonMember& m : object.members()) target[m.key] = m.value;
  return base::Ok();
}

// The install-type report. This program has no setup store that hands host requests to
// a host agent, so the hub never applies host changes itself.
void writeInstallInfo(const Server& s, base::JsonWriter& jw) {
  const bool canApply = s.Setup && s.Setup->CanApply();
  const char* appliance_env = std::getenv("TARVEL_APPLIANCE");
  const char* supervisor_env = std::getenv("SUPERVISOR_TOKEN");
  bool appliance = appliance_env != nullptr && std::string_view(appliance_env) == "yes";
  bool addon = s.cfg.HAMode == "supervisor" && supervisor_env != nullptr && *supervisor_env != '\0';
  bool local = s.cfg.Role == "local";
  bool home = s.cfg.Deployment == "home" && !local;

  std::string type = "container";
  if (local)
    type = "local";
  else if (addon)
    type = "haos_addon";
  else if (appliance)
    type = "tarvel_os";
  else if (s.cfg.Deployment == "server" && s.cfg.HAMode == "edge")
    type = "cloud";

  std::map<std::string, bool> caps = {
      {"systemUpdate", type == "tarvel_os"},
      {"oneTapUpdate", canApply || type == "tarvel_os"},
      {"hostSettings", canApply},
      {"wifi", type == "tarvel_os" || (canApply && home)},
      {"components", home && type != "haos_addon"},
      {"addons", home || type == "haos_addon"},
      {"hardware", type != "cloud" && type != "local"},
      {"remoteBuiltIn", type == "cloud"},
      {"backupRestore", canApply || type == "tarvel_os" || type == "haos_addon"},
      {"localFallback", type == "cloud"},
      {"bundledHA", s.cfg.HAMode == "bundled" || type == "haos_addon"},
      {"terminalOnly", type == "container" && !canApply},
      {"clustering", type == "tarvel_os" || (type == "container" && home) || type == "cloud"},
  };
  std::string update = "page";
  if (type == "haos_addon")
    update = "addon";
  else if (type == "container" && !canApply)
    update = "command";

  jw.BeginObject();
  jw.Field("caps", caps).Field("simple", canApply).Field("type", type).Field("update", update);
  jw.EndObject();
}

// Whole seconds since the hub started (StartedAt, else the process's own start), cut.
std::int64_t uptimeSeconds(const Server& s) {
  auto started = s.cfg.StartedAt == std::chrono::system_clock::time_point{} ? kProcessStartWall : s.cfg.StartedAt;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started).count();
  return secs < 0 ? 0 : secs;
}

// A "Key:   value kB" line of /proc/self/status as a number; 0 when missing.
std::int64_t procStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      try {
        return std::stoll(line.substr(key.size() + 1));
      } catch (...) {
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace

void system(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kSystemLimit);

  bool reachable = s.ha != nullptr && s.ha->Ping(ctx).ok();
  bool connected = s.ha != nullptr && s.ha->Connected();
  std::string haVersion = s.ha ? s.ha->Version() : "";
  std::string haLastError = s.ha ? s.ha->LastError() : "";
  base::Json model = s.store ? s.store->Stats() : base::Json::Object();

  Object agent;
  if (s.cfg.AgentURL.empty()) {
    agent["status"] = "not-installed";
  } else if (base::Status st = agentJSON(s, ctx, agent); st.ok()) {
    agent["status"] = "running";
  } else {
    agent = {{"error", st.error().message()}, {"status", "unavailable"}};
  }
  Object intelligence;
  if (s.cfg.IntelligenceURL.empty()) {
    intelligence["status"] = "not-installed";
  } else if (!fetchJSON(s, ctx, s.cfg.IntelligenceURL + "/healthz", intelligence).ok()) {
    intelligence = {{"status", "unavailable"}};
  }
  cancel();

  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("agent");
    writeGeneric(jw, agent);
    jw.Key("core");
    jw.BeginObject();
    jw.Field("model", model).Field("status", "running").Field("uptimeSeconds", uptimeSeconds(s));
    jw.Field("version", s.cfg.Version);
    jw.EndObject();
    if (s.Edge) jw.Field("edge", s.Edge->Status());
    jw.Key("homeAssistant");
    jw.BeginObject();
    jw.Field("frontendURL", s.cfg.HAFrontendURL).Field("lastError", haLastError).Field("mode", s.cfg.HAMode);
    jw.Field("publicPort", s.cfg.HAPublicPort).Field("reachable", reachable);
    jw.Field("status", connected ? "connected" : "disconnected").Field("version", haVersion);
    jw.EndObject();
    jw.Key("install");
    writeInstallInfo(s, jw);
    jw.Key("intelligence");
    writeGeneric(jw, intelligence);
    jw.Key("os");
    jw.BeginObject();
    jw.Field("deployment", s.cfg.Deployment).Field("edition", s.cfg.Edition).Field("name", "Tarvel OS");
    jw.Field("role", s.role()).Field("version", s.cfg.Version);
    jw.EndObject();
    // Without a pairing store: no server id and no paired apps.
    jw.Key("pairing");
    jw.BeginObject();
    jw.Field("clients", s.Pairing ? static_cast<int>(s.Pairing->Clients().size()) : 0).Field("serverId", homeID(s));
    jw.EndObject();
    jw.EndObject();
  });
}

void agentStatus(Server& s, base::ResponseWriter& w, base::Request& req) {
  Object status;
  base::Status st = agentJSON(s, req.ctx, status);
  if (!st.ok()) {
    writeError(w, 502, "agent_unavailable", st.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) { writeGeneric(jw, status); });
}

void intelligenceStatus(Server& s, base::ResponseWriter& w, base::Request& req) {
  Object status;
  base::Status st = fetchJSON(s, req.ctx, s.cfg.IntelligenceURL + "/api/v1/status", status);
  if (!st.ok()) status = {{"error", st.error().message()}, {"status", "unavailable"}};
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) { writeGeneric(jw, status); });
}

void intent(Server& s, base::ResponseWriter& w, base::Request& req) {
  Object body;
  if (base::Status st = readBodyN(req, body, kIntentBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  base::JsonWriter bw(base::JsonWriteOptions{});
  writeGeneric(bw, body);
  auto encoded = bw.Finish();
  if (!encoded.ok()) {
    writeError(w, 400, "bad_request", encoded.error().message());
    return;
  }

  base::HttpRequest out;
  out.method = "POST";
  out.url = s.cfg.IntelligenceURL + "/api/v1/intent";
  out.body = std::move(*encoded);
  out.headers.Set("Content-Type", "application/json");
  const auth::Principal* p = principal(req);
  out.headers.Set("X-Tarvel-User", p ? p->Name : "");

  if (base::Status st = modules::CheckAddress(s.http.get(), "Post", out.url); !st.ok()) {
    writeError(w, 502, "intelligence_unavailable", st.error().message());
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kIntentLimit);
  base::Result<base::HttpResponse> resp = s.http->Do(ctx, out);
  cancel();
  if (!resp.ok()) {
    writeError(w, 502, "intelligence_unavailable", resp.error().message());
    return;
  }
  std::string_view answer(resp->body);
  if (answer.size() > kIntentReplyLimit) answer = answer.substr(0, kIntentReplyLimit);
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(resp->status);
  (void)w.Write(answer);
}

void runtimeStats(Server& s, base::ResponseWriter& w, base::Request&) {
  constexpr double kMiB = 1048576.0;
  struct mallinfo2 mi = mallinfo2();
  // Live allocations: the allocator's chunks in use plus its mapped blocks. The memory
  // obtained from the system: the process's resident set.
  double heap = static_cast<double>(mi.uordblks + mi.hblkhd) / kMiB;
  double sys = static_cast<double>(procStatus("VmRSS")) * 1024.0 / kMiB;
  std::int64_t threads = procStatus("Threads");
  if (threads < 1) threads = 1;
  std::int64_t uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart).count();
  base::Json store = s.store ? s.store->Stats() : base::Json::Object();
  // The HTTP servers' connections: open now, and those closed at once past the limit.
  base::HttpServer::Stats http = base::HttpServerTotals();

  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("connections");
    jw.BeginObject();
    jw.Field("open", http.open).Field("refused", http.refused);
    jw.EndObject();
    jw.Field("heapMB", heap).Field("numGC", 0).Field("store", store).Field("sysMB", sys);
    jw.Field("threads", threads).Field("uptimeSec", uptime);
    jw.EndObject();
  });
}

}  // namespace tarvel::api
