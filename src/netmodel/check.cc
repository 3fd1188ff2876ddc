/*
 * Builds the owner's network check as JSON objects whose title and text fields hold Chinese and
 * English via textJson. checkLines turns one CheckFacts into ordered status lines: internet, dns
 * and openwrt always appear, and main_router, wifi and devices appear only when their facts apply.
 * checkDocument recomputes those lines, counts the fail and warn ones into an issue count and a
 * verdict, and attaches the caller's findings and diagnosis unchanged. diagnoseInternet works
 * separately: it tests a fixed order of rules over the probe flags, incident kinds, deployment
 * profiles and offline device names, and returns the diagnosis of the first rule that holds.
 */
#include "netmodel/check.h"

#include <map>

#include "netmodel/incidents.h"
#include "netmodel/paths.h"

namespace tarvel::netmodel {

namespace {

using intel::Text;

// Builds one check line {id, status, title, text}; status here is ok, fail, warn or skipped, and
// only fail and warn count as issues in checkDocument.
base::Json line(const std::string& id, const std::string& status, const Text& title, const Text& text) {
  base::Json j = base::Json::Object();
  j.Set("id", id);
  j.Set("status", status);
  j.Set("title", textJson(title));
  j.Set("text", textJson(text));
  return j;
}

// Decimal text of a count, used inside the sentences.
std::string n(std::size_t v) { return std::to_string(v); }

// A missing key, or a value Int64 cannot give, reads as 0: no accessPoints omits the Wi-Fi line,
// and no accessPointsUp counts every access point as down.
std::int64_t intMember(const base::Json& j, const char* key) {
  const base::Json* v = j.Find(key);
  return v != nullptr ? v->Int64().value_or(0) : 0;
}

// No separator before the first part; an empty vector gives "", so a profile-less OpenWrt line
// reads "OpenWrt 正常（）。".
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// The upstream gateway of the last profile that has one.
std::string lastGateway(const std::vector<NetDeploymentProfile>& profiles) {
  std::string gw;
  for (const NetDeploymentProfile& p : profiles)
    if (!p.UpstreamGateway.empty()) gw = p.UpstreamGateway;
  return gw;
}

// Builds {area, title, text, next, evidence, oneTapFix}; evidence is always an array, possibly
// empty, and oneTapFix is always false here.
base::Json diagnosis(const std::string& area, const Text& title, const Text& text, const Text& next,
                     const std::vector<Text>& evidence) {
  base::Json j = base::Json::Object();
  j.Set("area", area);
  j.Set("title", textJson(title));
  j.Set("text", textJson(text));
  j.Set("next", textJson(next));
  base::Json ev = base::Json::Array();
  for (const Text& t : evidence) ev.Push(textJson(t));
  j.Set("evidence", std::move(ev));
  j.Set("oneTapFix", false);
  return j;
}

}  // namespace

base::Json checkLines(const CheckFacts& f) {
  base::Json out = base::Json::Array();
  // The same flag decides the internet line, whether DNS failure is reported or skipped, and
  // whether the main router is ok or warned.
  const bool internet = f.probe.internet;
  const Text internetTitle{"互联网", "Internet"};
  out.Push(internet ? line("internet", "ok", internetTitle, {"这台 Tarvel 能连上互联网。", "This Tarvel can reach the Internet."})
                    : line("internet", "fail", internetTitle,
                           {"这台 Tarvel 连不上互联网。", "This Tarvel cannot reach the Internet."}));

  const Text dnsTitle{"域名解析（DNS）", "DNS"};
  // probe.probed is not consulted here: an unresolved name is a fail only while the Internet is
  // up, because otherwise a DNS failure cannot be told apart from the outage.
  if (f.probe.dns)
    out.Push(line("dns", "ok", dnsTitle, {"网址能正常解析。", "Web addresses resolve normally."}));
  else if (internet)
    out.Push(line("dns", "fail", dnsTitle,
                  {"能连上互联网，但网址解析失败：通常是 DNS 设置的问题。",
                   "The Internet is reachable but web addresses do not resolve: usually a DNS setting."}));
  else
    out.Push(line("dns", "skipped", dnsTitle, {"互联网不通，暂时无法检查。", "Cannot check while the Internet is down."}));

  const Text openwrtTitle{"OpenWrt", "OpenWrt"};
  // Only the exact string "unreachable" fails the OpenWrt line; a missing or non-string router
  // member falls through to ok.
  const base::Json* router = f.summary.Find("router");
  // Tested first, so with no providers the line is skipped even if the summary says unreachable.
  if (f.providers == 0) {
    out.Push(line("openwrt", "skipped", openwrtTitle, {"还没有连接 OpenWrt。", "No OpenWrt connected yet."}));
  } else if (router != nullptr && router->is_string() && router->string_value() == "unreachable") {
    out.Push(line("openwrt", "fail", openwrtTitle,
                  {"Tarvel 连不上 OpenWrt：网络信息暂时不可用，智能家居不受影响。",
                   "Tarvel cannot reach OpenWrt: network information is unavailable for now; the smart home is not "
                   "affected."}));
  } else {
    // Roles follow profile order and come from modeLabelZH, so only the Chinese text lists them;
    // the English text stays "OpenWrt is fine."
    std::vector<std::string> roles;
    for (const NetDeploymentProfile& p : f.profiles) roles.push_back(modeLabelZH(p.Mode));
    out.Push(line("openwrt", "ok", openwrtTitle, {"OpenWrt 正常（" + join(roles, "、") + "）。", "OpenWrt is fine."}));
  }

  // Without any profile gateway the main_router line is absent; with one, a down Internet gives
  // warn rather than fail, since the router is only suspected.
  if (const std::string gw = lastGateway(f.profiles); !gw.empty()) {
    const Text title{"主路由器", "Main router"};
    out.Push(internet ? line("main_router", "ok", title,
                             {"主路由器（" + gw + "）在管理家里的上网，工作正常。",
                              "The main router (" + gw + ") runs the home's Internet and works."})
                      : line("main_router", "warn", title,
                             {"主路由器（" + gw + "）可能连不上互联网。",
                              "The main router (" + gw + ") may not reach the Internet."}));
  }

  // The Wi-Fi line appears only when the summary reports at least one access point.
  if (const std::int64_t total = intMember(f.summary, "accessPoints"); total > 0) {
    const std::int64_t up = intMember(f.summary, "accessPointsUp");
    const std::size_t t = static_cast<std::size_t>(total);
    // Clamped at 0 when more are up than exist; total 3 with accessPointsUp absent gives up 0 and
    // down 3.
    const std::size_t down = up >= total ? 0 : static_cast<std::size_t>(total - up);
    const Text title{"Wi-Fi", "Wi-Fi"};
    out.Push(down == 0 ? line("wifi", "ok", title,
                              {n(t) + " 个 Wi-Fi 接入点都正常。", "All " + n(t) + " Wi-Fi access points are up."})
                       : line("wifi", "fail", title,
                              {n(t) + " 个接入点里有 " + n(down) + " 个不可用。",
                               n(down) + " of " + n(t) + " access points are down."}));
  }

  // The devices line appears only with linked devices; any offline one gives warn.
  if (f.linked > 0) {
    const Text title{"重要设备", "Important devices"};
    out.Push(f.offline == 0 ? line("devices", "ok", title,
                                   {"关联的 " + n(f.linked) + " 个设备都在线。",
                                    "All " + n(f.linked) + " linked devices are online."})
                            : line("devices", "warn", title,
                                   {"关联的设备里有 " + n(f.offline) + " 个离线。",
                                    n(f.offline) + " linked devices are offline."}));
  }
  return out;
}

base::Json checkDocument(const CheckFacts& f, base::Json findings, base::Json diag) {
  base::Json checks = checkLines(f);
  std::int64_t issues = 0;
  for (const base::Json& c : checks.items()) {
    const std::string& st = c["status"].string_value();
    // The bool adds 1 for each fail or warn line; ok and skipped add nothing.
    issues += st == "fail" || st == "warn";
  }
  base::Json out = base::Json::Object();
  out.Set("checks", std::move(checks));
  out.Set("issues", issues);
  const std::string count = std::to_string(issues);
  // The English verdict always uses "issues", so one problem reads "We found 1 issues."
  out.Set("verdict", textJson(issues > 0 ? Text{"发现 " + count + " 个问题。", "We found " + count + " issues."}
                                         : Text{"一切正常。", "Everything looks good."}));
  out.Set("findings", std::move(findings));
  out.Set("diagnosis", std::move(diag));
  return out;
}

base::Json diagnoseInternet(const ProbeResult& probe, const std::vector<NetIncident>& incidents,
                            const std::vector<NetDeploymentProfile>& profiles,
                            const std::vector<std::string>& offlineLinked) {
  // emplace keeps the first incident of each kind, so a duplicate kind never replaces the one
  // whose texts shared_path passes on.
  std::map<std::string, const NetIncident*> first;
  for (const NetIncident& i : incidents) first.emplace(i.Kind, &i);
  auto has = [&first](const char* kind) { return first.count(kind) > 0; };
  bool primary = false;
  // True if any profile is a primary router; that blocks the main_router rule below.
  for (const NetDeploymentProfile& p : profiles) primary = primary || p.Mode == "PRIMARY_ROUTER";
  const std::string gw = lastGateway(profiles);

  // A WAN-down incident wins before any probe flag is looked at, even while the Internet probe
  // succeeds.
  if (has("wan_down"))
    return diagnosis("isp", {"宽带问题", "Internet problem"},
                     {"路由器正常，但它连不上互联网。", "Your router is reachable, but it cannot reach the Internet."},
                     {"问题很可能在宽带或光猫这一侧；不建议改动 Tarvel 或路由器设置。可以看看光猫指示灯，或联系宽带运营商。",
                      "The likely area is the broadband line or modem; no Tarvel or router changes are recommended. "
                      "Check the modem's lights or contact your provider."},
                     {{"路由器报告外网（WAN）断开", "The router reports its WAN link down"}});
  // Blames the main router only for a probed outage with a known gateway, no primary-router
  // profile and no provider outage; a primary router or an unreachable provider leaves the case to
  // later rules.
  if (probe.probed && !probe.internet && !gw.empty() && !primary && !has("provider_unavailable"))
    return diagnosis("main_router", {"主路由器或宽带问题", "Main router or broadband problem"},
                     {"OpenWrt 正常，但家里的主路由器（" + gw + "）没能把网络连出去。",
                      "OpenWrt is fine, but the home's main router (" + gw + ") is not getting out to the Internet."},
                     {"检查主路由器和光猫；OpenWrt 是旁路由，不负责全家的上网。",
                      "Check the main router and the modem; OpenWrt is a side router and does not carry the whole "
                      "home's Internet."},
                     {{"这台 Tarvel 连不上互联网", "This Tarvel cannot reach the Internet"},
                      {"OpenWrt 可以访问", "OpenWrt is reachable"}});
  // Needs the Internet up; an unreachable provider during an outage falls through to shared_path
  // or unknown.
  if (has("provider_unavailable") && probe.internet)
    return diagnosis("openwrt", {"OpenWrt 连不上", "OpenWrt unreachable"},
                     {"互联网正常，但 Tarvel 连不上 OpenWrt。", "The Internet works, but Tarvel cannot reach OpenWrt."},
                     {"可能是 OpenWrt 在重启，或者它的地址/密码变了。智能家居不受影响。",
                      "OpenWrt may be restarting, or its address or password changed. The smart home is not affected."},
                     {});
  if (probe.probed && probe.internet && !probe.dns)
    return diagnosis("dns", {"DNS 问题", "DNS problem"},
                     {"能连上互联网，但网址解析失败。", "The Internet is reachable, but web addresses do not resolve."},
                     {"通常是 DNS 设置的问题。查看「高级」里的 DNS 设置，或暂时改回自动。",
                      "Usually a DNS setting. Look at DNS in Advanced, or switch it back to automatic for now."},
                     {});
  // has() has just confirmed the key, so first[] finds the stored pointer; the incident's own
  // title, text, check and evidence are passed through.
  if (has("shared_path")) {
    const NetIncident& i = *first["shared_path"];
    return diagnosis("access_point", i.Title, i.What, i.SafeCheck, i.Evidence);
  }
  // Reached for a probed outage that no earlier rule explains.
  if (probe.probed && !probe.internet)
    return diagnosis("unknown", {"连不上互联网", "No Internet"},
                     {"这台 Tarvel 连不上互联网，但从现有信息看不出是哪一段出了问题。",
                      "This Tarvel cannot reach the Internet, and the information available does not show which part "
                      "failed."},
                     {"先看主路由器和光猫是否正常。", "Check the main router and modem first."}, {});
  // Offline devices matter only once every network rule has passed; names are joined with "、" in
  // Chinese and ", " in English.
  if (!offlineLinked.empty())
    return diagnosis("device", {"个别设备问题", "A single device"},
                     {"网络正常，只是个别设备离线：" + join(offlineLinked, "、"),
                      "The network is fine; only some devices are offline: " + join(offlineLinked, ", ")},
                     {"在设备详情里看「为什么离线」。", "Open the device to see why it is offline."}, {});
  // With nothing found, next is empty in both languages.
  return diagnosis("none", {"网络正常", "The network looks fine"},
                   {"没有发现网络问题。", "No network problem was found."}, {"", ""}, {});
}

}  // namespace tarvel::netmodel
