// What the connection loop asks of the application: a route function, and a WebSocket session.
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/http_exchange.h"
#include "http/http_response.h"
#include "http/websocket_stream.h"

namespace kestrovan {

// A session that takes over an upgraded connection and serves it to its end.
using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocketStream)>;

struct RouteAnswer {
    // Empty when there is nothing to send: the client went away while the
    // handler waited.
    std::optional<HttpResponse> response;
    // Set on a 101 answer: the session that takes the connection over once
    // the answer has been sent.
    WebSocketSession on_upgrade;
};

// Answers one request whose head is in exchange.parser.
using RouteFunction = std::function<boost::asio::awaitable<RouteAnswer>(HttpExchange&)>;

}  // namespace kestrovan
