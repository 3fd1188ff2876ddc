// WebSocket connections with a blocking face for handlers and clients. A server handler
// gets one from ResponseWriter::Upgrade (http.h); a client opens one with DialWebSocket.
//
// Threading contract: one thread may Read while another Writes; Write, Ping and Close
// calls from several threads are taken one at a time in the order they lock, so a message
// is never interleaved with another. Every operation on the underlying stream runs on
// the connection's own strand of the network threads, so the stream itself never sees a
// concurrent call. Incoming messages are read ahead into a small queue (a few messages)
// whenever the queue has room, which keeps control frames flowing: pongs are noticed and
// the peer's pings and close are answered even while no thread is in Read. When the queue
// is full, reading pauses until Read takes a message.
//
// A message larger than read_limit fails the connection with close code 1009 ("message
// too big"): the close frame goes out after any write or ping in flight, and the rest of
// the message is drained until the peer's close, so a peer still sending reads the 1009
// rather than a reset. Until that ends (a couple of seconds at most) the socket stays open
// whatever Close, Shutdown, time-outs or cancellations ask. A write that does not finish
// within its time-out, or whose context ends, closes the connection: a half-written frame
// cannot be taken back.
//
// Lifetime: destroying a WebSocket closes its socket at once (no close handshake); call
// Close first for a clean end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"

namespace tarvel::base {

enum class WsMessageType { kText, kBinary };

struct WsMessage {
  WsMessageType type = WsMessageType::kText;
  std::string data;
};

// Close codes used across the hub.
inline constexpr int kWsCloseNormal = 1000;
inline constexpr int kWsCloseGoingAway = 1001;
inline constexpr int kWsClosePolicy = 1008;
inline constexpr int kWsCloseTooBig = 1009;
inline constexpr int kWsCloseInternal = 1011;

struct WebSocketOptions {
  // The largest incoming message; larger ones close the connection with 1009.
  std::size_t read_limit = 1 << 20;
  // Negotiate permessage-deflate (RFC 7692). Off by default: links that compress their
  // own payloads (raw DEFLATE in binary messages) send them as they are.
  bool permessage_deflate = false;
  // Server side: refuse (403) a browser request whose Origin host differs from Host.
  // Handlers that check the origin themselves turn this off.
  bool check_origin = true;
  // Time allowed for the opening handshake.
  std::chrono::milliseconds handshake_timeout{10000};
  // Messages read ahead while no thread is in Read.
  std::size_t read_ahead = 4;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message. Errors: code "ws_closed" when the peer closed (close_code() then
  // holds its code), "ws_too_big" for a message over the limit, the context's error when
  // ctx ends first (the connection stays usable), "ws_failed" for a broken connection.
  Result<WsMessage> Read(const Context& ctx);

  // Writes one whole message, allowing at most timeout.
  Status Write(const Context& ctx, WsMessageType type, std::string_view data,
               std::chrono::milliseconds timeout);
  Status WriteText(const Context& ctx, std::string_view data, std::chrono::milliseconds timeout) {
    return Write(ctx, WsMessageType::kText, data, timeout);
  }
  Status WriteBinary(const Context& ctx, std::string_view data, std::chrono::milliseconds timeout) {
    return Write(ctx, WsMessageType::kBinary, data, timeout);
  }

  // Sends a ping and waits up to timeout for a pong. No pong in time is an error with code
  // "ws_timeout"; the connection stays open (callers usually end it).
  Status Ping(const Context& ctx, std::string_view payload, std::chrono::milliseconds timeout);

  // Sends a close frame with code and reason, waits up to timeout for the peer's close,
  // then closes the socket. Safe to call more than once and after a failure; after a
  // message over the limit it sends nothing and waits up to timeout for the 1009 close.
  Status Close(int code, std::string_view reason,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

  // Closes the socket at once (after an oversized message, once its 1009 close is out);
  // a blocked Read or Write returns an error.
  void Shutdown();

  // The code and reason of the peer's close frame, once one arrived (0 before).
  int close_code() const;
  std::string close_reason() const;
  // True once the peer's close arrived, the connection failed or it was closed here.
  bool closed() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a client connection to a "ws://host:port/path" address, sending extra headers
// with the handshake. Fails when ctx ends, the handshake time-out passes or the server
// refuses the upgrade (the error's status holds the HTTP status then).
Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, std::string_view url,
                                                 const Headers& headers = {},
                                                 const WebSocketOptions& options = {});

}  // namespace tarvel::base
