// The developer API over loopback: the admin signs in with curl and makes tokens and
// webhooks; curl then calls the hub with "Authorization: Bearer tpd_...".
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "api/developer.h"
#include "base/json.h"
#include "base/process.h"
#include "devapi/devapi.h"
#include "hubkit.h"

// The whole environment is copied into the child run in the namespace test, so the child sees the
// same settings plus the marker variable.
extern char** environ;

namespace tarvel::hubkit {
namespace {

using namespace std::chrono_literals;

// When the body is not JSON, the status and body are recorded as a test failure and a default Json
// comes back, so the test carries on.
base::Json parse(const Reply& r) {
  auto j = base::ParseJson(r.body);
  EXPECT_TRUE(j.ok()) << r.status << " " << r.body;
  return j.ok() ? *j : base::Json();
}

// Returns error.<key> from a body shaped {"error":{...}}, or "" when the body, the error object or
// a string at that key is missing, so a wrong reply shows as a plain mismatch.
std::string errorField(const Reply& r, const char* key) {
  base::Json j = parse(r);
  const base::Json* e = j.Find("error");
  const base::Json* v = e != nullptr ? e->Find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->string_value() : "";
}
std::string errorCode(const Reply& r) { return errorField(r, "code"); }
std::string errorMessage(const Reply& r) { return errorField(r, "message"); }

// The hub with a developer store on its own clock (which stands still, so a token's
// bucket never refills during a test) and names resolved from `names` when given.
HubOptions withDeveloper(std::shared_ptr<devapi::Store>* out,
                         std::map<std::string, std::string> names = {}) {
  HubOptions o;
  // The set-up runs during the hub's construction, after withDeveloper has returned, so out and
  // names are captured by value; it opens the store in the hub's directory, attaches it to the
  // routes, and starts it on the home store.
  o.setup = [out, names](Hub& h) {
    devapi::StoreOptions so;
    so.clock = &h.clock;
    if (!names.empty()) {
      // Name resolution goes through the map: a host not in names fails, and a listed one yields
      // its single address.
      so.lookup = [names](const base::Context&, std::string_view host) -> base::Result<std::vector<base::IPAddr>> {
        auto it = names.find(std::string(host));
        if (it == names.end()) return base::Error("no such host");
        // The parse result is dereferenced unchecked, so every value in names must be a valid IP
        // address.
        return std::vector<base::IPAddr>{*base::ParseIP(it->second)};
      };
    }
    *out = devapi::Store::Open(h.dir.Join("developer.json"), so);
    api::attachDeveloper(*h.server, *out);
    (*out)->Start(h.store.get());
  };
  return o;
}

// The hub with its developer store, stopped before the hub (and its home store) goes.
struct DevHub {
  // dev is declared before hub, so it already exists when hub's constructor runs the set-up that
  // assigns it.
  explicit DevHub(std::map<std::string, std::string> names = {}) : hub(withDeveloper(&dev, std::move(names))) {}
  ~DevHub() {
    // The destructor body runs before any member is destroyed, so Stop happens while the hub and
    // its home store are still alive; dev stays null if the set-up never ran.
    if (dev) dev->Stop();
  }
  std::shared_ptr<devapi::Store> dev;  // set by the hub's set-up
  Hub hub;
};

Reply withToken(Hub& hub, const std::string& token, const std::string& method, const std::string& path,
                const std::string& body = "") {
  // Every part is shell-quoted because it goes onto a curl command line; the empty caller name
  // passed below means no signed-in session goes with the token.
  std::string args = "-X " + method + " -H " + ShellQuote("Authorization: Bearer " + token) + " ";
  if (!body.empty()) args += "-H 'Content-Type: application/json' --data-binary " + ShellQuote(body) + " ";
  return hub.Curl(args + ShellQuote(hub.url + path), "");
}

// Makes a token as the signed-in admin and returns its text.
std::string makeToken(Hub& hub, const std::string& name, const std::string& scope) {
  // name and scope are spliced into the JSON unescaped.
  Reply r = hub.Send("POST", "/api/v1/developer/tokens", "{\"name\":\"" + name + "\",\"scope\":\"" + scope + "\"}");
  EXPECT_EQ(r.status, 201) << r.body;
  base::Json j = parse(r);
  const base::Json* t = j.Find("token");
  // "" when the reply carried no token; later calls would then send an empty bearer.
  return t != nullptr ? t->string_value() : "";
}

// The overview's calls of one token.
std::vector<base::Json> callsOf(Hub& hub, const std::string& tokenName) {
  std::vector<base::Json> out;
  base::Json overview = parse(hub.Get("/api/v1/developer"));
  // The overview is read as the admin; its Find results are dereferenced unchecked, so it must
  // hold "activity" and each entry a "name".
  for (const base::Json& c : overview.Find("activity")->items())
    if (c.Find("name")->string_value() == tokenName) out.push_back(c);
  return out;
}

TEST(HubDeveloper, TokenMadeUsedAndLogged) {
  DevHub h;
  Hub& hub = h.hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  Reply made = hub.Send("POST", "/api/v1/developer/tokens", R"({"name":"ci","scope":"control"})");
  ASSERT_EQ(made.status, 201) << made.body;
  base::Json m = parse(made);
  std::string token = m.Find("token")->string_value();
  // The token is 47 characters long and starts with "tpd_"; only its first 12 characters are
  // listed, as the prefix, and the hash is never returned.
  EXPECT_EQ(token.size(), 47u);
  EXPECT_EQ(token.substr(0, 4), "tpd_");
  const base::Json& info = *m.Find("info");
  EXPECT_EQ(info.Find("prefix")->string_value(), token.substr(0, 12));
  EXPECT_EQ(info.Find("scope")->string_value(), "control");
  EXPECT_EQ(info.Find("createdBy")->string_value(), "admin");
  EXPECT_EQ(info.Find("hash"), nullptr);
  std::string id = info.Find("id")->string_value();

  // Four calls follow, but the overview counts three uses: the bare /api/v1/auth call, answered
  // not_found, is missing from both the log and the count.
  Reply devices = withToken(hub, token, "GET", "/api/v1/devices");
  EXPECT_EQ(devices.status, 200) << devices.body;
  // A handler's 404 is logged with 404.
  EXPECT_EQ(withToken(hub, token, "GET", "/api/v1/devices/no-such-device").status, 404);
  // The person-only rule is a plain prefix test: "/api/v1/auth" is not under "/api/v1/auth/".
  Reply bare = withToken(hub, token, "GET", "/api/v1/auth");
  EXPECT_EQ(errorCode(bare), "not_found");
  Reply password = withToken(hub, token, "POST", "/api/v1/auth/password", "{}");
  EXPECT_EQ(password.status, 403);
  EXPECT_EQ(errorCode(password), "people_only");
  EXPECT_EQ(errorMessage(password), "this can only be done by a person signed in to Tarvel");

  Reply overview = hub.Get("/api/v1/developer");
  ASSERT_EQ(overview.status, 200);
  // The overview never shows the token text.
  EXPECT_EQ(overview.body.find(token), std::string::npos);
  base::Json o = parse(overview);
  // These limits drive the other tests: 50 tokens in RefusalsOfTheTokenRoutes, and a burst of 40
  // in FortyAtOnceThenRateLimited.
  EXPECT_EQ(base::ToJson(*o.Find("limits")).value(), R"({"tokens":50,"webhooks":20,"perSecond":10,"burst":40})");
  EXPECT_EQ(base::ToJson(*o.Find("eventTypes")).value(),
            R"(["device.updated","device.added","device.removed","room.updated","automation.updated",)"
            R"("automation_triggered","backend.status"])");
  const base::Json& listed = o.Find("tokens")->items().at(0);
  EXPECT_EQ(listed.Find("uses")->Int64(), 3);
  EXPECT_EQ(listed.Find("lastIp")->string_value(), "127.0.0.1");
  std::vector<base::Json> calls = callsOf(hub, "ci");
  ASSERT_EQ(calls.size(), 3u);  // newest first
  struct Want {
    const char* method;
    const char* path;
    int status;
  } want[] = {{"POST", "/api/v1/auth/password", 403},
              {"GET", "/api/v1/devices/no-such-device", 404},
              {"GET", "/api/v1/devices", 200}};
  // want[] is listed newest first, matching the order of the log.
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(calls[i].Find("token")->string_value(), id);
    EXPECT_EQ(calls[i].Find("method")->string_value(), want[i].method);
    EXPECT_EQ(calls[i].Find("path")->string_value(), want[i].path);
    EXPECT_EQ(calls[i].Find("status")->Int64(), want[i].status);
    EXPECT_EQ(calls[i].Find("ip")->string_value(), "127.0.0.1");
  }
  // No later reply shows the token text.
  EXPECT_EQ(hub.Get("/api/v1/developer").body.find(token), std::string::npos);

  // A read token may not control; the scope check comes before the token path.
  std::string reader = makeToken(hub, "ro", "read");
  std::string light = FirstDeviceOfType(*hub.store, "light");
  Reply act = withToken(hub, reader, "POST", "/api/v1/devices/" + light + "/actions", R"({"action":"turn_on"})");
  EXPECT_EQ(act.status, 403);
  EXPECT_EQ(errorMessage(act), "not allowed for ro");

  // No caller name is given, so the revoke goes out as the admin; it names the token by its id,
  // not by its text.
  Reply revoked = hub.Curl("-X DELETE " + ShellQuote(hub.url + "/api/v1/developer/tokens/" + id));
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"revoked\":true}\n");
  // The revoked token is refused with 401, and a second delete of the same id finds nothing.
  EXPECT_EQ(withToken(hub, token, "GET", "/api/v1/devices").status, 401);
  Reply again = hub.Curl("-X DELETE " + ShellQuote(hub.url + "/api/v1/developer/tokens/" + id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorMessage(again), "no such item");
}

TEST(HubDeveloper, FortyAtOnceThenRateLimited) {
  DevHub h;
  Hub& hub = h.hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  std::string token = makeToken(hub, "burst", "read");

  // -Z sends all 41 requests in parallel; -w prints each status on its own line and -o /dev/null
  // drops the bodies, so the reply holds only the 41 codes. Since the clock stands still, the
  // burst of 40 admits exactly 40 and the 41st gets 429.
  std::string args = "-Z --no-progress-meter --parallel-max 41 -w '%{http_code}\\n' -H " +
                     ShellQuote("Authorization: Bearer " + token);
  for (int i = 0; i < 41; i++) args += " -o /dev/null " + ShellQuote(hub.url + "/api/v1/devices");
  Reply burst = hub.Curl(args, "");
  std::map<std::string, int> codes;
  std::istringstream lines(burst.body);
  for (std::string line; std::getline(lines, line);) codes[line]++;
  EXPECT_EQ(codes["200"], 40) << burst.body;
  EXPECT_EQ(codes["429"], 1) << burst.body;

  // The bucket is still empty, so one more call is refused with Retry-After 1.
  Reply limited = withToken(hub, token, "GET", "/api/v1/devices");
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.headers.find("Retry-After: 1\r\n"), std::string::npos) << limited.headers;
  EXPECT_EQ(errorCode(limited), "rate_limited");
  EXPECT_EQ(errorMessage(limited), "too many requests: at most 10 a second (40 at once)");
  // The refused requests are not logged.
  EXPECT_EQ(callsOf(hub, "burst").size(), 40u);
}

TEST(HubDeveloper, RefusalsOfTheTokenRoutes) {
  DevHub h;
  Hub& hub = h.hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  // "owner" is not an accepted scope, and the reply gives only the generic "invalid input".
  Reply owner = hub.Send("POST", "/api/v1/developer/tokens", R"({"name":"x","scope":"owner"})");
  EXPECT_EQ(owner.status, 400);
  EXPECT_EQ(errorCode(owner), "bad_request");
  EXPECT_EQ(errorMessage(owner), "invalid input");
  Reply text = hub.Curl("-X POST -H 'Content-Type: text/plain' --data 'hi' " +
                        ShellQuote(hub.url + "/api/v1/developer/tokens"));
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(errorMessage(text), "Content-Type must be application/json");

  // t0 is an admin token; with t1 through t49 that makes 50, the limit, so t50 would be the 51st.
  std::string admin = makeToken(hub, "t0", "admin");
  for (int i = 1; i < 50; i++) makeToken(hub, "t" + std::to_string(i), "read");
  Reply over = hub.Send("POST", "/api/v1/developer/tokens", R"({"name":"t50","scope":"read"})");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(errorCode(over), "limit");
  EXPECT_EQ(errorMessage(over), "the limit is reached; delete one first");

  // An admin token is no person: refused on the developer routes, and logged so.
  Reply asToken = withToken(hub, admin, "GET", "/api/v1/developer");
  EXPECT_EQ(asToken.status, 403);
  EXPECT_EQ(errorCode(asToken), "people_only");
  // The refused call is the only entry in t0's log.
  std::vector<base::Json> calls = callsOf(hub, "t0");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Find("status")->Int64(), 403);
  EXPECT_EQ(withToken(hub, admin, "POST", "/api/v1/developer/tokens", R"({"name":"y","scope":"read"})").status, 403);

  // A family member below admin scope never reaches the developer routes.
  EXPECT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password-1"})").status, 201);
  ASSERT_EQ(hub.Login("kid", "kid-password-1").status, 200);
  EXPECT_EQ(hub.Get("/api/v1/developer", "kid").status, 403);
}

TEST(HubDeveloper, TheSignInRoutesRefuseAToken) {
  DevHub h;
  Hub& hub = h.hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  std::string token = makeToken(hub, "signin", "admin");
  // These routes take no guard (a caller not yet signed in reaches them); a token is
  // refused all the same, and logged so.
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", "/api/v1/auth/login", R"({"username":"admin","password":"x"})"},
      {"POST", "/api/v1/auth/logout", "{}"},
      {"GET", "/api/v1/auth/session", ""},
      {"GET", "/api/v1/auth/questions", ""},
  };
  for (const Case& c : cases) {
    Reply r = withToken(hub, token, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << c.path << ": " << r.body;
    EXPECT_EQ(errorCode(r), "people_only") << c.path;
  }
  std::vector<base::Json> calls = callsOf(hub, "signin");
  // One entry per case, each logged with 403.
  ASSERT_EQ(calls.size(), 4u);
  for (const base::Json& c : calls) EXPECT_EQ(c.Find("status")->Int64(), 403);
  // A person's session probe is as before.
  EXPECT_EQ(parse(hub.Get("/api/v1/auth/session")).Find("authenticated")->bool_value(), true);
}

TEST(HubDeveloper, NoDeveloperStore) {
  HubOptions o;
  // No developer store is attached here; the set-up only swaps the server's token lookup so that
  // one fixed token resolves to an admin-scope principal.
  o.setup = [](Hub& h) {
    // A token principal that reached the hub without a store (one forwarded from another
    // node, say).
    h.server->auth->Tokens = [](std::string_view token, std::string_view) -> std::optional<auth::Principal> {
      if (token != "tpd_forwarded") return std::nullopt;
      return auth::Principal{"token", "tk_x", "ci", auth::kScopeAdmin, false, std::nullopt};
    };
  };
  Hub hub(o);
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  for (const char* route : {"GET /api/v1/developer", "POST /api/v1/developer/tokens",
                            "DELETE /api/v1/developer/tokens/tk_x", "POST /api/v1/developer/webhooks",
                            "PATCH /api/v1/developer/webhooks/wh_x", "DELETE /api/v1/developer/webhooks/wh_x",
                            "POST /api/v1/developer/webhooks/wh_x/test"}) {
    std::string r(route);
    // Each route is written as "METHOD path" and split at the first space.
    std::size_t sp = r.find(' ');
    Reply reply = hub.Send(r.substr(0, sp), r.substr(sp + 1), "{}");
    EXPECT_EQ(reply.status, 404) << route;
    EXPECT_EQ(errorCode(reply), "unavailable") << route;
    EXPECT_EQ(errorMessage(reply), "the developer API is not available here") << route;
  }
  // A token the lookup accepts still gets the same 404 on an ordinary route when there is no
  // store.
  Reply token = withToken(hub, "tpd_forwarded", "GET", "/api/v1/devices");
  EXPECT_EQ(token.status, 404);
  EXPECT_EQ(errorMessage(token), "the developer API is not available here");
}

TEST(HubDeveloper, WebhooksKeptAwayFromThisMachine) {
  DevHub h(std::map<std::string, std::string>{{"loop.test", "127.0.0.1"}});
  Hub& hub = h.hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  // Loopback as a literal address, and its IPv4-mapped IPv6 form, are refused when the webhook is
  // created.
  for (const char* url : {"http://127.0.0.1/", "http://[::ffff:127.0.0.1]/"}) {
    Reply r = hub.Send("POST", "/api/v1/developer/webhooks", std::string(R"({"url":")") + url + "\"}");
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(errorCode(r), "bad_request");
    EXPECT_EQ(errorMessage(r), "invalid input: webhooks cannot call this machine or link-local addresses") << url;
  }
  Reply unknownEvent = hub.Send("POST", "/api/v1/developer/webhooks",
                                R"({"url":"https://example.com/hook","events":["device.moved"]})");
  EXPECT_EQ(errorMessage(unknownEvent), "invalid input: unknown event \"device.moved\"");

  // A name that resolves to this machine passes the address check and fails at the dial.
  Reply made = hub.Send("POST", "/api/v1/developer/webhooks",
                        R"({"name":"loop","url":"http://loop.test:8080/hook","events":["device.updated"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  base::Json m = parse(made);
  std::string id = m.Find("id")->string_value();
  std::string secret = m.Find("secret")->string_value();
  // The secret comes back only at creation: the overview and the PATCH reply below never show it.
  EXPECT_EQ(secret.size(), 38u);
  std::string test = "/api/v1/developer/webhooks/" + id + "/test";
  // Each test delivery fails at the dial with status 0 and adds one failure; after the 50th
  // failure the webhook is switched off.
  for (int i = 1; i <= 50; i++) {
    Reply t = hub.Send("POST", test, "");
    ASSERT_EQ(t.status, 200) << t.body;
    base::Json j = parse(t);
    EXPECT_FALSE(j.Find("ok")->bool_value());
    EXPECT_EQ(j.Find("status")->Int64(), 0);
    EXPECT_NE(j.Find("error")->string_value().find("address not allowed for webhooks"), std::string::npos)
        << j.Find("error")->string_value();
    base::Json overview = parse(hub.Get("/api/v1/developer"));
    const base::Json& w = overview.Find("webhooks")->items().at(0);
    EXPECT_EQ(w.Find("enabled")->bool_value(), i < 50) << i;  // the fiftieth switches it off
    EXPECT_EQ(w.Find("failures")->Int64(), i);
  }
  std::string overview = hub.Get("/api/v1/developer").body;
  EXPECT_EQ(overview.find(secret), std::string::npos);

  // Enabling the webhook again resets its failures to 0.
  Reply on = hub.Send("PATCH", "/api/v1/developer/webhooks/" + id, R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  base::Json onBody = parse(on);
  EXPECT_TRUE(onBody.Find("enabled")->bool_value());
  EXPECT_EQ(onBody.Find("failures")->Int64(), 0);
  EXPECT_EQ(onBody.Find("secret"), nullptr);
  Reply off = hub.Send("PATCH", "/api/v1/developer/webhooks/" + id, "{}");
  // A PATCH with an empty body comes back disabled.
  EXPECT_FALSE(parse(off).Find("enabled")->bool_value());

  Reply gone = hub.Curl("-X DELETE " + ShellQuote(hub.url + "/api/v1/developer/webhooks/" + id));
  EXPECT_EQ(gone.body, "{\"deleted\":true}\n");
  Reply unknown = hub.Send("POST", test, "");
  // Once deleted, the webhook's test route finds nothing.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorCode(unknown), "not_found");
  EXPECT_EQ(errorMessage(unknown), "no such item");
}

// --- a receiver at a private address, in a network namespace of its own ---

constexpr const char* kChildEnv = "TARVEL_DEVAPI_NETNS_CHILD";

// Runs argv with input on standard input; its standard output and error together.
base::Result<base::RunResult> run(std::vector<std::string> argv, std::string input = "",
                                  std::optional<std::vector<std::string>> env = std::nullopt) {
  // Standard error is merged into the output, and input is written to the child's standard input.
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.err_to_out = true;
  return base::Run(base::Context::Background(), o, {.input = std::move(input)});
}

// The python receiver, killed when this goes out of scope.
class Receiver {
 public:
  // The script's standard output goes to log + ".ready", which is polled every 50 ms up to 200
  // times (about 10 s) for the word "ready"; if it never appears the constructor returns anyway,
  // and later checks fail for lack of requests.
  Receiver(const std::string& host, int port, const std::string& log) : log_(log) {
    std::string ready = log + ".ready";
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(TARVEL_HUB_TEST_DIR) + "/webhook_receiver.py", host,
              std::to_string(port), log};
    o.out = base::Stdio::WriteTo(ready);
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return;
    proc_ = std::move(*p);
    for (int i = 0; i < 200; i++) {
      std::ifstream f(ready);
      std::string word;
      if (f >> word && word == "ready") return;
      std::this_thread::sleep_for(50ms);
    }
  }
  // The requests received so far.
  std::vector<base::Json> requests() const {
    std::vector<base::Json> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);)
      if (auto j = base::ParseJson(line); j.ok()) out.push_back(*j);
    return out;
  }

 private:
  std::string log_;
  base::ProcessPtr proc_;  // killed with its group when dropped
};

// Runs inside the namespace: 10.200.0.2 on lo, and /etc/hosts naming hook.test
// (10.200.0.2) and loop.test (127.0.0.1).
void privateReceiverChecks() {
  // The private address is added to lo inside the namespace, so the receiver and the hub share it
  // without touching the host's network.
  ASSERT_EQ(system("ip link set lo up && ip addr add 10.200.0.2/32 dev lo"), 0);
  base::TempDir dir = *base::TempDir::Make("netns-");
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("hosts"), "127.0.0.1 localhost loop.test\n10.200.0.2 hook.test\n").ok());
  // Bind-mounting over /etc/hosts stays inside this process's own mount namespace, because the
  // child was started with unshare -m.
  ASSERT_EQ(system(("mount --bind " + dir.Join("hosts") + " /etc/hosts").c_str()), 0);
  Receiver receiver("10.200.0.2", 8080, dir.Join("received.jsonl"));

  DevHub h;
  Hub& hub = h.hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  std::string light = FirstDeviceOfType(*hub.store, "light");
  // url and extra are spliced into the JSON; extra must begin with a comma.
  auto create = [&](const std::string& url, const std::string& extra = "") {
    Reply r = hub.Send("POST", "/api/v1/developer/webhooks", "{\"url\":\"" + url + "\"" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return parse(r);
  };
  auto test = [&](const std::string& id) {
    return parse(hub.Send("POST", "/api/v1/developer/webhooks/" + id + "/test", ""));
  };

  // The first webhook is limited to device.updated events for the light alone.
  base::Json hook =
      create("http://10.200.0.2:8080/hook", ",\"events\":[\"device.updated\"],\"devices\":[\"" + light + "\"]");
  base::Json t = test(hook.Find("id")->string_value());
  EXPECT_TRUE(t.Find("ok")->bool_value()) << *base::ToJson(t);
  EXPECT_EQ(t.Find("status")->Int64(), 200);
  EXPECT_EQ(t.Find("error"), nullptr);
  std::vector<base::Json> got = receiver.requests();
  ASSERT_EQ(got.size(), 1u);
  const base::Json& headers = *got[0].Find("headers");
  EXPECT_EQ(headers.Find("User-Agent")->string_value(), "Tarvel-Webhook/1");
  EXPECT_EQ(headers.Find("X-Tarvel-Event")->string_value(), "ping");
  // The receiver's own check of the signature: HMAC-SHA256 over t, ".", body.
  std::string sig = headers.Find("X-Tarvel-Signature")->string_value();
  ASSERT_EQ(sig.substr(0, 2), "t=");
  // The header reads "t=<ts>,v1=<hex>": ts lies between "t=" and the first comma, and v1 follows
  // ",v1=".
  std::string ts = sig.substr(2, sig.find(',') - 2);
  std::string v1 = sig.substr(sig.find(",v1=") + 4);
  // With -r, openssl prints the hex digest first, so its first 64 characters are the SHA-256 MAC
  // to compare with v1.
  auto mac = run({"openssl", "dgst", "-sha256", "-hmac", hook.Find("secret")->string_value(), "-r"},
                 ts + "." + got[0].Find("body")->string_value());
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac->out.substr(0, 64), v1);

  // By name, through /etc/hosts.
  EXPECT_TRUE(test(create("http://hook.test:8080/hook").Find("id")->string_value()).Find("ok")->bool_value());
  // A name mapped to this machine.
  base::Json loop = test(create("http://loop.test:8080/hook").Find("id")->string_value());
  EXPECT_FALSE(loop.Find("ok")->bool_value());
  EXPECT_NE(loop.Find("error")->string_value().find("address not allowed for webhooks"), std::string::npos);
  // A redirect is the answer.
  base::Json moved = test(create("http://10.200.0.2:8080/moved").Find("id")->string_value());
  EXPECT_FALSE(moved.Find("ok")->bool_value());
  EXPECT_EQ(moved.Find("status")->Int64(), 302);
  EXPECT_EQ(moved.Find("error")->string_value(), "the receiver answered 302");

  // A change of the light reaches the first webhook as device.updated.
  std::string entity = hub.store->DeviceEntities(light).front();
  ha::State now = *hub.store->StateOf(entity);
  ha::State old = now;
  now.state = now.state == "on" ? "off" : "on";
  now.last_changed = now.last_updated = now.last_reported = base::Time::Now();
  hub.store->applyState(entity, now, old);
  bool delivered = false;
  // Polls for up to 400 × 50 ms, about 20 s, because delivery happens apart from applyState.
  for (int i = 0; i < 400 && !delivered; i++) {
    for (const base::Json& r : receiver.requests()) {
      if (r.Find("path")->string_value() != "/hook") continue;
      base::Json body = *base::ParseJson(r.Find("body")->string_value());
      if (body.Find("type")->string_value() != "device.updated") continue;
      EXPECT_EQ(body.Find("device")->Find("id")->string_value(), light);
      EXPECT_EQ(r.Find("headers")->Find("X-Tarvel-Event")->string_value(), "device.updated");
      delivered = true;
    }
    if (!delivered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(delivered);
  // No request reached /target, so the 302 from /moved was not followed.
  for (const base::Json& r : receiver.requests()) EXPECT_NE(r.Find("path")->string_value(), "/target");
}

TEST(HubDeveloperNetns, ReceiverAtAPrivateAddress) {
  // In the child, where the marker variable is set, the checks run directly; otherwise this binary
  // is run again inside unshare -nm, filtered to this test alone.
  if (getenv(kChildEnv) != nullptr) {
    privateReceiverChecks();
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  auto probe = run({"unshare", "-nm", "true"});
  if (!probe.ok() || !probe->status.success()) GTEST_SKIP() << "unshare -nm is not permitted here";
  char self[4096] = {0};
  // readlink does not add a terminator, so the zeroed buffer and the size minus one keep one in
  // place.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(std::string(kChildEnv) + "=1");
  auto child = run({"unshare", "-nm", self, "--gtest_filter=HubDeveloperNetns.ReceiverAtAPrivateAddress"}, "", env);
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_TRUE(child->status.success()) << child->out;
  // Besides the exit status, the output must report one passed test, so a filter that matched no
  // test cannot pass.
  EXPECT_NE(child->out.find("[  PASSED  ] 1 test."), std::string::npos) << child->out;
}

// A stream opened with a token is logged once it has ended, with the status its upgrade
// went out with.
TEST(HubDeveloper, AnEventsStreamOpenedWithATokenIsLoggedWith101) {
  DevHub h;
  Hub& hub = h.hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const std::string token = makeToken(hub, "watcher", "read");
  // curl sends a websocket upgrade with the token, and --max-time 1 ends the stream after one
  // second.
  Reply r = hub.Curl("--max-time 1 -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
                     "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H " +
                         ShellQuote("Authorization: Bearer " + token) + " " + ShellQuote(hub.url + "/api/v1/events"),
                     "");
  EXPECT_EQ(r.status, 101) << r.body;
  std::vector<base::Json> calls;
  // The call is logged only after the stream ends, so this polls for up to 1000 × 10 ms.
  for (int i = 0; i < 1000 && calls.empty(); ++i) {
    calls = callsOf(hub, "watcher");
    if (calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Find("path")->string_value(), "/api/v1/events");
  EXPECT_EQ(calls[0].Find("status")->Int64(), 101);
}

}  // namespace
}  // namespace tarvel::hubkit
