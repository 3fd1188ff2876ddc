// The compute pool through the hub as a process: a hub without a cluster store starts
// nothing and says so.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

TEST(HubdevPool, WithoutClusterStoreNothingStarts) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  struct Case {
    std::string method, body, want;
  } cases[] = {
      {"GET", "", R"({"models":{},"workers":[],"running":[]})" "\n 200"},
      {"POST", R"({"model":"qwen2.5-7b"})",
       R"({"error":{"code":"unavailable","message":"not available on this edition"}})" "\n 409"},
      {"POST", R"({"model":"Qwen"})", R"({"error":{"code":"bad_request","message":"which model"}})" "\n 400"},
      {"POST", "", R"({"error":{"code":"bad_request","message":"which model"}})" "\n 400"},
      {"DELETE", "", R"({"stopped":true})" "\n 200"},
  };
  for (const Case& c : cases) {
    std::string args = "-w ' %{http_code}' -X " + c.method + " ";
    if (c.method == "POST") args += "-H 'Content-Type: application/json' -d " + shellQuote(c.body) + " ";
    EXPECT_EQ(hub.Curl(args + shellQuote(hub.url + "/api/v1/cluster/pool")), c.want) << c.method << " " << c.body;
  }
}

}  // namespace
}  // namespace tarvel
