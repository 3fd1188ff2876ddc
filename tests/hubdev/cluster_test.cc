// The cluster routes of a hub without a cluster store, from outside.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvel
