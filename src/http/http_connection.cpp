// The connection loop: each HTTP/1 request of a connection in turn, then a WebSocket session.
#include "http/http_connection.h"

#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/http_exchange.h"
#include "http/read_deadline.h"
#include "http/request_head_reader.h"
#include "http/route.h"
#include "http/websocket_stream.h"

namespace kestrovan {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using net::ip::tcp;

namespace {

net::awaitable<beast::error_code> write_response(tcp::socket& socket, HttpResponse& response,
                                                 bool head_only) {
    if (head_only) {
        // Every header of the GET answer, its content-length included, and no body.
        http::response<http::empty_body> header_only(HttpResponse::header_type(response.base()));
        const auto [ec, n] =
            co_await http::async_write(socket, header_only, net::as_tuple(net::use_awaitable));
        co_return ec;
    }
    const auto [ec, n] =
        co_await http::async_write(socket, response, net::as_tuple(net::use_awaitable));
    co_return ec;
}

net::awaitable<void> drain(tcp::socket& socket) {
    char sink[16 * 1024];
    for (;;) {
        const auto [ec, n] =
            co_await socket.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
        if (ec) co_return;
    }
}

// Closing a socket that still has unread input makes the kernel reset the
// connection, which can destroy the answer on its way to the client (a 413
// sent while the client is still sending its body, say). So the sending side
// is shut first and what the client still sends is read and dropped until it
// closes too, for a short while at most.
net::awaitable<void> close_gently(tcp::socket& socket) {
    using namespace net::experimental::awaitable_operators;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    net::steady_timer limit(socket.get_executor(), std::chrono::seconds(2));
    co_await (drain(socket) || limit.async_wait(net::as_tuple(net::use_awaitable)));
    socket.close(ignored);
}

}  // namespace

net::awaitable<void> serve_http_connection(tcp::socket socket, RouteFunction routes,
                                           HttpTimeouts timeouts) {
    beast::flat_buffer buffer;
    ReadDeadline deadline(socket, timeouts);
    for (;;) {
        RequestHeadParser parser;
        RequestHeadReading reading = co_await read_request_head(socket, buffer, parser, deadline);
        if (!reading.complete) {
            if (reading.answer) {
                reading.answer->prepare_payload();
                if (!co_await write_response(socket, *reading.answer, false)) {
                    co_await close_gently(socket);
                }
            }
            co_return;
        }

        // The route may move the head out of the parser when it reads a body.
        const auto& head = parser.get();
        const bool head_only = head.method_string() == "HEAD";
        const unsigned version = head.version();
        const bool client_keeps_alive = head.keep_alive();
        const bool had_no_body = parser.is_done();

        HttpExchange exchange{socket, buffer, parser, deadline};
        RouteAnswer answer = co_await routes(exchange);
        if (!answer.response) co_return;  // the client went away meanwhile

        HttpResponse& response = *answer.response;
        response.version(version);
        if (answer.on_upgrade) {
            // A 101 carries neither a body nor its length.
            if (co_await write_response(socket, response, false)) co_return;
            std::string already_read(static_cast<const char*>(buffer.data().data()), buffer.size());
            buffer.consume(buffer.size());
            auto websocket =
                co_await take_over_connection(std::move(socket), std::move(already_read));
            if (websocket) co_await answer.on_upgrade(std::move(*websocket));
            co_return;
        }

        // A body nobody read leaves the connection out of step: close it.
        // So does a client whose end of the stream has already been read.
        const bool keep_alive =
            client_keeps_alive && !exchange.peer_closed && (had_no_body || exchange.body_read);
        response.keep_alive(keep_alive);
        response.prepare_payload();
        if (co_await write_response(socket, response, head_only)) co_return;
        if (exchange.peer_closed) co_return;  // nothing more can come; closing is all that is left
        if (!keep_alive) {
            co_await close_gently(socket);
            co_return;
        }
    }
}

}  // namespace kestrovan
