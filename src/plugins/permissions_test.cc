/*
 * Checks the permission catalog from several sides: every row against a tab-separated fixture, the
 * flag lists and the sensitivity and stability totals, a few texts with tricky punctuation, lookup
 * by id, the JSON form of a row, the four restricting sets and the tierAllows decision table. Two
 * helpers feed them: readTsv turns a fixture file into rows of cells, and idsWhere lists the
 * catalog ids whose row passes a predicate, in catalog order. Every test reads the process-wide
 * catalog, so none of them depends on another having run first.
 */
#include "plugins/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tarvel::plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Opens the file under src/plugins/testdata of the source tree and splits each line on tabs. A
// file that does not open fails the EXPECT and gives no rows, so the caller's row-count assertion
// then fails as well.
std::vector<std::vector<std::string>> readTsv(const std::string& name) {
  std::ifstream in(std::string(TARVEL_SOURCE_DIR) + "/src/plugins/testdata/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream ls(line);
    while (std::getline(ls, cell, '\t')) cells.push_back(cell);
    // getline drops an empty last field: "a\tb\t" yields only "a" and "b". This line adds the
    // missing third, empty cell, so a row whose last column is empty still has its full width.
    if (!line.empty() && line.back() == '\t') cells.emplace_back();
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Ids keep catalog order, so ElementsAre on the result checks order as well as membership. The
// captureless lambdas the tests pass convert to this function pointer.
std::vector<std::string> idsWhere(bool (*pred)(const PermissionDef&)) {
  std::vector<std::string> ids;
  for (const Permission& p : permissionCatalog().Rows())
    if (pred(p.Def)) ids.push_back(p.ID);
  return ids;
}

// The fixture holds every row in catalog order: id, English and Chinese label, English and
// Chinese explanation, sensitivity, data class, acts, optional only, stability.
TEST(PermissionCatalog, MatchesFixtureByteForByte) {
  const auto fixture = readTsv("permission_catalog.tsv");
  const auto& rows = permissionCatalog().Rows();
  // Pins the fixture's own length first, so a truncated fixture fails here instead of matching a
  // catalog that is just as short.
  ASSERT_EQ(fixture.size(), 65u);
  ASSERT_EQ(rows.size(), fixture.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& f = fixture[i];
    // Ten columns, in the order the comment above the test gives; the data column is often empty,
    // and readTsv keeps an empty cell for it.
    ASSERT_EQ(f.size(), 10u) << "fixture line " << i + 1;
    const Permission& p = rows[i];
    SCOPED_TRACE(f[0]);
    EXPECT_EQ(p.ID, f[0]);
    // Map equality: a third language, or a missing en or zh, fails as surely as a wrong text.
    EXPECT_EQ(p.Def.Label.entries, (std::map<std::string, std::string>{{"en", f[1]}, {"zh", f[2]}}));
    EXPECT_EQ(p.Def.Explain.entries, (std::map<std::string, std::string>{{"en", f[3]}, {"zh", f[4]}}));
    EXPECT_EQ(p.Def.Sensitivity, f[5]);
    EXPECT_EQ(p.Def.Data, f[6]);
    // The fixture writes flags as "1"; any other cell text stands for false.
    EXPECT_EQ(p.Def.Acts, f[7] == "1");
    EXPECT_EQ(p.Def.OptionalOnly, f[8] == "1");
    EXPECT_EQ(p.Def.Stability, f[9]);
  }
}

TEST(PermissionCatalog, CountsAndFlags) {
  const auto& catalog = permissionCatalog();
  EXPECT_EQ(catalog.size(), 65u);

  // ElementsAre, not an unordered match: the eleven optional-only ids must also appear in catalog
  // order.
  EXPECT_THAT(idsWhere([](const PermissionDef& d) { return d.OptionalOnly; }),
              ElementsAre("family.policy.propose", "network.control", "openwrt.packages.install",
                          "openwrt.packages.update", "openwrt.packages.remove",
                          "openwrt.repositories.manage", "storage.files.read",
                          "storage.files.write", "storage.admin", "camera.snapshot.read",
                          "camera.stream.read"));
  // Eleven rows have Acts set; network.control, the three openwrt.packages ids,
  // openwrt.repositories.manage, storage.files.write and storage.admin are in both lists.
  EXPECT_THAT(idsWhere([](const PermissionDef& d) { return d.Acts; }),
              ElementsAre("device.control", "automation.create", "network.control",
                          "network.routing.runtime", "openwrt.packages.install",
                          "openwrt.packages.update", "openwrt.packages.remove",
                          "openwrt.repositories.manage", "storage.files.write",
                          "storage.backup.write", "storage.admin"));

  // Tallies filled in the loop and compared after it, against totals that sum to 65 both ways: 18
  // + 18 + 29 and 19 + 46.
  std::map<std::string, int> sensitivity, stability;
  const std::set<std::string> categories = {"home_metadata", "external_context", "household_state",
                                            "energy",        "presence",         "history",
                                            "network",       "family",           "camera"};
  std::set<std::string> ids;
  for (const Permission& p : catalog.Rows()) {
    SCOPED_TRACE(p.ID);
    sensitivity[p.Def.Sensitivity]++;
    stability[p.Def.Stability]++;
    // insert returns false in .second when the id is already in the set, which is how a repeated
    // id is caught.
    EXPECT_TRUE(ids.insert(p.ID).second) << "duplicate id";
    // An empty Data is allowed; otherwise it must be one of these nine classes.
    EXPECT_TRUE(p.Def.Data.empty() || categories.contains(p.Def.Data)) << p.Def.Data;
    for (const Text* t : {&p.Def.Label, &p.Def.Explain}) {
      // Exactly two languages; zh is read through entries.at, which throws when zh is absent, so a
      // missing translation fails the test.
      ASSERT_EQ(t->entries.size(), 2u);
      EXPECT_FALSE(t->In("en").empty());
      EXPECT_FALSE(t->entries.at("zh").empty());
    }
    // Two or three lower-case words joined by dots.
    int words = 1;
    // Counts the dots plus one: "device.read" gives 2, "openwrt.packages.install" gives 3. Any
    // character other than a dot or a to z, such as a digit, an underscore or a capital, fails.
    for (char c : p.ID) {
      if (c == '.') words++;
      else EXPECT_TRUE(c >= 'a' && c <= 'z') << p.ID;
    }
    EXPECT_TRUE(words == 2 || words == 3);
    // Address equality: Find must return a pointer into the catalog's own row, not a pointer to a
    // copy.
    EXPECT_EQ(catalog.Find(p.ID), &p.Def);
  }
  EXPECT_EQ(sensitivity, (std::map<std::string, int>{{"high", 18}, {"medium", 18}, {"low", 29}}));
  EXPECT_EQ(stability, (std::map<std::string, int>{{"stable", 19}, {"experimental", 46}}));
}

// Texts with punctuation that is easy to get wrong in a copy.
TEST(PermissionCatalog, SpotTexts) {
  // label picks Label when true and Explain when false; lang selects the entry within it.
  struct Case {
    std::string id, lang;
    bool label;
    std::string text;
  };
  // Quotes, apostrophes, Unicode escapes and Chinese text inside English are the characters a hand
  // copy tends to change.
  const Case cases[] = {
      {"notification.push", "en", false,
       "Phone notifications under its name, following your quiet hours, \"everyone out\" and each "
       "person's choices (at most 20 an hour)."},
      {"network.status.read", "en", false,
       "Whether the Internet connection is up and how many devices are online \u2014 never device "
       "names, addresses or MACs."},
      {"infrastructure.publish", "en", false,
       "Show its status (healthy, degraded\u2026) in Home infrastructure next to network, storage "
       "and power."},
      {"center.write", "en", false,
       "Put what it did by itself in Tarvel's timeline (塔维自己做的事), with the reason, so you "
       "can see and undo it."},
      {"automation.action.provide", "en", false,
       "Offer actions (for example 'restore normal Internet') that your Tarvel automations can "
       "run. Only commands it marks for automations, only with the arguments it offers, and only "
       "when you put them in an automation."},
      {"device.control", "zh", true, "控制设备"},
      {"center.write", "zh", false,
       "把它自己做的事写进\u201c塔维自己做的事\u201d时间线，附上原因，方便你查看和撤销。"},
      {"network.control", "zh", false,
       "实验功能，默认关闭：访客 Wi-Fi、暂停某设备上网，每次都要预览并确认。"},
      {"events.publish", "zh", false, "向 Tarvel 事件记录添加事件，并标明来自这个插件。"},
      {"world.home.read", "en", true, "Read your home's layout"},
      {"camera.stream.read", "en", false, "Not available to plugins in this version."},
  };
  for (const Case& c : cases) {
    const PermissionDef* def = permissionCatalog().Find(c.id);
    ASSERT_NE(def, nullptr) << c.id;
    // entries.at throws for a language the text lacks, so a missing entry fails instead of
    // comparing against an empty string.
    EXPECT_EQ((c.label ? def->Label : def->Explain).entries.at(c.lang), c.text) << c.id;
  }
}

TEST(PermissionCatalog, Lookup) {
  // camera.stream.read is a high-sensitivity, optional-only row that does not act, with the camera
  // data class.
  const PermissionDef* cam = permissionCatalog().Find("camera.stream.read");
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->Sensitivity, "high");
  EXPECT_EQ(cam->Data, "camera");
  EXPECT_TRUE(cam->OptionalOnly);
  EXPECT_FALSE(cam->Acts);

  const PermissionDef* events = permissionCatalog().Find("events.publish");
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->Label.In("en"), "Record its own events");
  EXPECT_EQ(events->Label.In("zh"), "记录自己的事件");
  EXPECT_EQ(events->Sensitivity, "low");
  EXPECT_EQ(events->Data, "");
  EXPECT_EQ(events->Stability, "experimental");

  // Lookup is exact: the empty id, a lone first word, a different case, a trailing space and a
  // plausible but absent id all miss.
  for (const char* unknown : {"", "device", "Device.Read", "device.read ", "camera.read"})
    EXPECT_FALSE(permissionCatalog().Contains(unknown)) << unknown;
}

TEST(PermissionCatalog, WritesRowsAsJson) {
  // The first row has an empty Data, so "data" is left out, while acts and optionalOnly are
  // written because both are true; the second row is the reverse. Together they cover every
  // optional key present and absent, and key order.
  const std::pair<std::string, std::string> cases[] = {
      {"storage.files.write",
       R"({"label":{"en":"Upload files to shares you pick","zh":"向你选择的共享上传文件"},)"
       R"("explain":{"en":"Add files to the shared folders you select.","zh":"向你选择的共享文件夹添加文件。"},)"
       R"("sensitivity":"high","acts":true,"optionalOnly":true,"stability":"experimental"})"},
      {"device.read",
       R"({"label":{"en":"See your devices","zh":"查看你的设备"},)"
       R"("explain":{"en":"Device names, types, rooms and capabilities.","zh":"设备名称、类型、所在房间和功能。"},)"
       R"("sensitivity":"low","data":"home_metadata","stability":"stable"})"},
  };
  for (const auto& [id, json] : cases) {
    // Both ids are catalog rows; the result of Find is dereferenced without a null check.
    auto text = base::ToJson(*permissionCatalog().Find(id));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, json) << id;
  }
}

TEST(PermissionSets, MembersAreCatalogRows) {
  EXPECT_THAT(neverGrantedPermissions(),
              UnorderedElementsAreArray({"storage.admin", "camera.snapshot.read",
                                         "camera.stream.read", "openwrt.repositories.manage"}));
  EXPECT_THAT(experimentalActionPermissions(),
              UnorderedElementsAreArray({"network.control", "openwrt.packages.install",
                                         "openwrt.packages.update", "openwrt.packages.remove"}));
  // Only the size of the community-closed set is pinned here; its members are checked as catalog
  // ids below.
  EXPECT_EQ(communityClosedPermissions().size(), 13u);
  // A vector compared in order, because its order is the order in which the developer tool warns.
  EXPECT_THAT(officialOnlyPermissions(),
              ElementsAre("network.routing.runtime", "storage.backup.write", "developer.inspect",
                          "developer.synthetic"));

  // Every member of every set must be a catalog id, so a misspelled set entry cannot quietly
  // restrict nothing.
  for (const auto* set : {&neverGrantedPermissions(), &experimentalActionPermissions(),
                          &communityClosedPermissions()})
    for (const std::string& id : *set) EXPECT_TRUE(permissionCatalog().Contains(id)) << id;
  for (const std::string& id : officialOnlyPermissions())
    EXPECT_TRUE(permissionCatalog().Contains(id)) << id;

  // What is never granted says so to the owner.
  for (const std::string& id : neverGrantedPermissions())
    EXPECT_TRUE(permissionCatalog().Find(id)->Explain.In("en").starts_with("Not available"))
        << id;
}

// Each case gives a tier, the two permission lists and a runtime kind, and expects either OK (an
// empty code) or an exact error code and message. Read together, the cases fix the order of the
// checks: official-only ids before community-closed ones, the whole required list before the
// optional one, and every permission check before the community runtime-kind check.
TEST(TierAllows, Table) {
  using L = std::vector<std::string>;
  struct Case {
    std::string name, tier;
    L required, optional;
    std::string kind;
    std::string code, message;  // empty code: allowed
  };
  // An exact tier string: "official" in lower case is not OFFICIAL, so a storage.backup.write
  // request under it is refused.
  const Case cases[] = {
      {"official may declare every restricted id", "OFFICIAL",
       L{"network.routing.runtime", "storage.backup.write", "developer.inspect", "network.read"},
       L{"developer.synthetic", "storage.files.read", "camera.stream.read"}, "process", "", ""},
      {"local development optional official-only", "LOCAL_DEVELOPMENT", L{"device.read"},
       L{"developer.synthetic"}, "process", "permission_review",
       "developer.synthetic is available to official plugins only"},
      {"local development may declare community-closed", "LOCAL_DEVELOPMENT",
       L{"network.read"}, L{"storage.files.read"}, "process", "", ""},
      {"community official-only wins over closed", "COMMUNITY", L{"developer.inspect"}, L{},
       "wasm", "permission_review", "developer.inspect is available to official plugins only"},
      {"community closed optional", "COMMUNITY", L{"device.read"}, L{"storage.files.read"},
       "declarative", "permission_review",
       "storage.files.read is not available to community plugins"},
      {"community process plugin", "COMMUNITY", L{"device.read"}, L{"storage.private"},
       "process", "package",
       "a community plugin is declarative or wasm (it runs in Tarvel's sandbox)"},
      {"community process with closed permission", "COMMUNITY", L{"family.policy.propose"}, L{},
       "process", "permission_review",
       "family.policy.propose is not available to community plugins"},
      {"required checked before optional", "COMMUNITY", L{"device.read", "network.read"},
       L{"developer.synthetic"}, "wasm", "permission_review",
       "network.read is not available to community plugins"},
      {"community without permissions", "COMMUNITY", L{}, L{}, "process", "package",
       "a community plugin is declarative or wasm (it runs in Tarvel's sandbox)"},
      {"community wasm without permissions", "COMMUNITY", L{}, L{}, "wasm", "", ""},
      {"unknown ids pass", "COMMUNITY", L{"no.such.permission"}, L{}, "declarative", "", ""},
      {"tiers compare exactly", "official", L{"storage.backup.write"}, L{}, "process",
       "permission_review", "storage.backup.write is available to official plugins only"},
  };
  // Each case runs twice, through the span overload and through a Manifest built from the same
  // lists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status s = tierAllows(c.tier, c.required, c.optional, c.kind);
    if (c.code.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().code(), c.code);
      EXPECT_EQ(s.error().message(), c.message);
    }
    // The manifest form gives the same answer.
    Manifest m;
    m.Permissions.Required = c.required;
    m.Permissions.Optional = c.optional;
    m.Runtime.Kind = c.kind;
    base::Status fromManifest = tierAllows(m, c.tier);
    EXPECT_EQ(fromManifest.ok(), s.ok());
    // The codes are compared on the span form only; the manifest form must agree on success and,
    // when both refuse, on the message.
    if (!s.ok() && !fromManifest.ok()) {
      EXPECT_EQ(fromManifest.error().message(), s.error().message());
    }
  }
}

}  // namespace
}  // namespace tarvel::plugins
