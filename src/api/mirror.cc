// The read-only mirror on the hub (mirror.h).
#include "api/mirror.h"

#include <algorithm>

#include "api/access.h"
#include "api/federation.h"
#include "api/guard.h"
#include "api/home.h"
#include "api/node_channel.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/json.h"

namespace tarvel::api {

namespace {

// Sends one line of the view; false when the write failed.
bool sendView(const tnp::StreamPtr& stream, const federation::ViewMessage& m) {
  // A value that cannot be serialised is never written and counts as a failed send, so the serving
  // loop stops the same way as on a broken stream.
  base::Result<std::string> text = base::ToJson(m);
  return text.ok() && stream->Write(*text + "\n").ok();
}

// The full view, as whatever the readers return.
federation::ViewMessage viewSnapshot(Server& s) {
  federation::ViewMessage m;
  m.t = "snap";
  // A reader that fails leaves its part of the snapshot empty instead of failing the whole
  // message, so a snapshot is always sent.
  if (auto devices = homeDevices(s, "", ""); devices.ok()) m.devices = std::move(*devices);
  if (auto rooms = homeRooms(s); rooms.ok()) m.rooms = std::move(*rooms);
  if (auto h = homeSummary(s); h.ok()) m.home = std::move(*h);
  return m;
}

// An event as the view sends it: a device without a node stamped with this node's, a
// room change carrying the room as the Home's room list now shows it.
store::Event viewEvent(Server& s, store::Event e, const std::string& self) {
  // A device without a node is stamped with the serving node's name, so the copy on the reading
  // node shows which node owns it.
  if (e.Device && e.Device->Node.empty()) e.Device->Node = self;
  if (e.Type == "room.updated") {
    if (auto rooms = homeRooms(s); rooms.ok()) {
      // A room counts as matching if its id equals the event's id or the id inside the event data;
      // each match replaces the data with the room as serialised and parsed back. With no match
      // the data is left as it came.
      const std::string dataID = federation::roomIDOf(e.Data);
      for (const model::Room& r : *rooms)
        if (r.id == e.ID || (!dataID.empty() && r.id == dataID))
          if (base::Result<std::string> text = base::ToJson(r); text.ok())
            if (base::Result<base::Json> j = base::ParseJson(*text); j.ok()) e.Data = std::move(*j);
    }
  }
  return e;
}

// Only these event types are forwarded; "model.reloaded" is handled before this check by sending a
// fresh snapshot, and every other type is dropped.
bool viewEventType(const std::string& t) {
  return t == "device.added" || t == "device.updated" || t == "device.removed" || t == "device.snapshot" ||
         t == "room.updated";
}

// One connection to the data node's view, applied to the copy while it lasts; each
// snapshot sets failures back to zero, so a link that worked reconnects quickly.
base::Status readView(Server& s, homeMirror& m, const base::Context& ctx, int& failures) {
  const std::string node = s.Cluster->DataNode();
  // If the stream cannot be opened, the error is returned before the copy is marked connected.
  TRY(tnp::StreamPtr stream, openPeerStream(s, ctx, node, "homeview", 0));
  m.copy.setNode(node);
  m.copy.setConnected(true);
  // Resetting the stream when ctx ends unblocks the pending Read, so shutdown does not wait for
  // the data node. The callback is removed before leaving because it holds the stream.
  auto stop = ctx.OnDone([stream] { stream->Reset("stopped"); });
  base::Status read = federation::readLines([&stream](char* p, std::size_t n) { return stream->Read(p, n); },
                                            [&m, &failures](std::string_view line) {
                                              // A "snap" line resets the caller's counter, so the
                                              // next backoff is counted from a stream that worked.
                                              if (m.copy.line(line) == "snap") failures = 0;
                                            });
  ctx.RemoveCallback(stop);
  if (!read.ok()) {
    stream->Reset(read.error().message());
    return read;
  }
  // A stream that closes cleanly is still reported as an error, so the caller always waits before
  // reconnecting.
  return base::Error("stream closed");
}

// Waits d on the hub's clock (the wall clock unless the hub runs on another, which a
// test may move past the wait); false once ctx has ended.
bool waitOnClock(Server& s, const base::Context& ctx, base::Duration d) {
  if (!s.clock) return ctx.WaitFor(d);
  const base::Clock::TimePoint until = s.clock->Now() + std::chrono::duration_cast<base::Clock::Duration>(d);
  // The wait is done in slices of at most 100 ms, so a test that advances a manual clock is
  // noticed within one slice. Each slice also ends early when ctx is done.
  for (base::Clock::TimePoint now = s.clock->Now(); now < until; now = s.clock->Now())
    if (!ctx.WaitFor(std::min<base::Clock::Duration>(until - now, std::chrono::milliseconds(100)))) return false;
  return !ctx.Done();
}

void mirrorHome(Server& s, base::ResponseWriter& w, base::Request&) {
  homeMirror& m = *mirrorOf(s);
  // The stale header is set before the body is written, so it goes out with the reply.
  markStale(m, w);
  writeJSON(w, 200, m.copy.summary());
}

void mirrorDevices(Server& s, base::ResponseWriter& w, base::Request& req) {
  homeMirror& m = *mirrorOf(s);
  markStale(m, w);
  std::vector<model::Device> visible = visibleDevices(principal(req), m.copy.devices(req.Query("room"), req.Query("type")));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("devices", visible);
    jw.EndObject();
  });
}

void mirrorDevice(Server& s, base::ResponseWriter& w, base::Request& req) {
  homeMirror& m = *mirrorOf(s);
  markStale(m, w);
  std::optional<model::Device> d = m.copy.device(req.PathValue("id"));
  std::vector<model::Device> visible;
  // A device the principal may not see is answered with the same 404 as a missing one.
  if (d) visible = visibleDevices(principal(req), {std::move(*d)});
  if (visible.empty()) {
    writeError(w, 404, "not_found", "no such device");
    return;
  }
  writeJSON(w, 200, visible.front());
}

void mirrorRoomsList(Server& s, base::ResponseWriter& w, base::Request& req) {
  homeMirror& m = *mirrorOf(s);
  markStale(m, w);
  std::vector<model::Room> rooms = m.copy.rooms();
  const auth::Principal* p = principal(req);
  // Only principals limited by SeesOnly get their rooms filtered, using every device in the copy
  // to decide which rooms to keep.
  if (auth::SeesOnly(p)) rooms = visibleRooms(p, std::move(rooms), m.copy.devices("", ""));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("rooms", rooms);
    jw.EndObject();
  });
}

void mirrorRoom(Server& s, base::ResponseWriter& w, base::Request& req) {
  homeMirror& m = *mirrorOf(s);
  markStale(m, w);
  const std::string id = req.PathValue("id");
  std::vector<model::Room> rooms = m.copy.rooms();
  auto found = std::find_if(rooms.begin(), rooms.end(), [&](const model::Room& r) { return r.id == id; });
  if (found == rooms.end()) {
    writeError(w, 404, "not_found", "no such room");
    return;
  }
  writeRoom(w, principal(req), *found, m.copy.devices(id, ""));
}

void mirrorEvents(Server& s, base::ResponseWriter& w, base::Request& req) { serveEvents(s, w, req, *mirrorOf(s)); }

}  // namespace

// Returns null when the server has no mirror or a mirror of another kind; callers such as
// attachMirror check for this.
homeMirror* mirrorOf(Server& s) { return dynamic_cast<homeMirror*>(s.mirror.get()); }

void markStale(const homeMirror& m, base::ResponseWriter& w) {
  if (!m.copy.connected()) w.header().Set("X-Tarvel-Stale", "1");
}

base::Handler homeMirror::routes(Server& s) {
  auto table = std::make_shared<Router>();
  auto own = [&](const char* pattern, RouteFn fn) {
    // Every mirror route requires the read scope and is registered as non-blocking.
    table->Handle(pattern, guardedRoute(s, auth::kScopeRead, fn), {.blocking = false});
  };
  own("GET /api/v1/home", mirrorHome);
  own("GET /api/v1/devices", mirrorDevices);
  own("GET /api/v1/devices/{id}", mirrorDevice);
  own("GET /api/v1/rooms", mirrorRoomsList);
  own("GET /api/v1/rooms/{id}", mirrorRoom);
  own("GET /api/v1/events", mirrorEvents);
  // The returned handler holds the shared table, which keeps the routes alive as long as the
  // handler exists.
  return [table](base::ResponseWriter& w, base::Request& req) { table->ServeHTTP(w, req); };
}

void attachMirror(Server& s) {
  if (!s.mirror) s.mirror = std::make_shared<homeMirror>();
  homeMirror* m = mirrorOf(s);
  // An existing mirror of another kind gets no reader.
  if (!m) return;
  // The reader runs on the device federation's context, so it stops when the node links close.
  base::Context ctx = deviceFederation(s).state.context();
  s.startTask("home mirror", [&s, m, ctx] {
    // While this node holds the data there is nothing to read: look again each second.
    // Once another node does, reconnect after each ended stream as the device followers
    // do.
    int failures = 0;
    while (!ctx.Done()) {
      // An empty data node URL means this node holds the data itself, which is the same test
      // serveHomeView uses to accept a stream.
      if (dataNodeURL(s).empty()) {
        failures = 0;
        if (!ctx.WaitFor(std::chrono::seconds(1))) return;
        continue;
      }
      base::Status st = readView(s, *m, ctx, failures);
      // Marking the copy disconnected makes the routes add the stale header until the next stream
      // is up.
      m->copy.setConnected(false);
      if (ctx.Done()) return;
      s.log.Debug("mirror: home view ended", {{"err", st.ok() ? base::Error("stream closed") : st.error()}});
      // The counter is incremented before the delay is computed. After a stream that brought a
      // snapshot it was 0, so the wait is retryDelay(1). A following stream without a snapshot
      // waits retryDelay(2), and so on.
      if (!waitOnClock(s, ctx, federation::retryDelay(++failures))) return;
    }
  });
}

void serveHomeView(Server& s, const tnp::StreamPtr& stream) {
  // Refuses the stream without a cluster, or when another node holds the data.
  if (!s.Cluster || !dataNodeURL(s).empty()) {
    stream->Reset(federation::kNotDataNode);
    return;
  }
  auto [done, cancel] = base::Context::WithCancel(base::Context::Background());
  // The stream's end cancels done, which ends both the wait in Pop and the loop.
  stream->OnDone(cancel);
  federation::MergedQueuePtr queue = std::make_shared<federation::MergedQueue>();
  std::function<void()> stopMerged;
  // Without a store the queue stays an empty MergedQueue, so only the timed home and snapshot
  // messages are sent.
  if (s.store) {
    auto [in, unsubscribe] = s.store->Subscribe();
    std::tie(queue, stopMerged) = mergedEvents(s, std::move(in), std::move(unsubscribe));
  }
  const std::string self = s.Cluster->Self();
  // Holds the last home summary sent as JSON, so a "home" message goes out only when the summary
  // has changed.
  std::string lastHome;
  bool ok = sendView(stream, viewSnapshot(s));
  auto now = std::chrono::steady_clock::now();
  auto nextSnap = now + federation::kSnapshotEvery, nextHome = now + federation::kHomeEvery;
  while (ok && !done.Done()) {
    now = std::chrono::steady_clock::now();
    // The home check comes first. After it the loop continues and reads the clock again, so a
    // snapshot that falls due at the same moment is sent on the next pass.
    if (now >= nextHome) {
      nextHome = now + federation::kHomeEvery;
      if (base::Result<store::Home> h = homeSummary(s); h.ok())
        if (base::Result<std::string> text = base::ToJson(*h); text.ok() && *text != lastHome) {
          federation::ViewMessage m;
          m.t = "home";
          m.home = std::move(*h);
          ok = sendView(stream, m);
          lastHome = std::move(*text);
        }
      continue;
    }
    if (now >= nextSnap) {
      nextSnap = now + federation::kSnapshotEvery;
      ok = sendView(stream, viewSnapshot(s));
      continue;
    }
    // Waits no longer than the sooner of the two timers. Null is returned on timeout or
    // cancellation, and the loop then rechecks both.
    std::optional<store::Event> e = queue->Pop(done, std::min(nextHome, nextSnap) - now);
    if (!e) continue;
    if (e->Type == "model.reloaded") {
      ok = sendView(stream, viewSnapshot(s));
    } else if (viewEventType(e->Type)) {
      federation::ViewMessage m;
      m.t = "ev";
      m.e = viewEvent(s, std::move(*e), self);
      ok = sendView(stream, m);
    }
  }
  // Events are unsubscribed before cancelling and closing, so nothing is queued for a stream that
  // is ending.
  if (stopMerged) stopMerged();
  cancel();
  (void)stream->Close();
}

}  // namespace tarvel::api
