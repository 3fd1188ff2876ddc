/*
 * Reports one home device's network state as JSON. deviceNetworkState copies, inside World::Read,
 * the confirmed client bound to the device, the LIKELY clients that suggest it, its provider's
 * reachability and its access point. It then renders those copies outside the read and passes them
 * to explainConnectivity. That function picks one kind and sentence from a fixed order of cases
 * and collects evidence lines. signalWord turns RSSI into a word.
 */
#include "netmodel/devstate.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json_record.h"
#include "intel/shared.h"
#include "netmodel/incidents.h"

namespace tarvel::netmodel {

namespace {

using intel::Text;

// Writes the time with base::ToJson and parses the text back into a Json value; a failure at
// either step gives a default Json.
base::Json timeJson(const base::Time& t) {
  base::Result<std::string> s = base::ToJson(t, base::JsonWriteOptions{.final_newline = false});
  return s.ok() ? base::ParseJson(*s).value_or(base::Json()) : base::Json();
}

}  // namespace

// Thresholds in dBm: -60 and above good, -61 to -70 fair, -71 to -77 weak, below -77 poor; for
// example -72 is weak.
std::string signalWord(int rssi) {
  if (rssi >= -60) return "good";
  if (rssi >= -70) return "fair";
  if (rssi >= -77) return "weak";
  return "poor";
}

base::Json explainConnectivity(bool functionalOnline, const NetClient* client, const NetAP* ap, bool providerReachable,
                               const LastAction& last, const base::TimeZone& zone) {
  // Any non-empty outcome other than the two success values counts as failed; an empty outcome
  // means no action.
  const bool failed =
      !last.Outcome.empty() && last.Outcome != "success_verified" && last.Outcome != "success_unverified";
  base::Json evidence = base::Json::Array();
  // The failed-action line is pushed first, so it leads the evidence of every kind, including
  // unknown and no_data.
  if (failed) {
    const std::string at = clockText(last.At, zone);
    evidence.Push(textJson({"最近一次操作结果：" + last.Outcome + "（" + at + "）",
                        "Last action result: " + last.Outcome + " (" + at + ")"}));
  }
  std::string kind;
  Text t;
  // An unbound device is unknown before reachability is considered, and gets no router evidence.
  if (client == nullptr) {
    kind = "unknown";
    t = {"Tarvel 还不知道这个设备对应哪个网络客户端，网络信息无法解释它的状态。可以在「家庭网络」页把它关联起来。",
         "Tarvel does not know which network client this device is, so network information cannot explain its state. "
         "Link it on the Home network page."};
  } else if (!providerReachable) {
    // Without provider data no router or access-point evidence is added.
    kind = "no_data";
    t = {"网络信息暂时不可用（连不上路由器），无法判断网络是否是原因。",
         "Network information is unavailable (the router cannot be reached), so Tarvel cannot tell whether the network "
         "is involved."};
  } else {
    evidence.Push(textJson(client->Online ? Text{"路由器看到它在线", "The router sees it connected"}
                                      : Text{"路由器看到它已断开", "The router sees it disconnected"}));
    if (ap != nullptr)
      evidence.Push(textJson(ap->Up ? Text{"接入点「" + ap->Name + "」正常", "Access point “" + ap->Name + "” is up"}
                                : Text{"接入点「" + ap->Name + "」不可用", "Access point “" + ap->Name + "” is unavailable"}));
    // Cases are tried in order: offline with a known down access point blames the path; offline
    // and not working in the hub suggests the device left; offline but controllable says telemetry
    // lags; an online client never blames Wi-Fi.
    if (!client->Online && ap != nullptr && !ap->Up) {
      kind = "shared_path";
      t = {"它所连的接入点「" + ap->Name + "」不可用；证据表明网络路径很可能是原因。",
           "The access point it uses, “" + ap->Name + "”, is unavailable; evidence suggests the network path is the "
           "likely cause."};
    } else if (!client->Online && !functionalOnline) {
      kind = "device_left_network";
      t = {"设备离开了网络，而它的接入点正常：更可能是设备这一侧（断电、超出范围），不是整个网络。",
           "The device left the network while its access point is fine: more likely the device side (power, out of "
           "range) than the network."};
    } else if (!client->Online) {
      kind = "telemetry_disagrees";
      t = {"Tarvel 能控制它，但路由器显示它已断开：网络信息可能滞后。",
           "Tarvel can control it, but the router shows it disconnected: the network information may be behind."};
    } else if (!functionalOnline) {
      kind = "device_side";
      t = {"它仍连在网络上，所以不太可能是 Wi-Fi 的问题；更可能是设备本身或它的集成。",
           "It is still connected to the network, so Wi-Fi is unlikely to be the cause; more likely the device itself or "
           "its integration."};
    } else if (failed) {
      // A failed action on an online, working device also points to the device side.
      kind = "device_side";
      t = {"网络连接正常，操作仍然失败：不要怪 Wi-Fi，更可能是设备或集成的问题。",
           "The network connection is fine but the action failed: not Wi-Fi; more likely the device or its "
           "integration."};
    } else {
      kind = "healthy";
      t = {"设备和它的网络连接都正常。", "The device and its network connection are both fine."};
    }
  }
  base::Json out = base::Json::Object();
  out.Set("kind", kind);
  out.Set("text", textJson(t));
  out.Set("evidence", std::move(evidence));
  return out;
}

base::Json deviceNetworkState(const World& w, const DeviceFacts& device, bool detail, const LastAction& last,
                              const base::TimeZone& zone) {
  // Holds copies so nothing refers into the world after the read returns.
  struct Copy {
    std::optional<NetClient> bound;
    std::vector<std::string> suggested;
    bool reachable = true;
    std::optional<NetAP> ap;
  };
  Copy c = w.Read([&](const NetDoc& doc) {
    Copy c;
    for (const auto& [id, client] : doc.Clients) {
      // Only the first CONFIRMED client for the device, in map order, is kept.
      if (client.BindStatus == "CONFIRMED" && client.Device == device.ID && !c.bound) c.bound = client;
      if (client.BindStatus == "LIKELY" && client.Suggestion == device.ID) c.suggested.push_back(id);
    }
    // reachable stays true when there is no bound client or its provider is missing; the access
    // point is matched only within that provider's observed list.
    if (c.bound)
      if (auto p = doc.Providers.find(c.bound->Provider); p != doc.Providers.end()) {
        c.reachable = p->second.Reachable;
        for (const NetAP& ap : p->second.Obs.APs)
          if (!c.ap && ap.ID == c.bound->AP) c.ap = ap;
      }
    return c;
  });
  // Sorted so the suggested list does not depend on map order.
  std::sort(c.suggested.begin(), c.suggested.end());

  base::Json out = base::Json::Object();
  out.Set("device", device.ID);
  out.Set("name", device.Name);
  out.Set("functionalOnline", device.Online);
  out.Set("bound", c.bound.has_value());
  out.Set("providerReachable", c.reachable);
  // suggestedClients is omitted when empty.
  if (!c.suggested.empty()) {
    base::Json list = base::Json::Array();
    for (const std::string& id : c.suggested) list.Push(id);
    out.Set("suggestedClients", std::move(list));
  }
  if (c.bound) {
    const NetClient& b = *c.bound;
    base::Json cl = base::Json::Object();
    cl.Set("id", b.ID);
    cl.Set("connection", b.Connection);
    cl.Set("online", b.Online);
    cl.Set("lastSeen", timeJson(b.LastSeen));
    cl.Set("reconnects24h", b.Reconnects);
    cl.Set("ssid", b.SSID);
    cl.Set("randomizedMac", b.RandomizedMAC);
    // rssi and signal appear only when the client reports a strength.
    if (b.RSSI) {
      cl.Set("rssi", *b.RSSI);
      cl.Set("signal", signalWord(*b.RSSI));
    }
    if (detail) {
      cl.Set("mac", b.MAC);
      cl.Set("ip", b.IP);
      base::Json hosts = base::Json::Array();
      for (const std::string& h : b.Hostnames) hosts.Push(h);
      cl.Set("hostnames", std::move(hosts));
    }
    out.Set("client", std::move(cl));
    // accessPoint appears only for a bound client whose access point was found.
    if (c.ap) {
      base::Json ap = base::Json::Object();
      ap.Set("id", c.ap->ID);
      ap.Set("name", c.ap->Name);
      ap.Set("up", c.ap->Up);
      ap.Set("band", c.ap->Band);
      out.Set("accessPoint", std::move(ap));
    }
  }
  // Passes pointers into c, which outlives the call, or null when absent.
  out.Set("explanation", explainConnectivity(device.Online, c.bound ? &*c.bound : nullptr, c.ap ? &*c.ap : nullptr,
                                             c.reachable, last, zone));
  return out;
}

}  // namespace tarvel::netmodel
