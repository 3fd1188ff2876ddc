/*
 * Tests the rule store and ResolveTarget of the spatial automations against a FakeHome.
 * RuleStoreTest gives each SetUp a fresh temporary directory and opens engines with no executor,
 * the UTC zone and reacting disabled, so the engine serves purely as a store driven through Put,
 * Delete, List, Get and Suspend. Persistence is checked by opening a second engine on the same
 * path, by reading the rules file as text, and by looking for set-aside ".damaged-" copies and
 * error records in the home's log. The ResolveTarget test builds rooms, devices and bindings in a
 * FakeHome and checks both the devices found and the sentence given when there are none.
 */
#include "live/spatial_auto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "live/spatial_test_home.h"

namespace tarvel::live {
namespace {

using testing::FakeHome;
using testing::kT0;
using namespace std::chrono_literals;

// A minimal valid rule: a room_occupied trigger on "living" and one turnOn action on that room's
// lights; tests change single fields of it to build the case they need.
SpatialRule lightsRule(std::string id) {
  SpatialRule r;
  r.ID = std::move(id);
  r.Name = "Lights";
  r.Enabled = true;
  r.Trigger.Kind = "room_occupied";
  r.Trigger.RoomID = "living";
  RuleAction a;
  a.Target.RoomID = "living";
  a.Target.DeviceType = "light";
  a.Action = "turnOn";
  r.Actions.push_back(a);
  return r;
}

class RuleStoreTest : public ::testing::Test {
 protected:
  // Called again by the damaged-document test, once per case, so every case starts in an empty
  // directory of its own.
  void SetUp() override {
    auto d = base::TempDir::Make("rules-");
    ASSERT_TRUE(d.ok());
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
    path = dir_->Join(kSpatialRulesFile);
  }
  // enabled is false, so no event handler is registered with the home and nothing fires.
  AutomationsPtr Open(const std::string& p) { return NewAutomations(home, p, nullptr, base::TimeZone::UTC(), false); }
  AutomationsPtr Open() { return Open(path); }
  // rfind at position 0 is a prefix test: it keeps the names of set-aside copies of the rules
  // file.
  std::vector<std::string> Damaged() {
    std::vector<std::string> out;
    auto entries = base::ReadDir(dir_->path());
    if (entries.ok())
      for (const base::DirEntry& e : *entries)
        if (e.name.rfind(std::string(kSpatialRulesFile) + ".damaged-", 0) == 0) out.push_back(e.name);
    return out;
  }

  std::shared_ptr<FakeHome> home = std::make_shared<FakeHome>();
  std::unique_ptr<base::TempDir> dir_;
  std::string path;
};

TEST_F(RuleStoreTest, PutChecksTheRevisionAndRaisesTheStoreRevision) {
  auto a = Open();
  auto first = a->Put(lightsRule("living-lights"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The first change of an empty store takes store revision 1.
  EXPECT_EQ(first->Revision, 1);
  EXPECT_EQ(first->UpdatedAt.Text, "2023-11-14T22:13:20Z");

  struct Case {
    const char* name;
    std::int64_t revision;
    bool ok;
    std::int64_t stored;  // the stored rule's revision afterwards
  };
  // The cases run in order on one rule. Revision 1 matches the stored 1 and yields 2; zero skips
  // the check and yields 3; 2 and 9 both differ from the stored 3, so they are refused and leave
  // it at 3.
  const Case cases[] = {
      {"the stored revision", 1, true, 2},
      {"zero writes without a check", 0, true, 3},
      {"a stale revision", 2, false, 3},
      {"a revision from the future", 9, false, 3},
  };
  for (const Case& c : cases) {
    SpatialRule r = lightsRule("living-lights");
    r.Name = c.name;
    r.Revision = c.revision;
    auto put = a->Put(r);
    EXPECT_EQ(put.ok(), c.ok) << c.name;
    if (!put.ok()) {
      EXPECT_EQ(put.error().code(), kErrRevisionConflict) << c.name;
      EXPECT_EQ(put.error().message(), "the rule was changed elsewhere; reload it") << c.name;
    }
    EXPECT_EQ(a->Get("living-lights")->Revision, c.stored) << c.name;
  }
  // The name of the last accepted case shows that the refused Puts changed nothing.
  EXPECT_EQ(a->Get("living-lights")->Name, "zero writes without a check");

  // A new id is stored whatever its revision; an invalid rule changes nothing.
  SpatialRule other = lightsRule("other");
  other.Revision = 42;
  // A new id skips the revision check, so 42 is ignored and the rule takes the next store
  // revision, 3 to 4.
  EXPECT_EQ(a->Put(other)->Revision, 4);
  SpatialRule bad = lightsRule("bad");
  bad.Actions.clear();
  auto refused = a->Put(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "invalid_rule");
  EXPECT_EQ(refused.error().message(), "a rule needs 1\u201320 actions");
  // The refused invalid rule leaves the store revision at 4.
  EXPECT_EQ(a->List().second, 4);
  EXPECT_FALSE(a->Get("bad").has_value());
}

TEST_F(RuleStoreTest, DeleteRaisesTheRevisionOnlyWhenARuleGoes) {
  auto a = Open();
  ASSERT_TRUE(a->Put(lightsRule("x")).ok());
  // Deleting an unknown id returns false and does not raise the revision.
  EXPECT_FALSE(*a->Delete("nope"));
  EXPECT_EQ(a->List().second, 1);
  EXPECT_TRUE(*a->Delete("x"));
  EXPECT_EQ(a->List().second, 2);
  EXPECT_TRUE(a->List().first.empty());
}

TEST_F(RuleStoreTest, AWriteThatFailsKeepsTheStoreAsTheFileHoldsIt) {
  auto a = Open();
  ASSERT_TRUE(a->Put(lightsRule("x")).ok());
  const std::string before = *base::ReadFile(path);
  // The file's place taken by a directory that is not empty: no write can replace it.
  ASSERT_TRUE(base::RemoveAll(path).ok());
  ASSERT_TRUE(base::WriteFileAtomic(path + "/in-the-way", "x").ok());
  SpatialRule changed = lightsRule("x");
  changed.Name = "changed";
  base::Result<SpatialRule> put = a->Put(changed), added = a->Put(lightsRule("y"));
  base::Result<bool> deleted = a->Delete("x");
  ASSERT_FALSE(put.ok() || added.ok() || deleted.ok());
  for (const base::Error& e : {put.error(), added.error(), deleted.error()}) {
    EXPECT_EQ(e.code(), "save_failed");
    EXPECT_TRUE(e.message().starts_with("could not save the rules: ")) << e.message();
  }
  // Each failed change left the store as it was: revision 1, the old name, no "y".
  EXPECT_EQ(a->List().second, 1);
  EXPECT_EQ(a->Get("x")->Name, lightsRule("x").Name);
  EXPECT_FALSE(a->Get("y").has_value());
  ASSERT_TRUE(base::RemoveAll(path).ok());
  ASSERT_TRUE(base::WriteFileAtomic(path, before).ok());
  // Once the original text is back, a new engine reads it, so nothing partial was written.
  EXPECT_EQ(Open()->List().first.size(), 1u);
}

TEST_F(RuleStoreTest, TheDocumentHasOneSpaceIndentAndRulesInIdOrder) {
  auto a = Open();
  ASSERT_TRUE(a->Put(lightsRule("b")).ok());
  ASSERT_TRUE(a->Put(lightsRule("a")).ok());
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  // The expected form of one rule at one-space indent; %s and %d are placeholders that the lambda
  // below replaces as plain text, not printf formats.
  const std::string rule = R"( {
   "id": "%s",
   "name": "Lights",
   "enabled": true,
   "trigger": {
    "kind": "room_occupied",
    "roomId": "living"
   },
   "actions": [
    {
     "target": {
      "roomId": "living",
      "deviceType": "light"
     },
     "action": "turnOn"
    }
   ],
   "revision": %d,
   "updatedAt": "2023-11-14T22:13:20Z"
  })";
  auto fill = [&](const char* id, int rev) {
    std::string s = rule;
    s.replace(s.find("%s"), 2, id);
    s.replace(s.find("%d"), 2, std::to_string(rev));
    return s;
  };
  // "a" comes first although it was stored second, and carries revision 2 because that was the
  // store revision when it was stored.
  EXPECT_EQ(*text, "{\n \"revision\": 2,\n \"rules\": [\n " + fill("a", 2) + ",\n " + fill("b", 1) + "\n ]\n}");
  auto info = base::Stat(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode, 0600u);

  // A new store reads it back; firing state does not persist.
  a->Suspend("a", kT0.Add(1h));
  auto again = Open();
  auto [rules, rev] = again->List();
  EXPECT_EQ(rev, 2);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].ID, "a");
  EXPECT_EQ(rules[1].Revision, 1);
  EXPECT_TRUE(again->Suspended().empty());
}

TEST_F(RuleStoreTest, ADocumentThatCannotBeUsedIsSetAsideAndNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Four ways a document is unusable: truncated JSON, a revision given as a string, an updatedAt
  // that is no time, and a directory at the file's path.
  const Case cases[] = {
      {"not JSON", [&] { ASSERT_TRUE(base::WriteFileAtomic(path, "{\"revision\": 3, \"rules\": [").ok()); }},
      {"a wrong kind", [&] { ASSERT_TRUE(base::WriteFileAtomic(path, R"({"revision":"3","rules":[]})").ok()); }},
      {"a bad time", [&] {
         ASSERT_TRUE(base::WriteFileAtomic(path, R"({"revision":3,"rules":[{"id":"a","updatedAt":"yesterday"}]})").ok());
       }},
      // Exists but cannot be read (a directory reads as EISDIR, also for root).
      {"unreadable", [&] { ASSERT_TRUE(base::MkdirAll(path, 0700).ok()); }},
  };
  // Per case: the store starts empty at revision 0, exactly one damaged copy exists and the path
  // is free, and the next Put writes a new file without setting anything else aside.
  for (const Case& c : cases) {
    SetUp();
    c.make();
    auto a = Open();
    auto [rules, rev] = a->List();
    EXPECT_TRUE(rules.empty()) << c.name;
    EXPECT_EQ(rev, 0) << c.name;
    EXPECT_EQ(Damaged().size(), 1u) << c.name;
    EXPECT_FALSE(base::Exists(path)) << c.name;
    ASSERT_TRUE(a->Put(lightsRule("x")).ok()) << c.name;
    EXPECT_EQ(Damaged().size(), 1u) << c.name;
    EXPECT_EQ(Open()->List().second, 1) << c.name;
  }

  // A missing file is no damage.
  SetUp();
  EXPECT_EQ(Open()->List().second, 0);
  EXPECT_TRUE(Damaged().empty());
}

TEST_F(RuleStoreTest, ADamagedDocumentThatCannotBeSetAsideIsNeverOverwritten) {
  ASSERT_TRUE(base::WriteFileAtomic(path, "{broken").ok());
  AutomationsPtr a;
  {
    // While the directory is locked the damaged file cannot be set aside; the test is skipped
    // where no lock can be taken.
    testing::LockedDir locked(dir_->path());
    if (!locked.ok()) GTEST_SKIP() << "cannot lock a directory here";
    a = Open();
  }
  // The engine was opened under the lock; after the lock ends it still keeps changes in memory and
  // leaves the damaged text as it is.
  ASSERT_TRUE(a->Put(lightsRule("x")).ok());
  EXPECT_EQ(a->List().second, 1) << "the store works in memory";
  EXPECT_EQ(*base::ReadFile(path), "{broken");
  bool logged = false;
  for (const base::LogRecord& r : home->lines->records())
    logged |= r.level == base::LogLevel::kError &&
              r.message == "spatial rules could not be set aside; changes stay in memory";
  EXPECT_TRUE(logged);
}

TEST_F(RuleStoreTest, AFailedSaveIsRefusedAndLoggedAsAnError) {
  // A regular file stands where a parent directory is needed, so the rules file can never be
  // created.
  const std::string blocked = dir_->Join("not-a-dir");
  ASSERT_TRUE(base::WriteFileAtomic(blocked, "x").ok());
  const std::string p = blocked + "/" + kSpatialRulesFile;
  auto a = Open(p);
  base::Result<SpatialRule> put = a->Put(lightsRule("x"));
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().code(), "save_failed");
  EXPECT_EQ(a->List().second, 0);
  EXPECT_FALSE(a->Get("x").has_value());
  auto errors = [&] {
    std::vector<base::LogRecord> out;
    for (base::LogRecord& r : home->lines->records())
      if (r.level == base::LogLevel::kError) out.push_back(std::move(r));
    return out;
  };
  std::vector<base::LogRecord> recs = errors();
  // Exactly one error record, with the path as its first field and the reason under "err".
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "spatial rules not saved");
  ASSERT_EQ(recs[0].fields.size(), 2u);
  EXPECT_EQ(recs[0].fields[0].value, p);
  EXPECT_EQ(recs[0].fields[1].key, "err");

  // In memory only: nothing written, nothing logged.
  auto mem = Open("");
  ASSERT_TRUE(mem->Put(lightsRule("x")).ok());
  EXPECT_EQ(errors().size(), 1u);
}

TEST_F(RuleStoreTest, SuspensionsAndThePause) {
  auto a = Open("");
  a->Suspend("old", kT0.Add(-1s));
  a->Suspend("soon", kT0.Add(30min));
  a->Suspend("lifted", kT0.Add(1h));
  // The zero time lifts the suspension; "old" ends before kT0, so only "soon" is listed.
  a->Suspend("lifted", base::Time());
  auto s = a->Suspended();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.begin()->first, "soon");
  a->SetPausedUntil(kT0.Add(2h));
  EXPECT_EQ(a->PausedUntil(), kT0.Add(2h));
  a->SetPausedUntil(base::Time());
  EXPECT_TRUE(a->PausedUntil().IsZero());
}

TEST(ResolveTarget, RoomsByTypeIgnoringCaseAndObjectsByBinding) {
  FakeHome h;
  h.AddRoom("living", "Living");
  h.AddDevice("d2", "Floor", "living", "light", "light.floor");
  // The type "Light" differs in case, yet still matches; d3 is in another room and d4 is a fan, so
  // neither is found.
  h.AddDevice("d1", "Ceiling", "living", "Light", "light.ceiling");
  h.AddDevice("d3", "Kitchen", "kitchen", "light", "light.kitchen");
  h.AddDevice("d4", "Fan", "living", "fan", "fan.living");
  h.Bind("lamp", "d2");
  // "torn" is bound to d1 with d2 in conflict; "ghost" is bound to an id that no device has.
  h.Bind("torn", "d1", {"d2"});
  h.Bind("ghost", "gone");

  auto [room, problem] = ResolveTarget(h, "living", "LIGHT", "");
  EXPECT_EQ(problem, "");
  ASSERT_EQ(room.size(), 2u);
  // Sorted by device id, so d1 comes first although it was added after d2.
  EXPECT_EQ(room[0].DeviceID, "d1");
  EXPECT_EQ(room[0].Via, "room");
  EXPECT_EQ(room[1].Entity, "light.floor");
  // Type has no JSON form, so the object has four keys.
  EXPECT_EQ(base::ToJson(room[0]).value(), R"({"deviceId":"d1","name":"Ceiling","entity":"light.ceiling","via":"room"})");

  struct Case {
    std::string room, type, object, problem, device;
  };
  // Problem sentences use the room's display name when it has one ("Living") and the room id when
  // not ("attic").
  const Case cases[] = {
      {"living", "cover", "", "no cover in Living", ""},
      {"attic", "light", "", "no light in attic", ""},
      {"", "", "lamp", "", "d2"},
      {"", "", "nothing", "nothing is not bound to a device", ""},
      {"", "", "torn", "torn has a binding conflict the owner must resolve", ""},
      {"", "", "ghost", "the device bound to ghost is gone", ""},
  };
  for (const Case& c : cases) {
    auto [targets, why] = ResolveTarget(h, c.room, c.type, c.object);
    EXPECT_EQ(why, c.problem) << c.object << c.type;
    // Only "lamp" resolves to a device, and a bound object resolves via "binding".
    EXPECT_EQ(targets.empty() ? "" : targets[0].DeviceID, c.device);
    if (!targets.empty()) {
      EXPECT_EQ(targets[0].Via, "binding");
    }
  }
}

}  // namespace
}  // namespace tarvel::live
