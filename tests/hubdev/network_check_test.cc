// The owner's network check and restore on hubdev: restoring normal Internet with a
// side-router choice and an official routing plugin (the python3 fixture), its preview
// and the undo; the assistant's network tools offered to the owner and to a member and
// run through the fake model (tests/fakellm).
#include <gtest/gtest.h>

#include <string>

#include "ask_hub.h"
#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The plugin id is used in three places: its manifest, its work directory under the hub's data,
// and the restore step id "routing_com.tarvel.routing" checked below.
constexpr const char kRouting[] = "com.tarvel.routing";

// A side router and three clients: a laptop and two TVs.
std::string observation() {
  // The literal is parsed and serialized again, so the hub command receives the serializer's form
  // of it. A parse failure gives an empty string. The three clients let a name like "tv" match two
  // of them.
  return base::ToJson(*base::ParseJson(R"({"reachable":true,"wan":{"up":true,"ipv4":true},
    "nodes":[{"id":"side","name":"OpenWrt","role":"router","reachable":true,
       "deployment":{"hasWan":false,"wanUp":false,"lanAddress":"192.168.1.2","lanPrefix":24,
                     "defaultGateway":"192.168.1.1","dhcpServer":false,"nat":true,"wifi":false}}],
    "clients":[
      {"mac":"02:00:00:00:00:01","hostname":"laptop","ip":"192.168.1.50","connection":"wired","online":true},
      {"mac":"02:00:00:00:00:02","hostname":"tv-living","ip":"192.168.1.51","connection":"wired","online":true},
      {"mac":"02:00:00:00:00:03","hostname":"tv-bedroom","ip":"192.168.1.52","connection":"wired","online":true}]})"))
      .value_or("");
}

// The manifest subscribes to "network" events and requires network.routing.runtime. The id is
// spliced in from kRouting so it matches the id given to PackManifest.
std::string routingManifest() {
  return std::string(R"({
  "manifestVersion": 1,
  "id": ")") + kRouting + R"(",
  "name": {"en": "Routing", "zh": "分流"},
  "description": {"en": "A plugin the network tests run."},
  "version": "1.0.0",
  "publisher": "com.tarvel",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["event"],
  "permissions": {"required": ["events.subscribe", "network.routing.runtime"]},
  "events": ["network"],
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["household_state", "network"]}
})";
}

// Drops the trailing " STATUS" that curl's -w adds by cutting at the last space. For example,
// "{\"a\":1}\n 200" becomes "{\"a\":1}\n". With no space, rfind gives npos and the whole reply is
// kept.
std::string body(const std::string& reply) { return reply.substr(0, reply.rfind(' ')); }

// Maps a MAC to the hub's client id through the network overview. It returns "" when no client
// matches, and callers assert against that.
std::string clientOf(Hubdev& hub, const std::string& mac) {
  const base::Json overview = hub.GetJSON("/api/v1/network");
  for (const base::Json& c : overview["clients"].items())
    if (c["mac"].string_value() == mac) return c["id"].string_value();
  return "";
}

// The steps are ordered. First the empty preview and undo, then a side-router choice and the
// plugin, then a preview that must change nothing, the restore, and finally undos that pop the
// changes last-first.
TEST(HubdevNetworkCheck, RestoreDropsSideRouterChoicesTellsRoutingPluginsAndUndoes) {
  // The hub takes this packer's public key as its official key, so the routing package packed
  // below counts as official.
  Packer packer(nullptr, kOfficialKeyID);
  Hubdev hub({"--data", "DATA", "--official-key", packer.PublicKeyFile()});
  ASSERT_TRUE(hub.Serving());
  // Every reply ends with " <status>" from -w. The -d flag is added only when data is non-empty,
  // so GET and undo carry no body.
  auto send = [&hub](const std::string& method, const std::string& path, const std::string& data = "") {
    return hub.Curl("-X " + method + " -H 'Content-Type: application/json' -w ' %{http_code}' " +
                    (data.empty() ? "" : "-d " + shellQuote(data) + " ") + shellQuote(hub.url + path));
  };
  // Nothing to restore yet, and nothing to undo.
  EXPECT_EQ(pyCheck(body(send("GET", "/api/v1/network/restore")), R"PY(
assert d["preview"] is True and d["steps"] == [] and d["local"] is True, d
assert d["message"]["en"] == "Nothing to restore: Tarvel has not changed your network.", d
assert d["note"]["en"] == "This runs locally and needs no Internet, Tarvel Cloud or Store.", d
)PY"),
            "ok\n");
  // With no change recorded, undo reports undone false and an empty change name.
  EXPECT_EQ(send("POST", "/api/v1/network/undo"), "{\"undone\":false,\"change\":\"\"}\n 200");

  // Only the first two characters are compared because the command may print more after "ok".
  ASSERT_EQ(hub.Command("network lab:router " + observation()).substr(0, 2), "ok");
  const std::string laptop = clientOf(hub, "02:00:00:00:00:01");
  ASSERT_FALSE(laptop.empty());
  // This records the managed choice {laptop: side} that restore must drop. It is also the change
  // that the second undo reports as "route side".
  ASSERT_TRUE(send("PUT", "/api/v1/network/clients/" + laptop + "/route", R"({"node":"side"})").ends_with(" 200"));
  const std::string installed = hub.InstallPackage(packer.PackManifest(kRouting, routingManifest()));
  ASSERT_NE(installed.find(R"("state":"RUNNING")"), std::string::npos) << installed;
  PySteps steps(hub.data + "/plugins/work/" + kRouting);
  steps.Run(R"([{"serve":true}])");

  const std::string file = hub.data + "/plugins/network.json";
  // The file is snapshotted so the GET preview below can be shown to write nothing.
  const std::string before = base::ReadFile(file).value_or("");
  ASSERT_EQ(pyCheck(before, "assert d['managed'] == {'" + laptop + "': 'side'}, d"), "ok\n");
  EXPECT_EQ(pyCheck(body(send("GET", "/api/v1/network/restore")), R"PY(
assert [s["id"] for s in d["steps"]] == ["bypass_clients", "routing_com.tarvel.routing"], d
assert all(s["done"] is False and "available" not in s for s in d["steps"]), d
assert [s["impact"] for s in d["steps"]] == ["SELECTED_DEVICES", "SELECTED_DEVICES"], d
assert d["steps"][0]["text"]["en"] == "1 devices go back to the main router (only these devices).", d
assert d["steps"][1]["text"]["zh"] == "「分流」里的所有设备改回普通网络（设置保留，可以再打开）。", d
assert d["steps"][1]["text"]["en"] == "Every device in “Routing” goes back to normal Internet (settings are kept; you can turn it back on).", d
assert d["message"]["en"] == "Restoring normal Internet would:", d
)PY"),
            "ok\n");
  // The preview left network.json untouched and sent the plugin no request, since requests.jsonl
  // is absent.
  EXPECT_EQ(base::ReadFile(file).value_or(""), before);
  EXPECT_FALSE(base::Exists(hub.data + "/plugins/work/" + kRouting + "/requests.jsonl"));

  // POST performs the restore that GET only previewed, and both steps are now reported done.
  EXPECT_EQ(pyCheck(body(send("POST", "/api/v1/network/restore")), R"PY(
assert d["preview"] is False and [s["done"] for s in d["steps"]] == [True, True], d
assert d["message"]["en"] == "Restored: basic connectivity first.", d
)PY"),
            "ok\n");
  EXPECT_EQ(pyCheck(base::ReadFile(file).value_or(""), "assert 'managed' not in d, d"), "ok\n");
  const std::string inbox = hub.data + "/plugins/work/" + kRouting + "/requests.jsonl";
  // The file is polled because it may appear only after the restore reply has returned.
  ASSERT_TRUE(eventually([&] { return base::Exists(inbox); }));
  // Wrapping the file in brackets makes a valid array only when it holds a single line, which is
  // what the assertion demands. The event id is "nev_" plus 16 more characters and is reused as
  // the request id.
  EXPECT_EQ(pyCheck("[" + base::ReadFile(inbox).value_or("") + "]", R"PY(
assert len(d) == 1 and d[0]["kind"] == "event", d
ev = d[0]["payload"]
assert ev["type"] == "NETWORK_RESTORE_REQUESTED" and ev["source"] == "owner" and ev["id"].startswith("nev_"), ev
assert len(ev["id"]) == 20 and d[0]["id"] == ev["id"] and "devices" not in ev, ev
)PY"),
            "ok\n");

  // The undo brings the choice back; then the route's own undo; then nothing.
  EXPECT_EQ(send("POST", "/api/v1/network/undo"), "{\"undone\":true,\"change\":\"restore normal internet\"}\n 200");
  // The first undo reverses the restore, so the laptop's side-router choice is back in
  // network.json.
  EXPECT_EQ(pyCheck(base::ReadFile(file).value_or(""), "assert d['managed'] == {'" + laptop + "': 'side'}, d"), "ok\n");
  EXPECT_EQ(send("POST", "/api/v1/network/undo"), "{\"undone\":true,\"change\":\"route side\"}\n 200");
  // Both changes are gone, so undo is back to reporting nothing.
  EXPECT_EQ(send("POST", "/api/v1/network/undo"), "{\"undone\":false,\"change\":\"\"}\n 200");
}

// This is a python prelude giving the set of network tool names that both assistant checks compare
// against.
constexpr const char kNetworkNames[] = R"PY(
NET = {'get_network_health', 'get_router_health', 'get_access_points', 'get_network_client',
       'get_device_network_state', 'get_network_incidents', 'explain_device_connectivity', 'explain_shared_outage',
       'get_openwrt_deployment_mode', 'get_network_path', 'get_client_gateway', 'get_managed_bypass_clients',
       'preview_use_bypass_router', 'get_dhcp_topology', 'diagnose_routing_path', 'check_my_network',
       'preview_restore_normal_internet'}
)PY";

TEST(HubdevNetworkCheck, AssistantNetworkToolsByScopeAndClientWords) {
  AskHub h;
  ASSERT_TRUE(h.Start());
  ASSERT_EQ(h.hub->Command("network lab:router " + observation()).substr(0, 2), "ok");
  // The fake model first calls three tools, then answers with text, so the log holds two requests.
  // "tv" matches tv-living and tv-bedroom. The numeric client 5 is reported as the empty string
  // "", which matches no client.
  ASSERT_TRUE(h.llm->Script(R"([{"tool_calls":[{"name":"diagnose_routing_path","arguments":{"client":"laptop"}},)"
                            R"({"name":"get_network_path","arguments":{"client":"tv"}},)"
                            R"({"name":"get_client_gateway","arguments":{"client":5}}]},{"text":"Checked."}])")
                  .ok());
  const std::string asked = h.Ask("why does my laptop not use OpenWrt?");
  ASSERT_TRUE(asked.ends_with(" 200")) << asked;
  // The first request must offer every NET tool, and check_my_network takes no parameters. The
  // second request must carry the three tool results in call order.
  EXPECT_EQ(pyCheck(h.Log(), std::string(kNetworkNames) + R"PY(
assert len(d) == 2, d
names = [t['function']['name'] for t in d[0]['json']['tools']]
assert NET <= set(names), sorted(NET - set(names))
schema = [t for t in d[0]['json']['tools'] if t['function']['name'] == 'check_my_network'][0]['function']['parameters']
assert schema == {'type': 'object', 'properties': {}, 'required': []}, schema
tools = [m for m in d[1]['json']['messages'] if m['role'] == 'tool']
assert [m['name'] for m in tools] == ['diagnose_routing_path', 'get_network_path', 'get_client_gateway'], tools
assert 'conclusion' in json.loads(tools[0]['content']), tools[0]
assert json.loads(tools[1]['content']) == {'error': '2 clients match "tv"; be more specific'}, tools[1]
assert json.loads(tools[2]['content']) == {'error': '0 clients match ""; be more specific'}, tools[2]
)PY"),
            "ok\n");

  // A member with control is offered only the two device tools of the network.
  ASSERT_TRUE(h.llm->Reset().ok());
  // The model is reset and given a one-reply script, so the member's ask below produces a single
  // logged request.
  ASSERT_TRUE(h.llm->Script(R"([{"text":"Hi."}])").ok());
  ASSERT_NE(h.Send("POST", "/api/v1/members", R"({"name":"kim","password":"kim-password"})").find("kim"),
            std::string::npos);
  // A separate cookie jar next to the data directory keeps kim's session apart from the owner's.
  const std::string jar = shellQuote(h.hub->data + "-kim-jar");
  ASSERT_EQ(output("curl -s -c " + jar + " -X POST -H 'Content-Type: application/json' "
                   "-d '{\"username\":\"kim\",\"password\":\"kim-password\"}' " +
                   shellQuote(h.hub->url + "/api/v1/auth/login")),
            R"({"authenticated":true,"user":"kim"})" "\n");
  // The member asks through kim's cookie session rather than through h.Ask.
  const std::string member = output("curl -s -b " + jar + " -X POST -H 'Content-Type: application/json' -d " +
                                    shellQuote(R"({"lang":"en","messages":[{"role":"user","content":"hi"}]})") + " " +
                                    shellQuote(h.hub->url + "/api/v1/ai/ask"));
  EXPECT_NE(member.find("Hi."), std::string::npos) << member;
  // The member's request offers only two of the NET tools.
  EXPECT_EQ(pyCheck(h.Log(), std::string(kNetworkNames) + R"PY(
names = [t['function']['name'] for t in d[0]['json']['tools']]
assert sorted(NET & set(names)) == ['explain_device_connectivity', 'get_device_network_state'], names
)PY"),
            "ok\n");
}

}  // namespace
}  // namespace tarvel
