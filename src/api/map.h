// The map states the map routes share for the life of the server: the one outgoing
// client of all map traffic, the guarded client for the owner's own tile source, the
// Google Map Tiles sessions, the two tile caches, the offline-map job record with the
// open offline archive, and the address cache of the map points.
//
// The offline map (map_offline.cc) is a directory of the vector map's styles, sprites
// and glyphs (map_offline/) and an archive of the vector tiles around the home
// (map_offline.pmtiles, described by map_offline.json), downloaded by one background
// build at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "maps/maps.h"
#include "maps/pmtiles.h"

namespace tarvel::api {

class Server;

// The offline map's build: idle (all zero), running, finished or failed (error set).
struct MapJob {
  bool running = false;
  std::int64_t done = 0, total = 0;
  std::string error;
};
void writeMapJob(base::JsonWriter& jw, const MapJob& job);

// The stored offline map as map_offline.json describes it; present and bytes come from
// the archive itself.
struct MapOfflineInfo {
  bool present = false;
  std::int64_t radiusKm = 0, tiles = 0, bytes = 0;
  std::optional<base::Time> createdAt;
  std::string version;  // the vector tiles' version
  double lat = 0, lon = 0;
};
void jsonFields(base::JsonRecord& r, MapOfflineInfo& i);
// The zero record when map_offline.pmtiles is missing (or the server has no data
// directory); map_offline.json may be missing or damaged.
MapOfflineInfo offlineInfo(const Server& s);

struct MapState {
  base::HttpClientPtr client;        // 15 s per request, no cookies
  base::HttpClientPtr customClient;  // the same, kept off this machine and link-local addresses
  maps::Hosts hosts;

  struct Session {
    std::string token;
    base::Time expiry;
  };
  std::mutex sessionsMu;
  std::map<std::string, Session> sessions;  // by style "|" language

  maps::TileCache rasterTiles{1500, 256u << 20};
  maps::TileCache osmTiles{0, 256u << 20};

  std::mutex jobMu;
  MapJob job;                                     // guarded by jobMu
  std::shared_ptr<maps::PmReader> offlineReader;  // guarded by jobMu; opened on the first tile read

  std::mutex addressMu;
  std::map<std::string, std::string> addresses;
};

// The server's map state, made on first use.
MapState& mapState(Server& s);

// The saved map settings (map.json); defaults when there is none or it does not read.
struct MapSettings {
  std::string provider = "auto";  // auto, openfreemap or a provider table id
  std::optional<maps::Custom> custom;
  bool addresses = false;
};
MapSettings mapSettings(const Server& s);

// The path of a map file in the data directory; "" when the server has none.
std::string mapFile(const Server& s, std::string_view name);
// The saved key of a provider, trimmed; "" when there is none.
std::string mapKey(const Server& s, std::string_view id);

// The home's location from zone.home; found false when the store has no such point.
struct MapHome {
  bool found = false;
  double lat = 0, lon = 0;
};
MapHome homeLocation(const Server& s);

// The effective provider with its reason; askCountry asks Home Assistant for the country
// also when the home's location is known.
maps::Choice mapProvider(Server& s, const base::Context& ctx, bool askCountry);

// The User-Agent of tile requests ("Tarvel/" and the version), and the one of the
// OpenStreetMap and OpenFreeMap requests, which adds the product's web page.
std::string mapUserAgent(const Server& s);
std::string mapPageAgent(const Server& s);

// A Google Map Tiles session token for style ("dark" or "light") and language, reused
// while it has more than an hour left. With keep false (a key being tried, not the saved
// one) a new session is made and not kept.
base::Result<std::string> googleSession(Server& s, const base::Context& ctx, const std::string& key,
                                        const std::string& style, const std::string& lang, bool keep = true);

// The owner's own tile source of a JSON object (members of other kinds left empty);
// nothing for a value that is no object.
std::optional<maps::Custom> mapCustom(const base::Json& j);

// The vector map's resources: GET /api/v1/map/ofm/{path...}, through the tile cache and
// the offline copy.
void mapOFM(Server& s, base::ResponseWriter& w, base::Request& req);
// POST /api/v1/map/offline: starts the build; DELETE removes the offline copy.
void mapOfflineStart(Server& s, base::ResponseWriter& w, base::Request& req);
void mapOfflineDelete(Server& s, base::ResponseWriter& w, base::Request& req);
// The owner's probes: POST /api/v1/map/test tries a provider and key on one tile (and
// one address); GET /api/v1/map/offline/estimate sizes the offline map per radius.
void mapTest(Server& s, base::ResponseWriter& w, base::Request& req);
void mapOfflineEstimate(Server& s, base::ResponseWriter& w, base::Request& req);
// A resource of the offline copy (a file under map_offline/, or a vector tile
// "planet/VERSION/Z/X/Y.pbf" of the archive, whatever its version); nothing when the
// copy lacks it or cannot be read.
std::optional<std::string> offlineResource(Server& s, std::string_view path);

// The reverse-geocoding address of a provider for a WGS-84 point; "" for a provider
// without one.
std::string geocodeURL(const maps::Hosts& hosts, const std::string& provider, const std::string& key,
                       const std::string& lang, double lat, double lon);
// The street address of a point from the provider's geocoder, through the address cache;
// "" when there is none.
std::string address(Server& s, const base::Context& ctx, const std::string& provider, const std::string& lang,
                    double lat, double lon);

}  // namespace tarvel::api
