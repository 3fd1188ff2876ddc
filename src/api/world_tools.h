// What the assistant's home-world and intelligence tools share: resolving a spoken room
// (resolveRoom) and a spoken thing of the home model (resolveWorldEntity, matchEntity,
// dist) for a principal, the room brief and entity view the tools answer with, and a
// record as a JSON value.
//
// Every function reads the live engine (which must exist) under its own read locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "live/world.h"

namespace tarvel::api {

class Server;

// The record in its own JSON form (null when it cannot be written).
template <typename T>
base::Json recordJson(const T& v) {
  base::Result<std::string> text = base::ToJson(v);
  if (!text.ok()) return base::Json();
  return base::ParseJson(*text).value_or(base::Json());
}

// The room id of a spoken room the principal may see, by tier: exact (id or name),
// folded (name under case folding), partial (either contains the other, lower-cased).
// Errors: "room is required; call get_home_world_summary for room names", "%q matches
// several rooms (%s); ask which one", "no room called %q; call get_home_world_summary
// for room names".
base::Result<std::string> resolveRoom(Server& s, const auth::Principal* p, std::string_view text);

// 3 when the lower-cased trimmed query equals the entity's id, label, category or the
// bound device's name (lower-cased); 2 when one contains the other; else 0.
int matchEntity(std::string_view query, std::string_view deviceName, const live::WorldEntity& e);
// The distance of two positions on the floor plane (first and third coordinates), in metres.
double dist(const live::WorldEntity& a, const live::WorldEntity& b);

// The entities matching object, best first: by score, then by the floor distance to the
// nearest other thing of the same room that matches near (when near is given, those
// without one are dropped). Errors: resolveRoom's, "found nothing called %q to measure
// from".
base::Result<std::vector<live::WorldEntity>> resolveWorldEntity(Server& s, const auth::Principal* p,
                                                                std::string_view object, std::string_view near,
                                                                std::string_view room);

// The brief of a room: room_id, name, freshness, lights_on "on/total", temperature_c,
// humidity_pct, climate, open_doors and open_windows, unavailable_devices, occupancy.
base::Json roomBrief(Server& s, std::string_view roomID);
// The view of a world entity with its device binding.
base::Json worldEntityView(Server& s, const live::WorldEntity& e);

}  // namespace tarvel::api
