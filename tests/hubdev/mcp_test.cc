// The MCP server on hubdev against the fake Home Assistant (tests/fakeha): the switch and
// who may throw it, the MCP project's own TypeScript SDK as a real client (skipped when
// scripts/install-deps could not put it under ~/.cache/tarvel/npm), the raw JSON-RPC
// matrix with curl, held calls confirmed and declined by the owner, and their expiry on
// hubdev's clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Uses TARVEL_NPM_CACHE if it is set, otherwise HOME, otherwise /root. For example, HOME=/home/u
// gives /home/u/.cache/tarvel/npm/node_modules.
std::string npmModules() {
  if (const char* dir = std::getenv("TARVEL_NPM_CACHE")) return std::string(dir) + "/node_modules";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/root") + "/.cache/tarvel/npm/node_modules";
}

struct MCPHub {
  // Starts the fake Home Assistant on the small fixture, then hubdev pointed at its websocket with
  // its token in the environment. If the fake fails, fake and hub stay null, and ready returns
  // false before touching hub.
  MCPHub() {
    auto started = fakeha::FakeHomeAssistant::Start({fakeha::FakeHomeAssistant::FixturePath("home_small.json")});
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    if (!started.ok()) return;
    fake = std::move(*started);
    hub = std::make_unique<Hubdev>(std::vector<std::string>{"--data", "DATA", "--ha-ws", haWebSocket(fake->port())},
                                   std::vector<std::string>{"HUBDEV_HA_TOKEN=" + fake->token()});
  }
  // Waits up to 30 seconds for the Fountain device, which shows the hub has loaded the fixture's
  // devices.
  bool ready() {
    if (!fake || !hub->Serving()) return false;
    return eventually([&] { return !fountain().empty(); }, seconds(30));
  }
  // Scans the device list for the device named Fountain and returns its id, or empty when it is
  // not there yet.
  std::string fountain() {
    const base::Json devices = hub->GetJSON("/api/v1/devices");
    for (const base::Json& d : devices["devices"].items())
      if (d["name"].string_value() == "Fountain") return d["id"].string_value();
    return "";
  }
  // A developer token of this scope, made through the developer routes.
  std::string token(const std::string& name, const std::string& scope) {
    std::string made = hub->Post("/api/v1/developer/tokens", R"({"name":")" + name + R"(","scope":")" + scope + "\"}");
    EXPECT_TRUE(made.ends_with(" 201")) << made;
    // The answer ends in a space and a three-digit status, so dropping four characters leaves the
    // JSON. The token is empty on any failure.
    return base::ParseJson(made.substr(0, made.size() - 4)).value_or(base::Json())["token"].string_value();
  }
  static std::string bearer(const std::string& t) { return "-H " + shellQuote("Authorization: Bearer " + t); }
  // Body, a blank and the status; as the signed-in administrator unless `as` is given.
  std::string send(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& as = "", const std::string& type = "application/json") {
    // -w appends a space and the status. The body goes raw with --data-binary and is left out when
    // empty, so GET and DELETE carry none.
    const std::string args = "-X " + method + " -H " + shellQuote("Content-Type: " + type) + " -w ' %{http_code}' " +
                             (body.empty() ? "" : "--data-binary " + shellQuote(body) + " ") +
                             shellQuote(hub->url + path);
    // With no `as`, hubdev's own Curl makes the request as the signed-in administrator. With `as`,
    // curl sends no cookies and only the given headers, such as a bearer.
    return as.empty() ? hub->Curl(args) : output("curl -s --max-time 60 -b /dev/null " + as + " " + args);
  }
  std::string rpc(const std::string& body, const std::string& as) { return send("POST", "/api/v1/mcp", body, as); }
  static base::Json body(const std::string& answer) {
    return base::ParseJson(answer.substr(0, answer.rfind(' '))).value_or(base::Json());
  }
  // The held calls of the settings view.
  base::Json pending() { return hub->GetJSON("/api/v1/mcp/settings")["pending"]; }
  // The fake's service calls, as a python list `calls`.
  std::string serviceCalls(const std::string& checks) {
    // Log entries with a ws field are the websocket messages the fake received, filtered to
    // call_service before the checks run.
    const std::string log = output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log"));
    return pyCheck(log, "calls = [e['ws'] for e in d if 'ws' in e and e['ws'].get('type') == 'call_service']\n" +
                            checks);
  }
  // Calls control_device with request id 9 to turn the Fountain off; a control token gets the
  // change held, not run.
  std::string holdTurnOff(const std::string& as) {
    return rpc(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"control_device","arguments":)"
               R"({"device_id":")" + fountain() + R"(","action":"turnOff"}}})",
               as);
  }
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

TEST(HubdevMCP, SwitchClientHeldCallsAndTheRawMatrix) {
  MCPHub h;
  ASSERT_TRUE(h.ready());
  // C and A are ready-made header fragments for control-scope and admin-scope tokens.
  const std::string C = MCPHub::bearer(h.token("ci", "control"));
  const std::string A = MCPHub::bearer(h.token("ops", "admin"));

  // Off: refused before the body is read, even a broken one.
  EXPECT_EQ(h.rpc(R"({"id":)", C),
            R"({"error":{"code":"mcp_off","message":"MCP is switched off: turn it on in Tarvel under Settings → MCP"}})"
            "\n 403");
  // Only a signed-in administrator throws the switch.
  EXPECT_TRUE(h.send("PUT", "/api/v1/mcp/settings", R"({"enabled":true})", C).find(R"("code":"forbidden")") !=
              std::string::npos);
  // An admin token is still not a person, so it gets people_only where the control token got
  // forbidden.
  EXPECT_TRUE(h.send("PUT", "/api/v1/mcp/settings", R"({"enabled":true})", A).find(R"("code":"people_only")") !=
              std::string::npos);
  // The content type is checked, and text/plain is refused even with a valid body.
  EXPECT_EQ(h.send("PUT", "/api/v1/mcp/settings", R"({"enabled":true})", "", "text/plain"),
            R"({"error":{"code":"bad_request","message":"Content-Type must be application/json"}})" "\n 400");
  // The signed-in administrator succeeds, and the switch is saved to mcp.json as indented JSON.
  EXPECT_EQ(h.send("PUT", "/api/v1/mcp/settings", R"({"enabled":true})"), "{\"enabled\":true}\n 200");
  EXPECT_EQ(base::ReadFile(h.hub->data + "/mcp.json").value_or(""), "{\n  \"enabled\": true\n}\n");
  // One phone, so that the household's notification goes somewhere.
  ASSERT_TRUE(base::WriteFileDurable(h.hub->data + "/family.json", R"({"phones":{"ann":"mobile_app_ann"}})").ok());

  // The SDK client: connect (its GET stream is refused), lists, a prompt error and a held change.
  const std::string modules = npmModules();
  if (std::filesystem::exists(modules + "/@modelcontextprotocol/sdk/package.json") &&
      std::system("node --version >/dev/null 2>&1") == 0) {
    const std::string token = h.token("sdk", "control");
    // The script takes the modules directory, endpoint, token and Fountain id, and prints one line
    // per step. stderr is merged so any failure shows in the comparison.
    std::string out = output("node " + shellQuote(std::string(TARVEL_HUBDEV_TESTDATA) + "/mcp_client.mjs") + " " +
                             shellQuote(modules) + " " + shellQuote(h.hub->url + "/api/v1/mcp") + " " +
                             shellQuote(token) + " " + shellQuote(h.fountain()) + " 2>&1");
    EXPECT_EQ(out,
              "CONNECTED Tarvel\n"
              R"(TOOLS mcp_=false control={"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})"
              R"( find={"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})" "\n"
              "RESOURCES tarvel://home,tarvel://rooms,tarvel://attention,tarvel://activity\n"
              "PROMPT true -32602 MCP error -32602: question is required\n"
              R"(CALLED ["Fountain → turnOff"] These changes wait for the owner to confirm in Tarvel )"
              "(Settings → MCP); they have NOT happened.\n"
              "SAME true\n");
    // The SDK's held change is the only pending entry, tagged with the token's name.
    base::Json held = h.pending();
    ASSERT_EQ(held.size(), 1u) << *base::ToJson(held);
    EXPECT_EQ(held[0]["client"].string_value(), "sdk");
    EXPECT_EQ(held[0]["text"].string_value(), "Fountain → turnOff");
    const std::string id = held[0]["id"].string_value();
    // The household notice is polled for up to 20 seconds because it is not there at once.
    EXPECT_TRUE(eventually([&] {
      return h.hub->Command("notices").find("sdk 想要：Fountain → turnOff。在塔维 设置 → MCP 里确认。") !=
             std::string::npos;
    }, seconds(20))) << h.hub->Command("notices");
    // Confirming runs the held change, and its answer begins with a done object.
    EXPECT_EQ(h.send("POST", "/api/v1/mcp/pending/" + id + "/confirm").substr(0, 9), R"({"done":{)");
    // The fake must have received exactly one notify push to ann's phone and one switch.turn_off
    // on the fountain's entity.
    EXPECT_EQ(h.serviceCalls(R"PY(
pushes = [(c["service"], c["service_data"]["message"]) for c in calls if c["domain"] == "notify"]
assert pushes == [("mobile_app_ann", "sdk 想要：Fountain → turnOff。在塔维 设置 → MCP 里确认。")], pushes
assert [(c["domain"], c["service"], c["target"]) for c in calls if c["domain"] != "notify"] == [
    ("switch", "turn_off", {"entity_id": ["switch.fountain"]})], calls
)PY"),
              "ok\n");
    // Confirming the same id again gives expired with 404, so a confirm uses up the hold.
    EXPECT_EQ(h.send("POST", "/api/v1/mcp/pending/" + id + "/confirm"),
              R"({"error":{"code":"expired","message":"this request has expired"}})" "\n 404");
  } else {
    std::cout << "the MCP SDK is not installed under " << modules << "; its client part is skipped\n";
  }

  // The client cannot confirm its own held change, neither here nor through the assistant.
  std::string held = h.holdTurnOff(C);
  ASSERT_TRUE(held.ends_with(" 200")) << held;
  // The control token's held change is the only pending entry here.
  const std::string id = h.pending()[0]["id"].string_value();
  // The assistant's confirm route refuses a token with people_only; substr(0, 33) keeps just the
  // stable start of the answer.
  EXPECT_EQ(h.send("POST", "/api/v1/ai/confirm", R"({"id":")" + id + "\"}", C).substr(0, 33),
            R"({"error":{"code":"people_only","m)");
  EXPECT_TRUE(h.send("POST", "/api/v1/mcp/pending/" + id + "/confirm", "", C).find(R"("forbidden")") !=
              std::string::npos);
  // Declined: gone from the view and from the assistant's store; an unknown id is fine too.
  EXPECT_EQ(h.send("DELETE", "/api/v1/mcp/pending/" + id), "{\"ok\":true}\n 200");
  // Declining empties the pending view, and a later confirm of that id is expired.
  EXPECT_EQ(h.pending().size(), 0u);
  EXPECT_EQ(h.send("POST", "/api/v1/mcp/pending/" + id + "/confirm"),
            R"({"error":{"code":"expired","message":"this request has expired"}})" "\n 404");
  // Declining an id that was never held still answers ok.
  EXPECT_EQ(h.send("DELETE", "/api/v1/mcp/pending/nothing"), "{\"ok\":true}\n 200");
  // calls[0] is the decline record, with the held text as the note and the token's name as the
  // client.
  base::Json calls = h.hub->GetJSON("/api/v1/mcp/settings")["calls"];
  EXPECT_EQ(calls[0]["tool"].string_value(), "declined by admin") << *base::ToJson(calls);
  EXPECT_EQ(calls[0]["note"].string_value(), "Fountain → turnOff");
  EXPECT_EQ(calls[0]["client"].string_value(), "ci");

  // The raw matrix.
  struct Case {
    // A batch with no requests with an id answers 202 with no body. An id is echoed as written, so
    // 1.50 keeps its zero. Unknown methods and tool failures still answer 200, carrying the error
    // inside JSON-RPC.
    std::string body;
    std::string want;  // body and status; "" for no body
  } cases[] = {
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":"a","method":"ping"}])",
       R"([{"jsonrpc":"2.0","id":"a","result":{}}])" "\n 200"},
      {"[]", " 202"},
      {R"([{"method":"notifications/initialized"},{"method":"tools/call","params":{"name":"find_devices"}}])", " 202"},
      {"[1]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})" "\n 400"},
      {R"({"id":)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" "\n 400"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.50,"result":{}})" "\n 200"},
      {R"({"id":2,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"unknown method nope"}})" "\n 200"},
      {R"({"id":3,"method":"resources/read","params":{"uri":"tarvel://home/"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"no such resource"}})" "\n 200"},
      {R"({"id":4,"method":"tools/call","params":{"name":"mcp_x_y"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"isError":true,"content":[{"type":"text",)"
       R"("text":"no such tool, or not allowed for this token"}]}})" "\n 200"},
      {R"({"id":5,"method":"tools/call","params":{"name":"control_device","arguments":{"device_id":")" +
           h.fountain() + R"(","action":"<b>"}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"isError":true,"content":[{"type":"text","text":"Fountain cannot )"
       R"(\u003cb\u003e; it supports turnOn, turnOff, toggle"}]}})" "\n 200"},
      {R"({"id":6,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})", ""},
      {R"({"id":7,"method":"prompts/get","params":{"name":"plan_scene","arguments":{"moment":" movie night "}}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"messages":[{"role":"user","content":{"type":"text","text":"Look at the )"
       R"(devices in the rooms involved and propose a scene for: movie night. List the devices and settings; do not )"
       R"(save or run anything until I say so."}}]}})" "\n 200"},
      {R"({"id":8,"method":"prompts/get","params":{"name":"Why"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"no such prompt"}})" "\n 200"},
  };
  // Every case uses the control token. An empty want marks initialize with 1999-01-01, which must
  // be answered with 2025-06-18.
  for (const Case& c : cases) {
    std::string got = h.rpc(c.body, C);
    if (c.want.empty()) {
      EXPECT_NE(got.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
  // A resource is its route's reply as JSON text.
  const std::string rooms = h.rpc(R"({"id":1,"method":"resources/read","params":{"uri":"tarvel://rooms"}})", C);
  // The contents hold one entry whose text parses to a JSON object, as the rooms route replies.
  EXPECT_EQ(pyCheck(rooms.substr(0, rooms.rfind(' ')), R"PY(
c = d["result"]["contents"]
assert [(x["uri"], x["mimeType"]) for x in c] == [("tarvel://rooms", "application/json")], c
assert isinstance(json.loads(c[0]["text"]), dict), c
)PY"),
            "ok\n")
      << rooms;
  // The session id of "initialize"; GET and DELETE.
  std::string init = output("curl -s -i -b /dev/null " + C + " -H 'Content-Type: application/json' --data-binary " +
                            shellQuote(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})") +
                            " " + shellQuote(h.hub->url + "/api/v1/mcp"));
  // The headers and body are wrapped as a JSON string, so d is the raw text. The session id must
  // be 16 hex digits, and the requested 2025-03-26 is echoed back.
  EXPECT_EQ(pyCheck(base::ToJson(base::Json(init)).value_or(""), R"PY(
import re
head, body = d.replace("\r", "").split("\n\n", 1)
assert re.search(r"(?im)^content-type: application/json$", head), head
assert re.search(r"(?im)^mcp-session-id: [0-9a-f]{16}$", head), head
r = json.loads(body)["result"]
assert r["protocolVersion"] == "2025-03-26" and r["serverInfo"]["name"] == "Tarvel", r
assert r["capabilities"] == {"tools": {"listChanged": False}, "resources": {}, "prompts": {}}, r
)PY"),
            "ok\n");
  // A GET with no credentials gets 405, an Allow header and no_stream.
  std::string get = output("curl -s -i -b /dev/null " + shellQuote(h.hub->url + "/api/v1/mcp"));
  EXPECT_NE(get.find("HTTP/1.1 405"), std::string::npos) << get;
  EXPECT_NE(get.find("Allow: POST, DELETE"), std::string::npos) << get;
  EXPECT_NE(get.find(R"("code":"no_stream")"), std::string::npos) << get;
  // DELETE with a session id answers 204 with no body.
  EXPECT_EQ(h.send("DELETE", "/api/v1/mcp", "", C + " -H 'Mcp-Session-Id: 0123456789abcdef'"), " 204");

  // A read token does not get the acting tools; a tool whose feature is off says so.
  const std::string R = MCPHub::bearer(h.token("viewer", "read"));
  // For a read token, control_device answers as if it did not exist.
  std::string read = h.holdTurnOff(R);
  EXPECT_NE(read.find(R"("text":"no such tool, or not allowed for this token")"), std::string::npos) << read;
  // Switching off "act" on the Intelligence page makes control_device answer with the reason
  // instead of holding a change.
  ASSERT_TRUE(h.send("PUT", "/api/v1/intelligence/ai", R"({"enabled":false,"off":["act"]})").ends_with(" 200"));
  std::string off = h.holdTurnOff(C);
  const std::string actingOff = R"x("text":"control_device (acting is switched off on the Intelligence page)")x";
  EXPECT_NE(off.find(actingOff), std::string::npos) << off;
  // quit asks hubdev to exit; it must answer ok.
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

TEST(HubdevMCP, HeldCallsLastThirtyMinutesAndTheViewShowsFifty) {
  MCPHub h;
  ASSERT_TRUE(h.ready());
  const std::string C = MCPHub::bearer(h.token("ci", "control"));
  // A switch that cannot be saved stays as it was.
  std::filesystem::create_directories(h.hub->data + "/mcp.json/in-the-way");
  // A directory inside the mcp.json path blocks the save. The answer is save_failed with 500, MCP
  // stays off, and the ping gets 403.
  std::string unsaved = h.send("PUT", "/api/v1/mcp/settings", R"({"enabled":true})");
  EXPECT_TRUE(unsaved.starts_with(R"({"error":{"code":"save_failed",)") && unsaved.ends_with(" 500")) << unsaved;
  EXPECT_TRUE(h.rpc(R"({"id":1,"method":"ping"})", C).ends_with(" 403"));
  // Once the blocking directory is gone, the same switch saves.
  std::filesystem::remove_all(h.hub->data + "/mcp.json");
  ASSERT_TRUE(h.send("PUT", "/api/v1/mcp/settings", R"({"enabled":true})").ends_with(" 200"));

  ASSERT_TRUE(h.holdTurnOff(C).ends_with(" 200"));
  std::string first = h.pending()[0]["id"].string_value();
  // hubdev's clock runs on from the offset, so the exact 30 minutes are the state's own test.
  ASSERT_EQ(h.hub->Command("clock +1799s"), "ok");
  std::string confirmed = h.send("POST", "/api/v1/mcp/pending/" + first + "/confirm");
  EXPECT_EQ(confirmed.substr(0, 9), R"({"done":{)") << confirmed;

  ASSERT_TRUE(h.holdTurnOff(C).ends_with(" 200"));
  std::string second = h.pending()[0]["id"].string_value();
  // 1801 seconds puts the second hold past 30 minutes, so the view drops it and confirming answers
  // expired.
  ASSERT_EQ(h.hub->Command("clock +1801s"), "ok");
  EXPECT_EQ(h.pending().size(), 0u);
  EXPECT_EQ(h.send("POST", "/api/v1/mcp/pending/" + second + "/confirm"),
            R"({"error":{"code":"expired","message":"this request has expired"}})" "\n 404");

  // Builds sixty calls to tools that do not exist, with ids 0 to 59, sent as one batch.
  std::string batch = "[";
  for (int i = 0; i < 60; ++i)
    batch += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"nothing_)" + std::to_string(i) + R"("}})";
  ASSERT_TRUE(h.rpc(batch + "]", C).ends_with(" 200"));
  base::Json calls = h.hub->GetJSON("/api/v1/mcp/settings")["calls"];
  // The view keeps the 50 newest first: nothing_59 down to nothing_10, with the ten oldest
  // dropped. Each one is marked failed.
  ASSERT_EQ(calls.size(), 50u);
  EXPECT_EQ(calls[0]["tool"].string_value(), "nothing_59");
  EXPECT_EQ(calls[49]["tool"].string_value(), "nothing_10");
  EXPECT_FALSE(calls[0]["ok"].bool_value());
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
