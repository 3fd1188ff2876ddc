/*
 * Checks the operation catalog against a tab-separated fixture, fixed counts, permission and
 * data-category references, sample doc texts, the JSON form and the exact set isReadOp accepts.
 * allOps flattens the public then first-party lists in build order, and the tests compare that
 * order position by position with the fixture rows read by readTsv. Any change to a row, its order
 * or the row count has to be mirrored in the fixture and in the numbers asserted here.
 */
#include "plugins/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/permissions.h"

namespace tarvel::plugins {
namespace {

using ::testing::ElementsAreArray;

// Splits each line on tabs into cells; an empty line gives no cells. getline on a tab drops a
// trailing empty field: for a line "x<tab>y<tab>" it yields x and y, and the check below adds the
// empty third cell so the column count stays right.
std::vector<std::vector<std::string>> readTsv(const std::string& name) {
  // The path is rooted at TARVEL_SOURCE_DIR, so the working directory does not matter.
  std::ifstream in(std::string(TARVEL_SOURCE_DIR) + "/src/plugins/testdata/" + name);
  // A missing file only records a failure here; the loop then reads nothing and the caller's size
  // assertion stops the test.
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream ls(line);
    while (std::getline(ls, cell, '\t')) cells.push_back(cell);
    if (!line.empty() && line.back() == '\t') cells.emplace_back();
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Pointers to the rows inside the catalog's own vectors, public first, so tests can compare
// addresses with what Find returns.
std::vector<const OpSpec*> allOps() {
  std::vector<const OpSpec*> all;
  for (const auto* list : {&publicOps(), &firstPartyOps()})
    for (const OpSpec& op : *list) all.push_back(&op);
  return all;
}

// The fixture holds every row, public ones then first-party ones: name, permission, write,
// stability, data class, doc, first party.
TEST(OpCatalog, MatchesFixtureByteForByte) {
  const auto fixture = readTsv("op_catalog.tsv");
  const auto all = allOps();
  // Both the fixture and the code must hold 74 rows; ASSERT stops before indexing past either
  // list.
  ASSERT_EQ(fixture.size(), 74u);
  ASSERT_EQ(all.size(), fixture.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& f = fixture[i];
    // A short line would make f[6] out of range, so the column count is asserted before any cell
    // is read.
    ASSERT_EQ(f.size(), 7u) << "fixture line " << i + 1;
    const OpSpec& op = *all[i];
    SCOPED_TRACE(f[0]);
    EXPECT_EQ(op.Name, f[0]);
    EXPECT_EQ(op.Permission, f[1]);
    // Flag columns hold "1" for true; any other text, including empty, reads as false.
    EXPECT_EQ(op.Write, f[2] == "1");
    EXPECT_EQ(op.Stability, f[3]);
    EXPECT_EQ(op.Data, f[4]);
    EXPECT_EQ(op.Doc, f[5]);
    EXPECT_EQ(op.FirstParty, f[6] == "1");
    // Find must return the very element of the list, not an equal copy, which also shows the name
    // is indexed to this row and not to an earlier duplicate.
    EXPECT_EQ(opCatalog().Find(op.Name), &op);
  }
}

// Pins the totals: 71 public plus 3 first-party rows, 27 writes, the split across stability
// values, and the permission-free operations in catalog order.
TEST(OpCatalog, Counts) {
  EXPECT_EQ(publicOps().size(), 71u);
  EXPECT_EQ(firstPartyOps().size(), 3u);
  EXPECT_EQ(opCatalog().size(), 74u);

  int writes = 0;
  std::map<std::string, int> stability;
  std::vector<std::string> noPermission;
  std::set<std::string> names;
  for (const OpSpec* op : allOps()) {
    writes += op->Write;
    stability[op->Stability]++;
    if (op->Permission.empty()) noPermission.push_back(op->Name);
    EXPECT_TRUE(names.insert(op->Name).second) << "duplicate " << op->Name;
    EXPECT_FALSE(op->Doc.empty()) << op->Name;
    // First-party rows and "internal" stability must coincide row for row, though the code sets
    // FirstParty from position.
    EXPECT_EQ(op->FirstParty, op->Stability == "internal") << op->Name;
  }
  EXPECT_EQ(writes, 27);
  EXPECT_EQ(stability,
            (std::map<std::string, int>{{"stable", 31}, {"experimental", 40}, {"internal", 3}}));
  EXPECT_THAT(noPermission,
              ElementsAreArray({"settings.get", "health.report", "log.write", "net.fetch",
                                "inbox.poll", "inbox.reply", "ui.publish", "fp.snapshot",
                                "fp.wait", "fp.perf"}));
}

// Every operation names a permission of the catalog (or none) and a data category (or none).
TEST(OpCatalog, PermissionsAndDataClassesExist) {
  const std::set<std::string> categories = {"home_metadata", "external_context", "household_state",
                                            "energy",        "presence",         "history",
                                            "network",       "family",           "camera"};
  // Each non-empty permission must exist in permissionCatalog; a mistyped permission in kRows
  // fails with the operation and the permission named.
  for (const OpSpec* op : allOps()) {
    EXPECT_TRUE(op->Permission.empty() || permissionCatalog().Contains(op->Permission))
        << op->Name << " needs " << op->Permission;
    EXPECT_TRUE(op->Data.empty() || categories.contains(op->Data)) << op->Name;
  }
  const OpSpec* emit = opCatalog().Find("events.emit");
  ASSERT_NE(emit, nullptr);
  EXPECT_EQ(emit->Permission, "events.publish");
  EXPECT_TRUE(permissionCatalog().Contains("events.publish"));
}

TEST(OpCatalog, SpotDocs) {
  // The expected texts spell non-ASCII characters as universal character names, so a
  // similar-looking but different dash, arrow or sign in kRows fails the comparison.
  const std::pair<std::string, std::string> cases[] = {
      {"home.get",
       "Time zone, room count, Plugin API version and mode: {timeZone, rooms, pluginApi, mode}"},
      {"events.recent", "Events of subscribed classes from the last minutes {minutes \u2264 60}"},
      {"debug.timeline",
       "Correlated event \u2192 automation \u2192 action \u2192 verification traces {minutes "
       "\u2264 240, device?}"},
      {"backup.read",
       "A chunk of a waiting archive {name, offset, length\u22642MB} \u2192 {data (base64), eof}"},
      {"developer.inject",
       "Inject a synthetic event {type, room?, device?, text?} \u2014 synthetic homes only; "
       "refused on a real home"},
      {"context.get",
       "The home context contract tarvel.context/1 \u2014 occupied, window open, air "
       "conditioner, home mode, price band, arrival, weather {room?}: one room, else {schema, "
       "home, rooms}"},
      {"storage.get", "{key}"},
      {"fp.wait", "Block until the home changes {revision, timeoutSec \u2264 25}: {revision, changed}"},
  };
  for (const auto& [name, doc] : cases) {
    const OpSpec* op = opCatalog().Find(name);
    ASSERT_NE(op, nullptr) << name;
    EXPECT_EQ(op->Doc, doc) << name;
  }
}

// ToJson goes through jsonFields: presence.rooms shows every key, log.write shows permission and
// data omitted when empty, and fp.perf shows FirstParty never written.
TEST(OpCatalog, WritesRowsAsJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"presence.rooms",
       R"j({"name":"presence.rooms","permission":"presence.read","write":false,)j"
       R"j("stability":"stable","data":"presence","doc":"Occupancy belief per room (never who)"})j"},
      {"log.write",
       R"j({"name":"log.write","write":true,"stability":"stable",)j"
       R"j("doc":"{level, message, op?, correlation?}"})j"},
      {"fp.perf",
       R"j({"name":"fp.perf","write":false,"stability":"internal","doc":"Local Plugin API latency )j"
       R"j(percentiles per operation {}: {ops:[{op, count, p50Ms, p95Ms, p99Ms}]}"})j"},
  };
  for (const auto& [name, json] : cases) {
    auto text = base::ToJson(*opCatalog().Find(name));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, json) << name;
  }
}

// Lists the expected reads in catalog order, so both membership and order are checked; write rows,
// first-party rows and inbox.poll are absent.
TEST(IsReadOp, ExactlyTheFortyThreeReadOperations) {
  const std::vector<std::string> expected = {
      "home.get",          "rooms.list",        "room.get",           "entities.list",
      "relations.list",    "scenes.list",       "scene.preview",      "devices.list",
      "device.get",        "state.get",         "capabilities.match", "presence.rooms",
      "events.recent",     "history.daily",     "actions.preview",    "automation.templates",
      "automation.owned",  "context.get",       "storage.get",        "storage.list",
      "settings.get",      "secrets.get",       "secrets.list",       "datasource.read",
      "energy.summary",    "guardian.summary",  "maintenance.overview", "debug.timeline",
      "debug.rule",        "family.rules",      "network.topology",   "network.summary",
      "network.client",    "network.selfEndpoints", "backup.pending", "backup.read",
      "infrastructure.status", "backup.status", "simulate.whatif",    "developer.plugins",
      "developer.tools",   "developer.flags",   "developer.ops"};
  ASSERT_EQ(expected.size(), 43u);
  std::vector<std::string> reads;
  for (const OpSpec* op : allOps())
    if (isReadOp(op->Name)) reads.push_back(op->Name);
  EXPECT_EQ(reads, expected);
}

TEST(IsReadOp, EdgeCases) {
  const std::pair<std::string, bool> cases[] = {
      {"inbox.poll", false},   // writes nothing, but waits for the plugin's own messages
      {"fp.snapshot", false},  // first-party
      {"fp.wait", false},
      {"fp.perf", false},
      {"settings.get", true},  // needs no permission
      {"backup.pending", true},
      {"events.emit", false},
      {"Home.get", false},  // names compare exactly
      {"home.get ", false},
      {"", false},
  };
  for (const auto& [name, read] : cases) EXPECT_EQ(isReadOp(name), read) << name;

  // Reads may need permissions whose names sound like writes; isReadOp ignores the permission, and
  // these pin the ones easy to misread.
  EXPECT_EQ(opCatalog().Find("backup.pending")->Permission, "storage.backup.write");
  EXPECT_EQ(opCatalog().Find("backup.read")->Permission, "storage.backup.write");
  EXPECT_EQ(opCatalog().Find("datasource.read")->Permission, "weather.read");
  EXPECT_EQ(opCatalog().Find("automation.templates")->Permission, "automation.propose");
  EXPECT_EQ(opCatalog().Find("automation.owned")->Permission, "automation.read");
  EXPECT_EQ(opCatalog().Find("net.fetch")->Permission, "");
}

}  // namespace
}  // namespace tarvel::plugins
