// The listener: accepted connections send small writes at once (no Nagle delay).
#include "http/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrovan {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// Every piece of an answer is a small write of its own and must leave at
// once, without waiting for the client's acknowledgement of the one before
// (Nagle's algorithm): each accepted connection has TCP_NODELAY set.
TEST(Listener, AcceptedConnectionsSendSmallWritesAtOnce) {
    net::io_context io;
    boost::system::error_code error;
    tcp::acceptor acceptor = bind_loopback_listener(io, 0, error);
    ASSERT_FALSE(error) << error.message();
    const auto port = acceptor.local_endpoint().port();
    std::optional<bool> no_delay;
    net::co_spawn(io,
                  accept_forever(std::move(acceptor),
                                 [&](tcp::socket socket) -> net::awaitable<void> {
                                     tcp::no_delay option;
                                     boost::system::error_code ec;
                                     socket.get_option(option, ec);
                                     if (!ec) no_delay = option.value();
                                     io.stop();
                                     co_return;
                                 }),
                  net::detached);
    tcp::socket client(io);
    client.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), error);
    ASSERT_FALSE(error) << error.message();
    // The bound only turns a hang into a failure.
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(no_delay) << "no connection was accepted";
    EXPECT_TRUE(*no_delay);
}

}  // namespace
}  // namespace kestrovan
