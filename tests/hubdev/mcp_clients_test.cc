// The hub as an MCP client on hubdev: remote servers added by address (tests/fakemcp as
// the server, JSON and event-stream answers and the broken ones), their tools offered to
// the fake model and called, switching, staleness on hubdev's clock, and add-on servers
// found in a discovery file and through a fake Supervisor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <stdlib.h>
#include <unistd.h>

#include "ask_hub.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// tests/fakemcp/fakemcp.py on `count` ports.
struct FakeMCP {
  // Owns the spawned fake. The destructor acts only when this is set, so a null value means
  // spawning never happened.
  base::ProcessPtr proc;
  // Holds one listening port per requested server, in the order the child printed them. url and
  // post use index 0 unless told otherwise.
  std::vector<int> ports;
  // Runs the python fake with the server count as its last argument. Run then expects exactly that
  // many port lines from it.
  bool Start(int count = 1) { return Run({"/usr/bin/python3", std::string(TARVEL_FAKEMCP), std::to_string(count)}, count); }
  // Spawns argv with piped stdin and stdout, then blocks until `count` announcement lines have
  // been read. It returns false if spawning fails or any line lacks the "PORT " prefix, and it
  // leaves ports holding whatever was parsed before that.
  bool Run(std::vector<std::string> argv, int count) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.in = base::Stdio::Pipe();
    o.out = base::Stdio::Pipe();
    auto p = base::Process::Spawn(o);
    if (!p.ok()) return false;
    proc = std::move(*p);
    // Reads byte by byte so nothing past each newline is consumed. If the pipe closes, the line
    // ends early and the prefix check fails. For example, "PORT 41234\n" gives 41234 from
    // substr(5).
    for (int i = 0; i < count; ++i) {
      std::string line;
      char c;
      while (::read(proc->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
      if (!line.starts_with("PORT ")) return false;
      ports.push_back(std::stoi(line.substr(5)));
    }
    return true;
  }
  // Closing the child's stdin before Terminate gives it end of input. Nothing is done when no
  // process was spawned.
  ~FakeMCP() {
    if (!proc) return;
    proc->stdin_pipe().Reset();
    proc->Terminate();
  }
  std::string url(const std::string& path, int i = 0) const {
    return "http://127.0.0.1:" + std::to_string(ports[i]) + path;
  }
  // POSTs JSON to the first server through curl and returns the raw body. The tests compare it
  // with "{}" to know the fake accepted a control change.
  std::string post(const std::string& path, const std::string& body) const {
    return output("curl -s -X POST -H 'Content-Type: application/json' -d " + shellQuote(body) + " " +
                  shellQuote(url(path)));
  }
  // Fetches the fake's request log. pyCheck reads it as the list d, with path, method, headers and
  // body per entry.
  std::string log() const { return output("curl -s " + shellQuote(url("/fake/log"))); }
};

std::string added(const std::string& name, const std::string& url, const std::string& more = "") {
  return R"({"name":")" + name + R"(","url":")" + url + "\"" + more + "}";
}
// Hub answers end in a space and the status code, so only the text before the last space is
// parsed. Unparsable text gives a default Json, which callers treat as null.
base::Json body(const std::string& answer) {
  return base::ParseJson(answer.substr(0, answer.rfind(' '))).value_or(base::Json());
}

TEST(HubdevMCPClients, ToolsOfferedCalledAndBrokenServersShown) {
  FakeMCP mcp;
  ASSERT_TRUE(mcp.Start());
  AskHub h;
  ASSERT_TRUE(h.Start());

  // The token goes in with the add but must never appear in the answer. The 201 body lists the
  // clients, and hasToken reports the token instead of showing it.
  std::string made = h.Send("POST", "/api/v1/mcp/clients", added("Home Lab!", mcp.url("/json"), R"(,"token":"s3cret")"));
  ASSERT_TRUE(made.ends_with(" 201")) << made;
  EXPECT_EQ(made.find("s3cret"), std::string::npos) << made;
  // A null body is passed as the text null so that pyCheck fails on the assertions themselves, not
  // on missing input.
  EXPECT_EQ(pyCheck(body(made).is_null() ? "null" : *base::ToJson(body(made)),
                    "c = d['clients'][0]\n"
                    "assert c['name'] == 'Home Lab!' and c['hasToken'] and c['enabled'] and c['addon'] == '', c\n"
                    "assert c['tools'] == 1 and c['error'] == '' and c['checked'], c"),
            "ok\n");

  // The model is offered the remote tool, calls it, and the server gets the arguments.
  ASSERT_TRUE(h.llm->Script(R"([{"tool_calls":[{"name":"mcp_home_lab_get_status","arguments":{"room":"lab"}}]},)"
                            R"({"text":"The lab is fine."}])")
                  .ok());
  // The model's first scripted turn calls the offered name: "Home Lab!" becomes home_lab and
  // "get-status" becomes get_status after the mcp_ prefix. The second turn gives the final text.
  std::string asked = h.Ask("how is the lab?");
  ASSERT_TRUE(asked.ends_with(" 200")) << asked;
  // done holds one entry per tool call. Its label uses the server's display name and the remote
  // tool's own name, not the offered one.
  const base::Json reply = body(asked);
  EXPECT_EQ(reply["reply"].string_value(), "The lab is fine.");
  ASSERT_EQ(reply["done"].size(), 1u) << asked;
  EXPECT_EQ(reply["done"][0]["text"].string_value(), "🔌 Home Lab! · get-status");
  // d[0] is the model request that offered the tools and d[1] is the follow-up. The fake's tool
  // answer "all fine" must reach the model in the follow-up.
  EXPECT_EQ(pyCheck(h.Log(), "names = [t['function']['name'] for t in d[0]['json']['tools']]\n"
                             "assert 'mcp_home_lab_get_status' in names, names\n"
                             "assert 'all fine' in json.dumps(d[1]['json']['messages']), d[1]"),
            "ok\n");
  // Exactly one tools/call reaches the fake, with the remote name and the arguments unchanged.
  // Every request to /json carries the stored token as a bearer header.
  EXPECT_EQ(pyCheck(mcp.log(), "calls = [json.loads(e['body']) for e in d if e.get('body') and "
                               "json.loads(e['body']).get('method') == 'tools/call']\n"
                               "assert len(calls) == 1 and calls[0]['params'] == "
                               "{'name': 'get-status', 'arguments': {'room': 'lab'}}, calls\n"
                               "auth = [e['headers'].get('authorization') for e in d if e['path'] == '/json']\n"
                               "assert set(auth) == {'Bearer s3cret'}, auth"),
            "ok\n");

  // An event stream read past its notification; the broken servers keep their error.
  EXPECT_TRUE(h.Send("POST", "/api/v1/mcp/clients", added("Stream", mcp.url("/sse"))).ends_with(" 201"));
  // Adding still answers 201 when the server fails; the failure is kept on the client as its
  // error.
  EXPECT_TRUE(h.Send("POST", "/api/v1/mcp/clients", added("Locked", mcp.url("/401"))).ends_with(" 201"));
  EXPECT_TRUE(h.Send("POST", "/api/v1/mcp/clients", added("Plain", mcp.url("/plain"))).ends_with(" 201"));
  // Locked's error is the status and the start of the page as the fake sent it. Plain answers with
  // something that is not JSON-RPC. discovered is empty because nothing has been announced.
  const base::Json settings = h.hub->GetJSON("/api/v1/mcp/settings");
  EXPECT_EQ(pyCheck(*base::ToJson(settings),
                    "c = {x['name']: x for x in d['clients']}\n"
                    "assert c['Stream']['tools'] == 1 and c['Stream']['error'] == '', c['Stream']\n"
                    "assert c['Locked']['error'] == '401 Unauthorized: <html>' + 'x' * 294, c['Locked']['error']\n"
                    "assert c['Plain']['error'] == 'not an MCP answer', c['Plain']\n"
                    "assert d['discovered'] == [], d['discovered']"),
            "ok\n");

  // Two servers with the same name part and tool get distinct names; a long tool name is cut
  // (the add refreshes every enabled server, so "Stream" lists the new tools too).
  ASSERT_EQ(mcp.post("/fake/tools", R"({"tools":[{"name":"get-status"},{"name":")" + std::string(90, 'q') +
                                        R"(","annotations":{"readOnlyHint":true}}]})"),
            "{}");
  // "home lab" lowers to the same home_lab part as "Home Lab!", so its get-status gets a _2
  // suffix. The /rpcerr server lists tools but answers calls with an error.
  EXPECT_TRUE(h.Send("POST", "/api/v1/mcp/clients", added("home lab", mcp.url("/rpcerr"))).ends_with(" 201"));
  // Reset drops the earlier script. The log check that follows treats d[0] as this ask's first
  // request.
  ASSERT_TRUE(h.llm->Reset().ok());
  ASSERT_TRUE(h.llm->Script(R"([{"tool_calls":[{"name":"mcp_home_lab_get_status_2","arguments":{}}]},)"
                            R"({"text":"done"}])")
                  .ok());
  ASSERT_TRUE(h.Ask("again").ends_with(" 200"));
  // All three servers that list the 90-character tool offer it, each name cut to exactly 64
  // characters. The _2 call's error text "lamp is busy" reaches the model in the last request.
  EXPECT_EQ(pyCheck(h.Log(), "first = d[0]\n"
                             "names = [t['function']['name'] for t in first['json']['tools'] "
                             "if t['function']['name'].startswith('mcp_')]\n"
                             "assert 'mcp_home_lab_get_status' in names and 'mcp_home_lab_get_status_2' in names, names\n"
                             "long = [n for n in names if 'qqq' in n]\n"
                             "assert len(long) == 3 and all(len(n) == 64 for n in long), long\n"
                             "assert 'lamp is busy' in json.dumps(d[-1]['json']['messages']), d[-1]"),
            "ok\n");

  // Bad bodies, and a developer token.
  EXPECT_EQ(h.Send("POST", "/api/v1/mcp/clients", added("x", "ftp://x")),
            std::string(R"({"error":{"code":"bad_request","message":"a name and an http(s) address are needed"}})") + "\n 400");
  // A name of only spaces counts as missing, just as an ftp address does.
  EXPECT_TRUE(h.Send("POST", "/api/v1/mcp/clients", added("  ", mcp.url("/json"))).ends_with(" 400"));
  // An add by add-on and port is checked against announced servers; with none announced, it
  // answers 404 before any connection is tried.
  EXPECT_EQ(h.Send("POST", "/api/v1/mcp/clients", R"({"addon":"nope","port":3000})"),
            std::string(R"({"error":{"code":"not_found","message":"that add-on announced no MCP server on that port"}})") +
                "\n 404");
  // Even an admin-scope developer token gets 403 on the delete route.
  std::string tok = h.Send("POST", "/api/v1/developer/tokens", R"({"name":"ci","scope":"admin"})");
  const std::string token = body(tok)["token"].string_value();
  ASSERT_FALSE(token.empty()) << tok;
  // -o discards the body and -w prints only the status code.
  EXPECT_EQ(output("curl -s -o /dev/null -w '%{http_code}' -X DELETE -H " +
                   shellQuote("Authorization: Bearer " + token) + " " +
                   shellQuote(h.hub->url + "/api/v1/mcp/clients/x")),
            "403");
}

// The SDK's own server in both answer modes (skipped when scripts/install-deps could not
// put the SDK under ~/.cache/tarvel/npm).
TEST(HubdevMCPClients, SdkServerToolCalledInJsonAndStreamModes) {
  // The SDK case is skipped when either the SDK package or node is missing.
  const std::string modules = npmModules();
  if (!std::filesystem::exists(modules + "/@modelcontextprotocol/sdk/package.json") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no node or no MCP SDK";
  // Each mode gets a fresh SDK server and hub, so nothing from the json pass can carry into the
  // sse pass.
  for (const char* mode : {"json", "sse"}) {
    SCOPED_TRACE(mode);
    FakeMCP sdk;
    // The SDK script takes the modules directory and the answer mode. It announces one port in the
    // same PORT line form, so Run reads it like the python fake.
    ASSERT_TRUE(sdk.Run({"/usr/bin/env", "node", std::string(TARVEL_FAKEMCP_SDK), modules, mode}, 1));
    AskHub h;
    ASSERT_TRUE(h.Start());
    std::string made = h.Send("POST", "/api/v1/mcp/clients", added("Home Lab!", sdk.url("/mcp")));
    ASSERT_TRUE(made.ends_with(" 201")) << made;
    // tools is the count listed at add time; -1 marks a missing field.
    EXPECT_EQ(body(made)["clients"][0]["tools"].Int64().value_or(-1), 1) << made;
    ASSERT_TRUE(h.llm->Script(R"([{"tool_calls":[{"name":"mcp_home_lab_get_status","arguments":{"room":"lab"}}]},)"
                              R"({"text":"fine"}])")
                    .ok());
    std::string asked = h.Ask("how is the lab?");
    ASSERT_TRUE(asked.ends_with(" 200")) << asked;
    EXPECT_EQ(body(asked)["done"][0]["text"].string_value(), "🔌 Home Lab! · get-status") << asked;
    // The SDK server's /calls route returns the arguments of every call it got, so exactly one
    // call with room lab must be there.
    EXPECT_EQ(output("curl -s " + shellQuote(sdk.url("/calls"))), R"([{"room":"lab"}])");
  }
}

// readOnlyHint lowers a tool to read scope only on a server the owner set to scope 0.
TEST(HubdevMCPClients, ReadOnlyHintCountsOnlyOnReadScopeServers) {
  FakeMCP mcp;
  ASSERT_TRUE(mcp.Start());
  ASSERT_EQ(mcp.post("/fake/tools", R"({"tools":[{"name":"peek","annotations":{"readOnlyHint":true}},)"
                                    R"({"name":"poke"}]})"),
            "{}");
  AskHub h;
  ASSERT_TRUE(h.Start());
  // Scope 0 is the owner's read setting; High is added with no scope field.
  ASSERT_TRUE(h.Send("POST", "/api/v1/mcp/clients", added("Low", mcp.url("/json"), R"(,"scope":0)")).ends_with(" 201"));
  ASSERT_TRUE(h.Send("POST", "/api/v1/mcp/clients", added("High", mcp.url("/json"))).ends_with(" 201"));
  // Scope 2 is refused with 400.
  EXPECT_TRUE(h.Send("POST", "/api/v1/mcp/clients", added("Bad", mcp.url("/json"), R"(,"scope":2)")).ends_with(" 400"));
  // A read-scope token makes the ask, so only tools allowed at read scope should be offered.
  const std::string tok = h.Send("POST", "/api/v1/developer/tokens", R"({"name":"reader","scope":"read"})");
  const std::string token = body(tok)["token"].string_value();
  ASSERT_FALSE(token.empty()) << tok;
  ASSERT_TRUE(h.llm->Script(R"([{"text":"ok"}])").ok());
  // -b /dev/null sends no cookies, so the ask is made as the bearer token alone, not the signed-in
  // administrator.
  const std::string asked =
      output("curl -s -b /dev/null -w ' %{http_code}' -X POST -H 'Content-Type: application/json' -H " +
             shellQuote("Authorization: Bearer " + token) +
             R"( -d '{"lang":"en","messages":[{"role":"user","content":"hi"}]}' )" +
             shellQuote(h.hub->url + "/api/v1/ai/ask"));
  ASSERT_TRUE(asked.ends_with(" 200")) << asked;
  // Only Low's peek passes. poke has no read-only hint, and High's peek has the hint but its
  // server was not set to scope 0.
  EXPECT_EQ(pyCheck(h.Log(), "names = [t['function']['name'] for t in d[0]['json'].get('tools', []) "
                             "if t['function']['name'].startswith('mcp_')]\n"
                             "assert names == ['mcp_low_peek'], (names, [t['function']['name'] for t in d[0]['json'].get('tools', [])])"),
            "ok\n");
}

TEST(HubdevMCPClients, SwitchingStalenessAndRemoval) {
  FakeMCP mcp;
  ASSERT_TRUE(mcp.Start());
  AskHub h;
  // Both arguments are passed to AskHub::Start as they stand.
  ASSERT_TRUE(h.Start("", {"--pairing"}));
  const base::Json made = body(h.Send("POST", "/api/v1/mcp/clients", added("Lab", mcp.url("/json"))));
  const std::string id = made["clients"][0]["id"].string_value();
  ASSERT_FALSE(id.empty()) << *base::ToJson(made);
  // Reads the first client's tool count fresh on each call; -1 means the field is missing.
  auto toolCount = [&] { return h.hub->GetJSON("/api/v1/mcp/settings")["clients"][0]["tools"].Int64().value_or(-1); };
  // before is the hub-wide tool total, counted while Lab offers its one tool.
  const std::int64_t before = h.hub->GetJSON("/api/v1/mcp/settings")["tools"].Int64().value_or(0);

  // Switched off: no tools; on again: refreshed at once with the new list.
  std::string off = h.Send("PUT", "/api/v1/mcp/clients/" + id, R"({"enabled":false})");
  ASSERT_TRUE(off.ends_with(" 200")) << off;
  // Switching Lab off removes its single tool from the total.
  EXPECT_EQ(h.hub->GetJSON("/api/v1/mcp/settings")["tools"].Int64().value_or(0), before - 1);
  ASSERT_EQ(mcp.post("/fake/tools", R"({"tools":[{"name":"a"},{"name":"b"}]})"), "{}");
  // Switching on refreshes at once, so the two-tool list is counted with no wait.
  ASSERT_TRUE(h.Send("PUT", "/api/v1/mcp/clients/" + id, R"({"enabled":true})").ends_with(" 200"));
  EXPECT_EQ(toolCount(), 2);

  // Stale after 10 minutes: the old list is served and refreshed in the background.
  ASSERT_EQ(mcp.post("/fake/tools", R"({"tools":[{"name":"a"},{"name":"b"},{"name":"c"}]})"), "{}");
  // Moves hubdev's clock past the ten-minute staleness. The immediate read still serves the old
  // two tools (before - 1 + 2 = before + 1), while the refresh it starts brings three later.
  ASSERT_EQ(h.hub->Command("clock +11m"), "ok");
  EXPECT_EQ(h.hub->GetJSON("/api/v1/mcp/settings")["tools"].Int64().value_or(0), before + 1);
  // eventually polls until the background refresh has stored the three tools.
  EXPECT_TRUE(eventually([&] { return toolCount() == 3; }));

  // The file never holds a torn list; removal drops the server.
  const std::string stored = base::ReadFile(h.hub->data + "/mcp_clients.json").value_or("");
  EXPECT_NE(stored.find("\"Lab\""), std::string::npos) << stored;
  std::string gone = h.Send("DELETE", "/api/v1/mcp/clients/" + id);
  // Removing the only client answers with an empty list.
  EXPECT_EQ(gone, "{\"clients\":[]}\n 200");
}

TEST(HubdevMCPClients, DiscoveryFileAndSupervisorScan) {
  FakeMCP mcp;
  ASSERT_TRUE(mcp.Start(4));
  // The add-on ingress service of this hub is the fake; each test runs in a process of its own.
  ::setenv("TARVEL_SUPERVISOR_URL", mcp.url("/").c_str(), 1);
  AskHub h;
  ASSERT_TRUE(h.Start());

  // A local add-on app's discovery file; added by slug and port, it is reached through the
  // add-on ingress service with the ingress key, and leaves `discovered`.
  const std::string port = std::to_string(mcp.ports[0]);
  // Each discovery entry names an add-on, a port and a path. sneaky's path holds a percent-encoded
  // "..", which would climb out of the add-on's prefix once decoded.
  ASSERT_TRUE(base::WriteFileDurable(h.hub->data + "/apps/discovery.json",
                                     R"([{"service":"mcp","addon":"labtool","config":{"port":)" + port +
                                         R"(,"path":"/json"}},{"service":"mcp","addon":"sneaky","config":)"
                                         R"({"port":9,"path":"/x/%2E%2E/ingress"}}])")
                  .ok());
  // discovered echoes each entry in file order, with the name taken from the slug and needsToken
  // false.
  const std::string found = *base::ToJson(h.hub->GetJSON("/api/v1/mcp/settings")["discovered"]);
  ASSERT_EQ(found, R"([{"addon":"labtool","name":"labtool","port":)" + port +
                       R"(,"path":"/json","needsToken":false},{"addon":"sneaky","name":"sneaky","port":9,)"
                       R"("path":"/x/%2E%2E/ingress","needsToken":false}])");
  // A path that could step out of the add-on's place behind the ingress service is refused.
  EXPECT_TRUE(h.Send("POST", "/api/v1/mcp/clients", R"({"addon":"sneaky","port":9})").ends_with(" 400"));
  std::string made = h.Send("POST", "/api/v1/mcp/clients", R"({"addon":"labtool","port":)" + port + "}");
  ASSERT_TRUE(made.ends_with(" 201")) << made;
  EXPECT_EQ(pyCheck(made.substr(0, made.rfind(' ')),
                    "c = d['clients'][0]\n"
                    "assert c['addon'] == 'labtool' and c['url'] == 'add-on labtool \u00b7 port " + port +
                        "/json', c\n"
                        "assert c['tools'] == 1 and c['error'] == '', c"),
            "ok\n");
  // Once labtool is added it leaves discovered, and only sneaky is still listed.
  EXPECT_EQ(h.hub->GetJSON("/api/v1/mcp/settings")["discovered"].size(), 1u);
  // The key is trimmed because the file may end with a newline.
  const std::string key = base::ReadFile(h.hub->data + "/apps/.ingress_key").value_or("");
  // Every request on the add-on route /addon-port/<slug>/<port><path> must carry that key in
  // x-tarvel-ingress.
  EXPECT_EQ(pyCheck(mcp.log(), "seen = [e for e in d if e['path'] == '/addon-port/labtool/" + port + "/json']\n"
                               "assert seen and all(e['headers'].get('x-tarvel-ingress') == '" +
                                   std::string(base::TrimSpace(key)) + "' for e in seen), d"),
            "ok\n");
}


TEST(HubdevMCPClients, SupervisorScanProbesInPortOrderAndIsCached) {
  FakeMCP mcp;
  ASSERT_TRUE(mcp.Start(4));
  ::setenv("SUPERVISOR_TOKEN", "sv-token", 1);
  // Ports: the first three of the fake, ascending, as two TCP ports and an ingress port.
  std::vector<int> p(mcp.ports.begin(), mcp.ports.begin() + 3);
  std::sort(p.begin(), p.end());
  const std::string a = std::to_string(p[0]), b = std::to_string(p[1]), in = std::to_string(p[2]);
  // b has a tcp and a udp entry and a has a tcp entry. The expected probes show only tcp ports
  // being tried, each at /mcp and then /.
  const std::string net = R"({")" + b + R"(/tcp":null,")" + b + R"(/udp":null,")" + a + R"(/tcp":1})";
  auto addon = [](const std::string& slug, const std::string& name) {
    return R"({"slug":")" + slug + R"(","name":")" + name + R"(","state":"started"})";
  };
  // The list names tarvel_mcp as self, which is never probed. stopped_mcp is not started, and
  // quiet's name lacks MCP, so neither appears among the probes.
  const std::string sv =
      R"({"self":"tarvel_mcp","addons":[)" + addon("tarvel_mcp", "Tarvel") + "," + addon("lab", "Lab MCP") + "," +
      addon("rooty", "Rooty MCP") + "," + addon("quiet", "Quiet") + "," +
      R"({"slug":"stopped_mcp","name":"x","state":"stopped"}],"info":{)" +
      R"("tarvel_mcp":{"hostname":"127.0.0.1","network":)" + net + R"(},)" +
      R"("lab":{"hostname":"127.0.0.1","network":)" + net + R"(,"ingress_port":)" + in + R"(},)" +
      R"("rooty":{"hostname":"127.0.0.1","network":{")" + a + R"(/tcp":null}},)" +
      R"("quiet":{"hostname":"127.0.0.1","network":{")" + a + R"(/tcp":null}}}})";
  ASSERT_EQ(mcp.post("/fake/sv", sv), "{}");
  // The fake add-on answers 401 on the ingress port's /mcp and a 200 without jsonrpc on a's root.
  ASSERT_EQ(mcp.post("/fake/addon", R"({")" + in + R"(/mcp":"401",")" + a + R"(/":"nojsonrpc"})"), "{}");
  AskHub h;
  // Supervisor mode sends the add-on listing to the fake's root.
  ASSERT_TRUE(h.Start("", {"--cfg", "HAMode=supervisor", "--cfg", "SupervisorURL=" + mcp.url("")}));

  const std::string found = *base::ToJson(h.hub->GetJSON("/api/v1/mcp/settings")["discovered"]);
  // Only lab is found, at its ingress port with needsToken because /mcp there answered 401. The
  // settings read right after repeats the request, and the log check expects a single /addons
  // fetch, so the scan is cached.
  EXPECT_EQ(found, R"([{"addon":"lab","name":"Lab MCP","port":)" + in + R"(,"path":"/mcp","needsToken":true}])");
  (void)h.hub->GetJSON("/api/v1/mcp/settings");
  // Lab: a and b at /mcp and /, then the ingress port; rooty's 200 without "jsonrpc" does not
  // count; quiet does not look like MCP and the hub's own add-on is never probed.
  EXPECT_EQ(pyCheck(mcp.log(),
                    "probes = [(e['port'], e['path']) for e in d if e['method'] == 'POST' and "
                    "not e['path'].startswith('/fake')]\n"
                    "a, b, i = " + a + ", " + b + ", " + in + "\n"
                    "want = [(a, '/mcp'), (a, '/'), (b, '/mcp'), (b, '/'), (i, '/mcp'), (a, '/mcp'), (a, '/')]\n"
                    "assert probes == want, probes\n"
                    "assert sum(1 for e in d if e['path'] == '/addons') == 1, d"),
            "ok\n");
}

}  // namespace
}  // namespace tarvel
