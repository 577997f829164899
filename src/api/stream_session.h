// The WebSocket session of GET "/api/stream": a request per text message, a message per piece.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"
#include "http/http_response.h"
#include "http/route.h"
#include "http/websocket_stream.h"
#include "http/websocket_upgrade.h"

namespace kestrovan {

// The answer to an upgrade request of GET "/api/stream" that passed the
// checks: the 101, and the session to start once the HTTP layer has sent it
// and handed the connection over.
struct UpgradeAnswer {
    HttpResponse response;
    WebSocketSession session;
};

UpgradeAnswer stream_handler(const WebSocketUpgrade& upgrade, std::shared_ptr<Engine> engine);

// Serves one WebSocket connection until it ends.
boost::asio::awaitable<void> handle_socket(WebSocketStream socket, std::shared_ptr<Engine> engine);

}  // namespace kestrovan
