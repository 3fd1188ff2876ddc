// The map states the map routes share for the life of the server: the one outgoing
// client of all map traffic, the guarded client for the owner's own tile source, the
// Google Map Tiles sessions, the two tile caches, the offline-map job record and the
// address cache of the map points.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/http_client.h"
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

}  // namespace tarvel::api
