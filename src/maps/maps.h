// The map's building blocks, free of the server: the fixed table of raster providers
// with the tile address each one needs, the choice of the map shown, the mainland-China
// test with the GCJ-02 shift, Web-Mercator tile numbers, the owner's tile templates, the
// WHATWG content sniffer, the count- and byte-bounded tile cache, and the tile set and
// resource paths of the vector map's offline copy (its archive is pmtiles.h).
//
// Service hosts are deployment values: a Hosts table maps a service name to a base
// address in which "{n}" stands for the host number ("https://t{n}.example.cn").
//
// Thread-safe: TileCache has its own lock; everything else keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarvel::maps {

using Hosts = std::map<std::string, std::string>;

// The built-in base address of a service (see Hosts), overridden by hosts.
std::string serviceHost(const Hosts& hosts, std::string_view name, int number = 0);

// The owner's own tile source.
struct Custom {
  std::string url, darkUrl;
  bool gcj = false;
  std::string attribution;
  std::int64_t maxZoom = 0;
};

// One row of the provider table (as sent to clients).
struct Prov {
  std::string id;
  std::vector<std::string> layers;
  bool gcj = false, dark = false;
  std::int64_t maxzoom = 0;
  std::string attribution, key;
  bool addresses = false;
};

// The ids of the table, in table order.
const std::vector<std::string>& provIDs();
// The row of id; nothing for an id that is no row.
std::optional<Prov> provRow(std::string_view id);
// The row as clients see it, with a saved custom source folded into the custom row.
std::optional<Prov> describe(std::string_view id, const std::optional<Custom>& custom);

struct TileAsk {
  std::string key, layer, style, lang;
  int z = 0;
  std::int64_t x = 0, y = 0;
};
// The tile address of a row other than google; "" when it has none (custom without url).
std::string tileURL(const Hosts& hosts, std::string_view id, const TileAsk& a, const std::optional<Custom>& custom);

// A tile template with {z}, {x}, {y}, {-y} (the row counted from the south) and {s}
// filled in.
std::string fillTileTemplate(std::string_view tmpl, int z, std::int64_t x, std::int64_t y, std::string_view sub);

// The mainland-China test and the WGS-84 to GCJ-02 shift.
bool inChina(double lat, double lon);
std::pair<double, double> wgsToGCJ(double lat, double lon);
// Web-Mercator tile numbers of a point at zoom z.
std::pair<std::int64_t, std::int64_t> lonLatTile(int z, double lon, double lat);

// The tiles of the offline map around a point: zooms 0 to 14, within 300 km up to zoom 9
// and radiusKm from zoom 10 on, each zoom's rectangle x ascending and, within x, y
// ascending.
struct TileNum {
  int z = 0;
  std::int64_t x = 0, y = 0;
};
std::vector<TileNum> offlineTiles(int radiusKm, double lat, double lon);

// Whether path (below the vector map's base address) is a resource the proxy serves:
// a style, the tile description "planet", a vector tile, a sprite, a glyph range or a
// natural-earth picture; never one holding "..", a control byte or DEL.
bool ofmPath(std::string_view path);

// Checks a tile template; returns it trimmed ("" accepted) or the template message.
base::Result<std::string> checkTileURL(std::string_view tmpl);
// The host of a template with its placeholders filled; "" when it does not parse.
std::string templateHost(std::string_view tmpl);

// The effective provider with its reason code.
struct ChoiceInput {
  std::string saved;  // auto, openfreemap or a table id
  bool customURL = false;
  bool homeKnown = false;
  double lat = 0, lon = 0;
  std::string country;
  // Whether each provider has a key.
  std::map<std::string, bool> keys;
};
struct Choice {
  std::string provider, reason, country;
};
Choice mapChoice(const ChoiceInput& in);

// The WHATWG MIME Sniffing result for the first 512 bytes of data.
std::string sniff(std::string_view data);

// A least-recently-used cache of tile bytes by key, bounded by count (0: 600) and by the
// bytes held (0: no byte bound). put never replaces an entry already held.
class TileCache {
 public:
  explicit TileCache(std::size_t capacity, std::size_t maxBytes = 0)
      : cap_(capacity == 0 ? 600 : capacity), maxBytes_(maxBytes) {}
  std::shared_ptr<const std::string> get(const std::string& key);
  void put(const std::string& key, std::shared_ptr<const std::string> data);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> data;
  };
  mutable std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t cap_, maxBytes_, bytes_ = 0;
};

}  // namespace tarvel::maps
