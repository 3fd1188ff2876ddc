// The app link over loopback: a Python companion app (applink_client.py on Debian's
// python3-websockets) against the whole hub on the synthetic home.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "api/applink.h"
#include "auth/auth.h"
#include "base/json.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

using base::Json;

// These tokens are recognised only by the lookup that Apps::Install puts on the hub's auth.
constexpr const char* kAdminToken = "app-admin-token";
constexpr const char* kReadToken = "app-read-token";


// Paired apps: an administrator client, a read-scope client and a signed-in person's
// token, which is not a client at all. `revoked` withdraws the administrator's token.
auth::Principal client(const char* kind, const char* id, auth::Scope scope) {
  auth::Principal p;
  p.Kind = kind;
  p.ID = id;
  p.Name = id;
  p.Scope = scope;
  return p;
}

// revoked is atomic because the test thread sets it while the hub may be reading it through the
// installed lookup during its periodic checks.
struct Apps {
  std::atomic<bool> revoked{false};

  void Install(Hub& hub) {
    // Only the admin-scope principal of kind "client" gets through the link: the read token and
    // the person token, which is kind "user", are both refused with 401 in
    // RefusesBeforeTheUpgrade. Once revoked is set, the admin token resolves to nothing.
    hub.server->auth->Clients = [this](std::string_view token) -> std::optional<auth::Principal> {
      if (token == kAdminToken && !revoked) return client("client", "phone", auth::kScopeAdmin);
      if (token == kReadToken) return client("client", "tablet", auth::kScopeRead);
      if (token == "person-token") return client("user", "admin", auth::kScopeAdmin);
      return std::nullopt;
    };
  }
};

// A hub whose sign-in knows apps; more setup runs after.
HubOptions linkHub(Apps& apps, HubOptions o = {}) {
  // The caller's setup is copied out before o.setup is replaced, so the new lambda runs Install
  // first and then the caller's setup. apps is captured by reference and must outlive the hub.
  std::function<void(Hub&)> more = o.setup;
  o.setup = [&apps, more](Hub& h) {
    apps.Install(h);
    if (more) more(h);
  };
  return o;
}

// One run of the Python app; lines are read as they come.
class App {
 public:
  App(Hub& hub, const std::string& query, const std::string& args, const std::string& token = kAdminToken) {
    std::string url = "ws" + hub.url.substr(4) + "/api/v1/app/link" + (query.empty() ? "" : "?" + query);
    std::string cmd = std::string("/usr/bin/python3 ") + TARVEL_HUB_TEST_DIR + "/applink_client.py " + ShellQuote(url);
    // An empty token sends no Authorization header at all.
    if (!token.empty()) cmd += " --header " + ShellQuote("Authorization: Bearer " + token);
    // The client script's standard output is read line by line; each line is one JSON report. If
    // popen fails, pipe_ stays null and Next returns null straight away.
    pipe_ = popen((cmd + " " + args).c_str(), "r");
  }
  ~App() {
    if (pipe_) pclose(pipe_);
  }

  // The next line of the app, or null at its end.
  Json Next() {
    // fgets reads at most 65535 characters per call, so a longer line is joined across calls until
    // its newline arrives. A final line without a newline is still returned at end of file.
    std::string line;
    char buf[65536];
    while (pipe_ && fgets(buf, sizeof buf, pipe_)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    // A null Json marks the end of the app's output. Rest relies on it to stop.
    if (line.empty()) return Json();
    base::Result<Json> j = base::ParseJson(line);
    // A line that is not JSON fails the test but also yields null, which ends Rest early.
    EXPECT_TRUE(j.ok()) << line;
    return j.ok() ? *j : Json();
  }
  // The next message's data; fails the test for anything else.
  Json Message() {
    Json m = Next();
    // Lines of other kinds, such as "close" with a code and reason, fail here. Their data is read
    // as null.
    EXPECT_EQ(m["kind"].string_value(), "msg") << *base::ToJson(m);
    return m["data"];
  }
  // Every remaining line.
  std::vector<Json> Rest() {
    std::vector<Json> all;
    // Collects lines until the first null, whether that comes from end of output or from an
    // unparsable line.
    for (Json j = Next(); !j.is_null(); j = Next()) all.push_back(j);
    return all;
  }

 private:
  FILE* pipe_ = nullptr;
};

// Dereferences the result of ToJson, so every comparison in these tests uses its compact text
// form.
std::string text(const Json& j) { return *base::ToJson(j); }

// A missing or non-integer value becomes 0.
std::uint64_t u64(const Json& j) { return j.Uint64().value_or(0); }

std::size_t stateCount(Hub& hub) {
  // Asks the store with an empty generation and revision 0. The full hello's state list must have
  // this many rows.
  store::LinkAnswer a = hub.store->LinkSince("", 0);
  return a.States.size();
}

TEST(AppLink, FirstHelloIsFullAndAReconnectGetsOnlyWhatItLacks) {
  Apps apps;
  Hub hub(linkHub(apps));

  // The temporary App is destroyed at the end of this statement, which closes the pipe after the
  // first message.
  Json hello = App(hub, "", "").Message();
  EXPECT_EQ(hello["t"].string_value(), "hello");
  EXPECT_TRUE(hello["full"].bool_value());
  EXPECT_EQ(hello["gen"].string_value().size(), 16u);
  EXPECT_EQ(hello["st"].size(), stateCount(hub));
  EXPECT_GT(hello["st"].size(), 10u);
  EXPECT_EQ(text(hello["rm"]), "[]");
  // Each state row is [entity id, state, attributes object, timestamp as a number].
  for (const Json& row : hello["st"].items()) {
    ASSERT_EQ(row.size(), 4u) << text(row);
    EXPECT_TRUE(row[0].is_string() && row[1].is_string() && row[2].is_object() && row[3].is_number()) << text(row);
  }
  // Player-stamped states: the replay's start in milliseconds.
  EXPECT_EQ(text(hello["st"][0][3]), "1700000000000");
  // The hello's registry digest must equal the one linkHome computes for the same server.
  std::string reg = hello["reg"].string_value();
  EXPECT_EQ(reg, api::linkHome(*hub.server).digest);
  ASSERT_TRUE(hello.Find("registry"));
  EXPECT_EQ(hello["registry"]["areas"].size(), 4u);
  EXPECT_GT(hello["registry"]["devices"].size(), 10u);
  // Every state has one entity registry entry, so the two counts match.
  EXPECT_EQ(hello["registry"]["entities"].size(), hello["st"].size());
  EXPECT_TRUE(hello["cfg"].is_object());

  std::string gen = hello["gen"].string_value();
  std::uint64_t rev = u64(hello["rev"]);
  // Reconnecting with the same gen, rev and reg gets an incremental hello. It has full false and
  // empty st and rm, carries no registry, and still includes cfg.
  std::string again = "gen=" + gen + "&rev=" + std::to_string(rev) + "&reg=" + reg;
  Json back = App(hub, again, "").Message();
  EXPECT_EQ(text(back), "{\"cfg\":" + text(hello["cfg"]) + ",\"full\":false,\"gen\":\"" + gen + "\",\"reg\":\"" + reg +
                            "\",\"rev\":" + std::to_string(rev) + ",\"rm\":[],\"st\":[],\"t\":\"hello\"}");

  // A copy from ahead of the hub (it restarted) starts over; an old digest gets the
  // registries again.
  Json ahead = App(hub, "gen=" + gen + "&rev=" + std::to_string(rev + 5) + "&reg=" + reg, "").Message();
  // rev+5 is ahead of the hub, so the hub sends every state again. The registry is left out
  // because reg still matches the hub's digest.
  EXPECT_TRUE(ahead["full"].bool_value());
  EXPECT_EQ(ahead["st"].size(), hello["st"].size());
  EXPECT_FALSE(ahead.Find("registry"));
  Json oldReg = App(hub, "gen=" + gen + "&rev=" + std::to_string(rev) + "&reg=0000000000000000", "").Message();
  // gen and rev match, so the states stay incremental; the differing digest alone brings the
  // registry back.
  EXPECT_FALSE(oldReg["full"].bool_value());
  EXPECT_TRUE(oldReg.Find("registry"));
}

TEST(AppLink, CompressesLargeMessagesOnlyWhenAsked) {
  Apps apps;
  Hub hub(linkHub(apps));

  // z=1 asks for compression. The first line reports a binary message carrying the full hello.
  App zipped(hub, "z=1", "");
  Json first = zipped.Next();
  EXPECT_TRUE(first["binary"].bool_value());  // the full hello is large
  EXPECT_TRUE(first["data"]["full"].bool_value());
  EXPECT_EQ(first["data"]["st"].size(), stateCount(hub));
  Json hello = first["data"];

  std::string again = "z=1&gen=" + hello["gen"].string_value() + "&rev=" + std::to_string(u64(hello["rev"])) +
                      "&reg=" + hello["reg"].string_value();
  App small(hub, again, "--send " + ShellQuote(R"({"t":"call","i":1})") + " --count 1");
  Json h = small.Next();
  EXPECT_FALSE(h["binary"].bool_value());
  // Even with z=1, a reconnect hello of at most 900 bytes comes as text, so compression also
  // depends on the message's size.
  EXPECT_LE(h["size"].Uint64().value_or(0), 900u);
  Json answer = small.Next();
  EXPECT_FALSE(answer["binary"].bool_value());
  // A call without a domain and service is answered with ok false, and its request id is echoed
  // back.
  EXPECT_EQ(text(answer["data"]), R"({"i":1,"m":"domain and service are required","ok":false,"t":"r"})");

  // z=yes does not turn compression on. The hello arrives as text over 900 bytes, with the same
  // content as the decompressed one.
  Json plain = App(hub, "z=yes", "").Next();
  EXPECT_FALSE(plain["binary"].bool_value());
  EXPECT_GT(plain["size"].Uint64().value_or(0), 900u);
  EXPECT_EQ(text(plain["data"]), text(hello));
}

TEST(AppLink, ChangesArrivePushed) {
  replay::Step step;
  // The replay starts at 1700000000000 ms, so a step at 5 s is stamped 1700000005000 in the pushed
  // state row.
  step.At.value = std::chrono::seconds(5);
  step.Entity = "light.bedroom";
  step.State = "on";
  step.Attrs = Json::Object();
  // New registries with the same states: no "s", one "reg".
  replay::Step rename;
  rename.At.value = std::chrono::seconds(6);
  rename.Kind = "registry";
  rename.Registry.emplace();
  rename.Registry->Areas = replay::SyntheticHome().Areas;
  // Only the first area's name changes. The test later checks that this area's id is "living".
  rename.Registry->Areas->front().name = "Lounge";
  Apps apps;
  Hub hub(linkHub(apps, {.steps = {step, rename}}));

  App app(hub, "", "--count 2 --linger 0.3");
  Json hello = app.Message();
  // Each player Step applies one replay step, and the app receives one pushed message for it.
  ASSERT_TRUE(hub.player->Step().ok());
  Json s = app.Message();
  // The push raises the revision by exactly one over the hello's rev.
  EXPECT_EQ(text(s), R"({"rev":)" + std::to_string(u64(hello["rev"]) + 1) +
                         R"(,"rm":[],"st":[["light.bedroom","on",{},1700000005000]],"t":"s"})");

  ASSERT_TRUE(hub.player->Step().ok());
  Json reg = app.Message();
  EXPECT_EQ(reg["t"].string_value(), "reg");
  EXPECT_NE(reg["reg"].string_value(), hello["reg"].string_value());
  // The new digest matches what linkHome now computes, and cfg is unchanged.
  EXPECT_EQ(reg["reg"].string_value(), api::linkHome(*hub.server).digest);
  EXPECT_EQ(rename.Registry->Areas->front().area_id, "living");
  EXPECT_EQ(reg["registry"]["areas"]["living"].string_value(), "Lounge");
  EXPECT_EQ(text(reg["cfg"]), text(hello["cfg"]));
  // Nothing follows the "reg" message, so a registry-only step sends no "s" message.
  std::vector<Json> rest = app.Rest();
  EXPECT_TRUE(rest.empty()) << text(rest.front());
}

TEST(AppLink, RequestsReachHomeAssistant) {
  Apps apps;
  Hub hub(linkHub(apps));
  // hub.ha answers the area list with this result and fails get_states with this error. Other
  // commands fall to its default result, which is null.
  hub.ha.SetResult("config/area_registry/list", *base::ParseJson(R"([{"area_id":"kitchen","name":"Kitchen"}])"));
  hub.ha.SetError("get_states", "home assistant is not connected");

  // Eleven answers are expected. Ids 1 to 9 and the binary call 13 are answered, and the ping with
  // no "i" is answered as i 0. A fractional or string id, array data, an unknown "t", a non-object
  // message and non-JSON text get no answer.
  std::vector<std::string> requests = {
      R"({"t":"call","i":1,"d":"light","s":"turn_on","target":{}})",
      R"({"t":"call","i":2,"d":"light","s":"turn_on","data":{"brightness":10},"target":{"entity_id":"light.bedroom"}})",
      R"({"t":"call","i":3,"d":"light"})",
      R"({"t":"cmd","i":4,"c":{"type":"subscribe_events","id":99}})",
      R"({"t":"cmd","i":5,"c":{"type":"AUTH/x"}})",
      R"({"t":"cmd","i":6,"c":{"type":"config/auth/list"}})",
      R"({"t":"cmd","i":7,"c":{"type":"config/area_registry/list","id":99}})",
      R"({"t":"cmd","i":8,"c":{"type":7}})",
      R"({"t":"cmd","i":9,"c":{"type":"get_states"}})",
      R"({"t":"cmd","c":{"type":"ping"}})",
      // No answer: not a request of the link.
      R"({"t":"cmd","i":1.5,"c":{"type":"ping"}})",
      R"({"t":"cmd","i":"10","c":{"type":"ping"}})",
      R"({"t":"call","i":11,"d":"light","s":"turn_on","data":[1]})",
      R"({"t":"nothing","i":12})",
      R"([1,2])",
      R"(not json)",
  };
  // Binary messages are read as JSON text too.
  std::string args = "--count 11 --linger 0.5 --send-binary " + ShellQuote(R"({"t":"call","i":13,"s":"x"})");
  // The binary message is given before the text ones in the arguments.
  for (const std::string& r : requests) args += " --send " + ShellQuote(r);
  App app(hub, "", args);
  app.Message();
  std::map<std::int64_t, std::string> answers;
  for (const Json& line : app.Rest()) {
    ASSERT_EQ(line["kind"].string_value(), "msg") << text(line);
    // Answers are keyed by their echoed id; -1 would collect any answer without an integer id.
    answers[line["data"]["i"].Int64().value_or(-1)] = text(line["data"]);
  }
  // subscribe_events, the AUTH/x type, config/auth/list and a non-string type are refused without
  // reaching hub.ha. Only forwarded commands can succeed or carry hub.ha's own error.
  std::map<std::int64_t, std::string> want = {
      {0, R"({"i":0,"ok":true,"r":null,"t":"r"})"},
      {1, R"({"i":1,"ok":true,"r":null,"t":"r"})"},
      {2, R"({"i":2,"ok":true,"r":null,"t":"r"})"},
      {3, R"({"i":3,"m":"domain and service are required","ok":false,"t":"r"})"},
      {4, R"({"i":4,"m":"not available through Tarvel","ok":false,"t":"r"})"},
      {5, R"({"i":5,"m":"not available through Tarvel","ok":false,"t":"r"})"},
      {6, R"({"i":6,"m":"not available through Tarvel","ok":false,"t":"r"})"},
      {7, R"({"i":7,"ok":true,"r":[{"area_id":"kitchen","name":"Kitchen"}],"t":"r"})"},
      {8, R"({"i":8,"m":"not available through Tarvel","ok":false,"t":"r"})"},
      {9, R"({"i":9,"m":"home assistant is not connected","ok":false,"t":"r"})"},
      {13, R"({"i":13,"m":"domain and service are required","ok":false,"t":"r"})"},
  };
  EXPECT_EQ(answers, want);

  // What Home Assistant was sent, by request: the id removed, service_data always,
  // target only when it has members.
  std::set<std::string> sent;
  // A set is used because ping is forwarded once for the id-less request. Call 1's empty target is
  // dropped, while an empty service_data is still added.
  for (const Json& c : hub.ha.Commands()) sent.insert(text(c));
  EXPECT_EQ(sent, (std::set<std::string>{
                      R"({"type":"call_service","domain":"light","service":"turn_on","service_data":{}})",
                      R"({"type":"call_service","domain":"light","service":"turn_on","service_data":{"brightness":10},"target":{"entity_id":"light.bedroom"}})",
                      R"({"type":"config/area_registry/list"})",
                      R"({"type":"get_states"})",
                      R"({"type":"ping"})",
                  }));
}

// Fixed handshake headers make curl's request look like a WebSocket upgrade. The hub answers it
// with a plain HTTP status before any upgrade.
std::string upgradeArgs() {
  return "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
         "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
}

TEST(AppLink, RefusesBeforeTheUpgrade) {
  Apps apps;
  // load=false keeps the home unloaded. A request that passes sign-in and the origin check gets
  // 503, which shows the order: 401 for credentials, then 403 for a foreign Origin, then 503.
  Hub hub(linkHub(apps, {.load = false}));
  std::string link = ShellQuote(hub.url + "/api/v1/app/link");
  struct Case {
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, R"({"message":"401: Unauthorized"})"},
      {"-H 'Authorization: Bearer nobody' ", 401, R"({"message":"401: Unauthorized"})"},
      {"-H 'Authorization: Bearer " + std::string(kReadToken) + "' ", 401, R"({"message":"401: Unauthorized"})"},
      {"-H 'Authorization: Bearer person-token' ", 401, R"({"message":"401: Unauthorized"})"},
      {"-H 'Authorization: Bearer " + std::string(kAdminToken) + "' -H 'Origin: https://evil.example' ", 403,
       "{\"error\":{\"code\":\"cross_origin\",\"message\":\"cross-site WebSocket refused\"}}\n"},
      // The token without "Bearer " and with white space around it still counts.
      {"-H 'Authorization:  " + std::string(kAdminToken) + " ' ", 503,
       "{\"error\":{\"code\":\"not_ready\",\"message\":\"Tarvel is still loading the home\"}}\n"},
  };
  for (const Case& c : cases) {
    Reply r = hub.Curl(upgradeArgs() + c.headers + link, "");
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.body, c.body) << c.headers;
    // Refusals with 401 must still be labelled as JSON.
    if (c.status == 401) {
      EXPECT_NE(r.headers.find("Content-Type: application/json\r\n"), std::string::npos) << r.headers;
    }
  }
  // Once the home is loaded the same app gets in, also from the hub's own origin.
  hub.Load();
  Json hello = App(hub, "", "--header " + ShellQuote("Origin: " + hub.url)).Message();
  EXPECT_TRUE(hello["full"].bool_value());
}

TEST(AppLink, ClosesOnMessagesOverOneMebibyte) {
  Apps apps;
  Hub hub(linkHub(apps));

  // 1048577 bytes is one byte over 1 MiB. The hub closes the link with code 1009.
  App big(hub, "", "--big 1048577 --until-close");
  big.Message();
  Json closed = big.Next();
  EXPECT_EQ(closed["kind"].string_value(), "close");
  EXPECT_EQ(closed["code"].Int64(), 1009);

  // A message of exactly 1 MiB is read (and ignored: it is not JSON); the link stays.
  App limit(hub, "", "--big 1048576 --send " + ShellQuote(R"({"t":"call","i":4})") + " --count 1");
  // The 1 MiB message is ignored because it is not JSON, and the call with i 4 is still answered,
  // which shows the link stayed open.
  limit.Message();
  EXPECT_EQ(limit.Message()["i"].Int64(), 4);
}

TEST(AppLink, ClosesWhenTheTokenIsRevoked) {
  Apps apps;
  // A 200 ms tick makes the periodic check quick. The 500 ms sleep covers about two ticks before
  // revocation.
  Hub hub(linkHub(apps, {.setup = [](Hub& h) { h.server->appLinkOptions.tick = std::chrono::milliseconds(200); }}));
  App app(hub, "", "--until-close");
  app.Message();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few ticks pass with pings answered
  apps.revoked = true;
  // On the next tick after revoked is set, the token no longer resolves, and the link closes with
  // 1008.
  Json revoked = app.Next();
  EXPECT_EQ(text(revoked), R"({"kind":"close","code":1008,"reason":"credentials revoked"})");
}

TEST(AppLink, BoundsRequestsInFlight) {
  // now counts OnCommand calls running at once, and peak keeps the highest count seen.
  std::atomic<int> now{0}, peak{0};
  Apps apps;
  Hub hub(linkHub(apps, {.setup = [&](Hub& h) {
                           h.ha.OnCommand = [&](const Json&) {
                             int n = ++now;
                             // Raises peak to n unless another thread already set it higher. A
                             // failed compare_exchange_weak reloads p, and the loop ends once p is
                             // at least n.
                             for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
                             }
                             // Holding each command for 40 ms makes overlapping requests overlap
                             // long enough to be counted.
                             std::this_thread::sleep_for(std::chrono::milliseconds(40));
                             --now;
                           };
                         }}));
  const int kRequests = 64;
  std::string args = "--count " + std::to_string(kRequests);
  for (int i = 1; i <= kRequests; i++)
    args += " --send " + ShellQuote(R"({"t":"cmd","i":)" + std::to_string(i) + R"(,"c":{"type":"get_config"}})");
  App app(hub, "", args);
  app.Message();
  std::set<std::int64_t> answered;
  for (int i = 0; i < kRequests; i++) {
    Json m = app.Message();
    EXPECT_TRUE(m["ok"].bool_value()) << text(m);
    answered.insert(m["i"].Int64().value_or(0));
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
  // All 64 get answered, yet no more than maxInFlight run at once, and more than one does run.
  EXPECT_LE(peak.load(), static_cast<int>(hub.server->appLinkOptions.maxInFlight));
  EXPECT_GT(peak.load(), 1);  // they do run side by side
}

}  // namespace
}  // namespace tarvel::hubkit
