/*
 * Tests the device network state. A fixture ingests one observation of a provider with one access
 * point and two clients that share every field but MAC and host name, then edits the bindings and
 * the provider's reachability through the world's Change. The Explanations test renders
 * deviceNetworkState for four combinations and compares the indented JSON text whole with files
 * under testdata. KindsAndSignalWords calls explainConnectivity and signalWord directly on
 * hand-built clients and access points, and checks the chosen kind, the evidence count and the
 * RSSI word at each boundary.
 */
#include "netmodel/devstate.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "netmodel/incidents.h"

namespace tarvel::netmodel {
namespace {

const base::Time kT0 = base::Time::Unix(1'780'000'000);  // 2026-05-28T20:26:40Z

// A world of one reachable provider with one access point and two clients: c1 bound to
// the device (or only suggesting it), c2 suggesting it.
struct Fixture {
  // The clock lambda pins the world's now to kT0, so any time the rendered state shows stays the
  // same from run to run.
  World world{"", [] { return kT0; }};
  std::string c1, c2;

  Fixture(bool bound, bool clientOnline, bool apUp, bool reachable) {
    NetObservation o;
    o.Provider = "p1";
    o.Reachable = true;
    o.APs.push_back({"ap1", "Hall", "n1", apUp, "5g", 36, {"Home"}});
    NetClientObs a;
    a.MAC = "ac:de:48:00:00:01";
    a.Hostname = "tv";
    a.IP = "192.168.1.20";
    a.Connection = "wifi";
    a.AP = "ap1";
    a.SSID = "Home";
    a.RSSI = -71;
    a.Online = clientOnline;
    // b copies every field of a, so the two clients differ only in MAC and host name.
    NetClientObs b = a;
    b.MAC = "ac:de:48:00:00:02";
    b.Hostname = "other";
    o.Clients = {a, b};
    (void)world.Ingest(o);
    // The fixture finds the ingested clients again by clientID of their MAC, and the Change below
    // edits them under those keys.
    c1 = clientID(a.MAC);
    c2 = clientID(b.MAC);
    world.Change([&](NetDoc& doc) {
      NetClient& one = doc.Clients[c1];
      one.BindStatus = bound ? "CONFIRMED" : "LIKELY";
      (bound ? one.Device : one.Suggestion) = "dev1";
      doc.Clients[c2].BindStatus = "LIKELY";
      doc.Clients[c2].Suggestion = "dev1";
      // Reachability is written here, after ingest, while the observation itself always says
      // reachable, so a case can turn the provider unreachable without changing the clients it
      // reported.
      doc.Providers["p1"].Reachable = reachable;
      return 0;
    });
  }
};

std::string golden(const std::string& name) {
  // A file that cannot be read yields the text "(missing)", so the comparison fails and reports
  // the file name rather than aborting the test.
  return base::ReadFile(std::string(TARVEL_SOURCE_DIR) + "/src/netmodel/testdata/" + name).value_or("(missing)");
}

std::string pretty(const base::Json& j) {
  // The text is compared byte for byte with the files, so the two-space indent and the final
  // newline must match them; an unwritable value becomes a marker that fails the comparison.
  return base::ToJson(j, base::JsonWriteOptions{.indent = 2, .final_newline = true}).value_or("(unwritable)");
}

// The four ways the explanation reads, each state compared whole with its golden file.
TEST(DeviceNetworkState, Explanations) {
  struct Case {
    const char* file;
    bool bound, clientOnline, apUp, reachable, deviceOnline, detail;
    LastAction last;
  } cases[] = {
      {"devstate_unknown.json", false, true, true, true, true, true, {}},
      {"devstate_no_data.json", true, true, true, false, false, false, {"failed", kT0}},
      {"devstate_left_network.json", true, false, true, true, false, true, {}},
      {"devstate_action_failed.json", true, true, true, true, true, false, {"failed", kT0}},
  };
  for (const Case& c : cases) {
    Fixture f(c.bound, c.clientOnline, c.apUp, c.reachable);
    // dev1 is the device both clients name. For example, the no-data case passes an unreachable
    // provider, an offline device, no detail and a failed action at kT0.
    base::Json got = deviceNetworkState(f.world, {"dev1", "TV", c.deviceOnline}, c.detail, c.last, base::TimeZone::UTC());
    EXPECT_EQ(pretty(got), golden(c.file)) << c.file;
  }
}

TEST(DeviceNetworkState, KindsAndSignalWords) {
  NetClient online, offline;
  online.Online = true;
  NetAP up{"ap1", "Hall", "n1", true, "", 0, {}}, down{"ap1", "Hall", "n1", false, "", 0, {}};
  const base::TimeZone utc = base::TimeZone::UTC();
  struct Case {
    const NetClient* client;
    const NetAP* ap;
    bool deviceOnline;
    const char* outcome;
    const char* kind;
    std::size_t evidence;
  } cases[] = {
      {&offline, &down, false, "", "shared_path", 2},
      {&offline, nullptr, true, "", "telemetry_disagrees", 1},
      {&online, &up, false, "", "device_side", 2},
      // An unverified success is no failure.
      {&online, &up, true, "success_unverified", "healthy", 2},
      {&online, &up, true, "success_verified", "healthy", 2},
  };
  for (const Case& c : cases) {
    // The access point is passed directly and may be null, as in the telemetry_disagrees case; the
    // outcome text alone, at kT0, makes up the last action.
    base::Json e = explainConnectivity(c.deviceOnline, c.client, c.ap, true, {c.outcome, kT0}, utc);
    EXPECT_EQ(e["kind"].string_value(), c.kind) << c.kind;
    EXPECT_EQ(e["evidence"].items().size(), c.evidence) << c.kind;
  }
  struct Word {
    int rssi;
    const char* word;
  } words[] = {{-60, "good"}, {-61, "fair"}, {-70, "fair"}, {-71, "weak"}, {-77, "weak"}, {-78, "poor"}};
  for (const Word& w : words) EXPECT_EQ(signalWord(w.rssi), w.word) << w.rssi;
}

}  // namespace
}  // namespace tarvel::netmodel
