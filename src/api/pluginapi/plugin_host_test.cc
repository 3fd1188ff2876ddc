/*
 * Checks the free functions and the refresh method declared beside the plugin host state, feeding
 * them injected lookups in place of the real environment and file system: the registry source
 * chosen from the variables, the placement decision, the tick schedule of the store refresh task,
 * and refreshStore keeping the last good index. Each table test runs every case through one call
 * and names the case on failure. The refresh test runs on the plugin runtime fixture, whose open()
 * gives the manager and whose tmp_ gives a scratch directory.
 */
#include "api/pluginapi/plugin_host.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/server.h"
#include "base/files.h"
#include "plugins/flags.h"
#include "plugins/registry.h"
#include "plugins/runtime_fixture.h"
#include "plugins/source.h"

namespace tarvel::api {
namespace {

// Each want is the source's Describe text: layers joined by " + ", a directory shown as local:, a
// community layer prefixed community:. For example, no variables give the default directory
// layered with the built-in community service.
TEST(PluginRegistrySource, FromTheFiveVariables) {
  const std::string community = "community:" + std::string(kCommunityRegistryURL);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;  // the source's description
    // When false, hasIndex says no to every directory, so the official registry stays at
    // /app/plugin-registry even though it has no index.
    bool optIndex = false;  // /opt/tarvel/plugin-registry has an index.json
  } cases[] = {
      {"nothing set", {}, "local:/app/plugin-registry + " + community},
      {"the second default directory when only it has an index", {}, "local:/opt/tarvel/plugin-registry + " + community,
       true},
      {"empty counts as unset", {{"TARVEL_PLUGIN_REGISTRY", ""}, {"TARVEL_COMMUNITY_REGISTRY", ""}},
       "local:/app/plugin-registry + " + community},
      {"community off", {{"TARVEL_COMMUNITY_REGISTRY", "off"}}, "local:/app/plugin-registry"},
      {"a custom official registry turns the community one off", {{"TARVEL_PLUGIN_REGISTRY", "/srv/reg"}},
       "local:/srv/reg"},
      {"... unless the community registry is named",
       {{"TARVEL_PLUGIN_REGISTRY", "https://reg.example/"}, {"TARVEL_COMMUNITY_REGISTRY", "/srv/community"}},
       "https://reg.example/ + community:local:/srv/community"},
      {"the community address when both are unset", {{"TARVEL_COMMUNITY_REGISTRY_URL", "https://c.example/"}},
       "local:/app/plugin-registry + community:https://c.example/"},
      {"the community address is not used beside an official registry",
       {{"TARVEL_PLUGIN_REGISTRY", "/srv/reg"}, {"TARVEL_COMMUNITY_REGISTRY_URL", "https://c.example/"}},
       "local:/srv/reg"},
      {"an address in front of the default directory", {{"TARVEL_PLUGIN_REGISTRY_URL", "http://127.0.0.1:9000/reg"},
                                                        {"TARVEL_COMMUNITY_REGISTRY", "off"}},
       "http://127.0.0.1:9000/reg + local:/app/plugin-registry"},
      {"a front that is not an address is ignored", {{"TARVEL_PLUGIN_REGISTRY_URL", "/srv/front"},
                                                     {"TARVEL_COMMUNITY_REGISTRY", "off"}},
       "local:/app/plugin-registry"},
      {"http elsewhere than 127.0.0.1 is a directory path",
       {{"TARVEL_PLUGIN_REGISTRY", "http://127.0.0.1.example.net/"}, {"TARVEL_COMMUNITY_REGISTRY", "http://c.example/"}},
       "local:http://127.0.0.1.example.net/ + community:local:http://c.example/"},
      {"http on 127.0.0.1 with any port is an address", {{"TARVEL_PLUGIN_REGISTRY", "http://127.0.0.1:8099"}},
       "http://127.0.0.1:8099"},
  };
  for (const Case& c : cases) {
    // An absent name answers "", the same as an empty value, so the "empty counts as unset" case
    // needs no special handling here.
    EnvLookup env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    HasIndex hasIndex = [&](const std::string& dir) { return c.optIndex && dir == "/opt/tarvel/plugin-registry"; };
    // communityOn is passed as always on; every expectation rests only on the variables and
    // hasIndex.
    EXPECT_EQ(pluginRegistrySource(env, hasIndex, [] { return true; })->Describe(), c.want) << c.name;
  }
}

// The variable decides only when it is exactly local or cloud; "elsewhere" falls through to the
// config. There a local role or a home deployment gives true, and otherwise only HAMode edge gives
// false, as in the server, cloud, external case that comes out true.
TEST(PluginPlacementLocal, TheVariableThenTheHubsRole) {
  struct Case {
    const char* placement;
    const char* role;
    const char* deployment;
    const char* haMode;
    bool local;
  } cases[] = {
      {"cloud", "local", "home", "external", false},
      {"local", "server", "cloud", "edge", true},
      {"", "local", "cloud", "edge", true},
      {"", "server", "home", "edge", true},
      {"", "server", "cloud", "edge", false},
      {"", "server", "cloud", "external", true},
      {"elsewhere", "server", "cloud", "edge", false},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Role = c.role;
    cfg.Deployment = c.deployment;
    cfg.HAMode = c.haMode;
    // Only the placement variable is answered; every other name reads as unset.
    EnvLookup env = [&](const char* name) {
      return std::string(name) == "TARVEL_PLUGIN_PLACEMENT" ? std::string(c.placement) : std::string();
    };
    EXPECT_EQ(pluginPlacementLocal(cfg, env), c.local) << c.placement << " " << c.role << " " << c.deployment;
  }
}

// Only the two switches storeRefreshLoop reads are set; the other members keep their defaults.
plugins::Flags switches(bool store, bool community) {
  plugins::Flags f;
  f.PluginStore = store;
  f.CommunityPlugins = community;
  return f;
}

// The fake waitTick raises tick before answering, so each refresh records the loop's tick. It
// answers true for ticks 1 to 19 and false at 20. With community plugins off, the refreshes are
// therefore 0, 6, 12 and 18.
TEST(StoreRefreshLoop, HourlyWithCommunityPluginsElseEverySixthTick) {
  struct Case {
    const char* name;
    bool storeAtStart;
    plugins::Flags flags;
    std::vector<int> want;  // 0 is the refresh at start
  } cases[] = {
      {"community off", true, switches(true, false), {0, 6, 12, 18}},
      {"community on", true, switches(true, true), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                                                          15, 16, 17, 18, 19}},
      {"store off at start, on later", false, switches(true, false), {6, 12, 18}},
      {"store off", true, switches(false, false), {0}},
  };
  for (const Case& c : cases) {
    // tick is still 0 during the refresh at start, which is why 0 stands for it in want.
    int tick = 0;
    std::vector<int> refreshed;
    storeRefreshLoop(
        c.storeAtStart, [&] { return c.flags; }, [&] { return ++tick < 20; }, [&] { refreshed.push_back(tick); });
    EXPECT_EQ(refreshed, c.want) << c.name;
  }
}

class RefreshStoreTest : public plugins::testing::RuntimeTest {};

// refreshStore is tried first with no runtime, then with a directory registry holding one
// revocation. After the directory is deleted, the second refresh fails, yet the registry still
// answers with the earlier index and its revocation.
TEST_F(RefreshStoreTest, KeepsTheLastIndexAndAnswersTheRefreshError) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  // Plugins and the registry are both null here, so the call returns before any refresh.
  EXPECT_EQ(s.refreshStore(base::Context::Background()).error().message(), "the plugin runtime is not running");

  s.Plugins = open();
  const std::string reg = tmp_->Join("registry");
  ASSERT_TRUE(base::WriteFileAtomic(reg + "/index.json",
                                    R"({"format": 1, "name": "test", "updatedAt": "2027-01-15T08:00:00Z",)"
                                    R"( "publishers": [], "listings": [], "categories": [],)"
                                    R"( "revoked": [{"id": "demo.plugins.gone", "reason": {"en": "bad"}}]})")
                  .ok());
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    // An empty cache path; the registry is set under mu, as StartPlugins sets it.
    s.pluginHost->registry = std::make_shared<plugins::Registry>(std::make_shared<plugins::DirSource>(reg), "");
  }
  ASSERT_TRUE(s.refreshStore(base::Context::Background()).ok());
  // Removing the directory makes the next Refresh fail.
  ASSERT_TRUE(base::RemoveAll(reg).ok());
  base::Status failed = s.refreshStore(base::Context::Background());
  EXPECT_FALSE(failed.ok());
  std::lock_guard<std::mutex> lock(s.pluginHost->mu);
  ASSERT_NE(s.pluginHost->registry->Index(), nullptr) << "the last good index stays";
  EXPECT_EQ(s.pluginHost->registry->Index()->Revoked.size(), 1u);
}

}  // namespace
}  // namespace tarvel::api
