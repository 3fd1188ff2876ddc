// The cluster routes of a hub without a cluster store, from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/encoding.h"
#include "base/files.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

TEST(HubdevCluster, NodeTaskAnswersClusterOffWhateverTheCallerSends) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  const std::string off =
      R"({"error":{"code":"cluster_off","message":"the distributed runtime is not running on this node"}})" "\n";
  // Not signed in, with a body of junk: curl as any outside client would send it.
  base::TempDir tmp = *base::TempDir::Make("cluster-test-");
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("junk"), std::string("\x01\x02 not sealed \xff", 16)).ok());
  std::string plain = output("curl -s --max-time 30 -w ' %{http_code}' -X POST --data-binary @" +
                             shellQuote(tmp.Join("junk")) + " " + shellQuote(hub.url + "/api/v1/node/task"));
  EXPECT_EQ(plain, off + " 404");
  // Node headers and a forged principal change nothing; nor does the signed-in owner.
  std::string forged = output(
      "curl -s --max-time 30 -w ' %{http_code}' -X POST -H 'X-Tarvel-Node: b' -H 'X-Tarvel-Time: 1700000000' "
      "-H 'X-Tarvel-Sig: 00' -H 'X-Tarvel-Principal: eyJraW5kIjoib3duZXIiLCJuYW1lIjoiYWRtaW4ifQ' "
      "--data-binary @" + shellQuote(tmp.Join("junk")) + " " + shellQuote(hub.url + "/api/v1/node/task"));
  EXPECT_EQ(forged, off + " 404");
  EXPECT_EQ(hub.Curl("-w ' %{http_code}' -X POST --data-binary @" + shellQuote(tmp.Join("junk")) + " " +
                     shellQuote(hub.url + "/api/v1/node/task")),
            off + " 404");
}

// The cluster store a hub opens with --cluster-dir, seen in its directory.
TEST(HubdevCluster, ClusterDirHoldsTheStoreAndTheNodeKey) {
  base::TempDir tmp = *base::TempDir::Make("cluster-dir-");
  std::string dir = tmp.Join("cluster");
  std::string self;
  {
    Hubdev hub({"--data", "DATA", "--cluster-dir", dir, "--node-url", "http://127.0.0.1:9/"});
    ASSERT_TRUE(hub.Serving());
    std::string state = base::ReadFile(base::JoinPath(dir, "cluster_state.json")).value_or("");
    EXPECT_EQ(state.rfind("{\n  \"schemaVersion\": 1,\n  \"homeId\": \"h_", 0), 0u) << state;
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(state.back(), '}');
    EXPECT_NE(state.find("\"url\": \"http://127.0.0.1:9/\""), std::string::npos) << state;
    auto j = base::ParseJson(state);
    ASSERT_TRUE(j.ok());
    self = (*j)["self"].string_value();
    EXPECT_EQ(self.rfind("n_", 0), 0u);
    std::string key = base::ReadFile(base::JoinPath(dir, "node_key")).value_or("");
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(base::Base64Decode(key).value_or("").size(), 32u);
    EXPECT_FALSE(base::Exists(base::JoinPath(dir, "cluster_secret")));  // standalone
    for (std::string f : {"cluster_state.json", "node_key"}) {
      struct stat st {};
      ASSERT_EQ(::stat(base::JoinPath(dir, f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }
  // A restart keeps the node; a damaged state file is set aside and the node starts anew.
  {
    Hubdev hub({"--data", "DATA", "--cluster-dir", dir});
    ASSERT_TRUE(hub.Serving());
    auto j = base::ParseJson(base::ReadFile(base::JoinPath(dir, "cluster_state.json")).value_or(""));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["self"].string_value(), self);
  }
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(dir, "cluster_state.json"), "{\"self\": ").ok());
  Hubdev hub({"--data", "DATA", "--cluster-dir", dir});
  ASSERT_TRUE(hub.Serving());
  auto j = base::ParseJson(base::ReadFile(base::JoinPath(dir, "cluster_state.json")).value_or(""));
  ASSERT_TRUE(j.ok());
  EXPECT_NE((*j)["self"].string_value(), self);
  int setAside = 0;
  for (const auto& e : base::ReadDir(dir).value())
    if (e.name != "cluster_state.json" && e.name.rfind("cluster_state.json", 0) == 0) setAside++;
  EXPECT_EQ(setAside, 1);
}

}  // namespace
}  // namespace tarvel
