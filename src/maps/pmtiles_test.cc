/*
 * Checks the offline map archive end to end: tile ids against the Hilbert order, an empty archive,
 * a 20,001-tile archive read back both by PmReader and by an outside Python tool, an archive
 * written by that tool and read by PmReader, hand-built damaged archives that must fail with exact
 * messages, and a full disk that must leave the old archive in place. Header fields are read
 * straight from the file bytes with le, and archive() assembles test files by hand from a root,
 * leaves and data, writing the header offsets itself.
 */
#include "maps/pmtiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/deflate.h"
#include "base/files.h"
#include "base/json.h"

namespace tarvel::maps {
namespace {

// Runs the outside reader and writer (tests/tools/pmtiles.py) and returns what it printed.
std::string pmtilesPy(const std::string& args) {
  // The script path is fixed at build time through TARVEL_SOURCE_DIR; output is read in 64 KiB
  // chunks until EOF, and a nonzero exit status fails the current test without stopping it. If
  // popen itself fails the caller gets an empty string.
  const std::string cmd = "/usr/bin/python3 " TARVEL_SOURCE_DIR "/tests/tools/pmtiles.py " + args;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Lowercase hex, high nibble first, in the form the Python listing prints tile bytes (a '.'
// becomes "2e").
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The loop starts at the last byte so that it ends up most significant: the bytes 7f 00 00 00 00
// 00 00 00 give 127.
std::uint64_t le(const std::string& file, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(file[at + i]);
  return v;
}

// The decimals test how degrees become the header's E7 integers: minLon 113.39750009 × 1e7 =
// 1133975000.9 is stored as 1133975000, and centerLat −39.90879999 becomes −399087999, both
// truncated toward zero.
const PmLayout kLayout{.minZoom = 0, .maxZoom = 14, .centerZoom = 12, .minLon = 113.39750009,
                       .minLat = 36.9087, .maxLon = 119.3975, .maxLat = 42.9087, .centerLon = 116.3975,
                       .centerLat = -39.90879999};

TEST(PmTiles, TileIDsFollowTheHilbertCurve) {
  struct Case {
    std::uint8_t z;
    std::uint32_t x, y;
    std::uint64_t id;
  } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 2}, {1, 1, 1, 3}, {1, 1, 0, 4}, {2, 0, 0, 5}};
  for (const Case& c : cases) EXPECT_EQ(pmTileID(c.z, c.x, c.y), c.id) << int(c.z) << "/" << c.x << "/" << c.y;
}

TEST(PmTiles, EmptyArchive) {
  base::TempDir dir = *base::TempDir::Make("pmtiles-");
  const std::string path = dir.Join("empty.pmtiles");
  ASSERT_TRUE(pmWrite(path, {}, R"({"name":"none"})", kLayout).ok());
  const std::string file = *base::ReadFile(path);
  EXPECT_EQ(le(file, 48, 8), 0u);  // no leaves
  EXPECT_EQ(le(file, 64, 8), 0u);  // no tile data
  // Offsets 72, 80 and 88 hold the header's three tile counts, all zero when there are no tiles.
  for (std::size_t at : {72, 80, 88}) EXPECT_EQ(le(file, at, 8), 0u);
  // The root starts right after the 127-byte header and its length sits at offset 16; decoding it
  // must give no entries, not an error.
  EXPECT_EQ(*pmDecodeDir(file.substr(127, le(file, 16, 8))), std::vector<PmEntry>{});
  auto r = pmOpen(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Zoom 15 lies above the layout's maxZoom of 14; each lookup must succeed and return nothing.
  for (std::uint8_t z : {0, 3, 14, 15}) EXPECT_FALSE(*(*r)->Tile(z, 0, 0));
  base::Json listed = *base::ParseJson(pmtilesPy("list " + path));
  EXPECT_EQ(listed["tiles"].size(), 0u);
}

TEST(PmTiles, ManyTilesGoToLeavesAndReadBackByteEqual) {
  base::TempDir dir = *base::TempDir::Make("pmtiles-");
  const std::string path = dir.Join("map.pmtiles");
  std::vector<PmTile> tiles;
  std::uint32_t seed = 1;
  // 20,000 zoom-14 tiles on a 200 × 100 block (x 13000–13199, y 6000–6099), each naming its own
  // position so that no two are equal and none merge into runs; with the world tile that makes the
  // 20,001 tileEntries checked below.
  for (std::uint32_t i = 0; i < 20000; ++i) {
    const std::uint32_t x = 13000 + i % 200, y = 6000 + i / 200;
    // A linear congruential step; seed >> 24 keeps the top 8 bits, so each tile gets 0 to 255
    // extra dots.
    seed = seed * 1103515245 + 12345;
    // Lengths that do not repeat, so the directory does not compress into the root.
    std::string data = "tile 14/" + std::to_string(x) + "/" + std::to_string(y) + std::string(seed >> 24, '.');
    data.push_back(static_cast<char>(i % 256));  // any bytes
    tiles.push_back(PmTile{14, x, y, std::move(data)});
  }
  tiles.push_back(PmTile{0, 0, 0, "the world"});
  const std::vector<PmTile> written = tiles;
  ASSERT_TRUE(pmWrite(path, tiles, R"({"name":"Tarvel offline map"})", kLayout).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(base::Exists(path + ".tmp"));

  const std::string file = *base::ReadFile(path);
  EXPECT_LE(le(file, 16, 8) + 127, 16384u);  // the root fits
  EXPECT_GT(le(file, 48, 8), 0u);            // and the entries went to leaves
  auto r = pmOpen(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (const PmTile& t : written) {
    auto got = (*r)->Tile(t.z, t.x, t.y);
    ASSERT_TRUE(got.ok() && *got) << t.x << "/" << t.y;
    ASSERT_EQ(**got, t.data);
  }
  EXPECT_FALSE(*(*r)->Tile(14, 0, 0));
  EXPECT_FALSE(*(*r)->Tile(15, 26000, 12000));  // above the archive's zooms
  EXPECT_FALSE(*(*r)->Tile(1, 2, 0));           // off the grid

  // The outside reader finds the same tiles and the header as written.
  base::Json listed = *base::ParseJson(pmtilesPy("list " + path));
  // The header as the outside tool reports it: clustered, gzip directories (2), tiles stored as
  // given (1) and tile type 1 for the vector tiles.
  const base::Json& h = listed["header"];
  EXPECT_EQ(h["clustered"].Int64(), 1);
  EXPECT_EQ(h["internalCompression"].Int64(), 2);
  EXPECT_EQ(h["tileCompression"].Int64(), 1);
  EXPECT_EQ(h["tileType"].Int64(), 1);
  EXPECT_EQ(h["tileEntries"].Int64(), 20001);
  EXPECT_EQ(h["minLonE7"].Int64(), 1133975000);  // truncated toward zero
  EXPECT_EQ(h["centerLatE7"].Int64(), -399087999);
  EXPECT_EQ(h["centerZoom"].Int64(), 12);
  ASSERT_EQ(listed["tiles"].size(), written.size());
  std::map<std::string, std::string> byTile;
  // Each listed tile is [z, x, y, hex bytes]; keying by "z/x/y" makes the order in which the tool
  // lists them irrelevant.
  for (const base::Json& t : listed["tiles"].items())
    byTile[std::to_string(*t[0].Int64()) + "/" + std::to_string(*t[1].Int64()) + "/" + std::to_string(*t[2].Int64())] =
        t[3].string_value();
  for (const PmTile& t : written)
    EXPECT_EQ(byTile[std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y)], hex(t.data));
}

TEST(PmTiles, ReadsAnArchiveWrittenElsewhere) {
  base::TempDir dir = *base::TempDir::Make("pmtiles-");
  // Compressed tiles, leaves of three entries, and a run of four equal tiles.
  base::Json spec = *base::ParseJson(R"({"gzip":true,"leaf":3,"tiles":[
      [0,0,0,"world"],[1,0,1,"quarter"],[2,0,0,"same"],[2,0,1,"same"],[2,1,1,"same"],[2,1,0,"same"],
      [3,5,2,"eight"],[12,3372,1552,"home"]]})");
  base::JsonWriter jw;
  jw.Value(spec);
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("spec.json"), jw.text()).ok());
  const std::string path = dir.Join("other.pmtiles");
  pmtilesPy("write " + path + " " + dir.Join("spec.json"));
  auto r = pmOpen(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The four "same" tiles at zoom 2 are ids 5 to 8, consecutive on the curve, which lets the tool
  // store them as one entry with runLength 4; each of the four must still read back.
  for (const base::Json& t : spec["tiles"].items()) {
    auto got = (*r)->Tile(static_cast<std::uint8_t>(*t[0].Int64()), static_cast<std::uint32_t>(*t[1].Int64()),
                          static_cast<std::uint32_t>(*t[2].Int64()));
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(*got) << *t[1].Int64();
    EXPECT_EQ(**got, t[3].string_value());
  }
  // (2,2,2) lies inside zoom 2's grid but was never written; (12,3372,1553) is a neighbour of the
  // one zoom-12 tile.
  EXPECT_FALSE(*(*r)->Tile(2, 2, 2));
  EXPECT_FALSE(*(*r)->Tile(12, 3372, 1553));
}

// An archive made of a header, a root directory, leaves and tile data as given, with
// the header's bytes patched afterwards.
std::string archive(const std::vector<PmEntry>& root, const std::string& leaves, const std::string& data) {
  std::string r = *pmEncodeDir(root);
  // 127 zero bytes, then the seven-byte magic followed by version byte 3.
  std::string h(127, '\0');
  h.replace(0, 8, std::string("PMTiles\x03", 8));
  // Stores v as 8 little-endian bytes at `at`.
  auto put = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) h[at + i] = static_cast<char>(v & 0xff);
  };
  // Root at 127, then leaves, then data. The metadata offset equals the leaf offset with its
  // length left at 0, so metadata takes no bytes.
  put(8, 127);
  put(16, r.size());
  put(24, 127 + r.size());
  put(40, 127 + r.size());
  put(48, leaves.size());
  put(56, 127 + r.size() + leaves.size());
  put(64, data.size());
  // Byte 97 = 2 selects gzip directories (the "plain" case below shows Open rejecting 1), 98 = 1
  // keeps tiles as stored so Tile returns them unchanged, and 101 is the max zoom.
  h[97] = 2;
  h[98] = 1;
  h[101] = 14;
  return h + r + leaves + data;
}

TEST(PmTiles, DamagedArchivesGiveCleanErrors) {
  base::TempDir dir = *base::TempDir::Make("pmtiles-");
  // One plain entry for tile 1/0/0 (id 1): four bytes at data offset 0, runLength 1.
  const std::string good = archive({{pmTileID(1, 0, 0), 0, 4, 1}}, "", "tile");
  std::string v2 = good, plain = good, shortRoot = good;
  // Byte 7 is the version, right after the seven-byte magic.
  v2[7] = 2;
  plain[97] = 1;
  shortRoot[16] = static_cast<char>(0xff);  // the root runs past the end
  struct Open {
    std::string name, bytes, error;
  } opens[] = {
      {"short", good.substr(0, 100), "not a PMTiles v3 file"},
      {"v2", v2, "not a PMTiles v3 file"},
      {"plain", plain, "only gzip-compressed directories are supported"},
      {"short root", shortRoot, "offline map: damaged file header"},
  };
  for (const Open& o : opens) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("a"), o.bytes).ok());
    auto r = pmOpen(dir.Join("a"));
    ASSERT_FALSE(r.ok()) << o.name;
    EXPECT_EQ(r.error().message(), o.error) << o.name;
  }

  const std::string leaf = *pmEncodeDir({{pmTileID(2, 0, 0), 0, 4, 1}});
  struct Read {
    std::string name, bytes, error;
  } reads[] = {
      {"3 GiB leaf", archive({{pmTileID(2, 0, 0), 0, 3u << 30, 0}}, leaf, "tile"),
       "offline map: damaged leaf directory"},
      {"leaf past the end",
       archive({{pmTileID(2, 0, 0), 100, static_cast<std::uint32_t>(leaf.size()), 0}}, leaf, "tile"),
       "offline map: damaged leaf directory"},
      {"garbage leaf", archive({{pmTileID(2, 0, 0), 0, 4, 0}}, "junk", "tile"), "gzip: invalid header"},
      {"tile past the end", archive({{pmTileID(2, 0, 0), 2, 4, 1}}, "", "tile"), "offline map: damaged tile entry"},
      {"17 MiB tile", archive({{pmTileID(2, 0, 0), 0, 17u << 20, 1}}, "", "tile"), "offline map: damaged tile entry"},
  };
  // Open must succeed in every case; the fault shows only when Tile(2, 0, 0), id 5, follows the
  // root. A leaf pointer (runLength 0) of 3 << 30 bytes is over 64 MiB, offset 100 puts the leaf
  // past the end, "junk" is not gzip, bytes 2 to 6 run past the 4 bytes of "tile", and 17 << 20 is
  // over 16 MiB.
  for (const Read& c : reads) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("b"), c.bytes).ok());
    auto r = pmOpen(dir.Join("b"));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    auto got = (*r)->Tile(2, 0, 0);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }

  // A directory that claims more entries than its bytes hold, and one past the limit.
  std::string many;
  // The count says 1000 entries but nothing follows, so the reader runs out at the first id and
  // reports "EOF".
  putUvarint(many, 1000);
  EXPECT_EQ(pmDecodeDir(*base::Gzip(many)).error().message(), "EOF");
  many.clear();
  // One past the 16,777,216-entry limit; since no entry bytes follow, the "bad directory" result
  // shows the count is rejected before any entry is read.
  putUvarint(many, 16777217);
  EXPECT_EQ(pmDecodeDir(*base::Gzip(many)).error().message(), "bad directory");
}

// Makes the n-th write fail as a full disk would.
class FullDisk : public base::FileOps {
 public:
  int writes = 0;
  base::Status Write(int fd, std::string_view data, const std::string& path) override {
    // The third Write call fails; the message carries the path it was given, which the test
    // expects to be path + ".tmp".
    if (++writes == 3) return base::Error("write " + path + ": no space left on device");
    return FileOps::Write(fd, data, path);
  }
};

TEST(PmTiles, AFailedWriteKeepsTheOldArchive) {
  base::TempDir dir = *base::TempDir::Make("pmtiles-");
  const std::string path = dir.Join("map.pmtiles");
  // First a good archive holding "old" at 3/1/2; then writing "new" to the same path fails midway,
  // and the old file must still read back.
  ASSERT_TRUE(pmWrite(path, {PmTile{3, 1, 2, "old"}}, "{}", kLayout).ok());
  FullDisk full;
  base::Status st = pmWrite(path, {PmTile{3, 1, 2, "new"}}, "{}", kLayout, full);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write " + path + ".tmp: no space left on device");
  EXPECT_FALSE(base::Exists(path + ".tmp"));
  auto r = pmOpen(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**(*r)->Tile(3, 1, 2), "old");
}

}  // namespace
}  // namespace tarvel::maps
