// Shared pieces of the network layers, for the .cc files of src/base only: this header
// pulls in Asio and Beast and must never be included from a public header. Holds the
// process-wide network threads and the hand-over of an upgraded server connection to the
// WebSocket layer.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/result.h"
#include "base/websocket.h"

namespace tarvel::base::detail {

// The io_context that every socket of the program runs on, served by a few threads that
// live as long as the process.
boost::asio::io_context& NetIo();

// Answers the upgrade request req on stream (whose executor is its strand) and returns
// the WebSocket. Blocks the calling thread, which must not be a network thread, until
// the handshake ends. On failure the handshake layer has answered the client.
Result<std::unique_ptr<WebSocket>> AcceptWebSocket(
    boost::beast::tcp_stream stream, const boost::beast::http::request<boost::beast::http::string_body>& req,
    const WebSocketOptions& options);

}  // namespace tarvel::base::detail
