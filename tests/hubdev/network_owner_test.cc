// The owner's side of the home network on hubdev: observations merged with hubdev's
// `network` command, clients bound to the synthetic home's devices, the findings as
// incidents and attention items, one device's network state for the owner, a member and
// a guest, routing paths with the side router's declared policy, action previews, and
// the refusals of bad requests.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

constexpr const char kProvider[] = "lab:router";

// The home network: a main router, a side router and an access-point node; the living
// room's access point carries the TV and the ceiling light, a third client is spare.
std::string observation(bool apUp, bool clientsOnline) {
  // Only the first two clients (tv-box and ceiling) follow this flag; the spare client on ap-hall
  // is always online, so a later Publish(false, false) leaves one client online.
  const std::string on = clientsOnline ? "true" : "false";
  // The JSON is spliced around the two flags, and apUp only sets ap-living's "up". For example,
  // Publish(false, false) turns ap-living down and both living-room clients offline, while ap-hall
  // stays up: that is the "1 other access points are up" the incident test expects.
  return R"({"reachable":true,"wan":{"up":true,"ipv4":true},
    "nodes":[
      {"id":"main","name":"Main router","role":"router","reachable":true,
       "deployment":{"hasWan":true,"wanUp":true,"defaultVia":"wan","dhcpServer":true,"nat":true,
                     "lanAddress":"192.168.1.1","lanPrefix":24,"wifi":true}},
      {"id":"side","name":"OpenWrt","role":"router","reachable":true,
       "deployment":{"hasWan":false,"wanUp":false,"lanAddress":"192.168.1.2","lanPrefix":24,
                     "defaultGateway":"192.168.1.1","dhcpServer":false,"nat":true,"wifi":false}},
      {"id":"apnode","name":"Living AP","role":"ap","reachable":true}],
    "aps":[{"id":"ap-living","name":"Living AP","node":"apnode","up":)" +
         std::string(apUp ? "true" : "false") + R"(,"band":"5g"},
           {"id":"ap-hall","name":"Hall","node":"main","up":true,"band":"2g"}],
    "clients":[
      {"mac":"02:00:00:00:00:01","hostname":"tv-box","ip":"192.168.1.50","connection":"wifi","ap":"ap-living","ssid":"Home","rssi":-65,"online":)" +
         on + R"(},
      {"mac":"02:00:00:00:00:02","hostname":"ceiling","ip":"192.168.1.51","connection":"wifi","ap":"ap-living","ssid":"Home","rssi":-50,"online":)" +
         on + R"(},
      {"mac":"02:00:00:00:00:03","hostname":"spare","ip":"192.168.1.52","connection":"wifi","ap":"ap-hall","online":true}]})";
}

// Parses and re-serializes so the multi-line observation literal reaches the command as one line
// of JSON; unparsable input becomes the serialization of a default Json, or an empty string if
// that fails.
std::string compact(const std::string& json) { return base::ToJson(base::ParseJson(json).value_or(base::Json())).value_or(""); }

// Wraps a hub started with `--data DATA` and adds helpers: requests as the owner or as another
// caller, publishing observations, and looking up client and device ids by MAC or name.
class OwnerHub {
 public:
  OwnerHub() : hub_({"--data", "DATA"}) {}
  Hubdev& hub() { return hub_; }
  // body, a blank and the status; as: curl's arguments of another caller.
  std::string Send(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& as = "") {
    // The -w format puts a space and the status code after the body, so a reply reads like
    // `{"ok":true}\n 200`; body() cuts it back at the last space.
    std::string args = "-X " + method + " -w ' %{http_code}' ";
    // The header and body are added only for a non-empty body, so GETs and the empty-body case
    // send no Content-Type.
    if (!body.empty()) args += "-H 'Content-Type: application/json' --data-binary " + shellQuote(body) + " ";
    args += shellQuote(hub_.url + path);
    // With no `as`, the request goes through hub_.Curl; otherwise it is a bare curl using the
    // caller's own arguments, such as the `-b jar` that Member returns.
    return as.empty() ? hub_.Curl(args) : output("curl -s --max-time 60 " + as + " " + args);
  }
  // Returns the command's raw reply; callers check that its first two characters are "ok".
  std::string Publish(bool apUp, bool clientsOnline) {
    return hub_.Command(std::string("network ") + kProvider + " " + compact(observation(apUp, clientsOnline)));
  }
  // The id of the client with this MAC, of the device with this name.
  std::string Client(const std::string& mac) {
    // Reads the overview once; an unknown MAC yields an empty id, which callers reject with
    // ASSERT_FALSE.
    const base::Json overview = hub_.GetJSON("/api/v1/network");
    for (const base::Json& c : overview["clients"].items())
      if (c["mac"].string_value() == mac) return c["id"].string_value();
    return "";
  }
  // The home's devices are there once the store has loaded.
  std::string Device(const std::string& name) {
    std::string id;
    // Polls because the devices appear only once the store has loaded. The result of eventually is
    // ignored, so a name never found still returns an empty id. If two devices share a name, the
    // last one listed wins.
    eventually([&] {
      const base::Json devices = hub_.GetJSON("/api/v1/devices");
      for (const base::Json& d : devices["devices"].items())
        if (d["name"].string_value() == name) id = d["id"].string_value();
      return !id.empty();
    });
    return id;
  }
  // Signs a member in and gives curl's arguments to act as them.
  std::string Member(const std::string& body, const std::string& name) {
    // Creation must answer 201. The login below always uses the password "member-pass", so every
    // body passed here has to carry that password.
    std::string added = hub_.Post("/api/v1/members", body);
    EXPECT_TRUE(added.ends_with(" 201")) << added;
    // Each member gets a cookie jar named after them, beside the data directory, so several
    // members can act in the same test.
    const std::string jar = shellQuote(hub_.data + "/../" + name + "-jar");
    output("curl -s -c " + jar + " -X POST -H 'Content-Type: application/json' -d " +
           shellQuote(R"({"username":")" + name + R"(","password":"member-pass"})") + " " +
           shellQuote(hub_.url + "/api/v1/auth/login"));
    return "-b " + jar;
  }
  // Reads the persisted network state, or "" when the file is absent. The tests compare snapshots
  // of it to show that a request wrote nothing.
  std::string File() { return base::ReadFile(hub_.data + "/plugins/network.json").value_or(""); }

 private:
  Hubdev hub_;
};

// The reply's body without the status.
std::string body(const std::string& reply) { return reply.substr(0, reply.rfind(' ')); }

TEST(HubdevNetworkOwner, BindingsFindingsDeviceStateAndPaths) {
  OwnerHub h;
  ASSERT_TRUE(h.hub().Serving());
  const std::string published = h.Publish(true, true);
  ASSERT_EQ(published.substr(0, 2), "ok") << published;
  const std::string tvClient = h.Client("02:00:00:00:00:01"), lightClient = h.Client("02:00:00:00:00:02"),
                    spare = h.Client("02:00:00:00:00:03");
  // These names are devices of the synthetic home; Device polls until the store has them.
  const std::string tv = h.Device("客厅电视"), light = h.Device("客厅吸顶灯");
  ASSERT_FALSE(tvClient.empty() || lightClient.empty() || spare.empty() || tv.empty() || light.empty())
      << tvClient << " " << lightClient << " " << spare << " " << tv << " " << light;
  // The exact success reply: the JSON body, the hub's newline, then a space and the status.
  const std::string ok = "{\"ok\":true}\n 200";

  // Binding the TV to the spare client first, then to its own: the spare one lets go.
  EXPECT_EQ(h.Send("POST", "/api/v1/network/clients/" + spare + "/mark", R"({"as":"guest"})"), ok);
  // The spare client is first marked guest and bound to the TV. Binding the TV's own client next
  // must release it; the check below shows both the binding and the guest mark are gone.
  EXPECT_EQ(h.Send("POST", "/api/v1/network/clients/" + spare + "/bind", R"({"device":")" + tv + "\"}"), ok);
  EXPECT_EQ(h.Send("POST", "/api/v1/network/clients/" + tvClient + "/bind", R"({"device":")" + tv + "\"}"), ok);
  EXPECT_EQ(h.Send("POST", "/api/v1/network/clients/" + lightClient + "/bind", R"({"device":")" + light + "\"}"), ok);
  EXPECT_EQ(pyCheck(body(h.Send("GET", "/api/v1/network/clients/" + spare)), R"PY(
assert d["bindStatus"] == "UNKNOWN" and "device" not in d and d.get("guest", False) is False, d
)PY"),
            "ok\n");
  // Putting apnode in ACCESS_POINT mode is what makes the later route through it fail with a 400.
  EXPECT_EQ(h.Send("PUT", "/api/v1/network/nodes/apnode/mode", R"({"mode":"ACCESS_POINT"})"), ok);
  // Assigning the living room here gives the later incident its "living" room and matches the
  // guest's allowed rooms.
  EXPECT_EQ(h.Send("PUT", "/api/v1/network/nodes/apnode/room", R"({"room":"living"})"), ok);

  // The owner's overview.
  EXPECT_EQ(pyCheck(body(h.Send("GET", "/api/v1/network")), R"PY(
s = d["summary"]
assert list(s) == ["providers", "internet", "router", "accessPointsUp", "accessPoints", "clientsOnline", "clients", "boundDevices", "issues"], s
assert s == {"providers": 1, "internet": "ok", "router": "ok", "accessPointsUp": 2, "accessPoints": 2, "clientsOnline": 3, "clients": 3, "boundDevices": 2, "issues": s["issues"]}, s
assert d["local"] is True and d["undoAvailable"] is True and d["privacy"]["en"].startswith("Network information stays"), d
assert [n["node"] for n in d["topology"]] == ["main", "side", "apnode"], d["topology"]
)PY"),
            "ok\n");

  // The owner sees the TV's client with its address; a member without it; a guest not at all.
  EXPECT_EQ(pyCheck(body(h.Send("GET", "/api/v1/network/devices/" + tv)), R"PY(
assert d["bound"] is True and d["client"]["mac"] == "02:00:00:00:00:01" and d["client"]["hostnames"] == ["tv-box"], d
assert d["client"]["signal"] == "fair" and d["accessPoint"]["name"] == "Living AP", d
)PY"),
            "ok\n");

  // Both devices go offline and so does their access point.
  EXPECT_EQ(h.hub().Command("state media_player.living_tv unavailable"), "ok");
  // Both home entities go unavailable, and the next publish drops ap-living and the two clients.
  // Together these make the shared-path incident.
  EXPECT_EQ(h.hub().Command("state light.living_ceiling unavailable"), "ok");
  ASSERT_EQ(h.Publish(false, false).substr(0, 2), "ok");
  // The incident lists affected devices in sorted id order, so the expected names are joined in
  // that order.
  const std::string ids = "ids = sorted([\"" + tv + "\", \"" + light + "\"])\n";
  EXPECT_EQ(pyCheck(body(h.Send("GET", "/api/v1/network/incidents")), ids + R"PY(
inc = [i for i in d["incidents"] if i["key"] == "net:ap:ap-living"]
assert len(inc) == 1, d["incidents"]
i = inc[0]
names = {")PY" + tv + R"PY(": "客厅电视", ")PY" + light + R"PY(": "客厅吸顶灯"}
assert i["kind"] == "shared_path" and i["severity"] == "important" and i["room"] == "living", i
assert i["what"]["en"] == "2 devices are offline: " + ", ".join(names[x] for x in ids) + ". All are connected through access point “Living AP” (客厅), which is also unavailable; Internet: healthy. Evidence suggests the shared network path is the likely common cause. Check that access point's power and cable first.", i["what"]["en"]
assert i["what"]["zh"] == "2 个设备离线：" + "、".join(names[x] for x in ids) + "。它们都连在接入点「Living AP」（客厅）上，这个接入点也不可用；互联网：正常。证据表明共同的网络路径很可能是原因。可以先检查这个接入点的电源和网线。", i["what"]["zh"]
assert [a["device"] for a in i["affected"]] == ids, i["affected"]
assert [e["en"] for e in i["healthy"]] == ["The Internet is up", "1 other access points are up"], i["healthy"]
assert "score" not in i and "action" not in i and "ref" not in i, i
)PY"),
            "ok\n");
  // The first three characters of the attention reply are dropped so that the rest parses as JSON.
  EXPECT_EQ(pyCheck(h.hub().Command("attention").substr(3), R"PY(
net = [a for a in d if a["key"] == "net:ap:ap-living"]
assert len(net) == 1 and net[0]["notify"] is True and net[0]["kind"] == "network", d
assert net[0]["action"] == "open_network" and net[0]["ref"] == "ap-living", net[0]
)PY"),
            "ok\n");
  // The device view carries the same shared-path explanation, with evidence from both the router
  // and the access point.
  EXPECT_EQ(pyCheck(body(h.Send("GET", "/api/v1/network/devices/" + tv)), R"PY(
assert d["functionalOnline"] is False and d["client"]["mac"] == "02:00:00:00:00:01", d
assert d["explanation"]["kind"] == "shared_path", d["explanation"]
assert [e["en"] for e in d["explanation"]["evidence"]] == ["The router sees it disconnected", "Access point “Living AP” is unavailable"], d
)PY"),
            "ok\n");
  const std::string member = h.Member(R"({"name":"kid","password":"member-pass"})", "kid");
  const std::string seen = h.Send("GET", "/api/v1/network/devices/" + tv, "", member);
  EXPECT_TRUE(seen.ends_with(" 200")) << seen;
  // The member still sees the binding and the explanation, but no MAC, address, hostname or the
  // client's hostname text anywhere in the reply.
  EXPECT_EQ(pyCheck(body(seen), R"PY(
assert d["bound"] is True and d["explanation"]["kind"] == "shared_path", d
text = json.dumps(d, ensure_ascii=False)
for secret in ("mac", "192.168", "hostnames", "tv-box"):
    assert secret not in text, secret
)PY"),
            "ok\n");
  // The guest is limited to the living room and expires far in the future, so the 403 comes from
  // the guest role and not from expiry or room scope.
  const std::string guest = h.Member(
      R"({"name":"visitor","password":"member-pass","guest":true,"rooms":["living"],"expiresAt":"2999-01-01T00:00:00Z"})",
      "visitor");
  const std::string refused = h.Send("GET", "/api/v1/network/devices/" + tv, "", guest);
  EXPECT_TRUE(refused.ends_with(" 403")) << refused;
  // The refusal itself must not leak the MAC.
  EXPECT_EQ(refused.find("mac"), std::string::npos) << refused;

  // Routing: an access point cannot route; the side router is recorded, not applied.
  EXPECT_EQ(h.Send("PUT", "/api/v1/network/clients/" + tvClient + "/route", R"({"node":"apnode"})"),
            R"({"error":{"code":"bad_request","message":"Living AP cannot do policy routing in ACCESS_POINT mode"}})"
            "\n 400");
  // The side router is accepted as a route but only recorded, because network write actions are
  // off.
  EXPECT_EQ(h.Send("PUT", "/api/v1/network/clients/" + tvClient + "/route", R"({"node":"side"})"),
            R"({"ok":true,"applied":false,"note":"recorded as your intent; network write actions are off, so nothing changed on the network"})"
            "\n 200");
  // The declared path goes through the side router, so its gateway is the side router's LAN
  // address 192.168.1.2. The status shows the route is declared but not in effect.
  EXPECT_EQ(pyCheck(body(h.Send("GET", "/api/v1/network/clients/" + tvClient + "/path")), R"PY(
p = d["path"]
assert [(s["kind"], s["name"]) for s in p["steps"]] == [("client", "客厅电视"), ("access_point", "Living AP"), ("bypass_router", "OpenWrt"), ("gateway", "192.168.1.1"), ("internet", "Internet")], p["steps"]
assert p["status"] == "DECLARED_NOT_APPLIED" and p["gateway"] == "192.168.1.2", p
assert d["conclusion"] == p["note"] and "not in effect" in p["note"]["en"], d
assert d["facts"][0]["en"] == "This network client is confirmed as a Tarvel device", d["facts"]
)PY"),
            "ok\n");

  // A pause preview names the rules that mention the TV and changes nothing.
  const std::string rule = R"({"id":"tv-night","name":"TV night","enabled":true,
    "trigger":{"kind":"room_occupied","roomId":"living"},
    "actions":[{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn","params":{"after":")" + tv + R"("}}]})";
  // The rule names the TV's device id inside its action params; this is what makes the pause
  // preview list "TV night" among the affected automations.
  const std::string put = h.Send("PUT", "/api/v1/live/automations/tv-night", rule);
  ASSERT_TRUE(put.ends_with(" 200")) << put;
  // Snapshot taken before the preview; the comparison afterwards shows the preview persisted
  // nothing.
  const std::string before = h.File();
  EXPECT_EQ(pyCheck(body(h.Send("POST", "/api/v1/network/actions/preview",
                                R"({"intent":"pause_internet","client":")" + tvClient + R"(","minutes":30})")),
                    R"PY(
assert d["durationMinutes"] == 30 and d["executes"] is False and d["available"] is False and d["risk"] == "medium", d
assert d["client"] == {"id": ")PY" + tvClient + R"PY(", "name": "客厅电视"}, d["client"]
assert d["device"]["name"] == "客厅电视" and d["automations"] == ["TV night"], d
assert d["rollback"] == {"intent": "resume_internet", "client": ")PY" + tvClient + R"PY("}, d["rollback"]
)PY"),
            "ok\n");
  EXPECT_EQ(h.File(), before);
}

TEST(HubdevNetworkOwner, BadRequestsChangeNothing) {
  OwnerHub h;
  ASSERT_TRUE(h.hub().Serving());
  ASSERT_EQ(h.Publish(true, true).substr(0, 2), "ok");
  const std::string client = h.Client("02:00:00:00:00:01"), tv = h.Device("客厅电视");
  ASSERT_FALSE(client.empty() || tv.empty()) << client << " " << tv;
  // The room is set before the snapshot, so the final check can show that the bad room requests
  // left it as "living".
  EXPECT_EQ(h.Send("PUT", "/api/v1/network/nodes/apnode/room", R"({"room":"living"})"), "{\"ok\":true}\n 200");
  const std::string before = h.File();
  // Builds the exact error reply: one JSON line, a space, then the status.
  auto error = [](const std::string& code, const std::string& message, int status) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n " + std::to_string(status);
  };
  const std::string bad = "bad_request";
  // Each case is a request and its whole expected reply. Refusals differ by route: an unknown
  // client is a 404 on bind, get and path, but a 400 on mark and preview.
  struct Case {
    std::string method, path, body, want;
  } cases[] = {
      {"POST", "/api/v1/network/clients/" + client + "/bind", "{}", error(bad, "device is required", 400)},
      {"POST", "/api/v1/network/clients/" + client + "/bind", "[1", error(bad, "device is required", 400)},
      {"POST", "/api/v1/network/clients/" + client + "/bind", R"({"device":"nothing"})",
       error("not_found", "no such device", 404)},
      {"POST", "/api/v1/network/clients/nc_000000000000/bind", R"({"device":")" + tv + "\"}",
       error("not_found", "no such network client", 404)},
      {"POST", "/api/v1/network/clients/nc_000000000000/mark", R"({"as":"guest"})",
       error(bad, "no such network client", 400)},
      {"POST", "/api/v1/network/clients/" + client + "/mark", R"({"as":"vip"})",
       error(bad, "as must be guest, ignore or known", 400)},
      {"PUT", "/api/v1/network/nodes/apnode/room", R"({"room":"attic"})", error(bad, "no such room", 400)},
      {"POST", "/api/v1/network/actions/preview", R"({"intent":"reboot"})",
       error(bad, "intent must be pause_internet, resume_internet, guest_wifi_on, guest_wifi_off or reboot_router", 400)},
      {"POST", "/api/v1/network/actions/preview", R"({"intent":"pause_internet","client":"nc_000000000000"})",
       error(bad, "no such network client", 400)},
      {"GET", "/api/v1/network/clients/nc_000000000000", "", error("not_found", "no such network client", 404)},
      {"GET", "/api/v1/network/clients/nc_000000000000/path", "", error("not_found", "no such network client", 404)},
      {"PUT", "/api/v1/network/clients/" + client + "/route", R"({"node":"nowhere"})", error(bad, "no such network node", 400)},
      {"GET", "/api/v1/network/devices/nothing", "", error("not_found", "no such device", 404)},
  };
  // Replies are compared whole, so both the code and the message text must match.
  for (const Case& c : cases) EXPECT_EQ(h.Send(c.method, c.path, c.body), c.want) << c.method << " " << c.path;
  // An undecodable room body keeps the room.
  const std::string undecodable = h.Send("PUT", "/api/v1/network/nodes/apnode/room", "{not json");
  // Only the error code and the 400 are checked here, since the parser's message is not fixed.
  EXPECT_TRUE(undecodable.starts_with(R"({"error":{"code":"bad_request")") && undecodable.ends_with(" 400")) << undecodable;
  // A body of 2 MiB is refused before anything changes.
  const std::string big = h.hub().data + "/../big.json";
  // 2 << 20 is 2,097,152 bytes of padding, 2 MiB. The body goes through a file and `--data-binary
  // @file` because it is too large to pass as an argument.
  ASSERT_TRUE(base::WriteFileAtomic(big, R"({"device":")" + tv + R"(","pad":")" + std::string(2 << 20, 'x') + "\"}").ok());
  const std::string huge = h.hub().Curl("-X POST -w ' %{http_code}' -H 'Content-Type: application/json' --data-binary @" +
                                        shellQuote(big) + " " +
                                        shellQuote(h.hub().url + "/api/v1/network/clients/" + client + "/bind"));
  // Only the tail is checked; the output is cut to 200 characters in case of failure.
  EXPECT_TRUE(huge.ends_with(" 413")) << huge.substr(0, 200);
  // After every refused request, the persisted state is byte-for-byte what it was.
  EXPECT_EQ(h.File(), before);
  // A bound-device count of zero shows that no bind went through, including the oversized one that
  // named the real TV. Node index 2 is apnode, the third node of the observation, and its room is
  // still "living".
  EXPECT_EQ(pyCheck(body(h.Send("GET", "/api/v1/network")), R"PY(
assert d["summary"]["boundDevices"] == 0, d["summary"]
assert [p["nodes"][2].get("room") for p in d["providers"]] == ["living"], d["providers"]
)PY"),
            "ok\n");
  // A change that cannot be saved is said so; it stays in memory.
  ASSERT_TRUE(base::RemoveAll(h.hub().data + "/plugins/network.json").ok());
  // A directory with a child now sits at the state file's path, so saving it fails and the mark
  // must answer save_failed with status 500.
  ASSERT_TRUE(base::MkdirAll(h.hub().data + "/plugins/network.json/x", 0700).ok());
  const std::string unsaved = h.Send("POST", "/api/v1/network/clients/" + client + "/mark", R"({"as":"known"})");
  EXPECT_TRUE(unsaved.starts_with(R"({"error":{"code":"save_failed",)") && unsaved.ends_with(" 500")) << unsaved;
}

TEST(HubdevNetworkOwner, InternetDownThenTheProviderUnreachable) {
  OwnerHub h;
  ASSERT_TRUE(h.hub().Serving());
  // This provider id is the same as kProvider. With the WAN down but the provider reachable, the
  // only incident is a wan_down notice keyed by that provider.
  ASSERT_EQ(h.hub().Command(R"(network lab:router {"reachable":true,"wan":{"up":false}})").substr(0, 2), "ok");
  EXPECT_EQ(pyCheck(body(h.Send("GET", "/api/v1/network/incidents")), R"PY(
assert [(i["key"], i["kind"], i["severity"]) for i in d["incidents"]] == [("net:wan:lab:router", "wan_down", "notice")], d
assert d["incidents"][0]["evidence"] == [{"zh": "路由器报告外网（WAN）断开", "en": "The router reports its Internet (WAN) link down"}], d
)PY"),
            "ok\n");
  // Once the provider is unreachable, the WAN incident gives way to a single provider_unavailable
  // incident, and the router summary reads "unreachable".
  ASSERT_EQ(h.hub().Command(R"(network lab:router {"reachable":false})").substr(0, 2), "ok");
  // Characters 11 to 15 of an ISO-8601 lastOk timestamp hold the hours and minutes, which must
  // equal the HH:MM at the end of the evidence text.
  EXPECT_EQ(pyCheck(body(h.Send("GET", "/api/v1/network")), R"PY(
import re
inc = d["incidents"]
assert [i["kind"] for i in inc] == ["provider_unavailable"], inc
ev = inc[0]["evidence"][0]["en"]
assert re.fullmatch(r"Last successful read: \d\d:\d\d", ev), ev
assert ev[-5:] == d["providers"][0]["lastOk"][11:16], (ev, d["providers"][0]["lastOk"])
assert d["summary"]["router"] == "unreachable" and d["summary"]["issues"] == 1, d["summary"]
)PY"),
            "ok\n");
}

}  // namespace
}  // namespace tarvel
