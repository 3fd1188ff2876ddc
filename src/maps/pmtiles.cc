/*
 * Writes and reads a PMTiles v3 archive laid out as a 127-byte header, then the root directory,
 * metadata, leaf directories and tile data. pmWrite numbers tiles with pmTileID, sorts them and
 * builds one entry per tile. It splits the entries into leaf directories until the root fits, then
 * writes everything to a temporary file that is renamed into place. Directories are
 * gzip-compressed columns of varints, produced by pmEncodeDir and read back by pmDecodeDir.
 * PmReader::Open reads the header and decodes the root. Tile then walks from the root through at
 * most four directory levels with pmFind, caching decoded leaves by offset under a mutex.
 */
#include "maps/pmtiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "base/deflate.h"

namespace tarvel::maps {

namespace {

// Header size, and the bound on header plus root that triggers leaf splitting.
constexpr std::size_t kHeaderLen = 127;
constexpr std::size_t kRootMax = 16384;
// Entries per leaf on the first split, doubled each time the root is still too large.
constexpr std::size_t kLeafChunk = 4096;
// Upper bounds applied to untrusted sizes: gunzipped and stored directory bytes, the entry count,
// tile bytes and lookup depth.
constexpr std::uint64_t kDirMax = 64u << 20;
constexpr std::uint64_t kDirEntriesMax = 16777216;
constexpr std::uint64_t kTileMax = 16u << 20;
constexpr int kDirLevels = 4;

// Little-endian encoding of the low bytes of v; getLE reads the same layout back.
void putLE(char* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}
std::uint64_t getLE(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Degrees × 10,000,000 truncated toward zero, kept within 32 bits.
std::int32_t e7(double degrees) {
  // Example: 116.3975 gives 1163975000. NaN gives 0, and values beyond 32 bits are clamped before
  // the cast.
  const double v = std::trunc(degrees * 10000000.0);
  if (!(v == v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// The varint reader over a byte view, with the error texts of the usual readers.
struct VarintReader {
  std::string_view in;
  // Seven bits per byte, low bits first. A tenth byte may only be 0 or 1, since 63 bits are
  // already used. Running out on the first byte reports "EOF" and later "unexpected EOF".
  base::Result<std::uint64_t> next() {
    std::uint64_t v = 0;
    for (int i = 0, shift = 0;; ++i, shift += 7) {
      if (in.empty()) return base::Error(i == 0 ? "EOF" : "unexpected EOF");
      const auto b = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      if (i == 9 && b > 1) return base::Error("binary: varint overflows a 64-bit integer");
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return v;
      if (i == 9) return base::Error("binary: varint overflows a 64-bit integer");
    }
  }
};

// Reads errno, so it must be called directly after the failing system call.
base::Error sysError(std::string_view op, const std::string& path) { return base::PathError(op, path, errno); }

}  // namespace

// Zoom z starts after all lower zooms' tiles: (4^z - 1) / 3, which is 1 at z 1 and 5 at z 2. The
// loop adds the tile's position along a Hilbert curve within its zoom, rotating and swapping the
// coordinates per quadrant. Example: z 1, x 1, y 0 gives 1 + 3 = 4. Zoom is capped at 31, and Tile
// rejects x or y beyond 2^z before calling.
std::uint64_t pmTileID(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (z == 0) return 0;
  const std::uint64_t zz = std::min<std::uint8_t>(z, 31);
  std::uint64_t id = ((std::uint64_t{1} << (2 * zz)) - 1) / 3;
  std::uint64_t tx = x, ty = y;
  for (std::uint64_t s = std::uint64_t{1} << (zz - 1); s > 0; s >>= 1) {
    const std::uint64_t rx = (tx & s) != 0 ? 1 : 0;
    const std::uint64_t ry = (ty & s) != 0 ? 1 : 0;
    id += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        tx = s - 1 - tx;
        ty = s - 1 - ty;
      }
      std::swap(tx, ty);
    }
  }
  return id;
}

// Low seven bits per byte with the high bit marking that more follow. Example: 300 becomes 0xAC
// 0x02.
void putUvarint(std::string& buf, std::uint64_t v) {
  while (v >= 0x80) {
    buf.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  buf.push_back(static_cast<char>(v));
}

// Columns in order: count, tile ID deltas, run lengths, lengths, offsets. Entries must be sorted
// by tile ID so the deltas stay non-negative. An offset equal to the previous entry's end is
// stored as 0 and any other as offset + 1, so entries at 0 (length 10) and 10 store 1 then 0.
base::Result<std::string> pmEncodeDir(const std::vector<PmEntry>& entries) {
  std::string raw;
  putUvarint(raw, entries.size());
  std::uint64_t last = 0;
  for (const PmEntry& e : entries) {
    putUvarint(raw, e.tileID - last);
    last = e.tileID;
  }
  for (const PmEntry& e : entries) putUvarint(raw, e.runLength);
  for (const PmEntry& e : entries) putUvarint(raw, e.length);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PmEntry& e = entries[i];
    if (i > 0 && e.offset == entries[i - 1].offset + entries[i - 1].length)
      putUvarint(raw, 0);
    else
      putUvarint(raw, e.offset + 1);
  }
  return base::Gzip(raw);
}

base::Result<std::vector<PmEntry>> pmDecodeDir(std::string_view bytes) {
  // The gunzipped size is bounded by kDirMax before any entry is read.
  TRY(std::string raw, base::Gunzip(bytes, kDirMax));
  VarintReader r{raw};
  base::Result<std::uint64_t> count = r.next();
  if (!count.ok() || *count > kDirEntriesMax) return base::Error("bad directory");
  // Every entry takes at least four bytes: a count beyond what the bytes can hold ends
  // the reads below anyway, so it is refused before the entries are allocated.
  if (*count > r.in.size() / 4) return base::Error("EOF");
  std::vector<PmEntry> entries(*count);
  std::uint64_t id = 0;
  // Tile IDs are rebuilt as running sums of the deltas.
  for (PmEntry& e : entries) {
    TRY(std::uint64_t d, r.next());
    id += d;
    e.tileID = id;
  }
  for (PmEntry& e : entries) {
    TRY(std::uint64_t v, r.next());
    // Run lengths and lengths are narrowed to 32 bits.
    e.runLength = static_cast<std::uint32_t>(v);
  }
  for (PmEntry& e : entries) {
    TRY(std::uint64_t v, r.next());
    e.length = static_cast<std::uint32_t>(v);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    TRY(std::uint64_t v, r.next());
    // 0 after the first entry means the data continues directly from the previous entry; anything
    // else is offset + 1.
    if (v == 0 && i > 0)
      entries[i].offset = entries[i - 1].offset + entries[i - 1].length;
    else
      entries[i].offset = v - 1;
  }
  return entries;
}

// upper_bound finds the first entry with a larger tile ID, so its predecessor is the last entry
// starting at or before id. A leaf pointer (run length 0) covers every id from its start. A tile
// run covers ids below tileID + runLength.
const PmEntry* pmFind(const std::vector<PmEntry>& entries, std::uint64_t id) {
  auto after = std::upper_bound(entries.begin(), entries.end(), id,
                                [](std::uint64_t v, const PmEntry& e) { return v < e.tileID; });
  if (after == entries.begin()) return nullptr;
  const PmEntry& e = *std::prev(after);
  if (e.runLength == 0 || id < e.tileID + e.runLength) return &e;
  return nullptr;
}

// tiles is held by value and never changed after order takes pointers into it, so those pointers
// stay valid through the write.
base::Status pmWrite(const std::string& path, std::vector<PmTile> tiles, std::string_view metadata,
                     const PmLayout& layout, base::FileOps& ops) {
  struct Placed {
    std::uint64_t id;
    const PmTile* tile;
  };
  std::vector<Placed> order;
  order.reserve(tiles.size());
  for (const PmTile& t : tiles) order.push_back({pmTileID(t.z, t.x, t.y), &t});
  // Stable sort keeps tiles with equal IDs in input order; both are stored and get separate
  // entries.
  std::stable_sort(order.begin(), order.end(), [](const Placed& a, const Placed& b) { return a.id < b.id; });

  std::vector<PmEntry> entries;
  entries.reserve(order.size());
  std::uint64_t dataLen = 0;
  // Data offsets are consecutive in sorted order, so every entry after the first encodes its
  // offset as 0.
  for (const Placed& p : order) {
    entries.push_back({p.id, dataLen, static_cast<std::uint32_t>(p.tile->data.size()), 1});
    dataLen += p.tile->data.size();
  }
  TRY(std::string meta, base::Gzip(metadata));
  TRY(std::string root, pmEncodeDir(entries));
  std::string leaves;
  // Each pass splits the entries into leaves of chunk entries and builds a root of leaf pointers.
  // If that root plus the header still exceeds kRootMax, chunk doubles and the pass repeats.
  // Example: 10000 entries at chunk 4096 give three leaves.
  for (std::size_t chunk = kLeafChunk; root.size() + kHeaderLen > kRootMax; chunk *= 2) {
    leaves.clear();
    std::vector<PmEntry> pointers;
    for (std::size_t at = 0; at < entries.size(); at += chunk) {
      const std::size_t end = std::min(entries.size(), at + chunk);
      TRY(std::string leaf, pmEncodeDir(std::vector<PmEntry>(entries.begin() + at, entries.begin() + end)));
      // A pointer has run length 0, and its offset counts from the start of the leaf section.
      pointers.push_back({entries[at].tileID, leaves.size(), static_cast<std::uint32_t>(leaf.size()), 0});
      leaves += leaf;
    }
    TRY(root, pmEncodeDir(pointers));
  }

  // Header fields, in the order PmReader::Open reads them: magic and version, the offset and
  // length of each section, tile counts, the compression and type bytes, then zooms, bounds and
  // center.
  std::string header(kHeaderLen, '\0');
  char* h = header.data();
  std::copy_n("PMTiles", 7, h);
  h[7] = 3;
  const std::uint64_t metaAt = kHeaderLen + root.size(), leafAt = metaAt + meta.size(), dataAt = leafAt + leaves.size();
  putLE(h + 8, kHeaderLen, 8);
  putLE(h + 16, root.size(), 8);
  putLE(h + 24, metaAt, 8);
  putLE(h + 32, meta.size(), 8);
  putLE(h + 40, leafAt, 8);
  putLE(h + 48, leaves.size(), 8);
  putLE(h + 56, dataAt, 8);
  putLE(h + 64, dataLen, 8);
  // The three count fields are all the number of tiles, since each tile has its own entry.
  for (int at : {72, 80, 88}) putLE(h + at, tiles.size(), 8);
  h[96] = 1;  // clustered
  h[97] = 2;  // directories in gzip
  h[98] = 1;  // tiles as they are
  h[99] = 1;  // vector tiles
  h[100] = static_cast<char>(layout.minZoom);
  h[101] = static_cast<char>(layout.maxZoom);
  putLE(h + 102, static_cast<std::uint32_t>(e7(layout.minLon)), 4);
  putLE(h + 106, static_cast<std::uint32_t>(e7(layout.minLat)), 4);
  putLE(h + 110, static_cast<std::uint32_t>(e7(layout.maxLon)), 4);
  putLE(h + 114, static_cast<std::uint32_t>(e7(layout.maxLat)), 4);
  h[118] = static_cast<char>(layout.centerZoom);
  putLE(h + 119, static_cast<std::uint32_t>(e7(layout.centerLon)), 4);
  putLE(h + 123, static_cast<std::uint32_t>(e7(layout.centerLat)), 4);

  // Written to a temporary name and renamed only after a sync, so path holds either its earlier
  // content or the complete new file.
  const std::string tmp = path + ".tmp";
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (raw < 0) return sysError("open", tmp);
  base::UniqueFd fd(raw);
  auto written = [&]() -> base::Status {
    // open's mode is reduced by the umask, so fchmod sets 0644 explicitly.
    if (::fchmod(fd.get(), 0644) != 0) return sysError("chmod", tmp);
    for (std::string_view part : {std::string_view(header), std::string_view(root), std::string_view(meta),
                                  std::string_view(leaves)})
      RETURN_IF_ERROR(ops.Write(fd.get(), part, tmp));
    // Tile bytes follow in sorted order, matching the offsets in the entries.
    for (const Placed& p : order) RETURN_IF_ERROR(ops.Write(fd.get(), p.tile->data, tmp));
    RETURN_IF_ERROR(ops.Sync(fd.get(), tmp));
    RETURN_IF_ERROR(ops.Close(std::move(fd), tmp));
    return ops.Rename(tmp, path);
  }();
  // On failure the descriptor is closed, if Close was not reached, before the temporary file is
  // removed; a failed remove is ignored.
  if (!written.ok()) {
    fd.Reset();
    (void)ops.Remove(tmp);
  }
  return written;
}

// Reads and checks the header and decodes the root directory; leaves are read later, on demand, by
// Tile.
base::Result<std::unique_ptr<PmReader>> PmReader::Open(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return sysError("open", path);
  std::unique_ptr<PmReader> r(new PmReader());
  r->fd_ = base::UniqueFd(raw);
  char h[kHeaderLen];
  std::size_t got = 0;
  // pread may return short counts or be interrupted; the loop retries until the header is complete
  // or the file ends.
  while (got < kHeaderLen) {
    ssize_t n = ::pread(raw, h + got, kHeaderLen - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < kHeaderLen || std::string_view(h, 7) != "PMTiles" || h[7] != 3)
    return base::Error("not a PMTiles v3 file");
  const std::uint64_t rootAt = getLE(h + 8, 8), rootLen = getLE(h + 16, 8);
  r->metadataOffset_ = getLE(h + 24, 8);
  r->metadataLength_ = getLE(h + 32, 8);
  r->leafOffset_ = getLE(h + 40, 8);
  r->tileOffset_ = getLE(h + 56, 8);
  r->minZoom_ = static_cast<std::uint8_t>(h[100]);
  r->maxZoom_ = static_cast<std::uint8_t>(h[101]);
  // Tiles are gunzipped only when the tile compression byte is 2; pmWrite writes 1, so its tiles
  // are returned as stored.
  r->gzipTiles_ = h[98] == 2;
  if (h[97] != 2) return base::Error("only gzip-compressed directories are supported");
  struct stat st {};
  if (::fstat(raw, &st) != 0 || st.st_size < 0) return base::Error("offline map: damaged file header");
  r->size_ = static_cast<std::uint64_t>(st.st_size);
  // Compared as rootAt against size and then the length against the remainder, so no sum can
  // overflow.
  if (rootLen > kDirMax || rootAt > r->size_ || rootLen > r->size_ - rootAt)
    return base::Error("offline map: damaged file header");
  TRY(std::string rootBytes, r->readAt(rootAt, rootLen));
  TRY(r->root_, pmDecodeDir(rootBytes));
  return r;
}

// Reads exactly length bytes, retrying on EINTR and on short reads; reaching end of file first is
// an error.
base::Result<std::string> PmReader::readAt(std::uint64_t offset, std::uint64_t length) const {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd_.get(), out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", "offline map", errno);
    if (n == 0) return base::Error("unexpected EOF");
    got += static_cast<std::size_t>(n);
  }
  return out;
}

base::Result<std::optional<std::string>> PmReader::Tile(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  // A zoom outside the archive's range gives no tile rather than an error.
  if (z < minZoom_ || z > maxZoom_ || z > 31) return std::optional<std::string>();
  // x and y must be below 2^z; at z 3, x 8 shifts to 1 and is refused.
  if (x >> z != 0 || y >> z != 0) return std::optional<std::string>();  // off the grid
  const std::uint64_t id = pmTileID(z, x, y);
  std::shared_ptr<const std::vector<PmEntry>> leaf;
  const std::vector<PmEntry>* dir = &root_;
  // The bytes left in the file after a section's start; 0 when it starts past the end.
  auto room = [this](std::uint64_t section, std::uint64_t offset) -> std::uint64_t {
    if (section > size_ || offset > size_ - section) return 0;
    return size_ - section - offset;
  };
  for (int level = 0; level < kDirLevels; ++level) {
    const PmEntry* e = pmFind(*dir, id);
    if (e == nullptr) return std::optional<std::string>();
    // A tile entry: its offset counts from the tile section, and its length is checked against the
    // file before reading.
    if (e->runLength > 0) {
      if (e->length > kTileMax || e->length > room(tileOffset_, e->offset))
        return base::Error("offline map: damaged tile entry");
      TRY(std::string bytes, readAt(tileOffset_ + e->offset, e->length));
      if (!gzipTiles_) return std::optional<std::string>(std::move(bytes));
      TRY(std::string plain, base::Gunzip(bytes, kTileMax));
      return std::optional<std::string>(std::move(plain));
    }
    const std::uint64_t at = e->offset;
    std::shared_ptr<const std::vector<PmEntry>> found;
    {
      // The lock is held only for the lookup and the store, while reading and decoding happen
      // outside it. Two callers may decode the same leaf, and the later store replaces the earlier
      // one.
      std::lock_guard<std::mutex> lk(mu_);
      if (auto it = leaves_.find(at); it != leaves_.end()) found = it->second;
    }
    if (!found) {
      if (e->length > kDirMax || e->length > room(leafOffset_, at))
        return base::Error("offline map: damaged leaf directory");
      TRY(std::string bytes, readAt(leafOffset_ + at, e->length));
      TRY(std::vector<PmEntry> decoded, pmDecodeDir(bytes));
      found = std::make_shared<const std::vector<PmEntry>>(std::move(decoded));
      std::lock_guard<std::mutex> lk(mu_);
      leaves_[at] = found;
    }
    // Holding the shared pointer keeps the leaf alive while dir points into it, even if the cache
    // entry is replaced.
    leaf = std::move(found);
    dir = leaf.get();
  }
  // Four levels passed without reaching a tile entry, so the tile is reported as absent.
  return std::optional<std::string>();
}

}  // namespace tarvel::maps
