// The real HTTP layer and route table served in the test process, on a port the system chose.
#include "support/in_process_server.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host/routes.h"
#include "http/http_connection.h"
#include "http/listener.h"

namespace kestrovan::testing {

namespace net = boost::asio;

InProcessServer::InProcessServer(std::shared_ptr<Engine> engine, OriginPolicy origins)
    : engine_(std::move(engine)) {
    boost::system::error_code error;
    auto acceptor = bind_loopback_listener(io_, 0, error);
    if (error) throw std::runtime_error("bind: " + error.message());
    port_ = acceptor.local_endpoint().port();
    net::co_spawn(io_,
                  accept_forever(std::move(acceptor),
                                 [routes = route_table(engine_, std::move(origins))](
                                     net::ip::tcp::socket socket) {
                                     return serve_http_connection(std::move(socket), routes);
                                 }),
                  net::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

InProcessServer::~InProcessServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

}  // namespace kestrovan::testing
