// The listening socket on 127.0.0.1 and the loop that accepts connections.
#include "http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrovan {

namespace net = boost::asio;
using net::ip::tcp;

tcp::acceptor bind_loopback_listener(net::io_context& io, std::uint16_t port,
                                     boost::system::error_code& error) {
    tcp::acceptor acceptor(io);
    const auto fail = [&](int fd) {
        error.assign(errno, boost::system::system_category());
        if (fd >= 0) ::close(fd);
        return tcp::acceptor(io);
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fd);
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(fd);
    if (::listen(fd, 128) != 0) return fail(fd);
    acceptor.assign(tcp::v4(), fd, error);
    if (error) ::close(fd);
    return acceptor;
}

namespace {

bool concerns_only_this_connection(const boost::system::error_code& error) {
    return error == net::error::connection_refused || error == net::error::connection_aborted ||
           error == net::error::connection_reset;
}

}  // namespace

net::awaitable<void> accept_forever(tcp::acceptor acceptor, ConnectionHandler handler) {
    auto executor = acceptor.get_executor();
    net::steady_timer pause(executor);
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(net::make_strand(executor),
                                                              net::as_tuple(net::use_awaitable));
        if (error) {
            if (!concerns_only_this_connection(error)) {
                pause.expires_after(std::chrono::seconds(1));
                co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            }
            continue;
        }
        // Every piece of an answer is one small frame and leaves at once:
        // without this, Nagle's algorithm holds each small write until the
        // client has acknowledged the one before, which a client that delays
        // its acknowledgements does for tens of milliseconds.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection_executor = socket.get_executor();
        net::co_spawn(connection_executor, handler(std::move(socket)), net::detached);
    }
}

}  // namespace kestrovan
