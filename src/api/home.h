// The home as the hub's routes and streams show it: the summary shared by the home
// route, the events stream and other features.
#pragma once

#include "base/result.h"
#include "store/store.h"

namespace tarvel::api {

class Server;

// The store's home summary plus the devices other nodes of the home report (none on a
// hub without a cluster). The store's error ("home model not loaded yet") as it is.
base::Result<store::Home> homeSummary(Server& s);

}  // namespace tarvel::api
