// The home as the hub's routes and streams show it: the summary shared by the home
// route, the events stream and other features, and the home's rooms and devices as one
// list each. In a Home of several nodes the lists hold the other nodes' devices and
// rooms too, with one device that several nodes reach listed once (api/federation.h);
// without a cluster they are the store's own, in the store's order. Callers go through
// these readers so that every view of the home shows the same lists.
#pragma once

#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/http.h"
#include "base/result.h"
#include "model/device.h"
#include "store/store.h"

namespace tarvel::api {

class Server;

// The store's home summary with its device counts (all, online, powered on) raised by
// the devices other nodes of the home report (none on a hub without a cluster). The
// store's error ("home model not loaded yet") as it is.
base::Result<store::Home> homeSummary(Server& s);

// The home's rooms: the store's, in its order, with the other nodes' rooms merged in.
// Before the first load (or without a store) the error is "home model not loaded yet".
base::Result<std::vector<model::Room>> homeRooms(Server& s);

// The home's devices of the room and of the type (each only when not empty), grouped,
// in the store's order (room, name, id). Errors as homeRooms.
base::Result<std::vector<model::Device>> homeDevices(Server& s, std::string_view room, std::string_view type);

// The one-room reply: 200 with the room and the devices of it the caller may see; a
// guest who may see none of them is told 404 "no such room".
void writeRoom(base::ResponseWriter& w, const auth::Principal* p, const model::Room& room,
               std::vector<model::Device> devices);

}  // namespace tarvel::api
