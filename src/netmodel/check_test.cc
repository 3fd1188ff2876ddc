/*
 * Tests the network check in two parts. A table of cases checks that diagnoseInternet picks its
 * area by rule order rather than incident order, followed by spot checks of the texts it builds. A
 * staged test then changes one CheckFacts through four scenarios and compares checkDocument's
 * lines as a compact "id=status" string, plus the issue count, verdict and chosen texts. The
 * helpers put the kind or mode into the fixtures' strings, so each output can be traced to its
 * input.
 */
#include "netmodel/check.h"

#include <gtest/gtest.h>

namespace tarvel::netmodel {
namespace {

// The kind is embedded in each English text, so an assertion can tell which incident's texts were
// passed through.
NetIncident incident(const std::string& kind) {
  NetIncident i;
  i.Kind = kind;
  i.Title = {"标题 " + kind, "title " + kind};
  i.What = {"什么", "what " + kind};
  i.SafeCheck = {"检查", "check " + kind};
  i.Evidence = {{"证据", "evidence " + kind}};
  return i;
}

// Node and Name derive from the mode; only Mode and UpstreamGateway affect the check code.
NetDeploymentProfile profile(const std::string& mode, const std::string& gateway) {
  NetDeploymentProfile p;
  p.Node = "n-" + mode;
  p.Name = "Node " + mode;
  p.Mode = mode;
  p.UpstreamGateway = gateway;
  return p;
}

TEST(DiagnoseInternet, FirstRowThatHoldsNamesTheArea) {
  // ProbeResult fields are in the order internet, dns, probed; none is a probe that ran and found
  // nothing.
  const ProbeResult none{false, false, true}, all{true, true, true}, noDNS{true, false, true};
  const std::vector<NetDeploymentProfile> side = {profile("BYPASS_ROUTER", "192.168.1.1")};
  const std::vector<NetDeploymentProfile> primary = {profile("PRIMARY_ROUTER", "100.64.0.1")};
  // Each row lists incident kinds in order; the first row lists wan_down last yet expects isp, and
  // the DNS row holds shared_path yet expects dns, because rule order decides.
  struct Case {
    const char* name;
    ProbeResult probe;
    std::vector<std::string> kinds;
    std::vector<NetDeploymentProfile> profiles;
    std::vector<std::string> offline;
    const char* area;
  } cases[] = {
      {"wan_down wins even online", all, {"weak_signal", "shared_path", "wan_down"}, side, {"Lamp"}, "isp"},
      {"side router, no Internet", none, {}, side, {}, "main_router"},
      {"primary router known", none, {}, primary, {}, "unknown"},
      {"provider down, Internet up", all, {"provider_unavailable"}, side, {}, "openwrt"},
      {"provider down, no Internet, shared path", none, {"provider_unavailable", "shared_path"}, side, {},
       "access_point"},
      {"provider down, no Internet", none, {"provider_unavailable"}, side, {}, "unknown"},
      {"names do not resolve", noDNS, {"shared_path"}, {}, {}, "dns"},
      {"offline linked device", all, {}, {}, {"Lamp", "TV"}, "device"},
      {"all fine", all, {"weak_signal"}, side, {}, "none"},
      {"not probed", ProbeResult{}, {}, side, {}, "none"},
  };
  // Every case also checks that oneTapFix is false and that evidence is an array, even when empty.
  for (const Case& c : cases) {
    std::vector<NetIncident> incidents;
    for (const std::string& k : c.kinds) incidents.push_back(incident(k));
    const base::Json d = diagnoseInternet(c.probe, incidents, c.profiles, c.offline);
    EXPECT_EQ(d["area"].string_value(), c.area) << c.name;
    EXPECT_FALSE(d["oneTapFix"].bool_value()) << c.name;
    EXPECT_TRUE(d["evidence"].is_array()) << c.name;
  }
  const base::Json gw = diagnoseInternet(none, {}, side, {});
  EXPECT_EQ(gw["text"]["en"].string_value(),
            "OpenWrt is fine, but the home's main router (192.168.1.1) is not getting out to the Internet.");
  EXPECT_EQ(gw["evidence"].items().size(), 2u);
  // The shared_path diagnosis passes the incident's Title, its SafeCheck as next and its Evidence.
  const base::Json ap = diagnoseInternet(none, {incident("shared_path")}, {}, {});
  EXPECT_EQ(ap["title"]["en"].string_value(), "title shared_path");
  EXPECT_EQ(ap["next"]["en"].string_value(), "check shared_path");
  EXPECT_EQ(ap["evidence"].items()[0]["en"].string_value(), "evidence shared_path");
  const base::Json dev = diagnoseInternet(all, {}, {}, {"Lamp", "TV"});
  EXPECT_EQ(dev["text"]["zh"].string_value(), "网络正常，只是个别设备离线：Lamp、TV");
  EXPECT_EQ(dev["text"]["en"].string_value(), "The network is fine; only some devices are offline: Lamp, TV");
  const base::Json fine = diagnoseInternet(all, {}, {}, {});
  EXPECT_EQ(fine["next"]["en"].string_value(), "");
  EXPECT_EQ(fine["next"]["zh"].string_value(), "");
}

// With up empty, accessPointsUp is left out, so intMember reads 0 and every access point counts as
// down.
base::Json summary(const std::string& router, int aps, std::optional<int> up) {
  base::Json s = base::Json::Object();
  s.Set("router", router);
  s.Set("accessPoints", static_cast<std::int64_t>(aps));
  if (up) s.Set("accessPointsUp", static_cast<std::int64_t>(*up));
  return s;
}

// Joins each line as "id=status" with single spaces, in line order.
std::string statuses(const base::Json& doc) {
  std::string out;
  for (const base::Json& c : doc["checks"].items())
    out += (out.empty() ? "" : " ") + c["id"].string_value() + "=" + c["status"].string_value();
  return out;
}

TEST(NetworkCheck, LinesVerdictAndCounts) {
  CheckFacts f;
  // Providers 0, no access points, no profiles and no linked devices leave only the three fixed
  // lines.
  f.probe = {true, true, true};
  f.summary = summary("ok", 0, std::nullopt);
  base::Json doc = checkDocument(f, base::Json::Array(), base::Json::Object());
  EXPECT_EQ(statuses(doc), "internet=ok dns=ok openwrt=skipped");
  EXPECT_EQ(doc["issues"].Int64(), 0);
  EXPECT_EQ(doc["verdict"]["en"].string_value(), "Everything looks good.");
  EXPECT_EQ(doc["checks"].items()[2]["text"]["en"].string_value(), "No OpenWrt connected yet.");

  // Providers without profiles: nothing between the brackets. One issue keeps the plural.
  f.providers = 1;
  // Internet up with DNS failing gives dns=fail; the empty profile list leaves empty brackets in
  // the OpenWrt text.
  f.probe = {true, false, true};
  doc = checkDocument(f, base::Json::Array(), base::Json::Object());
  EXPECT_EQ(statuses(doc), "internet=ok dns=fail openwrt=ok");
  EXPECT_EQ(doc["checks"].items()[2]["text"]["zh"].string_value(), "OpenWrt 正常（）。");
  EXPECT_EQ(doc["verdict"]["en"].string_value(), "We found 1 issues.");
  EXPECT_EQ(doc["verdict"]["zh"].string_value(), "发现 1 个问题。");

  // No Internet: DNS skipped, the main router of the last profile with a gateway warned,
  // access points down counted, offline linked devices warned.
  f.probe = {false, false, true};
  f.summary = summary("unreachable", 3, std::nullopt);
  f.profiles = {profile("BYPASS_ROUTER", "192.168.1.1"), profile("ACCESS_POINT", ""),
                profile("ROUTING_NODE", "192.168.1.254")};
  f.linked = 3;
  f.offline = 2;
  doc = checkDocument(f, base::Json::Array(), base::Json::Object());
  EXPECT_EQ(statuses(doc), "internet=fail dns=skipped openwrt=fail main_router=warn wifi=fail devices=warn");
  EXPECT_EQ(doc["issues"].Int64(), 5);
  const auto& lines = doc["checks"].items();
  EXPECT_EQ(lines[3]["text"]["en"].string_value(), "The main router (192.168.1.254) may not reach the Internet.");
  EXPECT_EQ(lines[4]["text"]["en"].string_value(), "3 of 3 access points are down.");
  EXPECT_EQ(lines[4]["text"]["zh"].string_value(), "3 个接入点里有 3 个不可用。");
  EXPECT_EQ(lines[5]["text"]["en"].string_value(), "2 linked devices are offline.");

  // Reachable OpenWrt lists the roles of every profile in order.
  f.probe = {true, true, true};
  // Profiles and linked=3 carry over from the previous stage; 2 of 2 access points are up and
  // nothing is offline, so all six lines are ok.
  f.summary = summary("ok", 2, 2);
  f.offline = 0;
  doc = checkDocument(f, base::Json::Array(), base::Json::Object());
  EXPECT_EQ(statuses(doc), "internet=ok dns=ok openwrt=ok main_router=ok wifi=ok devices=ok");
  EXPECT_EQ(doc["checks"].items().size(), 6u);
  EXPECT_EQ(doc["checks"].items()[2]["text"]["zh"].string_value(), "OpenWrt 正常（旁路由、接入点（AP）、路由节点）。");
  EXPECT_EQ(doc["checks"].items()[4]["text"]["en"].string_value(), "All 2 Wi-Fi access points are up.");
  EXPECT_EQ(doc["checks"].items()[5]["text"]["en"].string_value(), "All 3 linked devices are online.");
}

}  // namespace
}  // namespace tarvel::netmodel
