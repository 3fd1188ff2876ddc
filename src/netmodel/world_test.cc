/*
 * Tests of World, which folds provider observations into a NetDoc and returns the events each
 * observation raises along with the result of saving. A World is built from a file path, where an
 * empty path means memory only, and from a clock function. Ingest takes a NetObservation, Read
 * gives const access to the document and Change gives mutable access. Inside Change,
 * RememberLocked records an undo entry that Undo later restores and returns by label. The helpers
 * build observations for provider "p" at whole-second offsets from kT0, so the timing of each step
 * follows from the seconds passed to report.
 */
#include "netmodel/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"

namespace tarvel::netmodel {
namespace {

// The fixed instant that every test clock returns; report times are offsets from it.
const base::Time kT0 = base::Time::Unix(1'780'000'000);

// A world in memory on a fixed clock.
World memoryWorld() {
  // The clock lambda always returns kT0, so anything World stamps with its own clock stays fixed
  // while the times in observations move.
  return World("", [] { return kT0; });
}

// Connection follows from ap: an empty ap gives "wired" and any other gives "wifi", so
// client(mac(1), true, "ap2") is a wifi client.
NetClientObs client(const std::string& mac, bool online, const std::string& ap = "", const std::string& host = "") {
  NetClientObs c;
  c.MAC = mac;
  c.Online = online;
  c.AP = ap;
  c.Hostname = host;
  c.Connection = ap.empty() ? "wired" : "wifi";
  return c;
}

NetWAN wan(std::optional<bool> up) {
  NetWAN w;
  w.Up = up;
  return w;
}

// Up is always true, so an access point that goes down in these tests does so through its node,
// not through its own flag.
NetAP ap(const std::string& id, const std::string& name, const std::string& node) {
  NetAP a;
  a.ID = id;
  a.Name = name;
  a.Node = node;
  a.Up = true;
  return a;
}

// The last octet is i in two lowercase hex digits, so for example mac(10) is "00:11:22:33:44:0a";
// values 0 to 255 give distinct addresses that are already in normalised form.
std::string mac(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "00:11:22:33:44:%02x", i);
  return buf;
}

// A reachable provider "p" seen at kT0 plus the given seconds; WAN and Nodes stay unset unless a
// test fills them.
NetObservation report(int seconds, std::vector<NetClientObs> clients, std::vector<NetAP> aps = {}) {
  NetObservation o;
  o.Provider = "p";
  o.At = kT0.Add(std::chrono::seconds(seconds));
  o.Reachable = true;
  o.APs = std::move(aps);
  o.Clients = std::move(clients);
  return o;
}

// Keeps event types in order, so comparing the vectors also checks the order of the events.
std::vector<std::string> types(const std::vector<NetEvent>& events) {
  std::vector<std::string> out;
  for (const NetEvent& e : events) out.push_back(e.Type);
  return out;
}

// normMAC lowercases and writes hyphens as colons, and randomizedMAC is true when the locally
// administered bit of the first octet is set, as with 02:...
TEST(ClientIDs, OneMACInEveryWritingGivesOneID) {
  struct Case {
    std::string mac, norm;
    bool randomized;
  };
  const Case cases[] = {
      {"AC-DE-48-00-11-22", "ac:de:48:00:11:22", false},
      {"ac:de:48:00:11:22", "ac:de:48:00:11:22", false},
      {"acde.4800.1122", "acde48001122", false},  // the dotted form loses its dots and no longer parses
      {"02:00:00:00:00:01", "02:00:00:00:00:01", true},
      {"00:00:00:00:00:01", "00:00:00:00:00:01", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normMAC(c.mac), c.norm) << c.mac;
    EXPECT_EQ(randomizedMAC(c.mac), c.randomized) << c.mac;
  }
  // IDs follow the normalised text: the hyphen and colon spellings share one ID, while the dotted
  // form, which normalises to bare hex, gets a different one.
  EXPECT_EQ(clientID("AC-DE-48-00-11-22"), clientID("ac:de:48:00:11:22"));
  EXPECT_EQ(clientID("acde.4800.1122"), clientID("acde48001122"));
  EXPECT_NE(clientID("acde.4800.1122"), clientID("ac:de:48:00:11:22"));
  const std::string id = clientID("ac:de:48:00:11:22");
  // 15 characters are the "nc_" prefix plus 12 more.
  ASSERT_EQ(id.size(), 15u);
  EXPECT_EQ(id.substr(0, 3), "nc_");
}

TEST(Ingest, ProviderReachabilityAndWAN) {
  World w = memoryWorld();
  NetObservation down;
  down.Provider = "p";
  // An observation left at its defaults is unreachable and raises the unavailable event once; the
  // same state again raises nothing.
  EXPECT_EQ(types(w.Ingest(down).events), std::vector<std::string>{"NETWORK_PROVIDER_UNAVAILABLE"});
  EXPECT_TRUE(w.Ingest(down).events.empty());
  // Never reachable before: no recovery, but the clients count as new and come back.
  std::vector<NetClientObs> many;
  // Eleven clients appearing at once raise eleven CLIENT_NEW events and one
  // NETWORK_RECONNECT_STORM, which comes last; the first WAN state, up, raises nothing.
  for (int i = 0; i < 11; i++) many.push_back(client(mac(i), true));
  NetObservation up = report(10, many);
  up.WAN = wan(true);
  std::vector<std::string> got = types(w.Ingest(up).events);
  EXPECT_EQ(got.size(), 12u);
  EXPECT_EQ(got.front(), "CLIENT_NEW");
  EXPECT_EQ(got.back(), "NETWORK_RECONNECT_STORM");

  EXPECT_EQ(types(w.Ingest(down).events), std::vector<std::string>{"NETWORK_PROVIDER_UNAVAILABLE"});
  NetObservation wanDown = report(20, many);
  wanDown.WAN = wan(false);
  // Reachable again after an outage raises the recovery before WAN_DOWN, and the unchanged clients
  // raise no events.
  EXPECT_EQ(types(w.Ingest(wanDown).events), (std::vector<std::string>{"NETWORK_PROVIDER_RECOVERED", "WAN_DOWN"}));
  NetObservation unknown = report(30, many);
  // An unknown WAN state after a down one raises neither WAN_UP nor WAN_DOWN.
  unknown.WAN = wan(std::nullopt);
  EXPECT_TRUE(w.Ingest(unknown).events.empty());
}

// With 12 clients, losing 10 yields one event per client, while losing 11 at once collapses into
// one NETWORK_DEGRADED that carries the count and the provider.
TEST(Ingest, TenFallingOffAreTenDisconnectionsElevenOneDegradation) {
  World w = memoryWorld();
  std::vector<NetClientObs> all;
  for (int i = 0; i < 12; i++) all.push_back(client(mac(i), true));
  EXPECT_TRUE(w.Ingest(report(0, all)).events.empty());  // the first report raises nothing
  w.Read([](const NetDoc& doc) {
    EXPECT_EQ(doc.Clients.size(), 12u);
    for (const auto& [id, c] : doc.Clients) EXPECT_FALSE(c.New);
  });
  std::vector<NetClientObs> two(all.begin(), all.begin() + 2);
  EXPECT_EQ(types(w.Ingest(report(60, two)).events), std::vector<std::string>(10, "CLIENT_DISCONNECTED"));
  EXPECT_EQ(types(w.Ingest(report(120, all)).events), std::vector<std::string>(10, "CLIENT_CONNECTED"));
  std::vector<NetEvent> got = w.Ingest(report(180, {all[0]})).events;
  ASSERT_EQ(types(got), std::vector<std::string>{"NETWORK_DEGRADED"});
  EXPECT_EQ(got[0].Payload.at("disconnected"), base::Json(11));
  EXPECT_EQ(got[0].Payload.at("provider"), base::Json("p"));
  // mac(5) came back once at 120 seconds; going missing again at 180 leaves Reconnects at 1.
  w.Read([&](const NetDoc& doc) { EXPECT_EQ(doc.Clients.at(clientID(mac(5))).Reconnects, 1); });
}

TEST(Ingest, ClientsOfADownAccessPointRaiseNoDisconnection) {
  World w = memoryWorld();
  NetAP hall = ap("ap1", "Hall", "n1"), attic = ap("ap2", "Attic", "n2");
  NetNode n1, n2;
  n1.ID = "n1";
  n1.Reachable = true;
  n2.ID = "n2";
  n2.Reachable = true;
  // mac(1) is on the attic access point with RSSI -50, and mac(2) is on the hall access point.
  NetObservation first = report(0, {client(mac(1), true, "ap2"), client(mac(2), true, "ap1")}, {hall, attic});
  first.Nodes = {n1, n2};
  first.Clients[0].RSSI = -50;
  ASSERT_TRUE(w.Ingest(first).events.empty());
  // The room set for node n2 is what AP_DOWN later carries in Room.
  w.Change([](NetDoc& doc) { doc.NodeRooms["n2"] = "attic"; });
  // The attic's node stops answering: its access point counts as down although it says up.
  NetObservation second = report(60, {client(mac(1), true, "")}, {hall, attic});
  n2.Reachable = false;
  second.Nodes = {n1, n2};
  std::vector<NetEvent> got = w.Ingest(second).events;
  // mac(1) was on the attic access point, so it raises no disconnection even though it is listed
  // online with no access point; mac(2) is absent from the hall access point and raises the only
  // CLIENT_DISCONNECTED.
  ASSERT_EQ(types(got), (std::vector<std::string>{"AP_DOWN", "CLIENT_DISCONNECTED"}));
  EXPECT_EQ(got[0].Room, "attic");
  EXPECT_EQ(got[0].Payload.at("name"), base::Json("Attic"));
  EXPECT_EQ(got[1].Payload.at("client"), base::Json(clientID(mac(2))));
  w.Read([](const NetDoc& doc) {
    const NetClient& c = doc.Clients.at(clientID(mac(1)));
    // The client keeps its last access point and connection type, but ends up offline with its
    // RSSI dropped.
    EXPECT_EQ(c.AP, "ap2");
    EXPECT_EQ(c.Connection, "wifi");
    EXPECT_FALSE(c.Online);
    EXPECT_FALSE(c.RSSI.has_value());
  });
  // Compared with the flag reported last time, it is down again with the next report.
  EXPECT_EQ(types(w.Ingest(second).events), std::vector<std::string>{"AP_DOWN"});
}

TEST(Ingest, ClientsMoveRoamAndKeepFiveHostnames) {
  World w = memoryWorld();
  ASSERT_TRUE(w.Ingest(report(0, {client(mac(1), true, "ap1", "a")})).events.empty());
  std::vector<NetEvent> got = w.Ingest(report(10, {client(mac(1), true, "ap2", "b"), client(mac(2), true, "", "tv")})).events;
  // The move from ap1 to ap2 raises CLIENT_ROAMED with the old access point as "from"; a client
  // first seen after the baseline raises CLIENT_NEW and then CLIENT_CONNECTED.
  ASSERT_EQ(types(got), (std::vector<std::string>{"CLIENT_ROAMED", "CLIENT_NEW", "CLIENT_CONNECTED"}));
  EXPECT_EQ(got[0].Payload.at("from"), base::Json("ap1"));
  EXPECT_EQ(got[1].Payload.at("hostname"), base::Json("tv"));
  for (const char* h : {"c", "d", "e", "b", "f"}) (void)w.Ingest(report(20, {client(mac(1), true, "ap2", h)}));
  w.Read([](const NetDoc& doc) {
    // Six distinct names were seen (a, b, c, d, e, f) and five are kept: "a" is gone, the repeated
    // "b" appears once, and the list is in sorted order.
    EXPECT_EQ(doc.Clients.at(clientID(mac(1))).Hostnames, (std::vector<std::string>{"b", "c", "d", "e", "f"}));
    // A client first seen after the baseline stays marked New through later reports.
    EXPECT_TRUE(doc.Clients.at(clientID(mac(2))).New);
  });
  // Another provider lists it: it moves there, and the first provider no longer sets it offline.
  NetObservation other = report(30, {client(mac(2), true)});
  other.Provider = "q";
  (void)w.Ingest(other);
  EXPECT_TRUE(w.Ingest(report(40, {client(mac(1), true, "ap2")})).events.empty());
  w.Read([](const NetDoc& doc) {
    EXPECT_EQ(doc.Clients.at(clientID(mac(2))).Provider, "q");
    EXPECT_TRUE(doc.Clients.at(clientID(mac(2))).Online);
  });
}

// 2001 clients are one over the limit, yet all six that were never online are removed, leaving
// 1995; the two shifted octets keep all 2001 addresses distinct.
TEST(Ingest, AboveTwoThousandClientsTheLongUnseenGo) {
  World w = memoryWorld();
  std::vector<NetClientObs> clients;
  for (int i = 0; i < 2001; i++) {
    char m[32];
    std::snprintf(m, sizeof m, "00:11:22:33:%02x:%02x", i >> 8, i & 255);
    clients.push_back(client(m, i >= 6));  // the first six are never seen online
  }
  (void)w.Ingest(report(0, clients));
  w.Read([](const NetDoc& doc) {
    EXPECT_EQ(doc.Clients.size(), 1995u);
    EXPECT_EQ(doc.Clients.count(clientID("00:11:22:33:00:05")), 0u);
    EXPECT_EQ(doc.Clients.count(clientID("00:11:22:33:00:06")), 1u);
  });
}

TEST(World, FileIsCompactSortedAndAnUnusableOneIsReplaced) {
  base::TempDir tmp = *base::TempDir::Make("netmodel-");
  const std::string path = tmp.Join("network.json");
  ASSERT_TRUE(base::WriteFileAtomic(path, "{not json").ok());
  {
    World w(path, [] { return kT0; });
    w.Read([](const NetDoc& doc) { EXPECT_TRUE(doc.Clients.empty()); });
    EXPECT_EQ(*base::ReadFile(path), "{not json");  // not rewritten at loading
    NetObservation o = report(0, {client("AA-BB-CC-DD-EE-02", true), client("aa:bb:cc:dd:ee:01", false)});
    o.WAN = wan(true);
    // saved reports the write of the file, which here replaces the unreadable text.
    ASSERT_TRUE(w.Ingest(o).saved.ok());
  }
  const std::string text = *base::ReadFile(path);
  // A compact file: no newlines at all.
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  const std::string a = clientID("aa:bb:cc:dd:ee:01"), b = clientID("aa:bb:cc:dd:ee:02");
  EXPECT_LT(text.find(std::min(a, b)), text.find(std::max(a, b))) << text;  // map keys sorted
  EXPECT_NE(text.find(R"("obs":{"provider":"p","at":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("clients":null)"), std::string::npos) << text;
  // An empty or unset field leaves no key in the file.
  EXPECT_EQ(text.find("nodeModes"), std::string::npos) << text;
  EXPECT_EQ(text.find("rssi"), std::string::npos) << text;  // unknowns are absent keys
  // Reloading restores both clients and the provider's last WAN state.
  World again(path, [] { return kT0; });
  again.Read([](const NetDoc& doc) {
    EXPECT_EQ(doc.Clients.size(), 2u);
    EXPECT_TRUE(doc.Providers.at("p").Obs.WAN->Up.value());
  });
  // A document without clients is not used.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"schemaVersion":3,"providers":{"x":{}},"clients":null})").ok());
  World empty(path, [] { return kT0; });
  empty.Read([](const NetDoc& doc) {
    EXPECT_TRUE(doc.Providers.empty());
    EXPECT_EQ(doc.SchemaVersion, 1);
  });
}

TEST(World, UndoRestoresDecisionsAndKeepsTwenty) {
  World w = memoryWorld();
  // With nothing remembered, Undo returns an empty label.
  EXPECT_EQ(w.Undo(), "");
  ASSERT_TRUE(w.Ingest(report(0, {client(mac(1), true)})).events.empty());
  w.Change([](NetDoc& doc) {
    doc.Clients.begin()->second.BindStatus = "CONFIRMED";
    doc.Clients.begin()->second.Device = "tv";
  });
  w.Change([&w](NetDoc& doc) {
    // Recorded inside Change before the edits, so the entry holds the bound device and the
    // CONFIRMED status.
    w.RememberLocked("unlink");
    NetClient& c = doc.Clients.begin()->second;
    c.BindStatus = "UNKNOWN";
    c.Device.clear();
  });
  (void)w.Ingest(report(10, {client(mac(1), true), client(mac(2), true)}));  // a new client since
  // Undo returns the entry's label and restores mac(1)'s decisions; mac(2), added later, stays in
  // the document but with its marks cleared.
  EXPECT_EQ(w.Undo(), "unlink");
  w.Read([](const NetDoc& doc) {
    EXPECT_EQ(doc.Clients.at(clientID(mac(1))).Device, "tv");
    EXPECT_EQ(doc.Clients.at(clientID(mac(1))).BindStatus, "CONFIRMED");
    EXPECT_FALSE(doc.Clients.at(clientID(mac(2))).New);  // reset to no marks
  });
  // Twenty-one entries into a list that keeps twenty: the oldest, "mark 0", is dropped, and the
  // unlink entry was already used up by Undo.
  for (int i = 0; i < 21; i++)
    w.Change([&w, i](NetDoc&) { w.RememberLocked("mark " + std::to_string(i)); });
  w.Read([](const NetDoc& doc) {
    ASSERT_EQ(doc.Undo.size(), 20u);
    EXPECT_EQ(doc.Undo.front().Label, "mark 1");
  });
}

}  // namespace
}  // namespace tarvel::netmodel
