/*
 * Checks the map functions with fixed cases: provider choice, the GCJ shift and tile numbers, tile
 * addresses and template checks, the cache's eviction, sniffing against Go's net/http detector,
 * and the offline tile set and resource paths. The sniff test runs a small Go program and skips
 * itself when no go command is found.
 */
#include "maps/maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarvel::maps {
namespace {

TEST(MapChoice, Table) {
  // With key set, auto cases get a Google key and other cases get a key for their own saved id.
  auto at = [](std::string saved, bool known, double lat, double lon, std::string country, bool key) {
    ChoiceInput in;
    in.saved = std::move(saved);
    in.homeKnown = known;
    in.lat = lat;
    in.lon = lon;
    in.country = std::move(country);
    if (key) in.keys[in.saved == "auto" ? "google" : in.saved] = true;
    return in;
  };
  // 22.3,114.2 falls in a carved-out box, so auto chooses by key. 39.9,116.4 is inside, so amap
  // wins even with a Google key. amap's key is only optional, so it stays chosen without one.
  struct Case {
    ChoiceInput in;
    std::string provider, reason;
  } cases[] = {
      {at("auto", true, 22.3, 114.2, "", true), "google", "auto-google"},
      {at("auto", true, 22.3, 114.2, "", false), "openfreemap", "auto-free"},
      {at("auto", false, 0, 0, "CN", false), "amap", "auto-china"},
      {at("auto", true, 39.9, 116.4, "", true), "amap", "auto-china"},
      {at("tianditu", false, 0, 0, "", false), "openfreemap", "no-key"},
      {at("tianditu", false, 0, 0, "", true), "tianditu", "chosen"},
      {at("custom", false, 0, 0, "", false), "openfreemap", "no-url"},
      {at("amap", false, 0, 0, "", false), "amap", "chosen"},
  };
  for (const Case& c : cases) {
    Choice got = mapChoice(c.in);
    EXPECT_EQ(got.provider, c.provider) << c.in.saved << " " << c.in.lat;
    EXPECT_EQ(got.reason, c.reason) << c.in.saved << " " << c.in.lat;
  }
}

TEST(MapGeometry, ShiftAndTiles) {
  auto [lat, lon] = wgsToGCJ(39.9087, 116.3975);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f,%.6f", lon, lat);
  // Printed to six decimals so that the check does not depend on the last bits of the
  // floating-point result.
  EXPECT_STREQ(buf, "116.403744,39.910103");
  auto paris = wgsToGCJ(48.85, 2.35);
  // Outside the China test the input comes back exactly, so exact equality holds.
  EXPECT_EQ(paris.first, 48.85);
  EXPECT_EQ(paris.second, 2.35);
  auto zero = lonLatTile(0, 116.4, 39.9);
  EXPECT_EQ(zero.first, 0);
  EXPECT_EQ(zero.second, 0);
  // Latitudes beyond ±85.05 are clamped, giving the first row (0) and the last row (2^3 - 1 = 7)
  // at zoom 3.
  EXPECT_EQ(lonLatTile(3, 0, 89).second, 0);
  EXPECT_EQ(lonLatTile(3, 0, -89).second, 7);
}

TEST(MapTiles, AddressesAndTemplates) {
  Hosts h;
  TileAsk a;
  a.layer = "base";
  a.style = "light";
  a.lang = "en";
  a.z = 12;
  a.x = 3413;
  a.y = 1565;
  // (3413 + 1565) % 4 + 1 = 3 selects host 03, and amap keeps y counted from the north.
  EXPECT_EQ(tileURL(h, "amap", a, std::nullopt),
            "https://webrd03.is.autonavi.com/appmaptile?lang=en&size=1&scl=2&style=7&x=3413&y=1565&z=12");
  // Tencent's y is counted from the south: 4095 - 1565 = 2530.
  EXPECT_NE(tileURL(h, "tencent", a, std::nullopt).find("&y=2530&"), std::string::npos);
  Custom c;
  c.url = "https://{s}.t.example/{z}/{x}/{-y}.png";
  // The subdomain is "abc"[4978 % 3] = "b", and {-y} again gives 2530.
  EXPECT_EQ(tileURL(h, "custom", a, c), "https://b.t.example/12/3413/2530.png");
  EXPECT_EQ(tileURL(h, "custom", a, std::nullopt), "");

  EXPECT_EQ(*checkTileURL("  https://t.example/{z}/{x}/{-y}.png "), "https://t.example/{z}/{x}/{-y}.png");
  EXPECT_EQ(*checkTileURL(""), "");
  // Each bad template fails a different rule: the scheme, a missing {x}, an empty host and the
  // 500-character limit.
  for (std::string bad : std::vector<std::string>{"ftp://t.example/{z}/{x}/{y}", "https://t.example/{z}/{y}", "https:///{z}/{x}/{y}",
                          "https://t.example/{z}/{x}/{y}/" + std::string(500, 'a')}) {
    auto r = checkTileURL(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find("the address must look like "), std::string::npos);
  }
  // {s} is filled with "a" and the port is dropped.
  EXPECT_EQ(templateHost("https://{s}.tiles.example:8080/{z}/{x}/{y}"), "a.tiles.example");
}

TEST(TileCache, LeastRecentlyUsedAndNeverReplaced) {
  TileCache c(2);
  auto bytes = [](const char* s) { return std::make_shared<const std::string>(s); };
  c.put("a", bytes("1"));
  c.put("b", bytes("2"));
  // The second put for "a" is ignored, so the first bytes remain.
  c.put("a", bytes("other"));
  EXPECT_EQ(*c.get("a"), "1");  // also makes a the most recent
  // The get of "a" made "b" the least recent, so adding "c" over the capacity of 2 evicts "b".
  c.put("c", bytes("3"));
  EXPECT_EQ(c.get("b"), nullptr);
  EXPECT_NE(c.get("a"), nullptr);
  // Byte bound 4: "abc" (3) plus "de" (2) is 5, so the older "x" goes and one entry remains.
  TileCache small(10, 4);
  small.put("x", bytes("abc"));
  small.put("y", bytes("de"));
  EXPECT_EQ(small.get("x"), nullptr);
  EXPECT_EQ(small.size(), 1u);
}

// The sniffer agrees with Go's net/http.DetectContentType on the fixtures.
TEST(Sniff, AgreesWithGo) {
  // Fixtures cover the image signatures, HTML after leading spaces, empty input, plain text and
  // control bytes.
  std::string fixtures[] = {
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
      std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10),
      "GIF89a\x01\0\x01\0",
      std::string("RIFF\x10\0\0\0WEBPVP8 ", 16),
      "  <html><body>no such tile</body></html>",
      "",
      "plain words",
      std::string("\0\1\2binary", 9),
  };
  if (std::system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "no go";
  std::string dir = ::testing::TempDir() + "/sniffgo";
  std::system(("mkdir -p " + dir).c_str());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < std::size(fixtures); ++i) {
    std::string name = dir + "/f" + std::to_string(i);
    std::ofstream(name, std::ios::binary) << fixtures[i];
    names.push_back(name);
  }
  // The Go program prints one detected type per file argument, in argument order.
  std::ofstream(dir + "/main.go") << "package main\nimport (\"fmt\";\"net/http\";\"os\")\n"
                                     "func main(){for _,f:=range os.Args[1:]{b,_:=os.ReadFile(f);"
                                     "fmt.Println(http.DetectContentType(b))}}\n";
  // The build cache is kept inside the temporary directory.
  std::string cmd = "cd " + dir + " && GOCACHE=" + dir + "/cache GOFLAGS=-mod=mod go run main.go";
  for (const std::string& n : names) cmd += " " + n;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  for (std::size_t i = 0; i < std::size(fixtures); ++i) {
    ASSERT_NE(fgets(line, sizeof line, p), nullptr) << "go gave fewer lines";
    std::string want(line);
    if (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(sniff(fixtures[i]), want) << "fixture " << i;
  }
  pclose(p);
}

TEST(OfflineTiles, AroundTheHome) {
  std::vector<TileNum> tiles = offlineTiles(10, 39.9087, 116.3975);
  // 367 tiles across zooms 0 to 14 for a 10 km radius around this point.
  ASSERT_EQ(tiles.size(), 367u);
  EXPECT_EQ(tiles.front().z, 0);
  std::vector<std::pair<std::int64_t, std::int64_t>> z12;
  for (const TileNum& t : tiles)
    if (t.z == 12) z12.emplace_back(t.x, t.y);
  std::vector<std::pair<std::int64_t, std::int64_t>> want;
  // x in the outer loop and y in the inner loop, the order offlineTiles produces.
  for (std::int64_t x = 3371; x <= 3373; ++x)
    for (std::int64_t y = 1550; y <= 1553; ++y) want.emplace_back(x, y);
  EXPECT_EQ(z12, want);
  // Up to zoom 9 the tiles cover 300 km whatever the radius.
  auto upTo9 = [](const std::vector<TileNum>& v) {
    return std::count_if(v.begin(), v.end(), [](const TileNum& t) { return t.z <= 9; });
  };
  // Zooms up to 9 always use 300 km, so their count does not change with the radius.
  EXPECT_EQ(upTo9(offlineTiles(60, 39.9087, 116.3975)), upTo9(tiles));
  EXPECT_GT(offlineTiles(60, 39.9087, 116.3975).size(), offlineTiles(30, 39.9087, 116.3975).size());
}

TEST(OfflineTiles, ResourcePaths) {
  std::string wide;
  // Each "é" is two bytes in UTF-8, so 120 of them (240 bytes) still fit the 120-character font
  // name limit, and one more character does not.
  for (int i = 0; i < 120; ++i) wide += "é";
  const std::vector<std::string> good = {"styles/positron",
                                         "planet",
                                         "planet/20250101_001001_pt/14/13484/6202.pbf",
                                         "sprites/ofm_f384/ofm@2x.png",
                                         "fonts/Noto Sans Bold/0-255.pbf",
                                         "natural_earth/ne2sr/0/0/0.png",
                                         "fonts/" + wide + "/0-255.pbf"};
  for (const std::string& ok : good)
    EXPECT_TRUE(ofmPath(ok)) << ok;
  // Rejected for "..", a wrong extension, a NUL, DEL or tab byte, an over-long font name, a
  // three-digit zoom, an empty or upper-case style, a missing tile file name, and an unlisted
  // extension.
  const std::vector<std::string> bad = {"fonts/Noto..Sans/0-255.pbf",
                                        "planet/v/1/2/3.png",
                                        std::string("fonts/a\0b/0-255.pbf", 19),
                                        "fonts/a\x7f" "b/0-255.pbf",
                                        "fonts/a\tb/0-255.pbf",
                                        "fonts/" + wide + "x/0-255.pbf",
                                        "planet/v/123/1/1.pbf",
                                        "styles/",
                                        "styles/Positron",
                                        "../map.json",
                                        "planet/v/1/2",
                                        "sprites/a.svg",
                                        "natural_earth/x.gif"};
  for (const std::string& b : bad)
    EXPECT_FALSE(ofmPath(b)) << b;
}

TEST(OfflineTiles, TemplatesFillEveryPlaceholder) {
  // {-y} at z 12 is 4095 - 1551 = 2544; the other placeholders are filled as given.
  EXPECT_EQ(fillTileTemplate("https://{s}.t.example/{z}/{x}/{y}/{-y}.png", 12, 3372, 1551, "a"),
            "https://a.t.example/12/3372/1551/2544.png");
}

}  // namespace
}  // namespace tarvel::maps
