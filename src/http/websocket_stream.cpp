// Takes over an upgraded connection as a WebSocket with the message and frame limits.
#include "http/websocket_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace kestrovan {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

net::awaitable<std::optional<WebSocketStream>> take_over_connection(net::ip::tcp::socket socket,
                                                                    std::string already_read) {
    // A fixed send buffer instead of the kernel's tuning, which grows it to
    // megabytes: a whole answer of small pieces would fit, and a client that
    // stops reading would never make its generation wait, so it could not be
    // found stuck and would hold its slot to the end of the answer. The
    // kernel doubles the figure; pieces are a few dozen bytes each, so it
    // still holds hundreds of them.
    boost::system::error_code ignored;
    socket.set_option(net::socket_base::send_buffer_size(kWebSocketSendBuffer), ignored);
    WebSocketStream ws(std::move(socket), std::move(already_read));
    ws.read_message_max(kMaxWebSocketMessage);
    ws.write_buffer_bytes(kWebSocketWriteBufferBytes);
    // Each message goes out as one frame however large it is.
    ws.auto_fragment(false);

    // The real request passed our own checks and its 101 answer is on the
    // wire. Beast only reaches the open state through its own handshake, so it
    // is given a well-formed request that its stricter checks accept, and the
    // answer it writes in return is swallowed. Reading is not involved.
    http::request<http::empty_body> request{http::verb::get, "/api/stream", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::connection, "upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");

    ws.next_layer().swallow_writes(true);
    auto [ec] = co_await ws.async_accept(request, net::as_tuple(net::use_awaitable));
    ws.next_layer().swallow_writes(false);
    if (ec) co_return std::nullopt;
    co_return std::optional<WebSocketStream>(std::move(ws));
}

}  // namespace kestrovan
