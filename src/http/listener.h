// The listening socket on 127.0.0.1 and the loop that accepts connections.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kestrovan {

// Binds a non-blocking, close-on-exec IPv4 listener with address reuse on
// 127.0.0.1:port and a backlog of 128. On failure `error` holds the system error.
boost::asio::ip::tcp::acceptor bind_loopback_listener(boost::asio::io_context& io,
                                                      std::uint16_t port,
                                                      boost::system::error_code& error);

using ConnectionHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// Accepts connections for ever, each served by `handler` on a strand of its
// own, with TCP_NODELAY set (small writes are sent at once). An error that concerns only one
// connection is passed over at once; after any other (no file descriptors left, say) it waits a
// second.
boost::asio::awaitable<void> accept_forever(boost::asio::ip::tcp::acceptor acceptor,
                                            ConnectionHandler handler);

}  // namespace kestrovan
