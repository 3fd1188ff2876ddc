// The hub's plugin hooks: the end of a session drops what the plugin published, and the
// uninstall hook, over the real spatial automations, names the rules the plugin owns in
// the report and leaves them disabled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/network.h"
#include "api/pluginapi/plugin_host.h"
#include "api/server.h"
#include "base/json.h"
#include "hubkit.h"
#include "live/spatial_auto.h"
#include "plugins/manager.h"
#include "plugins/runtime_fixture.h"

namespace tarvel {
namespace {

using hubkit::Hub;
using hubkit::HubOptions;

constexpr const char kID[] = "demo.plugins.rules";

// Only the id, owner and enabled flag differ between rules; each fires when the bedroom is
// occupied and turns on its lights.
live::SpatialRule rule(std::string id, std::string owner, bool enabled) {
  live::SpatialRule r;
  r.ID = std::move(id);
  r.Name = r.ID;
  r.Owner = std::move(owner);
  r.Enabled = enabled;
  r.Trigger.Kind = "room_occupied";
  r.Trigger.RoomID = "bedroom";
  live::RuleAction a;
  a.Target.RoomID = "bedroom";
  a.Target.DeviceType = "light";
  a.Action = "turnOn";
  r.Actions = {a};
  return r;
}

TEST(HubPluginHooks, StopDropsThePublishedDataAndUninstallDisablesTheOwnedRules) {
  HubOptions o;
  // Local plugin development is switched on, so a package signed with the developer key can be
  // installed.
  o.files = {{"plugin_flags.json", R"({"localPluginDevelopment": true})"}};
  // Plugins are started in setup, which is what the checks below need to find Plugins and Rules
  // non-null.
  o.setup = [](Hub& h) { h.server->StartPlugins(h.context()); };
  Hub hub(o);
  api::Server& s = *hub.server;
  ASSERT_NE(s.Plugins, nullptr);
  ASSERT_NE(s.Rules, nullptr);
  // The key has to be enrolled before Install, since the package is signed with it.
  ASSERT_TRUE(s.Plugins->EnrollDevKey(plugins::testing::kDevKeyID, plugins::testing::devPublicKey()).ok());
  plugins::InstallOptions install;
  install.Enable = true;
  plugins::InstallResult got = s.Plugins->Install(
      base::Context::Background(), plugins::testing::signedPackage(plugins::testing::manifestJSON(kID)), install);
  ASSERT_TRUE(got.Status.ok()) << got.Status.Text();
  // Three rules owned by the plugin (r-two already disabled) and r-mine with no owner, which the
  // uninstall must leave alone.
  for (const live::SpatialRule& r : {rule("r-one", kID, true), rule("r-two", kID, false), rule("r-three", kID, true),
                                     rule("r-mine", "", true)}) {
    base::Result<live::SpatialRule> put = s.Rules->Put(r);
    ASSERT_TRUE(put.ok()) << r.ID << ": " << put.error().message();
  }

  // What the plugin published goes when its session ends.
  {
    // published is guarded by the host's mu; the entry is written directly to stand for data the
    // plugin published.
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    s.pluginHost->published[kID]["card"] = "1";
  }
  // Stopping ends the session, and the plugin's whole entry is dropped, not only the card.
  s.Plugins->Stop(kID);
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    EXPECT_EQ(s.pluginHost->published.count(kID), 0u);
  }

  plugins::Manager::UninstallResult gone = s.Plugins->Uninstall(kID, false);
  ASSERT_TRUE(gone.Status.ok()) << gone.Status.Text();
  // The report names every owned rule sorted by id, so r-three comes before r-two, and the already
  // disabled r-two is listed too.
  EXPECT_EQ(gone.Report.Automations, (std::vector<std::string>{"r-one", "r-three", "r-two"}));
  for (const char* id : {"r-one", "r-two", "r-three"}) EXPECT_FALSE(s.Rules->Get(id)->Enabled) << id;
  EXPECT_TRUE(s.Rules->Get("r-mine")->Enabled) << "a rule of the owner's own stays";
}

// The home network's incidents reach the attention feed after the plugins' own items,
// registered once by the plugin wiring.
TEST(HubPluginHooks, NetworkIncidentsJoinTheAttentionFeed) {
  HubOptions o;
  o.setup = [](Hub& h) { h.server->StartPlugins(h.context()); };
  Hub hub(o);
  api::Server& s = *hub.server;
  ASSERT_NE(s.Intel, nullptr);
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // Collects the keys of attention items that start with "net:"; a body that does not parse counts
  // as an empty feed.
  auto networkKeys = [&] {
    std::vector<std::string> keys;
    base::Json feed = base::ParseJson(hub.Get("/api/v1/intel/attention").body).value_or(base::Json());
    for (const base::Json& item : feed["items"].items())
      if (item["key"].string_value().starts_with("net:")) keys.push_back(item["key"].string_value());
    return keys;
  };
  // No network item before any observation.
  EXPECT_TRUE(networkKeys().empty());
  api::NetObservation down;
  down.Provider = "test:router";
  down.At = base::Time::FromSys(hub.clock.Now());
  down.Reachable = true;
  // The router is reachable but its WAN is down, which is the condition that raises an incident.
  down.WAN.emplace().Up = false;
  (void)s.network().Ingest(down);
  // Exactly one item, keyed "net:wan:" followed by the provider.
  EXPECT_EQ(networkKeys(), std::vector<std::string>{"net:wan:test:router"});
}

}  // namespace
}  // namespace tarvel
