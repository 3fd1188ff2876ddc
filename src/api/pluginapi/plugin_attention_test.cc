/*
 * Tests that stored attention items reach the feed only for running plugins that hold
 * "notification.send", and that stopping a plugin hides its items but keeps them through a save.
 * Also tests that a file which does not decode is moved aside, and where data-source freshness
 * turns at the TTL boundary. The fixture builds a Server whose attention file is the one path()
 * names, so the tests write that file directly and then call the loader.
 */
#include "api/pluginapi/plugin_attention.h"

#include <gtest/gtest.h>

#include <optional>

#include "api/pluginapi/plugin_host.h"
#include "api/server.h"
#include "base/files.h"
#include "plugins/runtime_fixture.h"

namespace tarvel::api {
namespace {

using plugins::testing::kDeclarative;
using plugins::testing::manifestJSON;
using plugins::testing::signedPackage;

// Three stored items for two plugins. The notes plugin has "door", with every optional member and
// an "action" the feed replaces, and "odd", with a "critical" severity that putPluginAttention
// would refuse but the loader keeps. The quiet plugin's "q" is never shown, because quiet will
// lack "notification.send".
constexpr const char kStored[] = R"({"demo.plugins.notes":{
  "door":{"key":"door","title":{"zh":"门开着","en":"Door open"},"detail":{"zh":"前门","en":"The front door"},
          "severity":"important","room":"hall","device":"dev_door","since":"2027-01-15T08:00:00Z","action":"x"},
  "odd":{"key":"odd","title":{"zh":"","en":"Odd"},"detail":{"zh":"","en":""},"severity":"critical",
         "since":"2027-01-15T08:00:00Z"}},
 "demo.plugins.quiet":{"q":{"key":"q","title":{"zh":"","en":"Q"},"detail":{"zh":"","en":"q"},"severity":"info",
         "since":"2027-01-15T08:00:00Z"}}})";

// A hub whose plugin directory is the runtime's, with declarative plugins.
class AttentionTest : public plugins::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Held in an optional so the Server is built only after the runtime fixture has set up its
    // directory.
    server_.emplace(Config{}, base::Logger(base::DiscardSink()));
    server_->setupDir = tmp_->path();
    server_->Plugins = open();
  }
  // The fixture's name is {"en": "Test"}: the English name stands in for the Chinese.
  void add(const std::string& id, const std::string& required) {
    // required is spliced into the manifest text as is, so callers pass a JSON array.
    install(*server_->Plugins,
            signedPackage(manifestJSON(id, kDeclarative, R"("permissions": {"required": )" + required + "},")));
  }
  std::string path() const { return dir() + "/attention.json"; }
  std::string itemsText() {
    std::string out;
    // One JSON line per feed item, in the order pluginAttentionItems yields them.
    for (const intel::AttentionItem& a : pluginAttentionItems(*server_)) out += *base::ToJson(a) + "\n";
    return out;
  }
  std::optional<Server> server_;
};

TEST_F(AttentionTest, ItemsOfRunningPluginsThatMayNotify) {
  ASSERT_TRUE(base::WriteFileAtomic(path(), kStored).ok());
  loadPluginAttention(*server_);
  // The items are loaded but not shown, because a plugin must be running to appear.
  EXPECT_EQ(itemsText(), "") << "neither plugin is installed";

  add("demo.plugins.notes", R"(["notification.send"])");
  add("demo.plugins.quiet", R"([])");
  // notes holds the permission, so both of its items show in key order, door before odd. odd's
  // empty detail still yields " — Test", and its critical severity scores 0. door's stored action
  // "x" gives way to open_plugin.
  EXPECT_EQ(itemsText(),
            R"({"key":"plugin:demo.plugins.notes:door","kind":"plugin","severity":"important",)"
            R"("title":{"zh":"门开着","en":"Door open"},"detail":"The front door — Test",)"
            R"j("detailText":{"zh":"前门（来自Test）","en":"The front door (from Test)"},"subject":"dev_door",)j"
            R"("room":"hall","since":"2027-01-15T08:00:00Z","score":6,"action":"open_plugin",)"
            R"("ref":"demo.plugins.notes","notify":false})" "\n"
            R"({"key":"plugin:demo.plugins.notes:odd","kind":"plugin","severity":"critical",)"
            R"j("title":{"zh":"","en":"Odd"},"detail":" — Test","detailText":{"zh":"（来自Test）","en":" (from Test)"},)j"
            R"("since":"2027-01-15T08:00:00Z","score":0,"action":"open_plugin","ref":"demo.plugins.notes",)"
            R"("notify":false})" "\n");

  // Stopped, none; the stored items stay, also through a save.
  server_->Plugins->Stop("demo.plugins.notes");
  EXPECT_EQ(itemsText(), "");
  savePluginAttention(*server_);
  // The file written after the stop still holds notes' two items and quiet's item.
  base::Result<PluginAttentionMap> saved = base::DecodeJsonAs<PluginAttentionMap>(*base::ReadFile(path()));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ((*saved)["demo.plugins.notes"].size(), 2u);
  EXPECT_EQ((*saved)["demo.plugins.quiet"]["q"].Detail.EN, "q");
}

TEST_F(AttentionTest, AFileThatDoesNotDecodeIsSetAsideAndNotOverwritten) {
  ASSERT_TRUE(base::WriteFileAtomic(path(), "not json").ok());
  loadPluginAttention(*server_);
  // Setting aside is a move: the original name is gone, and exactly one damaged- copy keeps the
  // old bytes.
  EXPECT_FALSE(base::Exists(path()));
  std::vector<std::string> aside;
  for (const base::DirEntry& e : *base::ReadDir(dir()))
    if (e.name.starts_with("attention.json.damaged-")) aside.push_back(e.name);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*base::ReadFile(dir() + "/" + aside[0]), "not json");
  std::lock_guard<std::mutex> lock(server_->pluginHost->mu);
  EXPECT_TRUE(server_->pluginHost->attention.empty());
}

TEST(PluginDataSource, FoundAndFresh) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  const base::Time at = base::Time::Unix(1800000000);
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    // Both values are observed at the same instant: price with TTL 60, always with TTL 0.
    s.pluginHost->sources["price"] = DataSourceValue{"price", base::Json(0.31), at, "grid", "measured", 60, "demo.a"};
    s.pluginHost->sources["always"] = DataSourceValue{"always", base::Json(1), at, "x", "estimate", 0, "demo.b"};
  }
  struct Case {
    std::string kind;
    int age;
    bool found, fresh;
  } cases[] = {{"price", 60, true, true}, {"price", 61, true, false}, {"always", 100000, true, true},
               {"nothing", 0, false, false}};
  for (const Case& c : cases) {
    DataSourceLookup got = pluginDataSource(s, c.kind, at.Add(std::chrono::seconds(c.age)));
    EXPECT_EQ(got.Found, c.found) << c.kind << " " << c.age;
    EXPECT_EQ(got.Fresh, c.fresh) << c.kind << " " << c.age;
    EXPECT_EQ(got.Value.Kind, c.found ? c.kind : "");
  }
}

}  // namespace
}  // namespace tarvel::api
