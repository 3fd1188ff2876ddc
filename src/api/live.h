// The live world in the hub: StartLive and projectWorld (methods of Server, live.cc), the
// projection of the saved spatial model into world entities, the room views of the live
// routes and the room visibility test for guests that the live routes, the room states
// view and other route families share.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/spatial.h"
#include "auth/principal.h"
#include "base/http.h"
#include "base/json.h"
#include "live/occupancy.h"
#include "live/room_state.h"
#include "live/world.h"

namespace tarvel::api {

class Server;

// One room as the room routes show it.
struct liveRoomView {
  std::string RoomID;
  std::string Name;                                   // the engine's RoomName
  live::RoomLiveState State;                          // all empty when the room has none
  std::optional<live::RoomOccupancyBelief> Occupancy;  // left out when the room has none
};
void jsonFields(base::JsonRecord& r, liveRoomView& v);

// The view of one room from the server's live engine (which must exist).
liveRoomView roomView(Server& s, std::string_view roomID);

// The live gate: answers 404 "live_world_off" and returns true while the hub has no
// engine or its live world is off.
bool liveOff(Server& s, base::ResponseWriter& w);

// Whether the principal may see the room: always without a principal and for everyone
// who is not a guest; a guest sees the rooms of the devices its access lists (none
// before the home is loaded).
bool roomVisibleTo(Server& s, const auth::Principal* p, std::string_view roomID);
// roomVisibleTo for the principal of the request.
bool visibleRoom(Server& s, const base::Request& req, std::string_view roomID);
// roomVisibleTo of one principal for many rooms, with the guest's rooms read once.
class RoomsVisible {
 public:
  RoomsVisible(Server& s, const auth::Principal* p);
  bool operator()(std::string_view roomID) const;

 private:
  std::optional<std::set<std::string, std::less<>>> rooms_;  // none: every room
};

// The world entities of a spatial model, in its order: a "pin" for an object of
// category "device" (else no kind), its dimensions as the size, its yaw, its placed
// device as the legacy device, and as former ids the pieces of its attributes
// "consolidatedFrom" and then "formerIds" split at ",", trimmed, without empty pieces
// and without its own id (repeats kept).
std::vector<live::WorldEntity> projectSpatial(const HomeSpatialModel& model);

}  // namespace tarvel::api
