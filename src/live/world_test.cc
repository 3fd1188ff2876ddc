/*
 * Exercises World, which binds projected world entities to devices, through its public calls only:
 * Bind and Unbind with their source rules, SetProjection moving, orphaning and conflicting
 * bindings, Suggest scoring devices for an entity, and the bindings file on disk. Each test builds
 * its own World from a path and an enabled flag, most with an empty path. Small helpers fill the
 * value types so a test states only the fields it checks. pairs flattens the binding list into
 * ordered strings for compact comparisons.
 */
#include "live/world.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "live/test_support.h"

namespace tarvel::live {
namespace {

// Defaults put every entity in the same room and category with an empty label; only the suggestion
// test passes category and label.
WorldEntity entity(std::string id, std::string room = "living", std::string category = "lamp",
                   std::string label = "") {
  WorldEntity e;
  e.ID = std::move(id);
  e.RoomID = std::move(room);
  e.Category = std::move(category);
  e.Label = std::move(label);
  return e;
}

// source is copied into an owned string, so the binding does not depend on the view passed in.
WorldDeviceBinding binding(std::string entity, std::string device, std::string_view source) {
  WorldDeviceBinding b;
  b.WorldEntityID = std::move(entity);
  b.DeviceID = std::move(device);
  b.Source = std::string(source);
  return b;
}

DeviceIdentity identity(std::string id, std::string type, std::string area, std::string name) {
  DeviceIdentity d;
  d.ID = std::move(id);
  d.Type = std::move(type);
  d.AreaID = std::move(area);
  d.Name = std::move(name);
  return d;
}

// "entity=device" for every binding, in order.
std::vector<std::string> pairs(const World& w) {
  std::vector<std::string> out;
  for (const WorldDeviceBinding& b : w.Bindings()) out.push_back(b.WorldEntityID + "=" + b.DeviceID);
  return out;
}

TEST(World, UserBindingsHoldTheirEntityAndTheirDevice) {
  World w("", true);
  ASSERT_TRUE(w.Bind(binding("e1", "D", kUserBound)).ok());

  // An automatic binding neither replaces the user's nor takes the user's device.
  WorldDeviceBinding blocking;
  // The optional second argument receives the binding that blocked the request, here the user's
  // binding of e1 to D.
  base::Result<WorldDeviceBinding> refused = w.Bind(binding("e1", "other", kRoomMatch), &blocking);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "a user-confirmed binding can only be changed by the user");
  EXPECT_EQ(blocking.DeviceID, "D");
  // A different entity asking for the user's device is refused as well; blocking then names the
  // entity that holds D.
  refused = w.Bind(binding("e2", "D", kAutoSuggested), &blocking);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(blocking.WorldEntityID, "e1");
  EXPECT_EQ(pairs(w), std::vector<std::string>{"e1=D"});

  // The user moves the device: it is bound to one entity only.
  base::Result<WorldDeviceBinding> moved = w.Bind(binding("e2", "D", kUserBound));
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->Confirmed);
  EXPECT_FALSE(moved->At.IsZero());
  EXPECT_EQ(moved->Revision, 2);
  EXPECT_EQ(pairs(w), std::vector<std::string>{"e2=D"});

  // Automatic bindings may share a device.
  ASSERT_TRUE(w.Bind(binding("e3", "M", kRoomMatch)).ok());
  ASSERT_TRUE(w.Bind(binding("e4", "M", kAutoSuggested)).ok());
  EXPECT_EQ(pairs(w), (std::vector<std::string>{"e2=D", "e3=M", "e4=M"}));
  // Index 1 is e3's binding, from kRoomMatch: an automatic source leaves it unconfirmed.
  EXPECT_FALSE(w.Bindings()[1].Confirmed);

  w.Unbind("e3");
  w.Unbind("nothing");
  EXPECT_EQ(pairs(w), (std::vector<std::string>{"e2=D", "e4=M"}));
  // The counter ends at 5: e1, the move to e2, e3, e4 and the Unbind of e3 each add one, while the
  // two refusals and the Unbind of an unknown entity add nothing.
  EXPECT_EQ(w.Revisions().second, 5);
}

TEST(World, ProjectionsMoveBindingsAndRaiseConflicts) {
  World w("", true);
  // Revision 3 projects three entities; each is then bound to its own device before revision 4
  // keeps only n and names old as its former id.
  w.SetProjection({entity("old"), entity("n"), entity("gone")}, 3);
  ASSERT_TRUE(w.Bind(binding("old", "A", kUserBound)).ok());
  ASSERT_TRUE(w.Bind(binding("n", "B", kRoomMatch)).ok());
  ASSERT_TRUE(w.Bind(binding("gone", "C", kRoomMatch)).ok());

  // "old" was merged into "n", which already had another device; "gone" went away.
  WorldEntity merged = entity("n");
  merged.FormerIDs = {"old"};
  w.SetProjection({merged}, 4);
  // old's user binding to A would move onto n, which already holds B, so n keeps B and lists A as
  // a rival; gone keeps its binding but is marked orphan.
  EXPECT_EQ(pairs(w), (std::vector<std::string>{"gone=C", "n=B"}));
  EXPECT_EQ(w.Binding("n")->Conflict, std::vector<std::string>{"A"});
  EXPECT_TRUE(w.Binding("gone")->Orphan);
  EXPECT_FALSE(w.EntityOfDevice("B")) << "a binding in conflict is skipped";
  EXPECT_FALSE(w.EntityOfDevice("C")) << "an orphaned binding is skipped";
  // Revisions().first follows the revision number passed to SetProjection.
  EXPECT_EQ(w.Revisions().first, 4);

  // A device outside the conflict list and an entity without a binding give the same error.
  EXPECT_EQ(w.ResolveConflict("n", "Z").error().message(), "no such binding choice");
  EXPECT_EQ(w.ResolveConflict("nothing", "A").error().message(), "no such binding choice");
  // Choosing A makes it n's device as a user choice and clears the conflict, so a lookup by A
  // answers again.
  ASSERT_TRUE(w.ResolveConflict("n", "A").ok());
  std::optional<WorldDeviceBinding> settled = w.Binding("n");
  EXPECT_EQ(settled->DeviceID, "A");
  EXPECT_EQ(settled->Source, "user_confirmed");
  EXPECT_TRUE(settled->Conflict.empty());
  EXPECT_EQ(w.EntityOfDevice("A")->first.ID, "n");

  // The entity comes back: its mark is cleared.
  w.SetProjection({merged, entity("gone")}, 5);
  EXPECT_FALSE(w.Binding("gone")->Orphan);
  EXPECT_EQ(w.EntityOfDevice("C")->first.ID, "gone");

  // A moved binding without a conflict simply follows the new id.
  World moves("", true);
  moves.SetProjection({entity("a")}, 1);
  ASSERT_TRUE(moves.Bind(binding("a", "A", kUserBound)).ok());
  WorldEntity renamed = entity("b");
  renamed.FormerIDs = {"a"};
  moves.SetProjection({renamed}, 2);
  EXPECT_EQ(pairs(moves), std::vector<std::string>{"b=A"});
  EXPECT_EQ(moves.Binding("b")->WorldEntityID, "b");
}

// An entity's LegacyDeviceID becomes a confirmed user binding that keeps the device as legacyRef,
// at binding revision 1.
TEST(World, DevicePlacementsOfTheModelBecomeUserBindings) {
  World w("", true);
  WorldEntity lamp = entity("lamp");
  lamp.LegacyDeviceID = "D";
  w.SetProjection({lamp}, 1);
  std::optional<WorldDeviceBinding> b = w.Binding("lamp");
  ASSERT_TRUE(b);
  // At is only known at run time, so the expected JSON is built around its RFC 3339 text.
  EXPECT_EQ(*base::ToJson(*b), R"({"worldEntityId":"lamp","deviceId":"D","source":"user_bound","confirmed":true,"at":")" +
                                   base::FormatRFC3339Nano(b->At) + R"(","revision":1,"legacyRef":"D"})");
  EXPECT_EQ(w.Revisions().second, 2);
  w.SetProjection({lamp}, 2);
  EXPECT_EQ(w.Revisions().second, 2) << "the same placement changes nothing";
  lamp.LegacyDeviceID = "";
  w.SetProjection({lamp}, 3);
  EXPECT_FALSE(w.Binding("lamp")) << "the placement went, and its binding with it";
}

TEST(World, DisabledBindingsAnswerNothingButStillList) {
  // With the flag false, Bind still succeeds and the binding is kept, but both lookups answer
  // empty.
  World w("", false);
  ASSERT_TRUE(w.Bind(binding("e1", "D", kUserBound)).ok());
  EXPECT_FALSE(w.Binding("e1"));
  EXPECT_FALSE(w.EntityOfDevice("D"));
  EXPECT_EQ(pairs(w), std::vector<std::string>{"e1=D"});
}

// The weights follow from the expected scores: type 0.5 for a light and 0.4 for a switch (d_far,
// d_switch), same room 0.4 (d_climate for thing) and name 0.2, so d_light scores 0.5 + 0.4 + 0.2 =
// 1.1.
TEST(World, SuggestionsScoreTypeRoomAndName) {
  World w("", true);
  w.SetProjection({entity("lamp1", "living", "Lamp", "Floor"), entity("thing", "living", "teapot"),
                   entity("other", "hall", "device")},
                  1);
  std::vector<DeviceIdentity> ids = {
      identity("d_light", "light", "living", "Floor lamp"), identity("d_switch", "switch", "bedroom", "Plug"),
      identity("d_climate", "climate", "living", "AC"),     identity("d_far", "light", "bedroom", "Desk"),
      identity("d_taken", "light", "living", "Floor"),
  };
  // d_taken matches lamp1 on type, room and name, yet the user binding to other keeps it out of
  // every list below.
  ASSERT_TRUE(w.Bind(binding("other", "d_taken", kUserBound)).ok());

  std::vector<Suggestion> out = w.Suggest("lamp1", ids);
  EXPECT_EQ(*base::ToJson(out),
            R"([{"deviceId":"d_light","name":"Floor lamp","score":1.1,"source":"device_metadata",)"
            R"("reasons":["type_light","same_room","name"]},)"
            R"({"deviceId":"d_far","name":"Desk","score":0.5,"source":"auto_suggested","reasons":["type_light"]},)"
            R"({"deviceId":"d_switch","name":"Plug","score":0.4,"source":"auto_suggested","reasons":["type_switch"]}])");

  // A category missing from the table: only the room and the name count.
  out = w.Suggest("thing", ids);
  // d_climate and d_light each get 0.4 from the shared room; d_switch and d_far, in the bedroom,
  // score nothing and are dropped.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].DeviceID, "d_climate");
  EXPECT_EQ(out[0].Score, 0.4);
  EXPECT_EQ(out[1].DeviceID, "d_light");
  // An entity that is not in the projection gets no suggestions.
  EXPECT_TRUE(w.Suggest("not-projected", ids).empty());

  // Twelve lights, the first three in lamp1's room: d10 to d12 score 0.5 + 0.4 = 0.9 and the rest
  // 0.5, and the list stops at eight.
  std::vector<DeviceIdentity> many;
  for (int i = 0; i < 12; ++i) many.push_back(identity("d" + std::to_string(10 + i), "light", i < 3 ? "living" : "", ""));
  out = w.Suggest("lamp1", many);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0].DeviceID, "d10");
  EXPECT_EQ(out[2].DeviceID, "d12");
  EXPECT_EQ(out[3].DeviceID, "d13");
  EXPECT_EQ(out[3].Score, 0.5);
}

TEST(World, TheFileKeepsTheBindings) {
  base::TempDir dir = *base::TempDir::Make("world-");
  std::string path = dir.Join("world_bindings.json");
  {
    World w(path, true);
    ASSERT_TRUE(w.Bind(binding("e1", "D", kUserBound)).ok());
  }
  std::string text = *base::ReadFile(path);
  EXPECT_EQ(text.substr(0, 30), "{\n \"version\": 1,\n \"bindings\": ");
  // Only the owner may read or write the file.
  EXPECT_EQ(base::Stat(path)->mode, 0600u);
  World again(path, true);
  EXPECT_EQ(pairs(again), std::vector<std::string>{"e1=D"});
  // After loading, the counter matches the single Bind written before.
  EXPECT_EQ(again.Revisions().second, 1);
}

TEST(World, AnUnreadableFileIsSetAsideOrElseNeverWritten) {
  base::TempDir dir = *base::TempDir::Make("world-");
  std::string path = dir.Join("world_bindings.json");
  // A file whose version is not 1 is moved out of the way: the world starts empty and keeps
  // writing to the path.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"version":7})").ok());
  {
    World w(path, true);
    EXPECT_FALSE(base::Exists(path));
    EXPECT_TRUE(w.Bindings().empty());
    EXPECT_TRUE(w.Persistent());
  }

  // A broken file that cannot be moved aside, because the directory is locked during construction,
  // leaves the world in memory only and the file exactly as it was.
  ASSERT_TRUE(base::WriteFileAtomic(path, "{broken").ok());
  std::unique_ptr<World> w;
  {
    // The lock lasts only while the constructor runs; the World outlives the scope through the
    // unique_ptr.
    testing::LockedDir locked(dir.path());
    if (!locked.ok()) GTEST_SKIP() << "cannot lock a directory here";
    w = std::make_unique<World>(path, true);
  }
  EXPECT_FALSE(w->Persistent());
  ASSERT_TRUE(w->Bind(binding("e1", "D", kUserBound)).ok());
  EXPECT_EQ(pairs(*w), std::vector<std::string>{"e1=D"}) << "the world works in memory";
  EXPECT_EQ(*base::ReadFile(path), "{broken");
}

}  // namespace
}  // namespace tarvel::live
