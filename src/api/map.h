// The map states the map routes share for the life of the server: the one outgoing
// client of all map traffic, the guarded client for the owner's own tile source, the
// Google Map Tiles sessions, the two tile caches, the offline-map job record and the
// address cache of the map points.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http_client.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "maps/maps.h"

namespace tarvel::api {

class Server;

struct MapJob {
  bool running = false;
  std::int64_t done = 0, total = 0;
  std::string error;
};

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
  MapJob job;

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
// while it has more than an hour left.
base::Result<std::string> googleSession(Server& s, const base::Context& ctx, const std::string& key,
                                        const std::string& style, const std::string& lang);

// The reverse-geocoding address of a provider for a WGS-84 point; "" for a provider
// without one.
std::string geocodeURL(const maps::Hosts& hosts, const std::string& provider, const std::string& key,
                       const std::string& lang, double lat, double lon);
// The street address of a point from the provider's geocoder, through the address cache;
// "" when there is none.
std::string address(Server& s, const base::Context& ctx, const std::string& provider, const std::string& lang,
                    double lat, double lon);

}  // namespace tarvel::api
