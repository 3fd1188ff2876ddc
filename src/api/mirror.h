// The read-only mirror on the hub (federation/mirror.h holds the copy): the "homeview"
// stream the data node serves (serveHomeView, node_channel.h), the reader that keeps a
// node's copy of it, and the mirror's own read routes the home proxy sends GETs of the
// home, devices, rooms and events to once the copy is ready.
//
// attachMirror, called when the cluster store is attached, gives the server its mirror
// and starts the reader: while another node holds the Home's data, the reader opens the
// "homeview" stream to it over the peer link and applies each line; after the stream
// ends it reconnects with the device followers' backoff (1, 2, 4, 8, then 15 s, counted
// from the last stream that brought a snapshot, and waited on the hub's clock). It ends
// with the node links.
//
// Every mirror route but the events stream marks its reply stale ("X-Tarvel-Stale: 1")
// while the stream is down. Thread-safe.
#pragma once

#include <memory>

#include "api/events.h"
#include "api/homeproxy.h"
#include "base/http.h"
#include "federation/mirror.h"

namespace tarvel::api {

class Server;

class homeMirror : public HomeMirror, public homeView {
 public:
  // The copy is ready (a snapshot came), whether or not the stream is up now.
  bool usable() const override { return copy.ready(); }
  base::Handler routes(Server& s) override;

  bool backendConnected() override { return copy.backendConnected(); }
  base::Result<std::vector<model::Device>> devices(std::string_view room, std::string_view type) override {
    return copy.devices(room, type);
  }
  std::pair<federation::MergedQueuePtr, std::function<void()>> subscribe() override { return copy.subscribe(); }
  base::Result<store::Home> summary() override { return copy.summary(); }

  federation::Mirror copy;
};

// The server's mirror when it has one of this kind.
homeMirror* mirrorOf(Server& s);
// Makes the server's mirror (unless it has one) and starts its reader.
void attachMirror(Server& s);
// Sets "X-Tarvel-Stale: 1" while the mirror's stream is down.
void markStale(const homeMirror& m, base::ResponseWriter& w);

}  // namespace tarvel::api
