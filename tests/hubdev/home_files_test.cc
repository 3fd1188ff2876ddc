// The home files every node of a Home keeps, from outside: three hubdev processes in
// network namespaces of their own on one bridge (A holds the Home's data and adopts B and
// C; root and `ip netns` only), the "homefiles" stream asked by a node-protocol client in
// python with the Home secret, and a hub without a cluster store.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "netns_nodes.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The SHA-256 of a file of the data directory; "" when it cannot be read.
std::string sumOf(const std::string& data, const std::string& file) {
  base::Result<std::string> bytes = base::ReadFile(base::JoinPath(data, file));
  return bytes.ok() ? base::Sha256Hex(*bytes) : "";
}

// The node's index entry for a file (null when it has none).
base::Json entryOf(const std::string& data, const std::string& file) {
  return base::ParseJson(base::ReadFile(base::JoinPath(data, "home-files.index.json")).value_or(""))
      .value_or(base::Json())["files"][file];
}

// The version the node's index gives a file, as "v n s".
std::string versionOf(const std::string& data, const std::string& file) {
  const base::Json v = entryOf(data, file);
  if (!v.is_object()) return "";
  return std::to_string(v["v"].Int64().value_or(0)) + " " + v["n"].string_value() + " " + v["s"].string_value();
}

void append(const std::string& data, const std::string& file, const std::string& text) {
  std::ofstream(base::JoinPath(data, file), std::ios::app) << text;
}

// Every node holds A's copy of file under A's version.
bool sameEverywhere(NetnsHome& home, const std::string& file) {
  const std::string sum = sumOf(home[0].data(), file), ver = versionOf(home[0].data(), file);
  if (sum.empty() || ver.empty() || ver.substr(ver.size() - sum.size()) != sum) return false;
  for (std::size_t i = 1; i < home.size(); ++i)
    if (sumOf(home[i].data(), file) != sum || versionOf(home[i].data(), file) != ver) return false;
  return true;
}

std::string dashboard(NetnsNode& n, const std::string& card) {
  return n.Send("PUT", "/api/v1/dashboard", R"({"cards":[{"type":")" + card + R"("}]})");
}

TEST(HubdevHomeFiles, ThreeNodesKeepTheHomeFiles) {
  if (std::string why = netnsNodesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  NetnsHome home(3);
  ASSERT_TRUE(home.ok());
  ASSERT_TRUE(home.StartHome());
  NetnsNode &a = home[0], &b = home[1], &c = home[2];

  // A home-page change on A reaches B and C under A's version (the aim is 3 s; the wait
  // allows for a loaded machine).
  ASSERT_TRUE(dashboard(a, "greeting").ends_with(" 200"));
  const auto put = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return sameEverywhere(home, "dashboards.json"); }))
      << versionOf(a.data(), "dashboards.json") << " | " << versionOf(b.data(), "dashboards.json") << " | "
      << versionOf(c.data(), "dashboards.json");
  RecordProperty("dashboard_spread_ms",
                 static_cast<int>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - put).count()));
  EXPECT_EQ(entryOf(a.data(), "dashboards.json")["n"].string_value(), a.self());

  // Lines appended to the change journal on B and on C: every node ends with each line
  // once, in time order.
  append(b.data(), "versions.jsonl",
         "{\"at\":\"2026-03-01T10:00:02Z\",\"id\":\"b1\"}\n{\"at\":\"2026-03-01T10:00:00Z\",\"id\":\"both\"}\n");
  append(c.data(), "versions.jsonl",
         "{\"at\":\"2026-03-01T10:00:00Z\",\"id\":\"both\"}\r\n\n{\"at\":\"2026-03-01T10:00:01Z\",\"id\":\"c1\"}\n");
  ASSERT_EQ(b.hub->Command("homesync"), "ok");
  ASSERT_EQ(c.hub->Command("homesync"), "ok");
  const std::string journal =
      "{\"at\":\"2026-03-01T10:00:00Z\",\"id\":\"both\"}\n{\"at\":\"2026-03-01T10:00:01Z\",\"id\":\"c1\"}\n"
      "{\"at\":\"2026-03-01T10:00:02Z\",\"id\":\"b1\"}\n";
  EXPECT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < 3; ++i)
      if (base::ReadFile(base::JoinPath(home[i].data(), "versions.jsonl")).value_or("") != journal) return false;
    return true;
  })) << base::ReadFile(base::JoinPath(a.data(), "versions.jsonl")).value_or("(none)");
  EXPECT_TRUE(eventually([&] { return sameEverywhere(home, "versions.jsonl"); }));

  // A floor plan of 1.5 MiB written on B is too large to push (a push over 1 MiB is
  // refused), so it reaches A and C only through the nudge and their pulls.
  const std::string plan = R"({"pad":")" + std::string(1536 * 1024, 'f') + R"("})";
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(b.data(), "floorplan.json"), plan).ok());
  ASSERT_EQ(b.hub->Command("homesync"), "ok");
  const std::string planVer = versionOf(b.data(), "floorplan.json");
  EXPECT_EQ(entryOf(b.data(), "floorplan.json")["n"].string_value(), b.self());
  EXPECT_TRUE(eventually([&] {
    return versionOf(a.data(), "floorplan.json") == planVer && versionOf(c.data(), "floorplan.json") == planVer &&
           sumOf(a.data(), "floorplan.json") == base::Sha256Hex(plan) &&
           sumOf(c.data(), "floorplan.json") == base::Sha256Hex(plan);
  })) << planVer << " | " << versionOf(a.data(), "floorplan.json") << " | " << versionOf(c.data(), "floorplan.json");

  // light.json belongs to the Home's jobs, which run on A: B's own change to it gets no
  // version there, and A's next version replaces it.
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(a.data(), "light.json"), R"({"off":["a1"]})").ok());
  ASSERT_EQ(a.hub->Command("homesync"), "ok");
  ASSERT_TRUE(eventually([&] { return sameEverywhere(home, "light.json"); }));
  const std::string lightVer = versionOf(a.data(), "light.json");
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(b.data(), "light.json"), R"({"off":["b1","b2"]})").ok());
  ASSERT_EQ(b.hub->Command("homesync"), "ok");
  EXPECT_EQ(versionOf(b.data(), "light.json"), lightVer);
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(a.data(), "light.json"), R"({"off":["a2"]})").ok());
  ASSERT_EQ(a.hub->Command("homesync"), "ok");
  EXPECT_NE(versionOf(a.data(), "light.json"), lightVer);
  EXPECT_TRUE(eventually([&] { return sameEverywhere(home, "light.json"); }));
  EXPECT_EQ(base::ReadFile(base::JoinPath(b.data(), "light.json")).value_or(""), R"({"off":["a2"]})");

  // B cut off while A changes the home page twice: once B's link is back, the next
  // change brings it level (there is no periodic sync).
  ASSERT_TRUE(home.Link(1, false));
  ASSERT_TRUE(dashboard(a, "energy").ends_with(" 200"));
  ASSERT_TRUE(dashboard(a, "climate").ends_with(" 200"));
  EXPECT_TRUE(eventually([&] {
    return versionOf(c.data(), "dashboards.json") == versionOf(a.data(), "dashboards.json") &&
           sumOf(c.data(), "dashboards.json") == sumOf(a.data(), "dashboards.json");
  }));
  EXPECT_NE(sumOf(b.data(), "dashboards.json"), sumOf(a.data(), "dashboards.json"));
  ASSERT_TRUE(home.Link(1, true));
  ASSERT_TRUE(dashboard(a, "scenes").ends_with(" 200"));
  EXPECT_TRUE(eventually([&] { return sameEverywhere(home, "dashboards.json"); }, seconds(60)))
      << versionOf(a.data(), "dashboards.json") << " | " << versionOf(b.data(), "dashboards.json");
}

const std::string kFakeNode = [] {
  std::string p = TARVEL_FAKENET;
  return p.substr(0, p.size() - std::string("fakenet/fakenet.py").size()) + "fakenode/fakenode.py";
}();

// One "homefiles" stream that the node of clusterDir opens on the hub at url with the
// request meta, writing the file body first when given: "reset REASON", or "fin SIZE"
// and the SHA-256 of what came back.
std::string homeFilesStream(const std::string& url, const std::string& clusterDir, const std::string& meta,
                            const std::string& body = "") {
  const std::string out =
      output("/usr/bin/python3 " + shellQuote(kFakeNode) + " tunnel " + shellQuote(url) + " " +
             shellQuote(clusterDir) + " tnp --stream homefiles --meta " + shellQuote(meta) +
             (body.empty() ? "" : " --body " + shellQuote(body)) + " 2>&1");
  const std::size_t last = out.rfind('\n', out.size() - 2);
  base::Json j = base::ParseJson(out.substr(last == std::string::npos ? 0 : last + 1)).value_or(base::Json());
  if (j["reset"].is_string()) return "reset " + j["reset"].string_value();
  if (j["fin"].is_number()) return "fin " + std::to_string(j["fin"].Int64().value_or(-1)) + " " + j["sha256"].string_value();
  return out;
}

// The refusals of the "homefiles" stream, asked by a python node of the Home with the
// Home secret: A (the data node) and B on loopback.
TEST(HubdevHomeFiles, StreamRefusesBadRequests) {
  base::TempDir tmp = *base::TempDir::Make("home-files-");
  Hubdev a({"--data", "DATA", "--cluster-dir", tmp.Join("a")});
  ASSERT_TRUE(a.Serving());
  Hubdev b({"--data", "DATA", "--cluster-dir", tmp.Join("b"), "--pairing", "--no-admin", "--cfg", "Deployment=home"});
  ASSERT_TRUE(b.Serving(""));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(b.data, "setup.json"), R"({"completed":false})").ok());
  const std::string adopt = a.Post("/api/v1/cluster/adopt", R"({"url":")" + b.url + R"("})");
  ASSERT_TRUE(adopt.ends_with(" 200")) << adopt;
  auto selfOf = [](const std::string& dir) {
    return base::ParseJson(base::ReadFile(base::JoinPath(dir, "cluster_state.json")).value_or(""))
        .value_or(base::Json())["self"]
        .string_value();
  };
  const std::string aID = selfOf(tmp.Join("a"));
  ASSERT_FALSE(aID.empty());
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(a.data, "events"), 0700).ok());
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(a.data, "events/2026-01-01.jsonl"), "{\"id\":\"e1\"}\n").ok());

  const std::string mib(1 << 20, 'm'), sumMib = base::Sha256Hex(mib);
  const std::string exact = tmp.Join("exact"), over = tmp.Join("over"), small = tmp.Join("small");
  ASSERT_TRUE(base::WriteFileAtomic(exact, mib).ok());
  ASSERT_TRUE(base::WriteFileAtomic(over, mib + "m").ok());
  ASSERT_TRUE(base::WriteFileAtomic(small, "{}").ok());
  auto push = [&](const std::string& name, const std::string& from, const std::string& sum) {
    return R"({"op":"push","name":")" + name + R"(","v":900000,"n":")" + aID + R"(","s":")" + sum +
           R"(","from":")" + from + R"("})";
  };
  struct Case {
    bool toA;  // asked of A as B, else of B as A
    std::string meta, body, want;
  } cases[] = {
      {false, R"({"op":"get","name":"dashboards.json"})", "", "reset not the home's data node"},
      {false, R"({"op":"vget","name":"../live_flags.json"})", "", "reset not a home file"},
      {false, R"({"op":"vget","name":"secrets.json"})", "", "reset not a home file"},
      {false, push("grants.json", "n_nobody", base::Sha256Hex("{}")), small, "reset not a home file"},
      {false, push("grants.json", aID, base::Sha256Hex(mib + "m")), over, "reset too large"},
      {false, push("ai_memory.json", aID, sumMib), exact, "fin 0 " + base::Sha256Hex("")},
      {false, push("timers.json", aID, sumMib), small, "fin 0 " + base::Sha256Hex("")},
      {false, R"({"op":"vget","name":"tou.json"})", "", "reset gone"},
      {false, "not a request", "", "reset bad request"},
      {true, R"({"op":"get","name":"events/2026-01-01.jsonl"})", "", "fin 12 " + base::Sha256Hex("{\"id\":\"e1\"}\n")},
      {true, R"({"op":"get","name":"events/latest.jsonl"})", "", "reset not a home file"},
      {true, R"({"op":"copy","name":"dashboards.json"})", "", "reset unknown"},
      {true, R"({"op":"tail","name":"events/2026-01-01.jsonl","offset":-1})", "", "reset not an event file"},
      {true, R"({"op":"tail","name":"events/2026-01-01.jsonl","offset":4096})", "", "fin 0 " + base::Sha256Hex("")},
      {true, R"({"op":"tail","name":"events/2026-01-01.jsonl","offset":2})", "",
       "fin 10 " + base::Sha256Hex("id\":\"e1\"}\n")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(homeFilesStream(c.toA ? a.url : b.url, tmp.Join(c.toA ? "b" : "a"), c.meta, c.body), c.want) << c.meta;

  // Exactly 1 MiB was taken; the content that did not match its sum changed nothing.
  EXPECT_EQ(sumOf(b.data, "ai_memory.json"), sumMib);
  EXPECT_EQ(sumOf(b.data, "timers.json"), "");
  EXPECT_EQ(sumOf(b.data, "grants.json"), "");
}

// A hub without a cluster store keeps no index, whatever it writes.
TEST(HubdevHomeFiles, NoIndexWithoutAClusterStore) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  EXPECT_TRUE(hub.Curl("-X PUT -H 'Content-Type: application/json' -w ' %{http_code}' -d '{\"cards\":[]}' " +
                       shellQuote(hub.url + "/api/v1/dashboard"))
                  .ends_with(" 200"));
  EXPECT_EQ(hub.Command("homesync"), "ok");
  EXPECT_TRUE(base::Exists(base::JoinPath(hub.data, "dashboards.json")));
  EXPECT_FALSE(base::Exists(base::JoinPath(hub.data, "home-files.index.json")));
}

}  // namespace
}  // namespace tarvel
