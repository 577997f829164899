#include "api/stream_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "host/activity_log.h"

namespace kestrovan {

namespace net = boost::asio;
namespace beast = boost::beast;

UpgradeAnswer stream_handler(const WebSocketUpgrade& upgrade, std::shared_ptr<AppState> state) {
    return UpgradeAnswer{switching_protocols_response(upgrade),
                         [state = std::move(state)](WebSocketStream socket) {
                             return handle_socket(std::move(socket), state);
                         }};
}

// Until the inference job is wired in, the session reads and drops messages.
net::awaitable<void> handle_socket(WebSocketStream socket, std::shared_ptr<AppState> state) {
    log_info("New client connected");
    beast::flat_buffer message;
    for (;;) {
        const auto [ec, n] = co_await socket.async_read(message, net::as_tuple(net::use_awaitable));
        if (ec) break;
        message.consume(n);
    }
    state.reset();
}

}  // namespace kestrovan
