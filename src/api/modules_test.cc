/*
 * Tests the component glue against a temporary setup store whose host report lists "mqtt" and
 * "MQTT". One test shows that the installed check needs a home hub with a non-local role and an
 * exactly matching id, and that moduleGate writes the 404 otherwise. The other builds presence
 * sets from the report, the Home Assistant mode and a network provider, and then from the agent's
 * status alone when the report cannot be used.
 */
#include "api/modules.h"

#include <gtest/gtest.h>

#include "api/network.h"
#include "api/server.h"
#include "base/files.h"
#include "setup/store.h"

namespace tarvel::api {
namespace {

class ModulesGlue : public testing::Test {
 protected:
  void SetUp() override {
    server_.Setup = std::make_shared<setup::Store>(dir_.path());
    // Listing both spellings lets the tests show that ids are compared exactly and that both
    // become separate presence entries.
    ASSERT_TRUE(base::WriteFileDurable(dir_.Join("apply/modules.json"), R"({"installed":["mqtt","MQTT"]})").ok());
  }
  Config home(std::string role = "", std::string haMode = "bundled") {
    Config c;
    c.Deployment = "home";
    c.Role = std::move(role);
    c.HAMode = std::move(haMode);
    return c;
  }

  base::TempDir dir_ = base::TempDir::Make().value();
  // The default config has Deployment "home" and an empty Role, so components are chosen here
  // until a test replaces cfg.
  Server server_{home(), base::Logger(base::DiscardSink())};
};

TEST_F(ModulesGlue, TheComponentCheckNeedsAHomeHubAndTheExactId) {
  EXPECT_TRUE(moduleInstalled(server_, "mqtt"));
  EXPECT_FALSE(moduleInstalled(server_, "nas"));
  EXPECT_FALSE(moduleInstalled(server_, "Mqtt"));
  base::ResponseRecorder open;
  EXPECT_TRUE(moduleGate(server_, open, "mqtt"));
  EXPECT_EQ(open.body(), "");

  // One case covers a local role and the other an empty Deployment; both must fail the gate with
  // the same 404 body.
  for (Config c : {home("local"), Config{}}) {
    server_.cfg = c;
    EXPECT_FALSE(moduleInstalled(server_, "mqtt")) << c.Deployment << c.Role;
    base::ResponseRecorder w;
    EXPECT_FALSE(moduleGate(server_, w, "mqtt"));
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(),
              R"j({"error":{"code":"not_installed","message":"mqtt is not installed on this computer (System → Local components)"}})j"
              "\n");
  }

  // With the local role, modulesApply is expected to refuse with 409 and a "local_edition_only"
  // code.
  server_.cfg = home("local");
  base::ResponseRecorder w;
  base::Request req;
  req.method = "POST";
  modulesApply(server_, w, req);
  EXPECT_EQ(w.code(), 409);
  EXPECT_NE(w.body().find("local_edition_only"), std::string::npos) << w.body();
}

TEST_F(ModulesGlue, PresenceFromTheReportTheHomeAssistantModeAndTheNetwork) {
  server_.cfg = home("", "external");
  NetObservation obs;
  obs.Provider = "My-OpenWrt";
  obs.Reachable = true;
  (void)server_.network().Ingest(obs);
  ModuleState st = moduleState(server_, std::nullopt);
  // "homeassistant" is missing here because HAMode "external" moves it to Elsewhere.
  EXPECT_EQ(st.Sets.Present, (std::map<std::string, bool>{{"MQTT", true}, {"mqtt", true}, {"tarvel", true}}));
  EXPECT_EQ(st.Sets.Elsewhere, (std::map<std::string, bool>{{"homeassistant", true}}));
  EXPECT_EQ(st.Sets.External, (std::map<std::string, bool>{{"openwrt-router", true}}));

  // Without a report only the agent's broker counts, and then only when it says so.
  ASSERT_TRUE(base::WriteFileDurable(dir_.Join("apply/modules.json"), "[]").ok());
  server_.cfg = home();
  const base::Json withBroker = *base::ParseJson(R"({"features":{"mqtt":"enabled"}})");
  EXPECT_EQ(moduleState(server_, withBroker).Sets.Present,
            (std::map<std::string, bool>{{"homeassistant", true}, {"mqtt", true}, {"tarvel", true}}));
  // The two entries are "tarvel" and "homeassistant": with neither a report nor a status, mqtt is
  // not counted.
  EXPECT_EQ(moduleState(server_, std::nullopt).Sets.Present.size(), 2u);
}

}  // namespace
}  // namespace tarvel::api
