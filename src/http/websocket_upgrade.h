// Checks a request to open a WebSocket and writes the answer that accepts it.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/message.hpp>

#include "http/http_response.h"

namespace kestrovan {

using HttpRequestHead = boost::beast::http::request_header<>;

// An upgrade request that passed every check, with what the 101 answer needs.
struct WebSocketUpgrade {
    std::string key;  // the first "sec-websocket-key" value, as sent
};

// The checks of an upgrade request to GET "/api/stream", in order; the first
// that fails decides the answer (405, 400 for the four header checks, 426 when
// the connection cannot be handed over, which needs HTTP/1.1). Only the first
// value of a repeated header counts. These are deliberately looser than
// Beast's own accept checks: no Host header needed, "upgrade" matched as a
// substring, the key's form not checked.
std::variant<WebSocketUpgrade, HttpResponse> check_websocket_upgrade(const HttpRequestHead& head);

// The Sec-WebSocket-Accept value of RFC 6455 section 4.2.2 for `key`.
std::string websocket_accept_value(std::string_view key);

// 101 with "connection: upgrade", "upgrade: websocket" and the accept value;
// never a subprotocol or an extension.
HttpResponse switching_protocols_response(const WebSocketUpgrade& upgrade);

}  // namespace kestrovan
