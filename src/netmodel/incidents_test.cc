/*
 * Exercises incidentsLocked on hand-built documents. It covers router pressure at and below each
 * limit, the provider and shared-path findings with their order and English texts, and the client
 * findings with labels, the name cap and the new-client rules. Each test compares incident keys in
 * output order, so it also fixes the order in which findings are appended.
 */
#include "netmodel/incidents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::netmodel {
namespace {

const base::Time kT0 = base::Time::Unix(1'780'000'000);  // 20:26:40 UTC

// Keys in output order; comparing them checks both which findings appear and the order they appear
// in.
std::vector<std::string> keys(const std::vector<NetIncident>& list) {
  std::vector<std::string> out;
  for (const NetIncident& i : list) out.push_back(i.Key);
  return out;
}

NetNode node(const std::string& id, std::optional<double> mem, std::optional<double> temp, bool reachable) {
  NetNode n;
  n.ID = id;
  n.Name = "Router " + id;
  n.Reachable = reachable;
  n.MemUsedPct = mem;
  n.TempC = temp;
  return n;
}

TEST(NetworkIncidents, RouterPressureThresholds) {
  // Each case lists the English evidence it expects. 89.9% and 84.9°C sit just below the inclusive
  // limits, and the unreachable node gets nothing although it is over both.
  struct Case {
    std::optional<double> mem, temp;
    bool reachable;
    std::vector<std::string> evidence;
  } cases[] = {
      {89.9, 84.9, true, {}},
      {90, std::nullopt, true, {"Memory use 90%"}},
      {90, 85, true, {"Memory use 90%", "Temperature 85°C"}},
      {std::nullopt, 85, true, {"Temperature 85°C"}},
      {95, 90, false, {}},
  };
  for (const Case& c : cases) {
    NetDoc doc;
    // The provider is reachable with a zero LastOk and the home is empty, so the node's pressure
    // finding is the only one possible; the ASSERT on each key relies on this.
    doc.Providers["p"].Reachable = true;
    doc.Providers["p"].Obs.Nodes = {node("r1", c.mem, c.temp, c.reachable)};
    std::vector<NetIncident> got = incidentsLocked(doc, {}, kT0);
    std::vector<std::string> evidence;
    for (const NetIncident& i : got) {
      ASSERT_EQ(i.Key, "net:node:r1");
      for (const intel::Text& t : i.Evidence) evidence.push_back(t.EN);
    }
    EXPECT_EQ(evidence, c.evidence) << c.evidence.size();
  }
}

TEST(NetworkIncidents, ProvidersAndSharedPath) {
  NetDoc doc;
  // Never reachable and unreachable now: nothing. Reachable before: one finding, and its
  // access point takes no part in the shared path.
  doc.Providers["a-never"].Reachable = false;
  ProviderState& gone = doc.Providers["b-gone"];
  gone.Reachable = false;
  gone.LastOk = kT0;
  gone.Obs.APs = {{"ap-gone", "Gone", "n", false, "", 0, {}}};
  // Its WAN is known to be down, yet no wan_down appears, because the unavailable finding skips
  // the rest of this provider.
  gone.Obs.WAN.emplace().Up = false;
  ProviderState& up = doc.Providers["c-up"];
  up.Reachable = true;
  up.LastOk = kT0;
  up.Obs.WAN.emplace();  // unknown: no wan_down
  // ap-down has two offline devices, ap-one only one, and ap-up is up, so only ap-down yields a
  // shared path.
  up.Obs.APs = {{"ap-down", "Porch", "n2", false, "", 0, {}}, {"ap-one", "Shed", "n3", false, "", 0, {}},
                {"ap-up", "Hall", "n4", true, "", 0, {}}};
  auto bind = [&](const std::string& id, const std::string& device, const std::string& ap) {
    NetClient& c = doc.Clients[id];
    c.ID = id;
    c.BindStatus = "CONFIRMED";
    c.Device = device;
    c.AP = ap;
  };
  bind("nc_1", "dev-b", "ap-down");
  bind("nc_2", "dev-a", "ap-down");
  bind("nc_3", "dev-c", "ap-one");   // alone behind its access point
  bind("nc_4", "dev-d", "ap-gone");  // behind the unreadable provider's
  bind("nc_5", "dev-e", "ap-gone");
  bind("nc_6", "dev-f", "ap-up");
  bind("nc_7", "dev-g", "ap-up");
  HomeFacts home;
  for (const char* d : {"dev-a", "dev-b", "dev-c", "dev-d", "dev-e", "dev-f", "dev-g"}) {
    // d[4] is the letter after "dev-", which gives the names Lamp a to Lamp g.
    home.Names[d] = std::string("Lamp ") + d[4];
    home.Online[d] = false;
  }
  // n2 is ap-down's node, so its room id and the name Porch room reach the shared-path texts.
  doc.NodeRooms["n2"] = "porch";
  home.Rooms["porch"] = "Porch room";
  std::vector<NetIncident> got = incidentsLocked(doc, home, kT0);
  // Provider findings come first in id order, then the shared path. c-up's unknown WAN gives no
  // wan_down and makes the text read "Internet: unknown".
  ASSERT_EQ(keys(got), (std::vector<std::string>{"net:provider:b-gone", "net:ap:ap-down"}));
  EXPECT_EQ(got[0].Evidence[0].EN, "Last successful read: 20:26");
  const NetIncident& shared = got[1];
  EXPECT_EQ(shared.Room, "porch");
  EXPECT_EQ(shared.What.EN,
            "2 devices are offline: Lamp a, Lamp b. All are connected through access point “Porch” (Porch room), which "
            "is also unavailable; Internet: unknown. Evidence suggests the shared network path is the likely common "
            "cause. Check that access point's power and cable first.");
  ASSERT_EQ(shared.Healthy.size(), 1u);
  // Only ap-up counts: ap-one is down and ap-gone was never recorded.
  EXPECT_EQ(shared.Healthy[0].EN, "1 other access points are up");
  // The home store that cannot list its devices gives no finding at all, but that is the
  // caller's: with an empty home nothing is offline.
  EXPECT_EQ(keys(incidentsLocked(doc, {}, kT0)), (std::vector<std::string>{"net:provider:b-gone"}));
}

TEST(NetworkIncidents, ClientFindingsAndLabels) {
  NetDoc doc;
  HomeFacts home;
  for (int i = 0; i < 10; i++) {
    // Ids such as nc_10abcdef sort before the nc_9x extras, and their first six characters give
    // labels such as client nc_11a.
    const std::string id = "nc_" + std::to_string(10 + i) + "abcdef";
    NetClient& c = doc.Clients[id];
    c.ID = id;
    c.New = true;
    // One day old, well inside the seven-day window.
    c.FirstSeen = kT0.Add(-std::chrono::hours(24));
    // The first client's label is its last host name, phone.
    if (i == 0) c.Hostnames = {"old-name", "phone"};
  }
  // Not new: a guest, a bound one, an ignored one, one first seen 7 days ago.
  auto extra = [&](const std::string& id) -> NetClient& {
    NetClient& c = doc.Clients[id];
    c.ID = id;
    c.New = true;
    c.FirstSeen = kT0;
    return c;
  };
  extra("nc_90guest").Guest = true;
  extra("nc_91ignored").Ignored = true;
  extra("nc_92week").FirstSeen = kT0.Add(-std::chrono::hours(24 * 7));
  // The bound client sits exactly at both limits, -78 dBm and 6 reconnects, so it shows under weak
  // and unstable but not under new.
  NetClient& bound = extra("nc_93bound");
  bound.BindStatus = "CONFIRMED";
  bound.Device = "dev-tv";
  bound.Online = true;
  bound.RSSI = -78;
  bound.Reconnects = 6;
  home.Names["dev-tv"] = "TV";
  std::vector<NetIncident> got = incidentsLocked(doc, home, kT0);
  ASSERT_EQ(keys(got), (std::vector<std::string>{"net:weak", "net:unstable", "net:new"}));
  EXPECT_EQ(got[0].What.EN, "These devices connect with a weak signal and may drop out or respond slowly: TV (-78 dBm)");
  EXPECT_EQ(got[1].What.EN, "These devices disconnected and reconnected repeatedly in 24 hours: TV (6×)");
  EXPECT_EQ(got[2].Title.EN, "10 new devices joined the home network");
  EXPECT_EQ(got[2].What.EN,
            "You can link them to a Tarvel device, mark them as guests, or ignore them: phone, client nc_11a, client "
            "nc_12a, client nc_13a, client nc_14a, client nc_15a, client nc_16a, client nc_17a, +2");
  // Eight names are listed and the other two are folded into +2, while Affected still holds all
  // ten.
  EXPECT_EQ(got[2].Affected.size(), 10u);
  // One below the thresholds: nothing.
  bound.RSSI = -77;
  // With -77 dBm and 5 reconnects both client findings vanish, and the new-client finding is
  // unaffected.
  bound.Reconnects = 5;
  got = incidentsLocked(doc, home, kT0);
  EXPECT_EQ(keys(got), (std::vector<std::string>{"net:new"}));
}

}  // namespace
}  // namespace tarvel::netmodel
