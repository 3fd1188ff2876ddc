// The events stream: one WebSocket per client ("GET /api/v1/events") that keeps the
// client's view of the home current. The hub greets with "hello" (the home summary and
// {"backendConnected","version"}), sends one "device.snapshot" per device when the query
// has "snapshot" exactly "1", and then every event the home view publishes, filtered
// for guests, until the client goes away or its credentials stop being valid.
//
// The stream is one-way: after the upgrade the hub reads nothing, and any frame from the
// client (or its close) ends the stream with a normal close. Every keep-alive period
// the caller's credentials are checked again (close 1008 "credentials revoked or
// expired" when they fail, a removed member's too) and the member's access read anew and a ping must be answered within the ping time-out. A
// message that cannot be written within the write time-out ends the stream, so a client
// that stops reading holds at most its subscription queue (bounded; full queues lose
// their oldest event and get "resync") and a couple of messages in the hub's memory.
//
// Threads: none of its own. serveEvents upgrades and returns; the stream then runs on
// its connection's network thread, woken by the store's queue, the keep-alive timer and
// the client. It takes the next event only when the connection's writer has room, so
// the store's bounded queue is where a slow client's backlog waits.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/result.h"
#include "federation/merged.h"
#include "model/device.h"
#include "store/store.h"

namespace tarvel::api {

class Server;

// "The home" as a stream shows it: this node's store (localView) or another view such
// as a read-only mirror of another node's home.
class homeView {
 public:
  virtual ~homeView() = default;
  // Whether the home's backend (Home Assistant) is connected.
  virtual bool backendConnected() = 0;
  // The home's devices of the room and of the type (each when not empty).
  virtual base::Result<std::vector<model::Device>> devices(std::string_view room, std::string_view type) = 0;
  // A new bounded queue of the home's events and the operation that cancels it.
  virtual std::pair<federation::MergedQueuePtr, std::function<void()>> subscribe() = 0;
  // The home summary.
  virtual base::Result<store::Home> summary() = 0;
};

// The home as this node shows it: the Home's grouped devices (homeDevices) and the
// store's events as the grouped list shows them (mergedEvents). The server must
// outlive the view.
class localView : public homeView {
 public:
  explicit localView(Server& s) : s_(s) {}
  bool backendConnected() override;
  base::Result<std::vector<model::Device>> devices(std::string_view room, std::string_view type) override;
  std::pair<federation::MergedQueuePtr, std::function<void()>> subscribe() override;
  base::Result<store::Home> summary() override;

 private:
  Server& s_;
};

// Starts one stream over view, with the timings of s.eventsTimings, and returns; the
// stream runs until it ends. The view is used only during the call (the greeting, the
// snapshot and the subscription). The caller has passed the route guard; a cross-site
// browser request is answered 403 "cross_origin" "cross-site WebSocket refused" before
// any upgrade, and a failed upgrade has been answered by the WebSocket layer. Runs on
// any thread without blocking.
void serveEvents(Server& s, base::ResponseWriter& w, base::Request& req, homeView& view);

}  // namespace tarvel::api
