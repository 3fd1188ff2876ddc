// The hub's side of a Tarvel Edge beyond the link itself (edge/link.h): the guard of the
// routes the edge agent calls with its own token (edgeOnly), those routes (registered by
// routeSetup), the owner's routes of the edge's updates (routeEdgeUpdate), and the local
// fallback that the edge runs: its sync settings ("sync.json"), the sync itself
// (syncEdge, the server's SyncEdge) and the owner's fallback and sync routes
// (routeFallback, routeSync).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/router.h"
#include "auth/principal.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/timefmt.h"

namespace tarvel::api {

class Server;

// A route of the edge agent: the server, the reply, the request and the agent.
using EdgeRouteFn = void (*)(Server& s, base::ResponseWriter& w, base::Request& req, const auth::Principal& edge);

// Admits only a paired edge's token: 401 "unauthenticated" "a Tarvel Edge token is
// required" to anyone else, 409 "edge_disabled" "Tarvel Local does not accept edges"
// when the hub has no edge link; fn gets the edge's principal.
base::Handler edgeOnly(Server& s, EdgeRouteFn fn);

// The edge agent's own routes under /api/v1/edge: info, ha-token, backup,
// backup/snapshot and backup/digest (all behind edgeOnly).
void edgeAgentRoutes(Router& r, Server& s);

// GET and POST /api/v1/edge/update and PUT /api/v1/edge/update/auto.
void routeEdgeUpdate(Router& r, Server& s);

// The sync settings, "sync.json" in the setup directory.
struct SyncSettings {
  bool MirrorHA = true;        // the sync carries the Home Assistant token; the backup switch on "external"
  bool HomeBackup = false;     // the home backup switch on "bundled"; omitted when false
  bool BackupDecided = false;  // the owner chose through PUT /api/v1/fallback; omitted when false
};
void jsonFields(base::JsonRecord& r, SyncSettings& s);

// The settings over their defaults; the defaults without a setup store, file or a
// readable one.
SyncSettings syncSettings(const Server& s);
// Whether the home backup Home Assistant is on, by HAMode.
bool backupOn(const Server& s);
// The time of the last successful sync and of the last backup fetch; none before the first.
std::optional<base::Time> lastSync(const Server& s);
std::optional<base::Time> lastBackupFetch(const Server& s);
// Notes now as the time of the last backup fetch.
void noteBackupFetch(Server& s);

// Sends the local fallback everything it needs, when a connected edge runs one (blocks
// up to 15 s on the send); a failure is only logged. The server's SyncEdge.
void syncEdge(Server& s);

// GET and PUT /api/v1/fallback and GET /api/v1/fallback/where.
void routeFallback(Router& r, Server& s);
// GET and PUT /api/v1/sync and POST /api/v1/sync/now.
void routeSync(Router& r, Server& s);

}  // namespace tarvel::api
