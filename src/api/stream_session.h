#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/http_response.h"
#include "api/websocket_stream.h"
#include "api/websocket_upgrade.h"
#include "host/app_state.h"

namespace kestrovan {

// A session that takes over an upgraded connection and serves it to its end.
using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocketStream)>;

// The answer to an upgrade request of GET "/api/stream" that passed the
// checks: the 101, and the session to start once the HTTP layer has sent it
// and handed the connection over.
struct UpgradeAnswer {
    HttpResponse response;
    WebSocketSession session;
};

UpgradeAnswer stream_handler(const WebSocketUpgrade& upgrade, std::shared_ptr<AppState> state);

// Serves one WebSocket connection until it ends.
boost::asio::awaitable<void> handle_socket(WebSocketStream socket, std::shared_ptr<AppState> state);

}  // namespace kestrovan
