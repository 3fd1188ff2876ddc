/*
 * Checks the vision-answer readers against hand-written model answers. Each test decodes a JSON
 * literal and runs it through ReadPhotoAnswer or ReadScanAnswer with the room name "bed". It then
 * compares the resulting detection, device links and missing list with expected clamped and
 * rounded numbers. ValidScan and MissingList are also called directly at their limits.
 */
#include "spatial/reading.h"

#include <gtest/gtest.h>

namespace tarvel::spatial {
namespace {

base::Json parse(std::string_view text) {
  base::Json j;
  // A literal that fails to decode records a failure naming the text and returns a default Json,
  // so the reader's own error path is what the test then sees.
  EXPECT_TRUE(base::DecodeJson(text, j).ok()) << text;
  return j;
}

RoomReading photo(std::string_view answer, const std::vector<RoomDevice>& devices = {}) {
  // Every photo answer here is read for room "bed" with supplement off.
  base::Result<RoomReading> r = ReadPhotoAnswer(parse(answer), "bed", false, devices);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  // On an error the failure is recorded and an empty reading is returned, so the following
  // expectations fail instead of dereferencing an error result.
  return r.ok() ? *r : RoomReading{};
}

TEST(ReadPhotoAnswer, ClampsTheRoomAndPlacesOpenings) {
  struct Case {
    const char* answer;
    // Expected sizes after reading: out-of-range sizes are clamped (20 to 15, 1 to 1.5), a zero or
    // negative size in either puts both back to 3.5 × 4, and 4.005 and 3.335 round to 4.01 and
    // 3.34.
    double w, l;
  } cases[] = {{R"({"width_m":20,"length_m":1})", 15, 1.5},
               {R"({"width_m":0,"length_m":9})", 3.5, 4},
               {R"({"width_m":4.005,"length_m":-1})", 3.5, 4},
               {R"({"width_m":4.005,"length_m":3.335})", 4.01, 3.34}};
  for (const Case& c : cases) {
    RoomReading r = photo(c.answer);
    EXPECT_DOUBLE_EQ(r.Detection.Width, c.w) << c.answer;
    EXPECT_DOUBLE_EQ(r.Detection.Length, c.l) << c.answer;
  }
  RoomReading r = photo(R"({"width_m":4,"length_m":3,"ceiling_m":2.5,
      "doors":[{"wall":"North","at":0.5,"width_m":0},{"wall":"left","at":0.5}],
      "windows":[{"wall":"east","at":0,"width_m":1.2}]})");
  // The "left" door names no known wall and is dropped, while "North" counts despite its capital,
  // leaving one door and one window.
  ASSERT_EQ(r.Detection.Openings.size(), 2u);
  const SpatialOpening& door = r.Detection.Openings[0];
  EXPECT_EQ(door.Kind, "door");
  // The expected span is 0.9 m centred at 0.5 of the 4 m north wall: 2 − 0.45 = 1.55 to 2 + 0.45 =
  // 2.45.
  EXPECT_DOUBLE_EQ(door.Start.X, 1.55);
  EXPECT_DOUBLE_EQ(door.End.X, 2.45);
  EXPECT_DOUBLE_EQ(door.Top, 2.05);
  const SpatialOpening& win = r.Detection.Openings[1];
  EXPECT_EQ(win.Kind, "window");
  // At 0 along the east wall the window starts at the corner (4, 0) and is expected to end at 0.6,
  // half its 1.2 m width.
  EXPECT_DOUBLE_EQ(win.Start.X, 4);
  EXPECT_DOUBLE_EQ(win.Start.Y, 0);
  EXPECT_DOUBLE_EQ(win.End.Y, 0.6);
  EXPECT_DOUBLE_EQ(r.Detection.WallHeight, 2.5);
  EXPECT_EQ(r.Detection.Source, "photo");
}

TEST(ReadPhotoAnswer, ObjectsConfidenceKindsAndYaw) {
  RoomReading r = photo(R"({"width_m":4,"length_m":4,"objects":[
      {"kind":"bed","conf":0.2},{"kind":"bed","conf":0.35,"rot":450,"x":2,"y":0.5,"color":" #AABBCC "},
      {"kind":"wardrobbe","rot":-90,"w_m":99}]})");
  // The first bed, at confidence 0.2, is left out, so only two of the three objects come back.
  ASSERT_EQ(r.Detection.Objects.size(), 2u);
  const SpatialObject& bed = r.Detection.Objects[0];
  EXPECT_EQ(bed.Category, "bed");
  // Yaw 450 is expected to wrap to 90. The position fractions are applied to the 4 × 4 room: x 2
  // stops at the far wall (4) and y 0.5 gives z 2.
  EXPECT_DOUBLE_EQ(bed.Rot.Yaw, 90);
  EXPECT_DOUBLE_EQ(bed.Position.X, 4);
  EXPECT_DOUBLE_EQ(bed.Position.Z, 2);
  // The colour is trimmed and lower-cased.
  EXPECT_EQ(bed.Color, "#aabbcc");
  const SpatialObject& other = r.Detection.Objects[1];
  // An unknown kind such as "wardrobbe" becomes "other"; its 99 m width is expected back as 4 and
  // its height as 0.5.
  EXPECT_EQ(other.Category, "other");
  EXPECT_DOUBLE_EQ(other.Rot.Yaw, -90);
  EXPECT_DOUBLE_EQ(other.Dimensions.X, 4);
  EXPECT_DOUBLE_EQ(other.Dimensions.Y, 0.5);
}

TEST(ReadPhotoAnswer, LinksDevicesGreedily) {
  // Both devices have the same type, so only their names tell them apart.
  std::vector<RoomDevice> devices = {{"d-bed", "Bed Light", "light"}, {"d-ceil", "客厅吸顶灯", "light"}};
  RoomReading r = photo(R"({"width_m":4,"length_m":4,"objects":[
      {"kind":"bed","label":"Bed light","smart":true},
      {"kind":"bed","label":"Bed light"},
      {"kind":"ceiling_light","label":"吸顶灯"},
      {"kind":"ceiling_light","label":"吸顶灯"}]})",
                        devices);
  ASSERT_EQ(r.Detection.Objects.size(), 4u);
  // The smart bed takes "d-bed"; the second bed, with no smart flag, gets no device and is not
  // reported as unmatched. The second ceiling light finds "d-ceil" already taken and is reported
  // by its label.
  EXPECT_EQ(r.Detection.Objects[0].DeviceID, "d-bed");
  EXPECT_EQ(r.Detection.Objects[1].DeviceID, "");
  EXPECT_EQ(r.Detection.Objects[2].DeviceID, "d-ceil");
  EXPECT_EQ(r.Detection.Objects[3].DeviceID, "");
  EXPECT_EQ(r.Unmatched, std::vector<std::string>{"吸顶灯"});
}

TEST(ReadPhotoAnswer, ErrorsAndMissing) {
  base::Result<RoomReading> no = ReadPhotoAnswer(parse(R"({"error":"no room"})"), "bed", false, {});
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().status(), 422);
  EXPECT_EQ(no.error().code(), "not_a_room");
  EXPECT_EQ(no.error().message(), "no room");
  base::Result<RoomReading> bad = ReadPhotoAnswer(parse(R"({"objects":"many"})"), "bed", false, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), "unreadable");

  // Blank entries are skipped before the cut to six, so only "g" is dropped; a non-empty missing
  // list also turns complete off.
  RoomReading r = photo(R"({"complete":true,"missing":["a"," ","b","c","","d","e","f","g"]})");
  EXPECT_EQ(r.Missing, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_FALSE(r.Complete);
  // A list of blanks counts as nothing missing, so complete stays true.
  EXPECT_TRUE(photo(R"({"complete":true,"missing":["  "]})").Complete);
  std::string longer(130, 'x');
  // 130 bytes are cut to 120 and followed by the ellipsis.
  EXPECT_EQ(MissingList({longer}), std::vector<std::string>{std::string(120, 'x') + "…"});
}

TEST(ReadScanAnswer, NamesScannedObjectsAndAddsTheRest) {
  SpatialDetection scan;
  scan.Width = 4;
  scan.Length = 3;
  scan.Openings.resize(2);
  // "doorway" is expected to read as "door", while other opening kinds pass through unchanged.
  scan.Openings[0].Kind = "doorway";
  scan.Openings[1].Kind = "opening";
  for (int i = 0; i < 2; i++) {
    SpatialObject o;
    o.Category = "table";
    o.Label = "scan";
    o.Position = {1, 0, 1};
    scan.Objects.push_back(o);
  }
  // Scanned entry 7 points past the scan's two objects and is ignored. The lamp at x_m 9 is pulled
  // inside the 4 m width, and the lamp at confidence 0.1 is dropped, leaving two scanned objects
  // and one added.
  base::Result<RoomReading> r = ReadScanAnswer(parse(R"({"ceiling_m":2.6,
      "scanned":[{"i":0,"kind":"tv","label":"TV","color":"#112233"},{"i":7,"kind":"bed"}],
      "objects":[{"kind":"lamp","x_m":9,"y_m":1,"conf":0.9},{"kind":"lamp","conf":0.1}]})"),
                                               "bed", scan, true, {{"d-tv", "Living TV", "tv"}});
  ASSERT_TRUE(r.ok());
  const SpatialDetection& d = r->Detection;
  EXPECT_EQ(d.Source, "lidar");
  // Supplement true makes the detection add-only.
  EXPECT_TRUE(d.AddOnly);
  EXPECT_DOUBLE_EQ(d.WallHeight, 2.6);
  ASSERT_EQ(d.Openings.size(), 2u);
  EXPECT_EQ(d.Openings[0].Kind, "door");
  EXPECT_EQ(d.Openings[1].Kind, "opening");
  ASSERT_EQ(d.Objects.size(), 3u);
  EXPECT_EQ(d.Objects[0].Category, "tv");
  // The scanned object named "tv" links by kind to the only device, whose type is "tv".
  EXPECT_EQ(d.Objects[0].DeviceID, "d-tv");
  EXPECT_EQ(d.Objects[0].Color, "#112233");
  // The scanned object the answer did not name keeps its scan category and label and gains no
  // colour.
  EXPECT_EQ(d.Objects[1].Category, "table");
  EXPECT_EQ(d.Objects[1].Label, "scan");
  EXPECT_EQ(d.Objects[1].Color, "");
  EXPECT_DOUBLE_EQ(d.Objects[2].Position.X, 4);
  EXPECT_DOUBLE_EQ(d.Objects[2].Dimensions.X, 0.4);
  // The test expects 0.5 for the added lamp although the answer gave 0.9.
  EXPECT_DOUBLE_EQ(d.Objects[2].Confidence, 0.5);
  // The added lamp has no label and there is no lamp device, so Unmatched reports its kind.
  EXPECT_EQ(r->Unmatched, std::vector<std::string>{"lamp"});
}

TEST(ValidScan, Bounds) {
  auto scan = [](double w, double x, int objects) {
    SpatialDetection s;
    s.Width = w;
    s.Length = 3;
    for (int i = 0; i < objects; i++) s.Objects.emplace_back().Position = {x, 0, 1};
    return s;
  };
  // Edges: 40 is inside the range and 40.5 outside, a width under 0.5 fails, and 200 objects pass
  // where 201 fail.
  EXPECT_TRUE(ValidScan(scan(40, 40.0, 1)));
  EXPECT_FALSE(ValidScan(scan(40, 40.5, 1)));
  EXPECT_FALSE(ValidScan(scan(0.4, 0, 1)));
  EXPECT_TRUE(ValidScan(scan(4, 1, 200)));
  EXPECT_FALSE(ValidScan(scan(4, 1, 201)));
}

}  // namespace
}  // namespace tarvel::spatial
