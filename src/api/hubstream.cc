/*
 * Runs a HubStream's life on its WebSocket's thread: Begin wires the end callback and posts arm,
 * which watches the request's context and starts the keep-alive ticks. Each tick checks the
 * caller, pings, and schedules the next tick only after a good answer. finish runs once,
 * cancelling the timer and the context watch before ended().
 */
#include "api/hubstream.h"

namespace tarvel::api {

HubStream::HubStream(const base::Request& req, std::shared_ptr<base::WsStream> ws, KeepAlive keepAlive)
    : req_(req), ws_(std::move(ws)), keepAlive_(std::move(keepAlive)) {}

void HubStream::Begin(base::WsStream::Callbacks cb) {
  // The stream's last reference is in its own end callback; it goes when the stream ends.
  cb.end = [self = shared_from_this()](const base::Error&) { self->finish(); };
  ws_->Start(std::move(cb));
  ws_->Post(onThread(&HubStream::arm));
}

void HubStream::arm() {
  // Goes through onThread so the context's end is handled on the stream's thread; finish removes
  // this callback.
  ctxCallback_ = req_.ctx.OnDone(onThread(&HubStream::closeNormally));
  scheduleTick();
}

void HubStream::closeNormally() {
  if (!live()) return;
  closing_ = true;
  ws_->Close(base::kWsCloseNormal, "");
}

void HubStream::scheduleTick() {
  if (ended_) return;
  std::weak_ptr<HubStream> weak = weak_from_this();
  // Holds only a weak pointer, so a pending timer does not keep the stream alive.
  cancelTick_ = ws_->After(keepAlive_.every, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void HubStream::tick() {
  if (!live()) return;
  if (!callerHolds()) {
    closing_ = true;
    ws_->Close(base::kWsClosePolicy, keepAlive_.revokedReason);
    return;
  }
  std::weak_ptr<HubStream> weak = weak_from_this();
  // The next tick is scheduled only from the ping's answer, so two pings are never outstanding at
  // once.
  ws_->Ping("", keepAlive_.pingTimeout, [weak](base::Status st) {
    auto self = weak.lock();
    if (!self || !self->live()) return;
    if (!st.ok()) {
      self->ws_->Shutdown();
      return;
    }
    self->scheduleTick();
  });
}

void HubStream::finish() {
  // A second end, from any source, does nothing.
  if (ended_) return;
  ended_ = true;
  if (cancelTick_) cancelTick_();
  req_.ctx.RemoveCallback(ctxCallback_);
  ended();
}

}  // namespace tarvel::api
