/*
 * Exercises the relation graph through the test harness's intelligence. Each test fills the
 * harness's fake live engine with modelled objects, bindings, identities and observations, adds
 * zones, coverage, topology or owner relations through the intelligence, then compares listings
 * rendered as one line per relation. Owner relations are also checked in relations.json under the
 * harness directory. A second Start on the same harness is how the tests see what the file kept.
 */
#include "intel/relations.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using testing::Object;

// "subject TYPE object strength [evidence...] (source)" per relation, in listing order.
std::vector<std::string> lines(const std::vector<Relation>& rels) {
  std::vector<std::string> out;
  for (const Relation& r : rels) {
    // 'g' with precision -1 gives the shortest form, so strengths read 1, 0.6 or 0.5.
    std::string l = r.Subject + " " + r.Type + " " + r.Object + " " + base::FormatFloat(r.Strength, 'g', -1);
    for (const std::string& e : r.Evidence) l += " " + e;
    out.push_back(l + " (" + r.Source + ")");
  }
  return out;
}

live::DeviceIdentity identity(std::string id, std::string area, std::vector<std::string> entities) {
  live::DeviceIdentity d;
  d.ID = std::move(id);
  d.AreaID = std::move(area);
  d.EntityIDs = std::move(entities);
  return d;
}

live::WorldDeviceBinding binding(std::string entity, std::string device, std::string source) {
  live::WorldDeviceBinding b;
  b.WorldEntityID = std::move(entity);
  b.DeviceID = std::move(device);
  b.Source = std::move(source);
  return b;
}

class RelationsTest : public ::testing::Test {
 protected:
  void SetUp() override { h_.Start(); }
  void Put(const live::WorldEntity& e) { h_.live.world[e.ID] = e; }
  // Filters by type and optionally by subject, with any object.
  std::vector<std::string> Of(std::string_view type, std::string_view subject = "") {
    return lines(h_.in->Relations(subject, type, ""));
  }
  // Only the three ends are set; source, strength, evidence and revision stay at their defaults.
  Relation Owner(std::string subject, std::string type, std::string object) {
    Relation r;
    r.Subject = std::move(subject);
    r.Type = std::move(type);
    r.Object = std::move(object);
    return r;
  }

  testing::Harness h_;
};

TEST_F(RelationsTest, NearnessIsMeasuredOnTheFloorWithinOneRoom) {
  struct Case {
    const char* name;
    double apart;
    const char* roomB;
    std::vector<std::string> near;
  } cases[] = {
      {"0.75 m", 0.75, "living", {"a NEAR b 0.5 0.75m (spatial_model)", "b NEAR a 0.5 0.75m (spatial_model)"}},
      {"1.5 m", 1.5, "living", {"a NEAR b 0 1.50m (spatial_model)", "b NEAR a 0 1.50m (spatial_model)"}},
      {"1.6 m", 1.6, "living", {}},
      {"other room", 0.5, "kitchen", {}},
      {"no room", 0.5, "", {}},
  };
  // A fresh harness per case, so objects from one case never reach the next.
  for (const Case& c : cases) {
    testing::Harness h;
    h.Start();
    h.live.world["a"] = Object("a", "living", "chair", {1, 0, 2});
    // Height does not count.
    h.live.world["b"] = Object("b", c.roomB, "chair", {1, 3, 2 + c.apart});
    // b lies c.apart along Z at height 3; the expected lines show the strength and evidence for
    // 0.75 m and 1.5 m, and nothing past 1.5 m, across rooms or without a room.
    EXPECT_EQ(lines(h.in->Relations("", "NEAR", "")), c.near) << c.name;
  }
}

TEST_F(RelationsTest, ThingsStandOnOrHangAboveWhatIsUnderThem) {
  // Table top at 0.75; the vase base at 0.77 is within the 0.05 tolerance and its footprint
  // overlaps, so it stands on the table.
  Put(Object("table", "living", "table", {2, 0, 2}, {1.2, 0.75, 0.8}));
  Put(Object("vase", "living", "vase", {2.3, 0.77, 2.1}, {0.2, 0.3, 0.2}));
  // The lamp base at 1.2 is above the table top (0.75) and the vase top (1.07), so it is ABOVE
  // both.
  Put(Object("lamp", "living", "lamp", {2, 1.2, 2}, {0.4, 0.3, 0.4}));
  // The rug has no height and the shelf's X gap of 2 exceeds 0.6 + 0.25, so neither takes part.
  Put(Object("rug", "living", "rug", {2, 0.75, 2}, {2, 0, 2}));        // no height
  Put(Object("shelf", "living", "shelf", {4, 0.77, 2}, {0.5, 1, 0.5}));  // beside the table
  EXPECT_EQ(Of("SUPPORTED_BY"),
            (std::vector<std::string>{"vase SUPPORTED_BY table 0.6 base_on_top approximate_footprint (spatial_model)"}));
  EXPECT_EQ(Of("ABOVE"), (std::vector<std::string>{"lamp ABOVE table 0.5 higher approximate_footprint (spatial_model)",
                                                   "lamp ABOVE vase 0.5 higher approximate_footprint (spatial_model)"}));
  // Filters combine: only the lamp's nearness.
  for (const Relation& r : h_.in->Relations("lamp", "NEAR", "")) {
    EXPECT_EQ(r.Subject, "lamp");
    EXPECT_EQ(r.Type, "NEAR");
  }
  // Three: the table and rug at 0 m and the vase at about 0.32 m; the shelf at 2 m is too far.
  EXPECT_EQ(h_.in->Relations("lamp", "NEAR", "").size(), 3u);
}

TEST_F(RelationsTest, TheOwnersInsideReplacesTheModelledRoomUntilItIsRemoved) {
  Put(Object("lamp", "living", "lamp", {1, 0, 1}));
  // This revision appears in the added relation and in the listing.
  h_.live.bindingRevision = 4;
  EXPECT_EQ(Of("INSIDE"), (std::vector<std::string>{"lamp INSIDE living 1 (spatial_model)"}));

  base::Result<Relation> added = h_.in->AddRelation(Owner("lamp", "INSIDE", "study"));
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(*base::ToJson(*added), R"({"subject":"lamp","type":"INSIDE","object":"study","source":"user",)"
                                   R"("strength":1,"revision":4,"at":"2024-05-31T10:00:00Z"})");
  EXPECT_EQ(Of("INSIDE"), (std::vector<std::string>{"lamp INSIDE study 1 (user)"}));
  // A different room is refused while the owner's INSIDE is held.
  EXPECT_EQ(h_.in->AddRelation(Owner("lamp", "INSIDE", "kitchen")).error().message(),
            "lamp is already inside study (the owner said so); remove that first");

  // The same three again: one relation, the later time and revision.
  h_.live.Advance(std::chrono::minutes(5));
  h_.live.bindingRevision = 7;
  // Re-adding the same three is accepted and replaces the entry.
  ASSERT_TRUE(h_.in->AddRelation(Owner("lamp", "INSIDE", "study")).ok());
  h_.live.bindingRevision = 9;
  std::vector<Relation> inside = h_.in->Relations("", "INSIDE", "");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].At, h_.live.now);
  EXPECT_EQ(inside[0].Revision, 9);  // every listing carries the current revision
  // The file keeps the revision at which it was added, 7, while the listing reports the current 9.
  EXPECT_NE(base::ReadFile(base::JoinPath(h_.dir, kRelationsFile))->find("\"revision\": 7"), std::string::npos);

  // The modelled INSIDE is derived, not owned, so removing it fails.
  EXPECT_FALSE(h_.in->RemoveRelation("lamp", "INSIDE", "living"));  // derived ones stay
  EXPECT_TRUE(h_.in->RemoveRelation("lamp", "INSIDE", "study"));
  EXPECT_FALSE(h_.in->RemoveRelation("lamp", "INSIDE", "study"));
  EXPECT_EQ(Of("INSIDE"), (std::vector<std::string>{"lamp INSIDE living 1 (spatial_model)"}));
  // With the owner's INSIDE gone, another room is accepted.
  ASSERT_TRUE(h_.in->AddRelation(Owner("lamp", "INSIDE", "kitchen")).ok());
}

TEST_F(RelationsTest, WhatAnOwnerRelationMustBe) {
  // In turn: a lower-case type, equal ends, a blank subject, a tab object, an empty type and an
  // unknown type.
  for (Relation r : {Owner("lamp", "inside", "living"), Owner("a", "NEAR", "a"), Owner("  ", "NEAR", "b"),
                     Owner("a", "NEAR", "\t"), Owner("a", "", "b"), Owner("a", "FRIEND_OF", "b")})
    EXPECT_EQ(h_.in->AddRelation(r).error().message(), kBadRelation) << r.Subject << " " << r.Type << " " << r.Object;
  // Refused additions write nothing.
  EXPECT_FALSE(base::Exists(base::JoinPath(h_.dir, kRelationsFile)));
  // Only subject, type, object and evidence count; the rest is set here.
  Relation r = Owner("switch.fan", "CONTROLS", "light.hall");
  r.Source = "plugin";
  r.Strength = 0.1;
  r.Evidence = {"wired"};
  r.Revision = 99;
  base::Result<Relation> stored = h_.in->AddRelation(r);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(lines({*stored}), (std::vector<std::string>{"switch.fan CONTROLS light.hall 1 wired (user)"}));
  // The stored revision is the harness's bindings revision, never r's 99.
  EXPECT_EQ(stored->Revision, 0);
  // Reloading from the file gives the same relation back.
  h_.Start();
  EXPECT_EQ(Of("CONTROLS"), (std::vector<std::string>{"switch.fan CONTROLS light.hall 1 wired (user)"}));
}

TEST_F(RelationsTest, DevicesZonesSensorsBindingsAndRooms) {
  Put(Object("sofa", "living", "sofa", {1, 0, 1}));
  Put(Object("pin", "living", "device", {5, 0, 5}));
  h_.live.worldBindings["sofa"] = binding("sofa", "dev_lamp", "user_bound");
  // A binding with a conflict yields no BOUND_TO for pin.
  live::WorldDeviceBinding disputed = binding("pin", "dev_a", "room_match");
  disputed.Conflict = {"dev_b"};
  h_.live.worldBindings["pin"] = disputed;
  // "gone" has no modelled object, so its binding is never looked at.
  h_.live.worldBindings["gone"] = binding("gone", "dev_c", "user_bound");
  h_.live.identities = {identity("dev_motion", "living", {"binary_sensor.motion", "sensor.motion_battery"}),
                        identity("dev_multi", "living", {"binary_sensor.door"}),
                        identity("dev_loose", "", {"binary_sensor.garden"})};
  h_.live.obs["binary_sensor.motion"] = testing::Device("binary_sensor.motion", "motion", false);
  // Battery is not an observing kind, so this entity observes nothing.
  h_.live.obs["sensor.motion_battery"] = testing::Device("sensor.motion_battery", "battery", std::nullopt);
  h_.live.obs["binary_sensor.door"] = testing::Device("binary_sensor.door", "door", false);
  h_.live.obs["binary_sensor.garden"] = testing::Device("binary_sensor.garden", "motion", false);
  ASSERT_TRUE(h_.in->PutZone(testing::ManualZone("living.reading", "living")).ok());
  // Calibrated coverage gives strength 1 per zone; the door's empty zone list falls back to the
  // room at 0.7 with its kind.
  ASSERT_TRUE(h_.in->SetCoverage("binary_sensor.motion", {"living.sofa", "living.reading"}, true, "").ok());
  ASSERT_TRUE(h_.in->SetCoverage("binary_sensor.door", {}, false, "").ok());
  ASSERT_TRUE(h_.in->SetCoverage("binary_sensor.garden", {"living.sofa"}, false, "").ok());
  h_.in->SetTopology({{"hall", "living"}});

  // All filters empty: every edge, sorted by subject, type and object.
  std::vector<std::string> all = lines(h_.in->Relations("", "", ""));
  std::vector<std::string> want = {
      "binary_sensor.door OBSERVES living 0.7 door (device_registry)",
      "binary_sensor.motion OBSERVES living.reading 1 (coverage)",
      "binary_sensor.motion OBSERVES living.sofa 1 (coverage)",
      "dev_motion INSIDE living 0.9 (device_registry)",
      "dev_multi INSIDE living 0.9 (device_registry)",
      "hall ADJACENT_TO living 1 door_or_opening (spatial_model)",
      "living ADJACENT_TO hall 1 door_or_opening (spatial_model)",
      "living.reading PART_OF living 1 (manual)",
      "living.sofa PART_OF living 1 (entity_geometry)",
      "pin INSIDE living 1 (spatial_model)",
      "sofa BOUND_TO dev_lamp 1 user_bound (binding)",
      "sofa INSIDE living 1 (spatial_model)",
  };
  EXPECT_EQ(all, want);
}

TEST_F(RelationsTest, ProblemsOfTheGraph) {
  Put(Object("lamp", "living", "lamp", {1, 0, 1}));
  h_.live.identities = {identity("dev_kept", "living", {"light.kept"})};
  ASSERT_TRUE(h_.in->AddRelation(Owner("lamp", "ATTACHED_TO", "wall")).ok());
  ASSERT_TRUE(h_.in->AddRelation(Owner("vase", "SUPPORTED_BY", "lamp")).ok());
  ASSERT_TRUE(h_.in->AddRelation(Owner("dev_kept", "CONTROLS", "lamp")).ok());
  ASSERT_TRUE(h_.in->AddRelation(Owner("light.gone", "CONTROLS", "lamp")).ok());
  ASSERT_TRUE(h_.in->AddRelation(Owner("ghost", "NEAR", "lamp")).ok());
  // Only ghost and vase are reported; dev_kept and light.gone, which only control the lamp, are
  // not.
  EXPECT_EQ(h_.in->ValidateRelations(),
            (std::vector<std::string>{"owner relation ghost NEAR lamp: ghost no longer exists",
                                      "owner relation vase SUPPORTED_BY lamp: vase no longer exists"}));
  // The modelled object leaves, and the owner says the lamp is elsewhere.
  h_.live.world.clear();
  // Without the modelled lamp, three problems are reported.
  EXPECT_EQ(h_.in->ValidateRelations().size(), 3u);
  Put(Object("lamp", "living", "lamp", {1, 0, 1}));
  h_.live.identities.push_back(identity("lamp", "kitchen", {}));
  // The registry's kitchen and the model's living both count as rooms of the lamp.
  EXPECT_EQ(h_.in->ValidateRelations()[0], "lamp is inside several rooms: kitchen, living");
}

TEST_F(RelationsTest, AFileThatIsNotOursIsSetAsideBeforeTheNextChange) {
  testing::Harness h;
  const std::string path = base::JoinPath(h.dir, kRelationsFile);
  // A file of version 2 is not this store's, so the owner list starts empty.
  ASSERT_TRUE(base::WriteFileDurable(path, R"({"schemaVersion":2,"user":[]})").ok());
  h.Start();
  ASSERT_TRUE(h.in->AddRelation(Owner("a", "NEAR", "b")).ok());
  // The next change sets the old file aside once before writing its own.
  ASSERT_EQ(testing::SetAside(h.dir, kRelationsFile).size(), 1u);
  h.Start();
  // Only the relation added since survives a reload.
  EXPECT_EQ(lines(h.in->Relations("a", "", "")), (std::vector<std::string>{"a NEAR b 1 (user)"}));
}

}  // namespace
}  // namespace tarvel::intel
