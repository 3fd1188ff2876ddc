// Asio-level hand-overs between the HTTP server and the WebSocket layer, for the .cc
// files of src/base only (it includes Asio; no other folder may include it).
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "base/http.h"
#include "base/websocket.h"

namespace tarvel::base::detail {

// A server stream over an accepted connection whose upgrade request req has been read
// and checked: Start answers 101 (whose Server field names no library) and runs the stream on the
// socket's own loop. on_closed runs once on that loop when the socket has been closed.
std::shared_ptr<WsStream> ServerStream(boost::asio::ip::tcp::socket socket, const Request& req,
                                       const WebSocketOptions& options, std::function<void()> on_closed);

}  // namespace tarvel::base::detail
