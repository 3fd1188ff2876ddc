// What the hub's WebSocket streams (the events stream, the app link) share once
// upgraded. A stream has no thread of its own: it lives on its connection's network
// thread, woken by its WebSocket's callbacks, its timers and what it watches. Every
// keep-alive period the caller is checked again (callerHolds; a caller that no longer
// holds is closed with 1008 and the stream's reason) and a ping must be answered within
// the ping time-out (else the connection is shut at once, no close frame: for all the
// hub knows the client is gone). The end of the request's context (the server stops, the
// connection ends) closes normally (1000). The stream ends once, whichever comes first.
//
// Threads: Begin may be called from any thread; everything else runs on the stream's
// thread. The object keeps itself alive through its WebSocket's callbacks until the end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/http.h"
#include "base/websocket.h"

namespace tarvel::api {

class HubStream : public std::enable_shared_from_this<HubStream> {
 public:
  struct KeepAlive {
    std::chrono::milliseconds every{25000};
    std::chrono::milliseconds pingTimeout{10000};
    std::string revokedReason;  // of the 1008 close
  };

  virtual ~HubStream() = default;
  HubStream(const HubStream&) = delete;
  HubStream& operator=(const HubStream&) = delete;

 protected:
  HubStream(const base::Request& req, std::shared_ptr<base::WsStream> ws, KeepAlive keepAlive);

  // Starts the WebSocket with the stream's own message and writable callbacks (its end
  // is wired here), the keep-alive tick and the watch of the request's context.
  void Begin(base::WsStream::Callbacks callbacks);

  // Each tick, on the stream's thread: whether the caller may go on.
  virtual bool callerHolds() = 0;
  // Once, on the stream's thread, when the stream has ended.
  virtual void ended() {}

  // Closes with 1000, unless the stream is already closing or has ended.
  void closeNormally();
  // Neither closing nor ended.
  bool live() const { return !closing_ && !ended_; }

  // A callback for any thread that runs fn on the stream's thread while the stream
  // object lives.
  template <typename T>
  std::function<void()> onThread(void (T::*fn)()) {
    std::weak_ptr<HubStream> weak = weak_from_this();
    std::weak_ptr<base::WsStream> ws = ws_;
    return [weak, ws, fn] {
      if (auto w = ws.lock()) w->Post([weak, fn] {
          if (auto self = weak.lock()) (static_cast<T*>(self.get())->*fn)();
        });
    };
  }

  const base::Request req_;  // a copy: the caller is checked against it on each tick
  const std::shared_ptr<base::WsStream> ws_;

 private:
  void arm();
  void scheduleTick();
  void tick();
  void finish();

  const KeepAlive keepAlive_;
  std::function<void()> cancelTick_;
  base::Context::CallbackId ctxCallback_ = 0;
  bool closing_ = false;
  bool ended_ = false;
};

}  // namespace tarvel::api
