// The system and intelligence status routes, with the host agent and the intelligence
// service played by a small HTTP service on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

// Each test starts a hub with its own outgoing setup: a client but no service addresses, addresses
// but no client, a disconnected Home Assistant, or a FakeService on loopback playing both the host
// agent and the intelligence service. They check the system report, the agent and intelligence
// status routes, the intent relay and the runtime figures. FakeService answers by path from a
// table that the test may change between requests, because its handler reads the table under a
// lock on each request, and it keeps what the last POST carried. J parses a reply body, and
// errorOf turns an error reply into "code: message".
base::Json J(const Reply& r) {
  auto j = base::ParseJson(r.body);
  EXPECT_TRUE(j.ok()) << r.body.substr(0, 500);
  return j.ok() ? *j : base::Json();
}

// Both parts come from the error object; a reply without one gives ": " with empty sides.
std::string errorOf(const Reply& r) {
  base::Json j = J(r);
  return j["error"]["code"].string_value() + ": " + j["error"]["message"].string_value();
}

// Answers each path with the status and body set for it (404 otherwise) and keeps what
// the last POST carried.
class FakeService {
 public:
  FakeService() {
    // The server listens with default options on an address it picks. The handler copies its
    // answer under the lock and writes the response after releasing it, so writing never holds the
    // lock.
    auto l = base::HttpServer::Listen({}, [this](base::ResponseWriter& w, base::Request& req) {
      std::pair<int, std::string> answer{404, "{}"};
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (req.method == "POST") {
          lastUser_ = req.headers.Get("X-Tarvel-User");
          lastType_ = req.headers.Get("Content-Type");
          // The recorded body is capped at 1 MiB (1 << 20 bytes); a failed read records an empty
          // string.
          lastBody_ = req.ReadBody(1 << 20).value_or("");
        }
        // Paths with no answer set keep the 404 with an empty object.
        if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(answer.first);
      (void)w.Write(answer.second);
    });
    EXPECT_TRUE(l.ok());
    if (l.ok()) http_ = std::move(*l);
    // If listening failed, http_ stays null and url empty, so the hub setup gets an empty address.
    url = http_ ? "http://" + http_->address() : "";
  }
  ~FakeService() {
    // Stop runs in the destructor body, before the lock and the answer table the handler uses are
    // destroyed.
    if (http_) http_->Stop();
  }

  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    // A later Answer for the same path replaces the earlier one, which is how the tests switch a
    // service from working to failing.
    answers_[path] = {status, std::move(body)};
  }
  std::string lastUser() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastUser_;
  }
  std::string lastType() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastType_;
  }
  std::string lastBody() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastBody_;
  }

  std::string url;

 private:
  std::unique_ptr<base::HttpServer> http_;
  // mu_ guards answers_ and the three last-request fields, which the test thread and the server's
  // handler both touch.
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::string lastUser_, lastType_, lastBody_;
};

// The setup installs an outgoing client but leaves the service addresses empty, so each outgoing
// call fails on a URL with no scheme.
TEST(HubSystem, NothingInstalled) {
  Hub hub({.setup = [](Hub& h) {
    api::Server& s = *h.server; s.http = base::NewHttpClient(); }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  Reply r = hub.Get("/api/v1/system");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json sys = J(r);
  std::vector<std::string> keys;
  // The member keys come out sorted, and the list is complete: these seven sections and no others.
  for (const auto& m : sys.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "core", "homeAssistant", "install", "intelligence", "os",
                                            "pairing"}));
  EXPECT_EQ(*base::ToJson(sys["agent"]), "{\"status\":\"not-installed\"}");
  EXPECT_EQ(*base::ToJson(sys["intelligence"]), "{\"status\":\"not-installed\"}");
  EXPECT_EQ(*base::ToJson(sys["pairing"]), "{\"clients\":0,\"serverId\":\"\"}");
  EXPECT_EQ(*base::ToJson(sys["os"]),
            "{\"deployment\":\"home\",\"edition\":\"\",\"name\":\"Tarvel OS\",\"role\":\"server\","
            "\"version\":\"0.2.50-lab\"}");
  EXPECT_EQ(sys["core"]["status"].string_value(), "running");
  EXPECT_EQ(sys["core"]["version"].string_value(), "0.2.50-lab");
  EXPECT_GE(*sys["core"]["uptimeSeconds"].Int64(), 0);
  EXPECT_TRUE(sys["core"]["model"]["ready"].bool_value());
  EXPECT_EQ(sys["homeAssistant"]["status"].string_value(), "connected");
  EXPECT_TRUE(sys["homeAssistant"]["reachable"].bool_value());
  EXPECT_EQ(sys["homeAssistant"]["version"].string_value(), "2024.5.1");
  EXPECT_EQ(sys["homeAssistant"]["mode"].string_value(), "external");
  // A home deployment in a container that cannot apply host changes.
  EXPECT_EQ(*base::ToJson(sys["install"]),
            "{\"caps\":{\"addons\":true,\"backupRestore\":false,\"bundledHA\":false,\"clustering\":true,"
            "\"components\":true,\"hardware\":true,\"hostSettings\":false,\"localFallback\":false,"
            "\"oneTapUpdate\":false,\"remoteBuiltIn\":false,\"systemUpdate\":false,\"terminalOnly\":true,"
            "\"wifi\":false},\"simple\":false,\"type\":\"container\",\"update\":\"command\"}");

  // With no address the agent route answers 502, quoting the client's error on the bare path.
  r = hub.Get("/api/v1/system/status");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "agent_unavailable: Get \"/api/v1/system/status\": unsupported protocol scheme \"\"");

  // The intelligence status route reports a failing service inside a 200 body with an error
  // member, rather than as an error status.
  r = hub.Get("/api/v1/intelligence/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"error":"Get \"/api/v1/status\": unsupported protocol scheme \"\"","status":"unavailable"})"
                    "\n");

  r = hub.Send("POST", "/api/v1/intelligence/intent", R"({"text":"lights on"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "intelligence_unavailable: Post \"/api/v1/intent\": unsupported protocol scheme \"\"");
}

// Here the addresses are set but no outgoing client is installed, so nothing is dialled and each
// error names the full URL.
TEST(HubSystem, NoOutgoingClient) {
  Hub hub({.setup = [](Hub& h) {
    api::Server& s = *h.server;
    s.cfg.AgentURL = "http://127.0.0.1:9";
    s.cfg.IntelligenceURL = "http://127.0.0.1:9";
  }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  base::Json sys = J(hub.Get("/api/v1/system"));
  EXPECT_EQ(sys["agent"]["status"].string_value(), "unavailable");
  EXPECT_EQ(*base::ToJson(sys["intelligence"]), "{\"status\":\"unavailable\"}");
  EXPECT_EQ(errorOf(hub.Get("/api/v1/system/status")),
            "agent_unavailable: Get \"http://127.0.0.1:9/api/v1/system/status\": no outgoing HTTP client");
  Reply r = hub.Send("POST", "/api/v1/intelligence/intent", R"({"text":"lights on"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "intelligence_unavailable: Post \"http://127.0.0.1:9/api/v1/intent\": no outgoing HTTP client");
}

TEST(HubSystem, HomeAssistantUnreachable) {
  Hub hub;
  // The hub's Home Assistant link is marked down before login; the report still answers 200, its
  // homeAssistant section showing disconnected and unreachable while the other sections stay as
  // usual.
  hub.ha.connected = false;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  Reply r = hub.Get("/api/v1/system");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json sys = J(r);
  EXPECT_EQ(*base::ToJson(sys["homeAssistant"]),
            "{\"frontendURL\":\"\",\"lastError\":\"dial refused\",\"mode\":\"external\",\"publicPort\":\"\","
            "\"reachable\":false,\"status\":\"disconnected\",\"version\":\"2024.5.1\"}");
  EXPECT_EQ(sys["core"]["status"].string_value(), "running");
  EXPECT_EQ(sys["os"]["name"].string_value(), "Tarvel OS");
  EXPECT_TRUE(sys["install"].is_object());
}

// The outgoing client and both services' addresses on svc.
std::function<void(Hub&)> servicesAt(const FakeService& svc) {
  // Only the address is copied into the hook, so the hook does not refer to svc; svc must already
  // be listening when this is called.
  return [url = svc.url](Hub& h) {
    api::Server& s = *h.server;
    s.http = base::NewHttpClient();
    s.cfg.AgentURL = url;
    s.cfg.IntelligenceURL = url;
  };
}

TEST(HubSystem, ServicesPassThrough) {
  FakeService svc;
  Hub hub({.setup = servicesAt(svc)});
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  // The answers are set after the hub has started, which works because the handler looks them up
  // on each request.
  svc.Answer("/api/v1/system/status", 200, R"({"version":"1.4","status":"ok","disk":{"freeGB":12.50}})");
  svc.Answer("/healthz", 200, R"({"ok":true})");
  svc.Answer("/api/v1/status", 200, R"({"status":"learning","episodes":3})");

  Reply r = hub.Get("/api/v1/system");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json sys = J(r);
  // The agent's own status of ok reads as running in the report, its keys come out sorted, and
  // 12.50 is re-encoded as 12.5.
  EXPECT_EQ(*base::ToJson(sys["agent"]), "{\"disk\":{\"freeGB\":12.5},\"status\":\"running\",\"version\":\"1.4\"}");
  // The intelligence section is the /healthz body, not the /api/v1/status one.
  EXPECT_EQ(*base::ToJson(sys["intelligence"]), "{\"ok\":true}");

  r = hub.Get("/api/v1/system/status");
  EXPECT_EQ(r.status, 200);
  // The status route hands on the agent's document re-encoded, keeping its own status value of ok.
  EXPECT_EQ(r.body, "{\"disk\":{\"freeGB\":12.5},\"status\":\"ok\",\"version\":\"1.4\"}\n");
  r = hub.Get("/api/v1/intelligence/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"episodes\":3,\"status\":\"learning\"}\n");

  // Failing services: the report says so, the agent route answers 502, the intelligence
  // route still 200.
  svc.Answer("/api/v1/system/status", 503, R"({"status":"busy"})");
  // A 500 from the health check leaves the intelligence section as just unavailable, while the
  // agent's 503 adds the HTTP status text as its error.
  svc.Answer("/healthz", 500, "{}");
  // A status body that is not JSON still gives 200 from the intelligence route, with unavailable
  // and a non-empty error.
  svc.Answer("/api/v1/status", 200, "not json");
  sys = J(hub.Get("/api/v1/system"));
  EXPECT_EQ(*base::ToJson(sys["agent"]), "{\"error\":\"503 Service Unavailable\",\"status\":\"unavailable\"}");
  EXPECT_EQ(*base::ToJson(sys["intelligence"]), "{\"status\":\"unavailable\"}");
  r = hub.Get("/api/v1/system/status");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "agent_unavailable: 503 Service Unavailable");
  r = hub.Get("/api/v1/intelligence/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(J(r)["status"].string_value(), "unavailable");
  EXPECT_FALSE(J(r)["error"].string_value().empty());

  // A status document is read up to 4 MiB; a longer one reads as cut off.
  svc.Answer("/api/v1/system/status", 200, "{\"pad\":\"" + std::string(5 << 20, 'x') + "\"}");
  // The padding is 5 MiB (5 << 20 bytes), over the 4 MiB read limit, so the document is cut off
  // and the route answers 502.
  r = hub.Get("/api/v1/system/status");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(J(r)["error"]["code"].string_value(), "agent_unavailable");
  // A JSON value that is not an object is not a status document.
  svc.Answer("/api/v1/system/status", 200, "[1,2]");
  // The reply quotes the decoder's message for a top-level array.
  EXPECT_EQ(errorOf(hub.Get("/api/v1/system/status")),
            "agent_unavailable: json: cannot unmarshal array into Go value of type map[string]interface {}");
}

TEST(HubSystem, IntentRelay) {
  FakeService svc;
  Hub hub({.setup = servicesAt(svc)});
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  // The odd spacing in the fake's body shows below whether the answer is relayed byte for byte.
  svc.Answer("/api/v1/intent", 422, R"({"error":"no plan for that","hint": "name a room"})");
  Reply r = hub.Send("POST", "/api/v1/intelligence/intent", R"({"text":"warm up","b":1.50})");
  EXPECT_EQ(r.status, 422);
  // The fake's status and body come back unchanged, spacing included, while the hub sets its own
  // Content-Type with a charset.
  EXPECT_EQ(r.body, R"({"error":"no plan for that","hint": "name a room"})");
  EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << r.headers;
  EXPECT_EQ(svc.lastUser(), "admin");
  EXPECT_EQ(svc.lastType(), "application/json");
  // The forwarded request is re-encoded, keys sorted and 1.50 written as 1.5, and it names the
  // logged-in user in a header.
  EXPECT_EQ(svc.lastBody(), R"({"b":1.5,"text":"warm up"})");

  // The answer is relayed up to 1 MiB and cut there.
  std::string big = "{\"plan\":\"" + std::string(1536 * 1024, 'p') + "\"}";
  // The answer is 1536 KiB of padding plus its wrapping; the reply stops at exactly 1048576 bytes,
  // so it is no longer valid JSON and is compared as raw text.
  svc.Answer("/api/v1/intent", 200, big);
  r = hub.Send("POST", "/api/v1/intelligence/intent", R"({"text":"plan the week"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1048576u);
  EXPECT_EQ(r.body, big.substr(0, 1048576));

  // The body must be a JSON object.
  r = hub.Send("POST", "/api/v1/intelligence/intent", "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(J(r)["error"]["code"].string_value(), "bad_request");
  // curl is called directly to pair a JSON body with a text/plain Content-Type; the route refuses
  // on the header alone.
  r = hub.Curl("-X POST -H 'Content-Type: text/plain' --data-binary '{}' '" + hub.url +
               "/api/v1/intelligence/intent'");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "bad_request: Content-Type must be application/json");
}

TEST(HubSystem, RuntimeFigures) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  Reply r = hub.Get("/api/v1/system/runtime");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json rt = J(r);
  std::vector<std::string> keys;
  for (const auto& m : rt.members()) keys.push_back(m.key);
  // Exactly these seven keys, in sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"connections", "heapMB", "numGC", "store", "sysMB", "threads",
                                            "uptimeSec"}));
  EXPECT_GE(*rt["connections"]["open"].Int64(), 1);  // this request's own
  EXPECT_GE(*rt["connections"]["refused"].Int64(), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's own allocator reports nothing to the C library's statistics.
  EXPECT_GT(*rt["heapMB"].Double(), 0);
#endif
  // This weaker bound holds under any allocator, sanitizers included.
  EXPECT_GE(*rt["heapMB"].Double(), 0);
  EXPECT_GT(*rt["sysMB"].Double(), 0);
  // The optional itself is compared, so a missing numGC fails here as well as a non-zero one.
  EXPECT_EQ(rt["numGC"].Int64(), 0);
  // The hub and curl's server run several threads of their own.
  EXPECT_GT(*rt["threads"].Int64(), 1);
  EXPECT_GE(*rt["uptimeSec"].Int64(), 0);
  // The device count must match what the hub's store lists with both filters empty.
  EXPECT_EQ(rt["store"]["devices"].Int64(),
            static_cast<std::int64_t>(hub.store->Devices("", "")->size()));
}

}  // namespace
}  // namespace tarvel::hubkit
