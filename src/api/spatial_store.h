// The hub's one copy of the spatial home model: spatial.json in the data directory, or,
// while that file does not exist, the model derived from floorplan.json on every read.
// Everything that writes the model goes through SpatialLock: the spatial routes and the
// room readings merge under it, and every save re-projects the live world
// (Server::projectWorld) while it is still held. Readers that only read (the world
// projection, the room adjacency) call loadSpatialModel without it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/spatial.h"
#include "base/result.h"
#include "spatial/merge.h"
#include "spatial/model.h"

namespace tarvel::api {

class Server;

// One mutex for the whole process around every load-change-save of the model.
std::mutex& SpatialLock();

// The hub device ids with their device types, from the home state; empty when the
// device list is not available.
std::map<std::string, std::string> deviceTypes(const Server& s);

// The stored model when spatial.json reads, parses and has a version above 0; else the
// model derived from the floor plan when floorplan.json parses; else none. Takes no lock.
std::optional<spatial::HomeSpatialModel> loadSpatialModel(const Server& s);

// Sets version 1, units "m", updatedAt now and raises the revision by one, writes the
// model with WriteFileDurable and re-projects the live world. A model that cannot be
// encoded (a number that is not finite) or a failed write is returned as the error; the
// file is then as it was and nothing is projected. The caller holds SpatialLock.
base::Status saveSpatial(Server& s, spatial::HomeSpatialModel& model);

struct MergeReply {
  spatial::HomeSpatialModel Model;
  spatial::MergeCounts Counts;
};

// Merges one room's detection under SpatialLock (from an empty model when there is
// none) and saves it. The merged model is not validated. A stored room without an
// outline gives the error of MergeDetection (code "no_outline") and nothing is saved.
base::Result<MergeReply> mergeAndSave(Server& s, const spatial::SpatialDetection& det);

// The part of the model the live world projects.
HomeSpatialModel spatialProjection(const spatial::HomeSpatialModel& m);

}  // namespace tarvel::api
