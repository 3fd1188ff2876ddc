// The home network model on hubdev: an official router plugin (the python3 fixture of
// pyplugin_fixture.h, publisher com.tarvel) publishes observations through the Plugin
// API's network family; the hub keeps them in plugins/network.json, logs their events,
// shows the router roles at /api/v1/network/topology and reads the network back to
// plugins. Plugins' infrastructure reports show on /api/v1/infrastructure.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The plugin id used three ways: it is packed into the manifest, it names the PySteps work
// directory under plugins/work, and it is the stop target in the infrastructure test; the hub's
// provider ids are it plus ":default", or plus the provider name a publish gives.
constexpr const char kRouter[] = "com.tarvel.router";

// The id is spliced between two raw strings, so it must not hold a quote. The required permissions
// cover every network and infrastructure op these tests call, and the process runtime with
// background startup is what lets Start expect the state RUNNING right after install.
std::string routerManifest(const std::string& id) {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Router", "zh": "路由器"},
  "description": {"en": "A plugin the network tests run."},
  "version": "1.0.0",
  "publisher": "com.tarvel",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["event"],
  "permissions": {"required": ["network.infrastructure.publish", "network.read", "network.status.read",
                               "infrastructure.publish", "infrastructure.read"]},
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["household_state", "network"]}
})";
}

// The MAC of client i; the first one written the way some routers do.
std::string mac(int i) {
  // i is split into its high and low byte, so i = 300 gives ac:de:48:00:01:2c; bulk(2001) reaches
  // at most i >> 8 = 7, so each field stays two digits and 32 bytes hold the 17-character text.
  // Client 0 is AC-DE-48-00-00-00, which the file check expects under the id made from the sha256
  // of ac:de:48:00:00:00.
  char buf[32];
  std::snprintf(buf, sizeof buf, i == 0 ? "AC-DE-48-00-%02X-%02X" : "ac:de:48:00:%02x:%02x", i >> 8, i & 255);
  return buf;
}

// A reachable observation of n clients with nothing but their MACs.
std::string bulk(int n) {
  std::string list;
  // Entries are joined with a comma before every one but the first; bulk(2001) is refused as too
  // large while bulk(2000) is stored, so the client limit lies between them.
  for (int i = 0; i < n; i++) list += std::string(i ? "," : "") + R"({"mac":")" + mac(i) + R"(","online":true})";
  return R"({"reachable":true,"clients":[)" + list + "]}";
}

// Runs python checks on the JSON file at path, read as d (and its text as raw); "ok\n" or
// the first failed check.
std::string pyFile(const std::string& path, const std::string& checks) {
  // The path reaches python as argv[1], so only the shell quoting has to hold it; checks run as
  // top-level statements after d and raw are set, and 2>&1 makes a failed assert's traceback the
  // returned text, which then shows in the test's mismatch.
  const std::string script = "import json, sys, hashlib\nraw = open(sys.argv[1]).read()\nd = json.loads(raw)\n" +
                             checks + "\nprint('ok')\n";
  return output("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(path) + " 2>&1");
}

// The golden observations: a main router and a side router with routing evidence, two
// access points and 12 clients (7 on the 5 GHz one, 5 wired); then 11 of them gone and the
// 2.4 GHz access point down.
std::string observation(bool degraded) {
  // Of the 12 clients, indices 0 to 6 are Wi-Fi on ap-5g and 7 to 11 are wired; degraded keeps
  // only client 0, so 11 go missing, which the NETWORK_DEGRADED payload reports as disconnected ==
  // 11.
  const int clients = 12;
  std::string list;
  for (int i = 0; i < clients; i++) {
    const bool gone = degraded && i > 0;
    if (gone) continue;
    if (!list.empty()) list += ",";
    // Two host names that the binding suggestion matches to the home's devices.
    const std::string host = i == 1 ? "客厅电视-Box" : i == 2 ? "客厅" : "host-" + std::to_string(i);
    // Client i gets 192.168.1.(100 + i), so client 3 is at .103; wired clients get an empty ap.
    list += R"({"mac":")" + mac(i) + R"(","hostname":")" + host + R"(","ip":"192.168.1.)" +
            std::to_string(100 + i) + R"(","connection":")" + (i < 7 ? "wifi" : "wired") + R"(","ap":")" +
            (i < 7 ? "ap-5g" : "") + R"(","rssi":-55,"online":true})";
  }
  return R"({"site":"home","reachable":true,"wan":{"up":true,"ipv4":true,"ipv6":false},
    "nodes":[
      {"id":"main","name":"Main router","role":"router","reachable":true,
       "deployment":{"hasWan":true,"wanUp":true,"defaultVia":"wan","dhcpServer":true,"nat":true,
                     "lanAddress":"192.168.1.1","lanPrefix":24,"wifi":true}},
      {"id":"side","name":"OpenWrt","role":"router","reachable":true,
       "deployment":{"hasWan":false,"wanUp":false,"lanAddress":"192.168.1.2","lanPrefix":24,
                     "defaultGateway":"192.168.1.1","dhcpServer":false,"nat":true,"wifi":false}}],
    "aps":[{"id":"ap-5g","name":"Hall 5G","node":"main","up":true,"band":"5g"},
           {"id":"ap-2g","name":"Hall 2.4G","node":"main","up":)" +
         std::string(degraded ? "false" : "true") + R"(,"band":"2g"}],
    "clients":[)" + list + "]}";
}

// Builds one pyCall step; args is spliced in unquoted, so it must already be JSON.
std::string op(const std::string& name, const std::string& args) {
  return pyCall(R"({"op":")" + name + R"(","args":)" + args + "}");
}

// Runs a hub whose official key comes from its own Packer, with the router plugin installed and a
// PySteps driver in the plugin's work directory. Members are built in declaration order: packer_
// must come before hub_ so that the public key file exists when hub_ gets --official-key, and
// steps_ must come after hub_ because it reads hub_.data.
class NetworkHub {
 public:
  NetworkHub() : packer_(nullptr, kOfficialKeyID), hub_({"--data", "DATA", "--official-key", packer_.PublicKeyFile()}) {}
  // Gives false at once if the hub never served; otherwise it installs the packed manifest and
  // succeeds only on an HTTP 200. A state other than RUNNING is an expectation failure, not a
  // false return.
  bool Start() {
    if (!hub_.Serving()) return false;
    const std::string got = hub_.InstallPackage(packer_.PackManifest(kRouter, routerManifest(kRouter)));
    EXPECT_NE(got.find(R"("state":"RUNNING")"), std::string::npos) << got;
    return got.ends_with(" 200");
  }
  // The answers to the calls, as "STATUS BODY".
  std::vector<std::string> Calls(const std::vector<std::string>& steps) {
    std::string list;
    for (const std::string& s : steps) list += (list.empty() ? "" : ",") + s;
    // All steps go to the plugin as one JSON array under a 90-second limit, and the answers come
    // back in step order, so index k of the result answers step k.
    base::Json got = steps_.Run("[" + list + "]", std::chrono::seconds(90));
    std::vector<std::string> out;
    for (const base::Json& a : got.items()) out.push_back(pyAnswer(a));
    return out;
  }
  // -w appends a blank and the status code after the body, so a reply looks like {"ok":true}
  // followed by a newline, then " 200".
  std::string Send(const std::string& method, const std::string& path, const std::string& body) {
    return hub_.Curl("-X " + method + " -H 'Content-Type: application/json' -w ' %{http_code}' -d " + shellQuote(body) +
                     " " + shellQuote(hub_.url + path));
  }
  Hubdev& hub() { return hub_; }
  std::string file() const { return hub_.data + "/plugins/network.json"; }

 private:
  Packer packer_;
  Hubdev hub_;
  PySteps steps_{hub_.data + "/plugins/work/" + kRouter};
};

// The first, healthy publication raises no events; the second, degraded one raises AP_DOWN and
// NETWORK_DEGRADED, listed in that order.
TEST(HubdevNetwork, PublishedObservationsRaiseTheirEventsAndShowAsRouterRoles) {
  NetworkHub h;
  ASSERT_TRUE(h.Start());
  std::vector<std::string> got = h.Calls({op("network.publish", R"({"observation":)" + observation(false) + "}"),
                                          op("network.publish", R"({"observation":)" + observation(true) + "}")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"(200 {"result":{"ok":true,"events":[]}})");
  EXPECT_EQ(got[1], R"(200 {"result":{"ok":true,"events":["AP_DOWN","NETWORK_DEGRADED"]}})");

  // The event log holds them under the provider's source.
  EXPECT_EQ(pyCheck(h.hub().Curl(shellQuote(h.hub().url + "/api/v1/live/events?limit=50")), R"PY(
evs = [e for e in d["events"] if e["source"].startswith("network:")]
assert sorted(e["type"] for e in evs) == ["AP_DOWN", "NETWORK_DEGRADED"], evs
for e in evs:
    assert e["source"] == "network:com.tarvel.router:default", e
    assert e["id"].startswith("nev_") and len(e["id"]) == 20, e
    assert e["payload"]["provider"] == "com.tarvel.router:default", e
deg = [e for e in evs if e["type"] == "NETWORK_DEGRADED"][0]
assert deg["payload"]["disconnected"] == 11, deg
ap = [e for e in evs if e["type"] == "AP_DOWN"][0]
assert ap["payload"]["ap"] == "ap-2g" and ap["payload"]["name"] == "Hall 2.4G", ap
)PY"),
            "ok\n");

  // The file: compact, map keys sorted, one client id per MAC whatever its writing.
  EXPECT_EQ(pyFile(h.file(), R"PY(
assert "\n" not in raw and ": " not in raw, raw[:200]
assert list(d["clients"]) == sorted(d["clients"]), list(d["clients"])
assert list(d) == ["schemaVersion", "providers", "clients", "nodeRooms"], list(d)
want = "nc_" + hashlib.sha256(b"ac:de:48:00:00:00").hexdigest()[:12]
assert want in d["clients"] and d["clients"][want]["mac"] == "ac:de:48:00:00:00", list(d["clients"])
assert d["clients"][want]["online"] is True
assert len(d["clients"]) == 12
st = d["providers"]["com.tarvel.router:default"]
assert st["obs"]["clients"] is None and st["reachable"] is True, st
assert "dns" not in st["obs"]["wan"], st["obs"]["wan"]
)PY"),
            "ok\n");

  // The binding suggestion ran after the publication: one matching device is a likely
  // binding, several are ambiguous.
  std::string tv;
  // Finds the id of the device whose name the host name of client 1 starts with; the binding check
  // below expects that id as client 1's suggestion.
  const base::Json devices = h.hub().GetJSON("/api/v1/devices");
  for (const base::Json& d : devices["devices"].items())
    if (d["name"].string_value() == "客厅电视") tv = d["id"].string_value();
  ASSERT_FALSE(tv.empty());
  const std::string bindings = R"PY(
ids = {c["mac"]: c for c in d["clients"].values()}
tv, hall = ids["ac:de:48:00:00:01"], ids["ac:de:48:00:00:02"]
assert tv["bindStatus"] == "LIKELY" and tv["suggestion"] == "TV", tv
assert hall["bindStatus"] == "AMBIGUOUS" and "suggestion" not in hall, hall
assert ids["ac:de:48:00:00:03"]["bindStatus"] == "UNKNOWN"
)PY";
  std::string check;
  // The binding suggestion lands in the file some time after the publication, so the check is
  // polled. The first "TV" in the script is the placeholder in the suggestion comparison; find is
  // case-sensitive, so the lower-case tv variable is never matched.
  EXPECT_TRUE(eventually([&] {
    check = pyFile(h.file(), std::string(bindings).replace(bindings.find("TV"), 2, tv));
    return check == "ok\n";
  }))
      << check;

  // The router roles.
  const std::string topo = h.hub().Curl(shellQuote(h.hub().url + "/api/v1/network/topology"));
  // The check lists all six modes in order. It confirms the main node's DHCP server as the only
  // one seen.
  EXPECT_EQ(pyCheck(topo, R"PY(
assert d["modes"] == ["PRIMARY_ROUTER", "BYPASS_ROUTER", "TRANSPARENT_GATEWAY", "ACCESS_POINT", "ROUTING_NODE", "MONITOR_ONLY"], d["modes"]
nodes = {n["node"]: n for n in d["nodes"]}
assert nodes["main"]["mode"] == "PRIMARY_ROUTER" and nodes["main"]["status"] == "LIKELY", nodes["main"]
side = nodes["side"]
assert side["mode"] == "BYPASS_ROUTER" and side["upstreamGateway"] == "192.168.1.1", side
assert side["natState"] == "NAT_PRESENT" and side["readOnly"] is True, side
assert d["dhcp"]["note"] == "Only DHCP servers on nodes Tarvel can read are listed; the main router's own DHCP is not observable from here.", d["dhcp"]
assert [s["node"] for s in d["dhcp"]["dhcpServersSeen"]] == ["main"], d["dhcp"]
assert d["dhcp"]["upstreamGateway"] == "192.168.1.1" and d["dhcp"]["upstreamLikelyServesDhcp"] is True
)PY"),
            "ok\n");
  // Mode names must be upper case: the same mode in lower case is refused with unknown mode, and a
  // body that is not JSON also gets a 400.
  EXPECT_EQ(h.Send("PUT", "/api/v1/network/nodes/side/mode", R"({"mode":"MONITOR_ONLY"})"), "{\"ok\":true}\n 200");
  EXPECT_EQ(h.Send("PUT", "/api/v1/network/nodes/side/mode", R"({"mode":"bypass_router"})"),
            R"({"error":{"code":"bad_request","message":"unknown mode"}})" "\n 400");
  const std::string undecodable = h.Send("PUT", "/api/v1/network/nodes/side/mode", "{not json");
  EXPECT_TRUE(undecodable.starts_with(R"({"error":{"code":"bad_request","message")") && undecodable.ends_with(" 400"))
      << undecodable;
  // After the override, mode shows the owner's choice with status CONFIRMED, while detected keeps
  // the role derived from the observation.
  EXPECT_EQ(pyCheck(h.hub().Curl(shellQuote(h.hub().url + "/api/v1/network/topology")), R"PY(
side = [n for n in d["nodes"] if n["node"] == "side"][0]
assert side["mode"] == "MONITOR_ONLY" and side["status"] == "CONFIRMED" and side["detected"] == "BYPASS_ROUTER", side
)PY"),
            "ok\n");
  // The override is stored in the file under nodeModes, with one undo entry labelled mode.
  EXPECT_EQ(pyFile(h.file(), R"PY(
assert d["nodeModes"] == {"side": "MONITOR_ONLY"}, d.get("nodeModes")
assert [u["label"] for u in d["undo"]] == ["mode"], d["undo"]
)PY"),
            "ok\n");

  // Read back by plugins: the summary has no address or name.
  got = h.Calls({op("network.summary", "{}"), op("network.topology", "{}"), op("network.selfEndpoints", "{}"),
                 op("network.client", R"({"device":"nothing"})")});
  ASSERT_EQ(got.size(), 4u);
  // substr(4) drops the "200 " prefix to leave the JSON body. total stays 12 because the clients
  // who left stay in the model; online is 1 because the degraded observation kept only client 0.
  // The loop then checks that no address, host name, MAC or node name leaks out.
  EXPECT_EQ(pyCheck(got[0].substr(4), R"PY(
r = d["result"]
assert r["providers"] == 1 and r["reachable"] == 1 and r["accessPoints"] == 2, r
assert r["wan"] == {"known": True, "up": True, "ipv4": True, "ipv6": False}, r["wan"]
assert r["clients"] == {"total": 12, "online": 1, "guests": 0, "new": 0}, r["clients"]
assert r["lastIssue"]["type"] in ("AP_DOWN", "NETWORK_DEGRADED"), r["lastIssue"]
text = json.dumps(d)
for secret in ("192.168", "host-", "ac:de", "Hall", "Main router", "OpenWrt"):
    assert secret not in text, secret
)PY"),
            "ok\n");
  EXPECT_EQ(pyCheck(got[1].substr(4), R"PY(
r = d["result"]
assert r["local"] is True and r["note"] == "kept on this Tarvel only", r
assert [p["id"] for p in r["providers"]] == ["com.tarvel.router:default"]
assert r["providers"][0]["status"] == "ok" and len(r["clients"]) == 12
)PY"),
            "ok\n");
  // No dynamic DNS name is stored yet, so the hub reports no hosts of its own.
  EXPECT_EQ(got[2], R"(200 {"result":{"hosts":[]}})");
  EXPECT_EQ(got[3], R"(200 {"result":{"found":false}})");
  // The stored dynamic DNS name is one of the hub's own, switched on or not.
  EXPECT_EQ(h.Send("PUT", "/api/v1/ddns", R"({"provider":"cloudflare","zone":"Fake.Test","name":"home","ipv4":true,)"
                                          R"("token":"t"})"),
            "{\"saved\":true}\n 200");
  // The stored name and zone come back joined and in lower case: home plus Fake.Test gives
  // home.fake.test.
  EXPECT_EQ(h.Calls({op("network.selfEndpoints", "{}")}),
            std::vector<std::string>{R"(200 {"result":{"hosts":["home.fake.test"]}})"});

  // The privacy page forgets the whole model, in memory and on disk.
  EXPECT_EQ(h.Send("POST", "/api/v1/privacy/forget", R"({"path":"plugins/network.json","confirm":true})"),
            "{\"path\":\"plugins/network.json\",\"forgotten\":true}\n 200");
  // Forgetting rewrites the file as an empty model with schemaVersion 1; nodeModes is gone too, as
  // the whole dict is compared.
  EXPECT_EQ(pyFile(h.file(), R"PY(
assert d == {"schemaVersion": 1, "providers": {}, "clients": {}, "nodeRooms": {}}, d
)PY"),
            "ok\n");
  // An empty mode clears the override; with the providers forgotten, the topology has no nodes and
  // the dhcp part keeps only its empty list and its note.
  EXPECT_EQ(h.Send("PUT", "/api/v1/network/nodes/side/mode", R"({"mode":""})"), "{\"ok\":true}\n 200");
  EXPECT_EQ(pyCheck(h.hub().Curl(shellQuote(h.hub().url + "/api/v1/network/topology")), R"PY(
assert d["nodes"] == [] and d["dhcp"] == {"dhcpServersSeen": [], "note": "Only DHCP servers on nodes Tarvel can read are listed; the main router's own DHCP is not observable from here."}, d
)PY"),
            "ok\n");
}

TEST(HubdevNetwork, BadObservationsAreRefusedAndChangeNothing) {
  NetworkHub h;
  // A corrupt file at start gives an empty world, replaced at the next save.
  ASSERT_TRUE(base::WriteFileAtomic(h.file(), "{\"clients\": [").ok());
  ASSERT_TRUE(h.Start());
  // One list one client too long and one observation that is a string, not an object: both are
  // refused.
  std::vector<std::string> got = h.Calls({op("network.publish", R"({"observation":)" + bulk(2001) + "}"),
                                          op("network.publish", R"({"observation":"x"})")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"(400 {"error":{"code":"bad_request","message":"observation too large"}})");
  EXPECT_TRUE(got[1].starts_with(R"(400 {"error":{"code":"bad_request","message":"observation: )")) << got[1];
  // Refusals leave the corrupt text on disk untouched, so only a successful publish replaces the
  // file.
  EXPECT_EQ(base::ReadFile(h.file()).value_or(""), "{\"clients\": [") << "refused publications write nothing";
  // A provider that is not a string falls back to default, and an unreachable observation raises
  // NETWORK_PROVIDER_UNAVAILABLE; the padded provider name is stored trimmed as lan2, as the file
  // check shows.
  got = h.Calls({op("network.publish", R"({"provider":42,"observation":{"reachable":false}})"),
                 op("network.publish", R"({"provider":"  lan2 ","observation":)" + bulk(2000) + "}")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"(200 {"result":{"ok":true,"events":["NETWORK_PROVIDER_UNAVAILABLE"]}})");
  EXPECT_EQ(got[1], R"(200 {"result":{"ok":true,"events":[]}})");
  // The start from the corrupt file gave an empty world, so the 2000 clients from lan2 are all the
  // clients there are.
  EXPECT_EQ(pyFile(h.file(), R"PY(
assert sorted(d["providers"]) == ["com.tarvel.router:default", "com.tarvel.router:lan2"], list(d["providers"])
assert len(d["clients"]) == 2000, len(d["clients"])
)PY"),
            "ok\n");
  // hubdev's own ingest, as a provider's publish.
  const std::string line = h.hub().Command(R"(network lab:x {"reachable":true,"wan":{"up":false}})");
  EXPECT_EQ(line, R"(ok {"ok":true,"events":[]})");
}

TEST(HubdevNetwork, InfrastructureReportsShowWhileFreshAndWhileThePluginRuns) {
  NetworkHub h;
  ASSERT_TRUE(h.Start());
  // The disk prefix stops at usedBytes so that each report appends its own value: 400.7 is stored
  // as 400, and 1001 is refused because it is over capacityBytes 1000.
  const std::string disk = R"({"name":"disk1","kind":"disk","state":"HEALTHY","capacityBytes":1000,"usedBytes":)";
  std::string items33;
  // 33 items, one more than the 32 a report may hold.
  for (int i = 0; i < 33; i++) items33 += std::string(i ? "," : "") + R"({"name":"d","state":"HEALTHY"})";
  std::vector<std::string> got = h.Calls({
      op("network.publish", R"({"observation":)" + observation(false) + "}"),
      op("infrastructure.report", R"({"domain":"storage","state":"HEALTHY","summary":{"en":"2 disks","zh":"两块硬盘"},"view":"nope","items":[)" +
                                      disk + R"(400.7,"backupTarget":true}]})"),
      op("infrastructure.report", R"({"domain":"storage","state":"HEALTHY","items":[)" + items33 + "]}"),
      op("infrastructure.report", R"({"domain":"storage","state":"HEALTHY","items":[)" + disk + "1001}]}"),
      op("infrastructure.report", R"({"domain":"garden","state":"HEALTHY"})"),
      op("infrastructure.status", R"({"domain":"power"})"),
      op("infrastructure.status", "{}"),
      op("infrastructure.status", R"({"domain":"garden"})"),
  });
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[1], R"(200 {"result":{"ok":true}})");
  EXPECT_EQ(got[2], R"(400 {"error":{"code":"bad_request","message":"at most 32 items"}})");
  EXPECT_EQ(got[3],
            R"(400 {"error":{"code":"bad_request","message":"item disk1: usedBytes must be between 0 and capacityBytes"}})");
  // An unknown domain in a report is refused; only the start of the message is checked.
  EXPECT_TRUE(got[4].starts_with(R"(400 {"error":{"code":"bad_request","message":"domain (network, storage, power)"))
      << got[4];
  // A domain no one reported is given under notProvided, not as an error.
  EXPECT_EQ(got[5], R"(200 {"result":{"domains":[],"notProvided":["power"]}})");
  // network is listed first with provider Tarvel, from the core, and storage with the plugin's
  // English name; the key order of a storage entry is checked too.
  EXPECT_EQ(pyCheck(got[6].substr(4), R"PY(
r = d["result"]
assert [(x["domain"], x["provider"]) for x in r["domains"]] == [("network", "Tarvel"), ("storage", "Router")], r
assert r["domains"][0]["items"] == [] and r["domains"][1]["items"][0]["name"] == "disk1", r
assert list(r["domains"][1]) == ["domain", "state", "summary", "provider", "items", "at"], r
)PY"),
            "ok\n");
  EXPECT_EQ(got[7],
            R"(400 {"error":{"code":"bad_request","message":"domain is one of network, storage, power, cameras, ai, bluetooth"}})");

  // The board drops the report's unknown view field and keeps the summary in both languages.
  const std::string board = h.hub().Curl(shellQuote(h.hub().url + "/api/v1/infrastructure"));
  EXPECT_EQ(pyCheck(board, R"PY(
assert [(r["domain"], r["plugin"]) for r in d["domains"]] == [("network", "core"), ("storage", "com.tarvel.router")], d
st = d["domains"][1]
assert st["state"] == "HEALTHY" and st["summary"] == {"en": "2 disks", "zh": "两块硬盘"} and "view" not in st, st
assert st["items"] == [{"name": "disk1", "kind": "disk", "state": "HEALTHY", "capacityBytes": 1000, "usedBytes": 400, "backupTarget": True}], st
assert d["domains"][0]["state"] == "HEALTHY" and d["domains"][0]["summary"]["en"] == "see Home network"
assert d["notProvided"] == ["power", "cameras", "ai", "bluetooth"], d["notProvided"]
)PY"),
            "ok\n");
  // The hub's clock is moved 901 seconds ahead, after which the storage report is no longer fresh:
  // it shows as UNAVAILABLE with a stock summary and no items.
  EXPECT_EQ(h.hub().Command("clock +901s"), "ok");
  EXPECT_EQ(pyCheck(h.hub().Curl(shellQuote(h.hub().url + "/api/v1/infrastructure")), R"PY(
st = d["domains"][1]
assert st["state"] == "UNAVAILABLE" and st["summary"] == {"en": "no recent report", "zh": "最近没有更新"} and "items" not in st, st
)PY"),
            "ok\n");
  // Once the plugin stops, its storage domain disappears from the board and moves to notProvided.
  EXPECT_TRUE(h.hub().Post(std::string("/api/v1/store/installed/") + kRouter + "/stop", "{}").ends_with(" 200"));
  EXPECT_EQ(pyCheck(h.hub().Curl(shellQuote(h.hub().url + "/api/v1/infrastructure")), R"PY(
assert [r["domain"] for r in d["domains"]] == ["network"], d["domains"]
assert d["notProvided"] == ["storage", "power", "cameras", "ai", "bluetooth"], d["notProvided"]
)PY"),
            "ok\n");
}

}  // namespace
}  // namespace tarvel
