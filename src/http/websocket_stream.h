// Takes over an upgraded connection as a WebSocket with the message and frame limits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/frame_limit_stream.h"

namespace kestrovan {

// The WebSocket connection of a stream session: frames are checked against
// the frame limit before the WebSocket layer sees them, and compression is
// left out altogether (permessage-deflate is never negotiated).
using WebSocketStream =
    boost::beast::websocket::stream<FrameLimitStream<boost::asio::ip::tcp::socket>, false>;

// The largest incoming message, all frames of a fragmented one together.
inline constexpr std::size_t kMaxWebSocketMessage = 64 * 1024 * 1024;

// Outgoing frames are gathered up to this much unless a flush is asked for.
inline constexpr std::size_t kWebSocketWriteBufferBytes = 128 * 1024;

// The kernel's send buffer of each WebSocket connection (see take_over_connection).
inline constexpr int kWebSocketSendBuffer = 16 * 1024;

// Turns a connection whose 101 answer has already been written into an open
// server-side WebSocket with the limits above. `already_read` holds bytes
// that arrived after the upgrade request's head; the WebSocket layer reads
// them first. Empty when the WebSocket layer refuses to open.
boost::asio::awaitable<std::optional<WebSocketStream>> take_over_connection(
    boost::asio::ip::tcp::socket socket, std::string already_read);

}  // namespace kestrovan
