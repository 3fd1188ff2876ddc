// Passing one request on to another web server and its answer back: the home proxy's
// forwarding to the data node, and the proxies to add-on and component web pages.
//
// HTTP answers are copied back as they arrive, head first and each piece of the body
// flushed at once, so long polls and event streams pass unchanged. A WebSocket upgrade
// is dialled upstream first and then taken over on the caller's side; messages pass
// both ways as they arrive, with the sending side's bounded queue as the brake, and no
// thread is held while the relay lasts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/result.h"
#include "base/websocket.h"

namespace tarvel::api {

class Server;

// The largest request body passed on.
inline constexpr std::size_t kMaxRelayBody = 64u << 20;

// A base address split the way the relays use it; the address's own path is not used.
struct RelayAddress {
  std::string scheme;  // lower case
  std::string host;    // host and port as written
  std::string query;   // raw, without "?"
};
// None for an address without a scheme and host, or with characters no address holds.
std::optional<RelayAddress> parseRelayAddress(std::string_view address);

// Removes the hop-by-hop fields, and those the "Connection" field names.
void dropHopByHop(base::Headers& h);

struct RelayOptions {
  base::HttpClientPtr client;  // HTTP only
  // Answers the caller when the upstream can't be reached (nothing was sent yet).
  std::function<void(base::ResponseWriter&, const base::Error&)> unreachable;
  // WebSocket only: check the caller's credentials again every Server::sessionWatch and
  // end the relay once they stop authenticating.
  bool watch = false;
  std::string name = "relay";  // in log lines
  // HTTP only: changes the answer's headers before they go back (hop-by-hop fields are
  // gone by then).
  std::function<void(base::Headers&)> answer;
};

// The body callback of an answer relayed as it arrives: each piece written to w and
// flushed at once, so long polls and streams pass unchanged.
base::HttpClient::ChunkFn flushEachPiece(base::ResponseWriter& w);

// Sends req's method and body to url with headers (already prepared by the caller) and
// copies the answer back, minus its hop-by-hop fields.
void relayHTTP(Server& s, base::ResponseWriter& w, base::Request& req, const base::Context& ctx, const std::string& url,
               base::Headers headers, const RelayOptions& o);
// Dials url (ws:// or wss://) as a WebSocket with headers, then upgrades the caller and
// relays; an upstream that answers without upgrading has its status passed on. Runs on a
// worker thread.
void relayWebSocket(Server& s, base::ResponseWriter& w, base::Request& req, const base::Context& ctx,
                    const std::string& url, base::Headers headers, const RelayOptions& o);

// Messages one way, from one stream to the other, with the receiving side's bounded
// queue as the brake: a message the queue refuses waits here while `from` reads nothing.
// A relay that answers some messages itself sends the answer back to `from` with
// Answer, which waits the same way for room in from's queue. Message and Answer run on
// from's thread (its message callback); Writable on either stream's thread once its
// queue has room (wire both streams' `writable` to it when Answer is used).
class RelayPump {
 public:
  RelayPump(std::shared_ptr<base::WsStream> from, std::shared_ptr<base::WsStream> to)
      : from_(std::move(from)), to_(std::move(to)) {}

  void Message(base::WsMessage m) { hold(*to_, std::move(m)); }
  void Answer(base::WsMessage m) { hold(*from_, std::move(m)); }
  void Writable();

 private:
  void hold(base::WsStream& target, base::WsMessage m);

  const std::shared_ptr<base::WsStream> from_, to_;
  std::mutex mu_;
  std::optional<base::WsMessage> pending_;  // guarded by mu_
  base::WsStream* pendingTo_ = nullptr;     // guarded by mu_; where pending_ goes
};

}  // namespace tarvel::api
