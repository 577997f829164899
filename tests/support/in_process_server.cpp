// The real HTTP layer and route table served in the test process, on a port the system chose.
#include "support/in_process_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/blocking_pool.h"
#include "host/routes.h"
#include "http/http_connection.h"
#include "http/listener.h"

namespace kestrovan::testing {

namespace net = boost::asio;

InProcessServer::InProcessServer(std::shared_ptr<Engine> engine, OriginPolicy origins,
                                 HttpTimeouts timeouts)
    : engine_(std::move(engine)) {
    boost::system::error_code error;
    auto acceptor = bind_loopback_listener(io_, 0, error);
    if (error) throw std::runtime_error("bind: " + error.message());
    port_ = acceptor.local_endpoint().port();
    net::co_spawn(io_,
                  accept_forever(std::move(acceptor),
                                 [routes = route_table(engine_, std::move(origins)),
                                  timeouts](net::ip::tcp::socket socket) {
                                     return serve_http_connection(std::move(socket), routes,
                                                                  timeouts);
                                 }),
                  net::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

InProcessServer::~InProcessServer() {
    // Blocking work and the scheduler hand their results back to this
    // runtime, so the runtime lives until none is left: the test's clients
    // are gone by now, so their jobs see that and end. The bound only keeps a
    // stuck job from hanging the test run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while ((!blocking_pool().idle() || !engine_->scheduler.idle()) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

}  // namespace kestrovan::testing
