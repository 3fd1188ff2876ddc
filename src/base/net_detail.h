// Shared pieces of the network layers, for the .cc files of src/base only: the
// process-wide network threads and the hand-over of an upgraded server connection to
// the WebSocket layer. Holds no Asio or Beast header; the io_context is only declared.
#pragma once

#include <memory>

#include "base/http.h"
#include "base/result.h"
#include "base/websocket.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvel::base::detail {

// The io_context that every socket of the program runs on, served by a few threads that
// live as long as the process.
boost::asio::io_context& NetIo();

// Takes over the connected socket fd (IPv6 when v6), answers the upgrade request req
// and returns the WebSocket. Blocks the calling thread, which must not be a network
// thread, until the handshake ends. On failure the handshake layer has answered the
// client and the socket is closed.
Result<std::unique_ptr<WebSocket>> AcceptWebSocket(int fd, bool v6, const Request& req,
                                                   const WebSocketOptions& options);

}  // namespace tarvel::base::detail
