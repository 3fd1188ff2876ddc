/*
 * Tests the route classes, the principal's wire form and its errors, the node-channel values, the
 * route guard's use of them, the offline guard, and the proxy step's choices, mostly as case
 * tables. FakeCluster reports "a" as this node and "b" as the data node, so dataNodeURL and
 * homeProxy can be steered by changing its fields. FakeMirror answers 298 while ready. ProxyStep
 * gives the data node an address that does not parse and lets next answer 299, so the status code
 * alone shows whether each request was served here (299), by the mirror (298), or forwarded (503).
 */
#include "api/homeproxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "api/guard.h"
#include "api/server.h"
#include "base/encoding.h"

namespace tarvel::api {
namespace {

TEST(HomeProxy, RouteClasses) {
  // The cases include near misses: a segment with changed case or an added suffix, an empty
  // segment, another API version and a bare "/api/" are all home routes.
  enum Class { kLocal, kEverywhere, kHome };
  struct Case {
    const char* path;
    Class want;
  } cases[] = {
      {"/", kLocal},
      {"/healthz", kLocal},
      {"/plugin-api/v1/call", kLocal},
      {"/assets/app.js", kLocal},
      {"/api/v1/system", kLocal},
      {"/api/v1/system/status", kLocal},
      {"/api/v1/members/anna", kLocal},
      {"/api/v1/home", kHome},
      {"/api/v1/devices/light.kitchen/actions", kHome},
      {"/api/v1/systemx", kHome},
      {"/api/v1/System", kHome},
      {"/api/v1/", kHome},
      {"/api/v1", kHome},
      {"/api/v2/x", kHome},
      {"/api/", kHome},
      {"/api/v1/dashboard", kEverywhere},
      {"/api/v1/dashboard/layouts/1", kEverywhere},
      {"/api/v1/floorplan", kEverywhere},
      {"/api/v1/device-panels/x", kEverywhere},
      {"/api/v1/dashboards", kHome},
  };
  for (const Case& c : cases) {
    // Classifies in the same order homeProxy checks: node-local first, then everywhere.
    Class got = isNodeLocal(c.path) ? kLocal : isEverywhere(c.path) ? kEverywhere : kHome;
    EXPECT_EQ(got, c.want) << c.path;
    if (c.want == kEverywhere) {
      EXPECT_FALSE(isNodeLocal(c.path)) << c.path;
    }
  }

  const char* segments[] = {"node",    "cluster",     "auth",    "discovery",      "setup",     "pairing",
                            "clients", "edge",        "system",  "modules",        "ollama",    "logs",
                            "updates", "maintenance", "backup",  "fallback",       "remote",    "sync",
                            "members", "app",         "health",  "infrastructure", "network",   "versions",
                            "plugins", "store",       "engines", "migrate",        "developer", "dev"};
  ASSERT_EQ(std::size(segments), 30u);
  // Each segment must be local alone and with subpaths, but not with a suffix appended or under
  // "/api/v2/".
  for (std::string seg : segments) {
    EXPECT_TRUE(isNodeLocal("/api/v1/" + seg)) << seg;
    EXPECT_TRUE(isNodeLocal("/api/v1/" + seg + "/x/y")) << seg;
    EXPECT_FALSE(isNodeLocal("/api/v1/" + seg + "x")) << seg;
    EXPECT_FALSE(isNodeLocal("/api/v2/" + seg)) << seg;
  }
}

TEST(HomeProxy, SettingsRoutesAndMirrorReads) {
  struct Case {
    const char* path;
    bool want;
  } settings[] = {
      {"/api/v1/reminders", true},       {"/api/v1/reminders/7", true},          {"/api/v1/remindersx", false},
      {"/api/v1/intelligence/ai", true}, {"/api/v1/intelligence/intent", false}, {"/api/v1/ai/memory/x", true},
      {"/api/v1/ai/push", true},         {"/api/v1/live/automations/r1", true},  {"/api/v1/rooms", false},
  };
  // "/api/v1/intelligence/intent" shares a start with "/api/v1/intelligence/ai" but lies under no
  // listed prefix, so it is not a settings route.
  for (const Case& c : settings) EXPECT_EQ(settingsRoute(c.path), c.want) << c.path;

  struct Read {
    const char* method;
    const char* path;
    bool want;
  } reads[] = {
      {"GET", "/api/v1/home", true},
      {"GET", "/api/v1/devices", true},
      {"GET", "/api/v1/devices/light.a", true},
      {"GET", "/api/v1/devices/light.a/history", false},
      {"GET", "/api/v1/devices/", false},
      {"GET", "/api/v1/rooms/kitchen", true},
      {"GET", "/api/v1/events", true},
      {"GET", "/api/v1/automations", false},
      {"POST", "/api/v1/home", false},
      {"HEAD", "/api/v1/home", false},
  };
  // Only GET qualifies, so HEAD and POST of "/api/v1/home" are not mirror reads.
  for (const Read& c : reads) {
    base::Request r = base::NewRequest(c.method, c.path);
    EXPECT_EQ(isMirrorRead(r), c.want) << c.method << " " << c.path;
  }
}

std::string wireJSON(const auth::Principal& p) {
  // Undoes only the Base64 layer, so the tests compare the JSON text itself.
  auto raw = base::Base64RawURLDecode(encodePrincipal(p));
  return raw.ok() ? *raw : "bad base64: " + raw.error().message();
}

TEST(HomeProxy, PrincipalWireForm) {
  auth::Principal plain{"user", "", "anna", auth::kScopeControl, false, std::nullopt};
  // An empty ID and a false Sensitive are omitted, and no "access" key appears without Access.
  EXPECT_EQ(wireJSON(plain), R"({"kind":"user","name":"anna","scope":1})");
  std::string text = encodePrincipal(plain);
  // Raw URL-safe Base64 has no padding and no '+' or '/'.
  EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;

  auth::Access a;
  a.Guest = true;
  a.Rooms = {"kitchen"};
  a.Sensitive = false;
  a.Hours = auth::Hours{"08:00", "20:30", {"mon", "tue"}, true};
  a.Limits = {{"light.tv", 30, false}, {"switch.console", 90, true}};
  // Loc is set here but must still appear as null on the wire.
  a.Loc = "Europe/Berlin";
  auth::Principal full{"token", "t-1", "ci <bot>", auth::kScopeAdmin, true, a};
  // Hours and Limits use their own JSON names; the first limit has no "offAtLimit" key because it
  // is false.
  EXPECT_EQ(wireJSON(full),
            R"({"kind":"token","id":"t-1","name":"ci <bot>","scope":2,"sensitive":true,"access":{"Guest":true,)"
            R"("Rooms":["kitchen"],"Devices":null,"Sensitive":false,"Hours":{"from":"08:00","to":"20:30",)"
            R"("days":["mon","tue"],"offAtEnd":true},"Limits":[{"device":"light.tv","dailyMinutes":30},)"
            R"({"device":"switch.console","dailyMinutes":90,"offAtLimit":true}],"Loc":null}})");

  auto back = decodePrincipal(encodePrincipal(full));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Kind, "token");
  EXPECT_EQ(back->ID, "t-1");
  EXPECT_EQ(back->Name, "ci <bot>");
  EXPECT_EQ(back->Scope, auth::kScopeAdmin);
  EXPECT_TRUE(back->Sensitive);
  ASSERT_TRUE(back->Access.has_value());
  EXPECT_TRUE(back->Access->Guest);
  EXPECT_EQ(back->Access->Rooms, std::vector<std::string>{"kitchen"});
  // Devices, written as null, comes back as an empty vector.
  EXPECT_TRUE(back->Access->Devices.empty());
  EXPECT_FALSE(back->Access->Sensitive);
  ASSERT_TRUE(back->Access->Hours.has_value());
  EXPECT_EQ(back->Access->Hours->From, "08:00");
  EXPECT_EQ(back->Access->Hours->To, "20:30");
  EXPECT_EQ(back->Access->Hours->Days, (std::vector<std::string>{"mon", "tue"}));
  EXPECT_TRUE(back->Access->Hours->OffAtEnd);
  ASSERT_EQ(back->Access->Limits.size(), 2u);
  EXPECT_EQ(back->Access->Limits[1].Device, "switch.console");
  EXPECT_EQ(back->Access->Limits[1].DailyMinutes, 90);
  EXPECT_TRUE(back->Access->Limits[1].OffAtLimit);
  EXPECT_EQ(back->Access->Loc, "");  // the receiving node fills in its own zone

  // A principal without access round-trips with Access still absent.
  auto none = decodePrincipal(encodePrincipal(plain));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Access.has_value());
  EXPECT_EQ(none->Scope, auth::kScopeControl);
}

TEST(HomeProxy, PrincipalWireFormErrors) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"eyJraW5kIjoidXNlciJ9!", "illegal base64 data at input byte 20"},
      {base::Base64URLEncode("{\"kind\":\"users\"}"), "illegal base64 data at input byte"},
      {base::Base64RawURLEncode("{\"kind\":"), "unexpected end of JSON input"},
      {base::Base64RawURLEncode("{\"scope\":\"admin\"}"), "json: cannot unmarshal string"},
  };
  // The cases cover an illegal Base64 character, padded Base64 that the raw decoder rejects,
  // truncated JSON and a wrongly typed field; only a substring of each message is checked.
  for (const Case& c : cases) {
    auto got = decodePrincipal(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

TEST(HomeProxy, NodeChannelValues) {
  auth::Principal admin{"user", "", "admin", auth::kScopeAdmin, false, std::nullopt};
  base::Request r = base::NewRequest("GET", "/api/v1/home");
  r.remote_addr = "10.0.0.2:5000";
  // Before forwardedRequest runs, the request carries no forwarded marks.
  EXPECT_FALSE(forwarded(r));
  EXPECT_EQ(forwardedPrincipal(r), nullptr);

  r.headers.Set(kPrincipalHeader, encodePrincipal(admin));
  r.headers.Set(kClientIPHeader, "192.168.1.20");
  forwardedRequest(r, "node-a");
  EXPECT_TRUE(forwarded(r));
  ASSERT_NE(forwardedPrincipal(r), nullptr);
  EXPECT_EQ(forwardedPrincipal(r)->Name, "admin");
  // A bare IPv4 client address gets port 0 and replaces the peer's own remote_addr.
  EXPECT_EQ(r.remote_addr, "192.168.1.20:0");
  EXPECT_FALSE(r.headers.Has(kPrincipalHeader));
  EXPECT_FALSE(r.headers.Has(kClientIPHeader));

  base::Request v6 = base::NewRequest("GET", "/");
  v6.remote_addr = "10.0.0.2:5000";
  v6.headers.Set(kClientIPHeader, "fe80:0::1");
  v6.headers.Set("X-Real-IP", "127.0.0.1");
  forwardedRequest(v6, "node-a");
  // A non-canonical IPv6 text comes back compressed and bracketed, and X-Real-IP is removed.
  EXPECT_EQ(v6.remote_addr, "[fe80::1]:0");
  EXPECT_FALSE(v6.headers.Has("X-Real-IP"));

  // What does not decode is dropped: no principal, and an address that is not local.
  base::Request bad = base::NewRequest("GET", "/");
  bad.remote_addr = "127.0.0.1:0";
  bad.headers.Set(kPrincipalHeader, "not-a-principal");
  bad.headers.Set(kClientIPHeader, "1.2.3.4:80");
  forwardedRequest(bad, "node-a");
  EXPECT_TRUE(forwarded(bad));
  EXPECT_EQ(forwardedPrincipal(bad), nullptr);
  // The client header holds a port, so it is no bare IP, and the loopback remote_addr is replaced
  // by kUnvouchedAddr.
  EXPECT_EQ(bad.remote_addr, kUnvouchedAddr);
  EXPECT_FALSE(bad.headers.Has(kPrincipalHeader) || bad.headers.Has(kClientIPHeader));

  base::Request ws = base::NewRequest("GET", "/");
  ws.headers.Set("Upgrade", "WebSocket");
  // The match ignores case, so "WebSocket" counts.
  EXPECT_TRUE(isWebSocket(ws));
  ws.headers.Set("Upgrade", "h2c");
  EXPECT_FALSE(isWebSocket(ws));
}

// The route guard takes the forwarded principal as the caller when the request carries
// no credentials of its own, and never a principal header by itself.
TEST(HomeProxy, GuardAcceptsOnlyTheNodeChannelsPrincipal) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  base::Handler h = need(s, auth::kScopeAdmin, [](base::ResponseWriter& w, base::Request& req) {
    w.WriteHeader(200);
    (void)w.Write(principal(req)->Name);
  });
  auth::Principal admin{"user", "", "admin", auth::kScopeAdmin, false, std::nullopt};
  auth::Principal reader{"user", "", "kid", auth::kScopeRead, false, std::nullopt};

  base::Request forged = base::NewRequest("GET", "/api/v1/system/status");
  forged.headers.Set(kPrincipalHeader, encodePrincipal(admin));
  base::ResponseRecorder r1;
  h(r1, forged);
  // A principal header alone, without forwardedRequest, leaves the request unauthenticated.
  EXPECT_EQ(r1.code(), 401);

  base::Request viaNode = base::NewRequest("GET", "/api/v1/system/status");
  viaNode.headers.Set(kPrincipalHeader, encodePrincipal(admin));
  forwardedRequest(viaNode, "node-a");
  base::ResponseRecorder r2;
  h(r2, viaNode);
  // After forwardedRequest, the same header supplies the caller the guard accepts.
  EXPECT_EQ(r2.code(), 200);
  EXPECT_EQ(r2.body(), "admin");

  base::Request low = base::NewRequest("GET", "/api/v1/system/status");
  low.headers.Set(kPrincipalHeader, encodePrincipal(reader));
  forwardedRequest(low, "node-a");
  base::ResponseRecorder r3;
  h(r3, low);
  // A forwarded principal with only read scope is refused 403, and the message names it.
  EXPECT_EQ(r3.code(), 403);
  EXPECT_NE(r3.body().find("not allowed for kid"), std::string::npos) << r3.body();
}

TEST(HomeProxy, OfflineWritesBlocked) {
  struct Case {
    const char* method;
    const char* path;
    bool want;
  } cases[] = {
      {"GET", "/api/v1/reminders", false},
      {"HEAD", "/api/v1/reminders", false},
      {"PUT", "/api/v1/reminders/1", true},
      {"POST", "/api/v1/members", true},
      {"DELETE", "/api/v1/rooms/kitchen", true},
      {"POST", "/api/v1/devices/light.a/actions", false},
      {"POST", "/api/v1/automations/a1/actions", false},
      {"POST", "/api/v1/scenes/movie/run", false},
      {"POST", "/api/v1/auth/login", false},
      {"POST", "/api/v1/auth/password", false},  // refused by the guard itself
      {"POST", "/api/v1/intelligence/intent", false},
      {"POST", "/api/v1/notify/test", false},
      {"POST", "/api/v1/dev/call", false},
      {"POST", "/api/v1/dev/template/x", false},
      {"POST", "/api/v1/dev/other", true},
      {"POST", "/api/v1/automations/check", false},
      {"POST", "/api/v1/automations/rehearse", false},
      {"POST", "/api/v1/pairing/claim", false},
      {"POST", "/api/v1/edge/ha-token", false},
      {"POST", "/api/v1/setup/admin", false},
      {"POST", "/api/v1/logs/clear", false},
      {"POST", "/api/v1/logs/other", true},
      {"POST", "/api/v1/", true},
      {"POST", "/api/v1", false},
      {"POST", "/api/v2/x", false},
      {"POST", "/healthz", false},
  };
  // Each allowed prefix is paired with a blocked neighbour where one exists (dev, logs); "/api/v1"
  // is too short to block, while "/api/v1/" is blocked.
  for (const Case& c : cases) EXPECT_EQ(localWriteBlocked(c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST(HomeProxy, OfflineGuard) {
  const char* message =
      "{\"error\":{\"code\":\"offline_readonly\",\"message\":\"the home is running on its offline fallback: devices "
      "can be controlled, settings are changed once the server is back (they sync automatically)\"}}\n";
  struct Case {
    const char* method;
    const char* path;
    int want;
  } cases[] = {
      {"POST", "/api/v1/auth/password", 409},
      {"PUT", "/api/v1/reminders/1", 409},
      {"POST", "/api/v1/devices/light.a/actions", 299},
      {"POST", "/api/v1/scripts/s1/run", 299},
      {"POST", "/api/v1/auth/login", 299},
      {"GET", "/api/v1/members", 299},
  };
  // next answers 299, so any 409 can only come from the guard.
  base::Handler g = localGuard([](base::ResponseWriter& w, base::Request&) { w.WriteHeader(299); });
  for (const Case& c : cases) {
    base::Request req = base::NewRequest(c.method, c.path);
    base::ResponseRecorder rec;
    g(rec, req);
    EXPECT_EQ(rec.code(), c.want) << c.method << " " << c.path;
    if (c.want == 409) {
      EXPECT_EQ(rec.body(), message);
    }
  }

  // Only the exact role "local" installs the guard.
  for (const char* role : {"local", "Local", ""}) {
    Config cfg;
    cfg.Role = role;
    Server s(cfg, base::Logger(base::DiscardSink()));
    base::ResponseRecorder rec = s.serveInProcess(base::NewRequest("PUT", "/api/v1/reminders/1"));
    // The role match is case-sensitive: "Local" and the empty role give 404, not 409.
    EXPECT_EQ(rec.code(), std::string(role) == "local" ? 409 : 404) << role;
  }
}

// Overrides only the four required members; "gone" stands for a data node id that urls has no
// address for.
class FakeCluster : public ClusterMembership {
 public:
  bool standalone = false;
  std::string dataNode = "b";
  std::map<std::string, std::string, std::less<>> urls = {{"a", "http://a.invalid"}, {"b", "http://b.invalid"}};
  bool Standalone() const override { return standalone; }
  std::string DataNode() const override { return dataNode; }
  std::string Self() const override { return "a"; }
  std::string NodeURL(std::string_view id) const override {
    auto it = urls.find(id);
    return it == urls.end() ? "" : it->second;
  }
};

TEST(HomeProxy, DataNodeURL) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  // A server without a cluster has no data node URL.
  EXPECT_EQ(dataNodeURL(s), "");
  auto c = std::make_shared<FakeCluster>();
  s.Cluster = c;
  EXPECT_EQ(dataNodeURL(s), "http://b.invalid");
  c->standalone = true;
  EXPECT_EQ(dataNodeURL(s), "");
  c->standalone = false;
  c->dataNode = "a";
  EXPECT_EQ(dataNodeURL(s), "");
  c->dataNode = "";
  EXPECT_EQ(dataNodeURL(s), "");
  c->dataNode = "gone";
  // A data node that NodeURL does not know also yields "".
  EXPECT_EQ(dataNodeURL(s), "");
}

class FakeMirror : public HomeMirror {
 public:
  // ready drives usable per case; routes answers 298 so that mirror hits can be recognised.
  bool ready = true;
  bool usable() const override { return ready; }
  base::Handler routes(Server&) override {
    return [](base::ResponseWriter& w, base::Request&) { w.WriteHeader(298); };
  }
};

// The proxy's choices with a cluster whose data node has an address that does not
// parse, so that every forward shows as that 503 without touching the network.
TEST(HomeProxy, ProxyStep) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  auto cluster = std::make_shared<FakeCluster>();
  // An address with no scheme, so every forward ends in the unparsable 503.
  cluster->urls["b"] = "b.invalid:80";
  auto mirror = std::make_shared<FakeMirror>();
  bool down = false;
  s.Cluster = cluster;
  s.mirror = mirror;
  // hubDown reads down by reference, so each case can flip it.
  s.hubDown = [&] { return down; };
  // Atomic because homeSyncNow runs from WhenDone in its own task.
  std::atomic<int> syncs{0};
  s.homeSyncNow = [&] { syncs++; };
  ASSERT_TRUE(s.Handler().ok());  // fills the mirror slot

  std::vector<std::string> seenHeaders;
  // Records the two vouching headers as next sees them; each entry must be empty because the proxy
  // strips them first.
  base::Handler step = homeProxy(s, [&](base::ResponseWriter& w, base::Request& req) {
    seenHeaders.push_back(req.headers.Get(kPrincipalHeader) + req.headers.Get(kClientIPHeader));
    w.WriteHeader(299);
  });
  auto serve = [&](const char* method, const char* path) {
    base::Request req = base::NewRequest(method, path);
    // Every request carries forged vouching headers.
    req.headers.Set(kPrincipalHeader, "forged");
    req.headers.Set(kClientIPHeader, "1.2.3.4");
    base::ResponseRecorder rec;
    step(rec, req);
    return rec;
  };

  // A ready mirror turns the home GET into 298 but not the automations GET; down lets the
  // reminders PUT run here while the rooms PUT is still forwarded.
  struct Case {
    const char* method;
    const char* path;
    bool down;
    bool mirrorReady;
    int want;  // 299 here, 298 mirror, 503 forwarded
  } cases[] = {
      {"GET", "/api/v1/home", false, false, 503},       {"GET", "/api/v1/home", false, true, 298},
      {"GET", "/api/v1/automations", false, true, 503}, {"GET", "/api/v1/system", false, false, 299},
      {"GET", "/healthz", false, false, 299},           {"PUT", "/api/v1/dashboard/1", false, false, 299},
      {"GET", "/api/v2/x", false, false, 503},          {"PUT", "/api/v1/reminders/1", false, false, 503},
      {"PUT", "/api/v1/reminders/1", true, false, 299}, {"PUT", "/api/v1/rooms/kitchen", true, false, 503},
  };
  std::int64_t forwards = 0;
  for (const Case& c : cases) {
    down = c.down;
    mirror->ready = c.mirrorReady;
    base::ResponseRecorder rec = serve(c.method, c.path);
    EXPECT_EQ(rec.code(), c.want) << c.method << " " << c.path;
    if (c.want == 503) {
      forwards++;
      EXPECT_EQ(rec.body(),
                "{\"error\":{\"code\":\"home_unreachable\",\"message\":\"the node holding this home's data cannot be "
                "reached\"}}\n");
    }
  }
  // Every 503 case was a forward, and each forward was counted exactly once.
  EXPECT_EQ(s.traffic.Forwarded.load(), forwards);
  for (const std::string& h : seenHeaders) EXPECT_EQ(h, "");

  // Without a cluster everything is served here, and each write under "/api/" syncs.
  s.Cluster = nullptr;
  // With the cluster gone the home read is served here; being a GET, it starts no sync.
  EXPECT_EQ(serve("GET", "/api/v1/home").code(), 299);
  // The two writes served here: PUT on the dashboard and the settings write while the
  // data node was silent. The sync runs in its own task.
  for (int i = 0; i < 200 && syncs.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly two, because every other request served here was a GET and every forward skipped next.
  EXPECT_EQ(syncs.load(), 2);
}

}  // namespace
}  // namespace tarvel::api
