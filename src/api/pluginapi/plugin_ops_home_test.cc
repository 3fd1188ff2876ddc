// The home and first-party operations in process, on a hub without a home-state store
// or live engine.
#include <gtest/gtest.h>

#include "api/pluginapi/pluginapi.h"
#include "api/pluginapi/pluginapi_fixture.h"
#include "api/server.h"
#include "base/files.h"

namespace tarvel::api {
namespace {

class HomeOpsTest : public testing::PluginAPITest {
 protected:
  void SetUp() override {
    PluginAPITest::SetUp();
    // The plugin holds only notification.push and presence.read, so the snapshot parts that need
    // device.read or world.room.read are refused.
    Start(R"("permissions": {"required": ["notification.push", "presence.read"]},)",
          plugins::testing::kDeclarative, kHome);
  }
  // The handler itself, past the gateway's tier and permission checks: its result's
  // text, or its error's.
  std::string Run(const std::string& op, const std::string& args) {
    auto parsed = base::ParseJson(args);
    EXPECT_TRUE(parsed.ok()) << args;
    // Goes through handlers(...).at, which throws for an operation name missing from the table
    // instead of answering not_found.
    base::Result<base::Json> got = handlers(*server_).at(op)(base::Context::Background(), *session(kHome), *parsed);
    if (!got.ok()) return got.error().message();
    base::JsonWriter w;
    w.Value(*got);
    return w.text();
  }
  static constexpr const char kHome[] = "demo.plugins.home";
};

// With no store there are no rooms, so the home context carries only its schema and any named room
// is unknown.
TEST_F(HomeOpsTest, AHomeWithoutRoomsHasItsSchemaAlone) {
  EXPECT_EQ(Run("context.get", "{}"),
            R"({"schema":"tarvel.context/1","home":{"schema":"tarvel.context/1"},"rooms":{}})");
  EXPECT_EQ(Run("context.get", R"({"room":"living"})"), "not_found: no such room");
}

TEST_F(HomeOpsTest, APushThatFailsIsABackendError) {
  // The family and notify setup files are written so the push reaches pushHook; the hook's failure
  // comes back as a 500 whose message shows the text after the plugin label prefix.
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(server_->setupDir, "family.json"),
                                     R"({"phones":{"alice":"mobile_app_alice"}})")
                  .ok());
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(server_->setupDir, "notify.json"), R"({"quiet":false})").ok());
  server_->pushHook = [](const base::Context&, const std::string&, const std::string&,
                         const std::string& text) -> base::Status { return base::Error("no phone for " + text); };
  EXPECT_EQ(Call(R"({"op":"notify.push","args":{"text":"hi"}})", session(kHome)->Token()),
            R"({"error":{"code":"backend_error","message":"no phone for 【Test】hi"}})" "\n 500");
}

// Parts are checked in name order: {} means devices and rooms, so devices fails first; presence is
// held, so rooms fails; an unknown part fails before any permission is checked.
TEST_F(HomeOpsTest, EveryPartOfASnapshotNeedsItsPermission) {
  struct Case {
    std::string args, message;
  } cases[] = {
      {"{}", "not_permitted: snapshot part devices needs the device.read permission"},
      {R"({"include":["rooms","presence"]})", "not_permitted: snapshot part rooms needs the world.room.read permission"},
      {R"({"include":["network","garage"]})", "bad_request: include: rooms, devices, presence, network"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run("fp.snapshot", c.args), c.message) << c.args;
}

TEST_F(HomeOpsTest, AWaitWithoutAHomeAnswersAtOnceForAnotherRevision) {
  // Without a store the answered revision is 0 and changed means the asked revision differs from
  // 0; the timeout of 120 is above the 25-second cap and falls back to 25.
  EXPECT_EQ(Run("fp.wait", R"({"revision":"7 please","timeoutSec":120})"), R"({"revision":0,"changed":true})");
}

}  // namespace
}  // namespace tarvel::api
