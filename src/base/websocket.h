// WebSocket connections: WsStream, the asynchronous form that holds no thread between
// messages, and WebSocket, a blocking face over it for code that runs on a thread of its
// own. A server handler gets a stream from ResponseWriter::UpgradeStream (or a blocking
// WebSocket from Upgrade); a client opens one with DialWebSocketStream or DialWebSocket.
//
// WsStream. Every stream lives on one network thread (async.h); its callbacks run there,
// one at a time, and must not block. Its methods may be called from any thread: they
// hand the work to the stream's thread and return at once. Outgoing messages go through
// one writer with a bounded queue (WebSocketOptions::send_queue messages, the one being
// written included): Send refuses a message while the queue is full, and the
// `writable` callback says when room is back, so a producer sends only what the peer
// takes (pull from the producer's own queue when there is room; never buffer without
// bound). Each message must be written within its time-out, counted from when its
// writing starts; one that is not fails the stream (a half-written frame cannot be taken
// back). Pings and the close frame take their turn in the same queue. Incoming messages
// are read one at a time and handed to the `message` callback; PauseReading stops
// reading after the message in hand (the peer is then held back by its socket) until
// ResumeReading. Control frames keep flowing while messages are read: pongs are noticed
// and the peer's pings and close are answered.
//
// A message larger than read_limit fails the connection with close code 1009 ("message
// too big"): the close frame goes out after the write in flight, and the rest of the
// message is drained until the peer's close, so a peer still sending reads the 1009
// rather than a reset. Until that ends (a couple of seconds at most) the socket stays open
// whatever Close, Shutdown, time-outs or cancellations ask.
//
// A stream ends once: the peer closed (its code in close_code()), the connection failed
// or timed out, Close finished or Shutdown ran. `end` is then called once with the
// reason and nothing more is read or written. Lifetime: the stream object lives while
// anyone holds it or its callbacks are pending; dropping the last reference to an open
// stream closes its socket at once.
//
// WebSocket (blocking). One thread may Read while another Writes; Write, Ping and Close
// calls from several threads are taken one at a time in the order they lock, so a
// message is never interleaved with another. Incoming messages are read ahead into a
// small queue (read_ahead messages); when it is full, reading pauses until Read takes a
// message. A write that does not finish within its time-out, or whose context ends,
// closes the connection. Destroying a WebSocket closes its socket at once (no close
// handshake); call Close first for a clean end. Never call its blocking methods on a
// network thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // False for a piece of a message read in pieces (WebSocketOptions::read_piece) that
  // more pieces follow; true for a whole message and for a message's final piece.
  bool last = true;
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
  // When not 0, incoming messages are handed over in pieces of at most this many bytes
  // as they arrive (WsMessage::last marks each message's final piece) and read_limit
  // does not apply: a message of any size passes without ever being held whole. For
  // links that carry a byte stream, where message boundaries mean nothing.
  std::size_t read_piece = 0;
  // Negotiate permessage-deflate (RFC 7692). Off by default: links that compress their
  // own payloads (raw DEFLATE in binary messages) send them as they are.
  bool permessage_deflate = false;
  // Server side: refuse (403) a browser request whose Origin host differs from Host.
  // Handlers that check the origin themselves turn this off.
  bool check_origin = true;
  // Time allowed for the opening handshake.
  std::chrono::milliseconds handshake_timeout{10000};
  // Blocking face: messages read ahead while no thread is in Read.
  std::size_t read_ahead = 4;
  // Outgoing messages queued at most (the one being written included).
  std::size_t send_queue = 16;
};

class WsStream {
 public:
  struct Impl;
  explicit WsStream(std::shared_ptr<Impl> impl);
  ~WsStream();
  WsStream(const WsStream&) = delete;
  WsStream& operator=(const WsStream&) = delete;

  struct Callbacks {
    // Once the opening handshake is done (at once for a dialed stream).
    std::function<void()> open;
    // Each incoming message, in order.
    std::function<void(WsMessage)> message;
    // Once, when the stream has ended: "ws_closed" when the peer closed (or Close
    // finished), "ws_too_big" after a message over the limit, "ws_timeout" for a write
    // or handshake that ran out of time, "ws_failed" for a broken connection or Shutdown.
    std::function<void(const Error&)> end;
    // After a queued message (or ping, or close frame) has been written: the queue has
    // room for at least one more.
    std::function<void()> writable;
  };

  // Starts reading (and, for a server stream, the opening handshake). Call once; nothing
  // is read before. Callbacks may be left empty.
  void Start(Callbacks callbacks);

  // Queues one message, to be written within timeout once its turn comes. Errors:
  // "ws_queue_full" while send_queue messages wait (nothing is queued; wait for
  // `writable`), "ws_failed" once the stream has ended or is closing. done, when given,
  // is called on the stream's thread with the write's outcome.
  Status Send(WsMessageType type, std::string data, std::chrono::milliseconds timeout,
              std::function<void(Status)> done = {});
  Status SendText(std::string data, std::chrono::milliseconds timeout) {
    return Send(WsMessageType::kText, std::move(data), timeout);
  }
  // Room for another message now (a hint: another thread may take it first).
  bool HasRoom() const;

  // Sends a ping and calls done on the stream's thread: OK when a pong arrives within
  // timeout of the ping going out, "ws_timeout" when none does (the stream stays open;
  // callers usually end it), the stream's error when it ends first.
  void Ping(std::string payload, std::chrono::milliseconds timeout, std::function<void(Status)> done);

  // Sends a close frame with code and reason after the queued messages, waits up to
  // timeout for the peer's close, then closes the socket. Safe to call more than once
  // and after the end; after a message over the limit it sends nothing more and waits
  // for the 1009 ending. done, when given, runs on the stream's thread once the socket
  // is closed (at once when it already is).
  void Close(int code, std::string reason, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000),
             std::function<void()> done = {});

  // Closes the socket at once (after an oversized message, once its 1009 close is out).
  void Shutdown();

  // Stops reading after the message in hand; ResumeReading reads on.
  void PauseReading();
  void ResumeReading();

  // Runs fn on the stream's thread.
  void Post(std::function<void()> fn);
  // Runs fn on the stream's thread after d unless cancelled first (the returned
  // operation) or the stream has ended by then.
  std::function<void()> After(std::chrono::milliseconds d, std::function<void()> fn);

  // The code and reason of the peer's close frame, once one arrived (0 before).
  int close_code() const;
  std::string close_reason() const;
  // True once the stream has ended or Close or Shutdown was called.
  bool closed() const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class WebSocket;
namespace detail {
// The blocking face over a server stream, once its handshake is done (net_impl.h).
Result<std::unique_ptr<WebSocket>> BlockingServerSocket(std::shared_ptr<WsStream> stream);
}  // namespace detail

class WebSocket {
 public:
  struct Impl;
  // The blocking face over stream, which must not have been started.
  explicit WebSocket(std::shared_ptr<WsStream> stream);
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
  friend Result<std::unique_ptr<WebSocket>> detail::BlockingServerSocket(std::shared_ptr<WsStream>);
  std::shared_ptr<Impl> impl_;
};

// Opens a client connection to a "ws://host:port/path" address, sending extra headers
// with the handshake. Fails when ctx ends, the handshake time-out passes or the server
// refuses the upgrade (the error's status holds the HTTP status then). Blocks until the
// handshake ends: not on a network thread. The stream is returned not yet started.
Result<std::shared_ptr<WsStream>> DialWebSocketStream(const Context& ctx, std::string_view url,
                                                      const Headers& headers = {},
                                                      const WebSocketOptions& options = {});
// The same, with the blocking face.
Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, std::string_view url,
                                                 const Headers& headers = {},
                                                 const WebSocketOptions& options = {});

}  // namespace tarvel::base
