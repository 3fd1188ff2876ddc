// The client side of the tunnel to another node of the Home, and the key schedule both
// sides share. dialTunnel opens a TCP connection to the node's HTTP port, sends
//
//   GET <path>/api/v1/node/tunnel/<service> HTTP/1.1
//   Host, Connection: Upgrade, Upgrade: tarvel-tunnel, X-Tarvel-Tunnel-Nonce (the
//   client nonce, 64 lower-case hex digits), X-Tarvel-Node, X-Tarvel-Time, X-Tarvel-Sig
//
// signed by the cluster store over tunnelMessage, and on "101 Switching Protocols" with
// the server's nonce wraps the connection into a tunnel::Conn that sends with the
// client-to-server key and receives with the server-to-client key. The serving side (the
// hub's tunnel route) checks the same message, answers with tunnelAnswer and takes the
// keys the other way round.
//
// Thread-safe: no state is kept; calls run side by side. The tunnel belongs to the
// caller, who closes it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/netconn.h"
#include "base/result.h"
#include "cluster/store.h"
#include "tunnel/conn.h"

namespace tarvel::nodelink {

struct TunnelKeys {
  std::string clientToServer;  // 32 bytes
  std::string serverToClient;  // 32 bytes
};

// The two keys of a tunnel to service with these raw 32-byte nonces; none when the store
// holds no Home secret.
std::optional<TunnelKeys> tunnelKeys(const cluster::Store& store, std::string_view service,
                                     std::string_view clientNonce, std::string_view serverNonce);

// What the client signs: the tunnel label, a line feed, the service, a line feed and the
// client nonce in hex as sent.
std::string tunnelMessage(std::string_view service, std::string_view clientNonceHex);

// The server's whole answer head to an accepted upgrade, blank line included.
std::string tunnelAnswer(std::string_view serverNonceHex);

// Opens the TCP connection: host as the address gives it, port 80 when it has none.
using TunnelDialer = std::function<base::Result<base::NetConnPtr>(const base::Context& ctx, const std::string& host,
                                                                  int port)>;

struct TunnelDialOptions {
  TunnelDialer dial;  // a TCP dial (names through the system's resolver) when empty
  // From the request's write to the end of the answer head.
  std::chrono::steady_clock::duration answerTimeout = std::chrono::seconds(15);
};

// A tunnel to service on the node at address ("http://host[:port][/path]"). ctx bounds the
// TCP dial. Errors: "tunnels need a node's http:// address" (no connection is made), the
// dial's error, "not in a home with other nodes" (no Home secret), the I/O error of the
// request or answer ("i/o timeout" once answerTimeout passes), "tunnel refused: " and the
// answer's status and reason ("tunnel refused: 404 Not Found": the node serves no such
// tunnel; the error carries the status), "tunnel: bad answer" (a 101 without a 32-byte nonce). Every failure after the
// dial closes the connection.
base::Result<tunnel::ConnPtr> dialTunnel(const base::Context& ctx, const cluster::Store& store,
                                         std::string_view address, std::string_view service,
                                         const TunnelDialOptions& options = {});

}  // namespace tarvel::nodelink
