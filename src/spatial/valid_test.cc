/*
 * Exercises the spatial checks on a small model decoded from kGood. Each refusal case decodes a
 * fresh copy, breaks one rule and expects ValidSpatial to answer false. The normalising case
 * expects true together with rewritten fields. Mesh validation and the mesh-id and archive-name
 * checks are covered the same way, starting from a known-good value.
 */
#include "spatial/valid.h"

#include <gtest/gtest.h>

#include "spatial/mesh.h"

namespace tarvel::spatial {
namespace {

// A model that passes, with one room, one wall and one object.
const char kGood[] = R"({"version":1,"rooms":[{"id":"a","outline":[[0,0],[4,0],[4,4]],"wallHeight":2.5}],
  "walls":[{"id":"w","start":[0,0],"end":[4,0],"height":2.5,"thickness":0.2}],
  "objects":[{"id":"o","category":"sofa","position":{"x":1,"y":0,"z":1},"dimensions":{"x":2,"y":1,"z":1},
              "confidence":0.5,"color":" #AABBCC","secondaryColor":"red"}]})";

HomeSpatialModel good() {
  HomeSpatialModel m;
  // Decoded afresh on every call, since ValidSpatial rewrites the model it checks.
  EXPECT_TRUE(base::DecodeJson(kGood, m).ok());
  return m;
}

TEST(ValidSpatial, RefusesWhatBreaksARule) {
  struct Case {
    const char* name;
    void (*mutate)(HomeSpatialModel&);
  };
  // Each case breaks one rule of kGood and leaves every other field valid, so the false comes from
  // that rule.
  const Case cases[] = {
      {"two outline points", [](HomeSpatialModel& m) { m.Rooms[0].Outline.resize(2); }},
      {"a point out of range", [](HomeSpatialModel& m) { m.Rooms[0].Outline[0].X = 500; }},
      {"duplicate object ids", [](HomeSpatialModel& m) { m.Objects.push_back(m.Objects[0]); }},
      {"an object 31 m wide", [](HomeSpatialModel& m) { m.Objects[0].Dimensions.X = 31; }},
      {"a 25th attribute",
       [](HomeSpatialModel& m) {
         // 25 keys exceed the limit of 24.
         for (int i = 0; i < 25; i++) m.Objects[0].Attributes["k" + std::to_string(i)] = "v";
       }},
      {"an 81-byte attribute", [](HomeSpatialModel& m) { m.Objects[0].Attributes["note"] = std::string(81, 'x'); }},
      {"a mesh id with an underscore",
       [](HomeSpatialModel& m) { m.Objects[0].Geometry = SpatialGeometry{"reconstructed", "", "", {{0, 1, "a_b"}}}; }},
      {"a wall 2.5 m thick", [](HomeSpatialModel& m) { m.Walls[0].Thickness = 2.5; }},
      {"a wall of another source", [](HomeSpatialModel& m) { m.Walls[0].Source = "lidar"; }},
      {"a library item without size", [](HomeSpatialModel& m) {
         m.Library = {SpatialObject{}};
         m.Library[0].ID = "l";
       }},
      {"a confidence of 1.5", [](HomeSpatialModel& m) { m.Objects[0].Confidences["pose"] = 1.5; }},
  };
  // The unchanged model must pass first; otherwise the refusals below would prove nothing.
  HomeSpatialModel base = good();
  ASSERT_TRUE(ValidSpatial(base));
  for (const Case& c : cases) {
    HomeSpatialModel m = good();
    c.mutate(m);
    EXPECT_FALSE(ValidSpatial(m)) << c.name;
  }
}

TEST(ValidSpatial, NormalisesWithoutRefusing) {
  HomeSpatialModel m = good();
  m.Source = "photo";
  // An angle of 600 is outside ±500, so the alignment is dropped instead of the model being
  // refused.
  m.Alignment = SpatialAlignment{600, {0, 0}};
  // 2000 bytes is over the 80-byte limit for other keys but under consolidatedFrom's own limit.
  m.Objects[0].Attributes["consolidatedFrom"] = std::string(2000, 'x');
  m.Rooms[0].Finish = RoomFinish{"marble", "#FFFFFF", "", true};
  ASSERT_TRUE(ValidSpatial(m));
  EXPECT_EQ(m.Source, "");
  EXPECT_FALSE(m.Alignment);
  EXPECT_EQ(m.Objects[0].Color, "#aabbcc");
  EXPECT_EQ(m.Objects[0].SecondaryColor, "");
  ASSERT_TRUE(m.Rooms[0].Finish);
  // The floor name is cleared while its colour is only lower-cased.
  EXPECT_EQ(m.Rooms[0].Finish->Floor, "");
  EXPECT_EQ(m.Rooms[0].Finish->FloorColor, "#ffffff");
  // "twin" is the one source that is kept.
  m.Source = "twin";
  ASSERT_TRUE(ValidSpatial(m));
  EXPECT_EQ(m.Source, "twin");
}

TEST(ValidMesh, Checks) {
  auto mesh = [] {
    SpatialMesh m;
    m.V = 1;
    // Three vertices of one triangle, so valid indices are 0 to 2 and the single part spans all
    // three indices.
    m.Positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    m.Indices = {0, 1, 2};
    m.Parts = {{0, 0, 3}};
    m.Materials = {{"wood", "pbr", "#AA0000", 0.5, 0, 1}};
    return m;
  };
  SpatialMesh ok = mesh();
  ASSERT_TRUE(ValidMesh(ok));
  // A valid mesh still has its material colour lower-cased.
  EXPECT_EQ(ok.Materials[0].Color, "#aa0000");
  struct Case {
    const char* name;
    void (*mutate)(SpatialMesh&);
  };
  const Case cases[] = {
      {"version 2", [](SpatialMesh& m) { m.V = 2; }},
      {"an index equal to the vertex count", [](SpatialMesh& m) { m.Indices[2] = 3; }},
      {"a position of 30001", [](SpatialMesh& m) { m.Positions[4] = 30001; }},
      {"fewer colours than positions", [](SpatialMesh& m) { m.Colors = {1, 2, 3}; }},
      {"no materials", [](SpatialMesh& m) {
         m.Materials.clear();
         m.Parts.clear();
       }},
      {"a colour name", [](SpatialMesh& m) { m.Materials[0].Color = "red"; }},
      {"a part past the indices", [](SpatialMesh& m) { m.Parts[0].Count = 4; }},
      {"a part of a missing material", [](SpatialMesh& m) { m.Parts[0].Material = 1; }},
  };
  for (const Case& c : cases) {
    SpatialMesh m = mesh();
    c.mutate(m);
    EXPECT_FALSE(ValidMesh(m)) << c.name;
  }
}

TEST(Names, MeshIDsAndArchiveNames) {
  EXPECT_TRUE(IsMeshID("Chair-01"));
  for (const char* bad : {"", "a_b", "a.b", "a/b"}) EXPECT_FALSE(IsMeshID(bad)) << bad;
  EXPECT_FALSE(IsMeshID(std::string(81, 'a')));
  EXPECT_TRUE(IsArchiveName("plan_1.v2-final.png"));
  for (const char* bad : {"", ".x", "..", "a/b", "_a"}) EXPECT_FALSE(IsArchiveName(bad)) << bad;
  // 121 bytes pass and 122 fail; a leading dot or underscore is refused.
  EXPECT_TRUE(IsArchiveName(std::string(121, 'a')));
  EXPECT_FALSE(IsArchiveName(std::string(122, 'a')));
}

}  // namespace
}  // namespace tarvel::spatial
