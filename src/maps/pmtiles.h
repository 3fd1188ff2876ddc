// The single-file tile archive of the offline map (PMTiles version 3): a 127-byte
// little-endian header, gzip-compressed directories of varint columns addressed by
// Hilbert tile ids, gzip-compressed JSON metadata and the tile data. pmWrite builds a
// whole archive from a list of tiles in one go; pmOpen opens one and Tile reads single
// tiles from it with positional reads, caching the leaf directories it decodes.
//
// Limits bound what a damaged file can make the reader allocate: 64 MiB per
// decompressed directory (and per leaf directory as stored), 16,777,216 entries per
// directory, 16 MiB per tile, four directory levels.
//
// Thread-safe: a PmReader serves any number of threads at once; its lock guards only
// the leaf cache. pmWrite keeps no state; its caller makes sure no reader is opened on
// the old file while the new one is renamed into place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace tarvel::maps {

// One tile to write: Web-Mercator numbers counted from the north-west corner.
struct PmTile {
  std::uint8_t z = 0;
  std::uint32_t x = 0, y = 0;
  std::string data;
};

// One directory entry: runLength 0 points to a leaf directory (offset and length in the
// leaf section), any other value to tile data covering runLength consecutive ids.
struct PmEntry {
  std::uint64_t tileID = 0, offset = 0;
  std::uint32_t length = 0, runLength = 0;
  bool operator==(const PmEntry&) const = default;
};

// The tile id: the tiles of all lower zooms plus the position of (x, y) along the
// Hilbert curve of zoom z (z at most 31).
std::uint64_t pmTileID(std::uint8_t z, std::uint32_t x, std::uint32_t y);

// Appends one unsigned varint (7 bits a byte, least significant group first).
void putUvarint(std::string& buf, std::uint64_t v);

// A directory: the entry count, then delta-coded ids, run lengths, lengths and offsets
// (0 for "right after the previous entry", else offset + 1), gzip-compressed.
base::Result<std::string> pmEncodeDir(const std::vector<PmEntry>& entries);
// Errors: the gzip error, "bad directory" for more than 16,777,216 entries, the varint
// reader's "EOF" / "unexpected EOF" / "binary: varint overflows a 64-bit integer".
base::Result<std::vector<PmEntry>> pmDecodeDir(std::string_view bytes);

// The entry covering id (a leaf pointer at or before it, or a run holding it); null when
// none does.
const PmEntry* pmFind(const std::vector<PmEntry>& entries, std::uint64_t id);

// What the header says besides the sections.
struct PmLayout {
  std::uint8_t minZoom = 0, maxZoom = 0, centerZoom = 0;
  double minLon = 0, minLat = 0, maxLon = 0, maxLat = 0, centerLon = 0, centerLat = 0;
};

// Writes a complete archive of tiles (vector tiles, stored as given) with the metadata
// JSON to path through path + ".tmp" (mode 0644), synced and renamed over path. On any
// failure the error is returned, the temporary file removed and an earlier archive at
// path left as it was. File operations after the open go through ops (tests make one
// fail).
base::Status pmWrite(const std::string& path, std::vector<PmTile> tiles, std::string_view metadata,
                     const PmLayout& layout, base::FileOps& ops = base::DefaultFileOps());

class PmReader {
 public:
  // Errors: "not a PMTiles v3 file" (short header, wrong magic or version), "only
  // gzip-compressed directories are supported", "offline map: damaged file header" (a
  // root directory that is over 64 MiB or lies past the end), then the root's read or
  // decoding error.
  static base::Result<std::unique_ptr<PmReader>> Open(const std::string& path);

  // The tile's bytes (gunzipped when the archive compresses tiles); nothing when the
  // archive has no such tile. Errors: "offline map: damaged tile entry" (a tile over
  // 16 MiB or past the end of the file), "offline map: damaged leaf directory" (a leaf
  // over 64 MiB or past the end), a leaf's decoding error, read and gzip errors.
  base::Result<std::optional<std::string>> Tile(std::uint8_t z, std::uint32_t x, std::uint32_t y);

  std::uint8_t minZoom() const { return minZoom_; }
  std::uint8_t maxZoom() const { return maxZoom_; }
  std::uint64_t metadataOffset() const { return metadataOffset_; }
  std::uint64_t metadataLength() const { return metadataLength_; }

 private:
  PmReader() = default;
  base::Result<std::string> readAt(std::uint64_t offset, std::uint64_t length) const;

  base::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::vector<PmEntry> root_;
  std::uint64_t leafOffset_ = 0, tileOffset_ = 0, metadataOffset_ = 0, metadataLength_ = 0;
  std::uint8_t minZoom_ = 0, maxZoom_ = 0;
  bool gzipTiles_ = false;

  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<const std::vector<PmEntry>>> leaves_;  // by leaf offset; guarded by mu_
};

// Opens the archive at path (see PmReader::Open).
inline base::Result<std::unique_ptr<PmReader>> pmOpen(const std::string& path) { return PmReader::Open(path); }

}  // namespace tarvel::maps
