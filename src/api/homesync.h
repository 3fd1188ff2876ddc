// Home-file replication between the nodes of a Home (homesync/homesync.h holds the
// index): the scans that record local changes, the pushes, forwards and nudges that
// spread them, the pulls that fetch newer versions, and the "homefiles" stream every
// node answers (serveHomeFiles, node_channel.h).
//
// attachHomeSync, called where a cluster store is attached, gives the server its replica
// over the data directory and sets Server::homeSyncNow. Without a cluster store or a data
// directory there is no replica: nothing is scanned, no index is written and every
// "homefiles" stream is reset "bad request". In a standalone Home homeSyncNow does
// nothing.
//
// homeSyncNow only asks for a scan: one runs at a time on a server task and at most one
// more waits, so a burst of writes costs two scans. Pushes, forwards, nudges and pulls
// run on server tasks of their own, retried three times (200 and 400 ms apart for pushes,
// 300 and 600 ms for nudges and pulls) and then dropped: the next change or nudge carries
// the state again. There is no periodic sync here: the copier of home-replica pulls from
// the data node once a minute (takeover.h). Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "homesync/homesync.h"
#include "tnp/session.h"

namespace tarvel::api {

class Server;
struct HomeSync;

// The server's replication state; empty until attachHomeSync (kept with the node links).
std::shared_ptr<HomeSync>& homeSyncSlot(Server& s);

// Makes the replica (when the server has a cluster store and a data directory) and sets
// homeSyncNow. Call before serving.
void attachHomeSync(Server& s);
// The server's replica; null without one.
homesync::Replica* homeReplica(Server& s);
// Records local changes now and spreads them; true when anything changed.
bool homeSyncScan(Server& s);
// The replica holds a version of path.
bool homeFileLive(Server& s, const std::string& path);
// Fetches the versions node has that are newer here; the count applied. A pull asked
// for while one from node runs makes that one go round once more instead.
base::Result<int> homeSyncPull(Server& s, const base::Context& ctx, const std::string& node, bool cascade);
// Asks the push targets but leaveOut to pull from this node.
void homeSyncNudge(Server& s, const std::string& leaveOut);
// One "homefiles" request on session: what the peer answers, at most max bytes, or the
// reason it reset the stream with.
base::Result<std::string> askHomeFiles(const tnp::SessionPtr& session, const homesync::FilesReq& req,
                                       std::size_t max);

}  // namespace tarvel::api
