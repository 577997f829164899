// The connection loop: each HTTP/1 request of a connection in turn, then a WebSocket session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/read_deadline.h"
#include "http/route.h"

namespace kestrovan {

// Serves one accepted connection: every HTTP/1.0 or HTTP/1.1 request on it in
// turn (keep-alive), each answered by `routes`, and after a 101 answer the
// WebSocket session on the same socket. Returns when the connection ends;
// never throws for anything the peer does. Reading a request is bounded by
// `timeouts` (an idle connection is closed, a late head or body gets 408);
// the route's work on its answer and a WebSocket session are not.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   RouteFunction routes,
                                                   HttpTimeouts timeouts = HttpTimeouts());

}  // namespace kestrovan
