/*
 * Table tests of the shared lifecycle rules: the version order, the permission diff and its JSON
 * form, the grants a record keeps across an update, the startup classes start-all uses, and
 * validLANHost from settings.h. Each table case carries its own name or inputs into the failure
 * message, so a broken case can be told apart from the others.
 */
#include "plugins/lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/settings.h"

namespace tarvel::plugins {
namespace {

TEST(CompareVersions, TheVersionOrder) {
  // The cases pin the order's edges: 1.10.0 beats 1.9.9 because the parts compare as numbers, not
  // text. rc.2 ranks above rc.10 because pre-releases compare by their bytes, and '2' sorts after
  // '1'. A release outranks its own pre-release.
  struct Case {
    std::string a, b;
    int want;  // -1, 0 or 1
  } cases[] = {
      {"1.2.0", "1.2.0-beta", 1},        {"1.10.0", "1.9.9", 1},      {"1.2.0-rc.2", "1.2.0-rc.10", 1},
      {"1.2.0-beta", "1.2.0-beta", 0},   {"1.0.0", "1.0.0", 0},       {"0.9.9", "1.0.0", -1},
      {"2.0.0-alpha", "1.99.99", 1},     {"1.2.0-alpha", "1.2.0-beta", -1},
  };
  for (const Case& c : cases) {
    auto got = compareVersions(c.a, c.b);
    ASSERT_TRUE(got.has_value()) << c.a << " " << c.b;
    // Folds the strong_ordering into -1, 0 or 1 so that it can be compared with want.
    EXPECT_EQ(*got < 0 ? -1 : *got > 0 ? 1 : 0, c.want) << c.a << " vs " << c.b;
  }
  // Two parts are not a version, so there is no answer at all rather than an ordering.
  EXPECT_FALSE(compareVersions("1.2", "1.2.0").has_value());
}

// A manifest with only its permission lists set; every other field keeps its default.
Manifest withPermissions(std::vector<std::string> required, std::vector<std::string> optional) {
  Manifest m;
  m.Permissions.Required = std::move(required);
  m.Permissions.Optional = std::move(optional);
  return m;
}

TEST(DiffPermissions, AddedRequiredAddedOptionalAndRemoved) {
  struct Case {
    std::string name;
    Manifest old, next;
    PermissionDiff want;
  } cases[] = {
      {"nothing changes", withPermissions({"device.read"}, {"presence.read"}),
       withPermissions({"device.read"}, {"presence.read"}), {}},
      {"optional becomes required", withPermissions({"device.read"}, {"presence.read"}),
       withPermissions({"device.read", "presence.read"}, {}), {{"presence.read"}, {}, {}}},
      {"required becomes optional is no addition", withPermissions({"device.read", "presence.read"}, {}),
       withPermissions({"device.read"}, {"presence.read"}), {}},
      {"new ones in the new order, removed ones required first", withPermissions({"b.x", "device.read"}, {"a.y"}),
       withPermissions({"z.req", "device.read", "m.req"}, {"n.opt"}), {{"z.req", "m.req"}, {"n.opt"}, {"b.x", "a.y"}}},
  };
  // Tracing the fourth case: z.req and m.req are required only by the new manifest and keep its
  // order. n.opt is a new optional. Of the old permissions, b.x (required) is listed before a.y
  // (optional), and device.read, kept by both, appears nowhere.
  for (const Case& c : cases) EXPECT_EQ(DiffPermissions(c.old, c.next), c.want) << c.name;
  // An empty diff still writes all three lists, each as [], under camelCase keys.
  EXPECT_EQ(base::ToJson(PermissionDiff{}).value(), R"({"addedRequired":[],"addedOptional":[],"removed":[]})");
}

TEST(CarriedGrants, OldGrantsThenTheNewRequiredOnesWhileDeclared) {
  Manifest next = withPermissions({"device.read", "presence.read"}, {"network.lan"});
  // Trace: device.read and network.lan survive from the old grants, and camera.gone goes because
  // next no longer declares it. presence.read is appended as newly required. The second
  // device.read is dropped because each permission appears once.
  EXPECT_EQ(carriedGrants({"device.read", "camera.gone", "network.lan"}, {"presence.read", "device.read"}, next),
            (std::vector<std::string>{"device.read", "network.lan", "presence.read"}));
  // network.lan is optional in next, and nothing carries it in, so the result stays empty.
  EXPECT_EQ(carriedGrants({}, {}, next), std::vector<std::string>{}) << "a newly declared optional one is not granted";
}

// A manifest with only its startup and its dependencies, each dependency named by plugin id alone.
Manifest plugin(std::string startup, std::vector<std::string> deps) {
  Manifest m;
  m.Runtime.Startup = std::move(startup);
  for (std::string& d : deps) m.Dependencies.push_back(Dependency{std::move(d), "", false});
  return m;
}

TEST(StartupClasses, DependenciesStartNoLaterThanWhatNeedsThem) {
  struct Case {
    std::string name;
    std::vector<std::string> order;  // dependencies first
    std::map<std::string, Manifest> manifests;
    std::map<std::string, int> want;
  } cases[] = {
      {"own classes; missing or unknown is interactive",
       {"a", "b", "c", "d", "e"},
       {{"a", plugin("critical", {})}, {"b", plugin("", {})}, {"c", plugin("background", {})},
        {"d", plugin("low", {})}, {"e", plugin("soon", {})}},
       {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 1}}},
      {"a low dependency of a critical plugin starts with it",
       {"dep", "top"},
       {{"dep", plugin("low", {})}, {"top", plugin("critical", {"dep"})}},
       {{"dep", 0}, {"top", 0}}},
      {"down a chain", {"c", "b", "a"},
       {{"c", plugin("low", {})}, {"b", plugin("background", {"c"})}, {"a", plugin("interactive", {"b"})}},
       {{"c", 1}, {"b", 1}, {"a", 1}}},
      {"an earlier dependency keeps its class; unknown dependencies are ignored", {"dep", "top"},
       {{"dep", plugin("critical", {})}, {"top", plugin("low", {"dep", "elsewhere"})}},
       {{"dep", 0}, {"top", 3}}},
  };
  // In the chain case, a (interactive, 1) pulls its dependency b from 2 to 1, and b in turn pulls
  // c from 3 to 1. In the last case the critical dependency keeps 0 under a low plugin, and the
  // unknown "elsewhere" changes nothing.
  for (const Case& c : cases) EXPECT_EQ(startupClasses(c.order, c.manifests), c.want) << c.name;
}

TEST(ValidLANHost, HomeNetworkHostsOnly) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"nas.local", true},        {"printer.home.arpa", true}, {"router.LAN", true},       {"box.localdomain", true},
      {"192.168.1.20:8080", true}, {"10.1.2.3", true},         {"172.16.0.1", true},       {"169.254.9.9", true},
      {"fd12::1", true},          {"[fe80::1]:80", true},     {"127.0.0.1", false},       {"localhost", false},
      {"::1", false},             {"nas", false},             {"router.example", false},  {"8.8.8.8", false},
      {"172.32.0.1", false},      {"", false},                {"-bad.local", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validLANHost(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarvel::plugins
