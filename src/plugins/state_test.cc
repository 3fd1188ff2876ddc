/*
 * Tests the lifecycle table, moveState, the byte layout and round trip of state.json, and the
 * InstallError and OpStatus accessors. The lifecycle test restates the whole table by hand and
 * compares every ordered pair of states against lifecycleAllows, so a change to kLifecycle must be
 * made in both places. The document test builds two records, checks the exact text of one of them
 * and the order of both, then decodes the output back and expects an equal document.
 */
#include "plugins/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::plugins {
namespace {

// All twelve lifecycle states; the nested loops below pair each with each, 144 ordered pairs.
const std::vector<std::string_view> kStates = {kDiscovered, kValidated, kInstalled, kStarting,
                                                kRunning,    kDegraded,  kFailed,    kStopped,
                                                kDisabled,   kUpdating,  kRollingBack, kUninstalling};

TEST(Lifecycle, TheTableOfMoves) {
  // Every allowed move, from each state; every other pair is refused.
  std::map<std::string_view, std::vector<std::string_view>> allowed = {
      {kDiscovered, {kValidated}},
      {kValidated, {kInstalled}},
      {kInstalled, {kStarting, kDisabled, kUpdating, kUninstalling, kStopped}},
      {kStarting, {kRunning, kDegraded, kFailed, kStopped}},
      {kRunning, {kDegraded, kFailed, kStopped, kUpdating, kUninstalling, kDisabled, kStarting}},
      {kDegraded, {kRunning, kFailed, kStopped, kUpdating, kUninstalling, kDisabled, kStarting}},
      {kFailed, {kStarting, kStopped, kUpdating, kUninstalling, kDisabled, kRollingBack}},
      {kStopped, {kStarting, kUpdating, kUninstalling, kDisabled}},
      {kDisabled, {kStarting, kUpdating, kUninstalling, kInstalled}},
      {kUpdating, {kStarting, kRollingBack, kStopped, kDisabled}},
      {kRollingBack, {kStarting, kStopped, kFailed, kDisabled}},
      {kUninstalling, {}},
  };
  // Counts the allowed pairs, which must total the table's 47 moves: 1+1+5+4+7+7+6+4+4+4+4+0.
  int moves = 0;
  for (std::string_view from : kStates)
    for (std::string_view to : kStates) {
      bool want = std::find(allowed[from].begin(), allowed[from].end(), to) != allowed[from].end();
      EXPECT_EQ(lifecycleAllows(from, to), want) << from << " -> " << to;
      moves += want;
    }
  EXPECT_EQ(moves, 47);
  // An unknown source has no row, and an unknown target is in no row, so both are refused.
  EXPECT_FALSE(lifecycleAllows("BOGUS", kStarting));
  EXPECT_FALSE(lifecycleAllows(kInstalled, "BOGUS"));
}

TEST(Lifecycle, MoveStateSetsUpdatedAtOrRefusesWithTheStates) {
  // Distinct times let the test tell whether UpdatedAt moved.
  const base::Time before = base::Time::Unix(100), now = base::Time::Unix(200);
  Installed rec;
  rec.ID = "demo.plugins.x";
  rec.State = kRunning;
  rec.UpdatedAt = before;

  // RUNNING to RUNNING takes the same-state path and leaves UpdatedAt at before.
  ASSERT_TRUE(moveState(rec, kRunning, now).ok());
  EXPECT_EQ(rec.UpdatedAt, before) << "a move to the same state changes nothing";

  ASSERT_TRUE(moveState(rec, kStopped, now).ok());
  EXPECT_EQ(rec.State, kStopped);
  EXPECT_EQ(rec.UpdatedAt, now);

  // Set directly rather than through moveState; UNINSTALLING allows no moves, so each attempt
  // fails and UpdatedAt stays at now from the earlier move, not at 300.
  rec.State = kUninstalling;
  for (std::string_view to : {kRunning, kStopped, kInstalled}) {
    base::Status st = moveState(rec, to, base::Time::Unix(300));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "plugin demo.plugins.x cannot go from UNINSTALLING to " + std::string(to));
    EXPECT_EQ(rec.State, kUninstalling);
    EXPECT_EQ(rec.UpdatedAt, now);
  }
}

TEST(StateDoc, OneSpaceIndentSortedIdsAndTheRecordsOrder) {
  StateDoc doc;
  Installed b;
  b.ID = "b.plugins.x";
  b.Version = "1.0.0";
  b.Tier = "OFFICIAL";
  b.Source = "STORE_INSTALLED";
  b.State = "INSTALLED";
  b.Health = "stopped";
  b.PackageHash = "ab";
  // Half a second past a whole second; the expected text below shows it as a fraction of ".5".
  b.InstalledAt = base::Time::Unix(1700000000, 500000000);
  b.UpdatedAt = b.InstalledAt;
  // a is copied from b, then given a setting and a secret key so that its record carries members
  // that b leaves empty or out.
  Installed a = b;
  a.ID = "a.plugins.x";
  a.Settings["n"] = base::Json(3);
  a.SecretKeys = {"key"};
  // b is listed first here, yet the map sorts a before b, as the next checks expect.
  doc.Plugins = {{b.ID, b}, {a.ID, a}};
  std::string text = EncodeStateDoc(doc);
  EXPECT_EQ(text.substr(0, 40), "{\n \"schemaVersion\": 1,\n \"plugins\": {\n  \"") << text;
  EXPECT_LT(text.find("\"a.plugins.x\""), text.find("\"b.plugins.x\""));
  // b's exact record: the members left out when empty are absent, granted and settings are still
  // written as empty, and the never-set LastStart appears as the zero time.
  const std::string record =
      "  \"b.plugins.x\": {\n"
      "   \"id\": \"b.plugins.x\",\n"
      "   \"version\": \"1.0.0\",\n"
      "   \"tier\": \"OFFICIAL\",\n"
      "   \"source\": \"STORE_INSTALLED\",\n"
      "   \"state\": \"INSTALLED\",\n"
      "   \"enabled\": false,\n"
      "   \"granted\": [],\n"
      "   \"settings\": {},\n"
      "   \"installedAt\": \"2023-11-14T22:13:20.5Z\",\n"
      "   \"updatedAt\": \"2023-11-14T22:13:20.5Z\",\n"
      "   \"lastStart\": \"0001-01-01T00:00:00Z\",\n"
      "   \"errorCount\": 0,\n"
      "   \"restartCount\": 0,\n"
      "   \"health\": \"stopped\",\n"
      "   \"packageHash\": \"ab\"\n"
      "  }\n";
  EXPECT_NE(text.find(record), std::string::npos) << text;
  // a's secretKeys array sits between settings and installedAt, its item indented one level deeper
  // than the record's members.
  EXPECT_NE(text.find("\"secretKeys\": [\n    \"key\"\n   ],"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("  }\n },\n \"bootFailures\": 0,\n \"safeMode\": false\n}\n"))
      << "journal and devKeys are left out when empty";

  StateDoc back;
  // Decoding the written text must give back an equal document, including the members that were
  // left out.
  ASSERT_TRUE(base::DecodeJson(text, back).ok());
  EXPECT_EQ(back, doc);
}

TEST(InstallError, TextAndJSON) {
  InstallError e{"permission_review", "the required permissions must be reviewed and accepted", {}, {"device.read"}};
  EXPECT_EQ(e.Text(), "permission_review: the required permissions must be reviewed and accepted");
  // Compact output: reasons is empty and left out, while permissions is written.
  EXPECT_EQ(*base::ToJson(e),
            R"({"code":"permission_review","message":"the required permissions must be reviewed and accepted",)"
            R"("permissions":["device.read"]})");
  OpStatus st(e);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(*st.refusal(), e);
  EXPECT_EQ(st.plain(), nullptr);
  // A plain error has no refusal, and Text falls back to the error's message.
  OpStatus plain = OpStatus::Plain(base::Error("plugin hook panicked: boom"));
  EXPECT_EQ(plain.refusal(), nullptr);
  EXPECT_EQ(plain.Text(), "plugin hook panicked: boom");
  EXPECT_TRUE(OpStatus().ok());
}

}  // namespace
}  // namespace tarvel::plugins
