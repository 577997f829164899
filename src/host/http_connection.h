#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/app_state.h"

namespace kestrovan {

// Serves one accepted connection: every HTTP/1.0 or HTTP/1.1 request on it in
// turn (keep-alive), through the route table and the cross-origin layer, and
// after a 101 answer the WebSocket session on the same socket. Returns when
// the connection ends; never throws for anything the peer does.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<AppState> state);

}  // namespace kestrovan
