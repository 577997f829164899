#include "support/in_process_server.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/http_connection.h"
#include "http/listener.h"

namespace kestrovan::testing {

namespace net = boost::asio;

std::shared_ptr<LlamaBackend> shared_test_backend() {
    static const std::shared_ptr<LlamaBackend> backend = [] {
        auto result = LlamaBackend::init();
        if (!result) throw std::runtime_error("llama.cpp backend: " + result.error().chain());
        return std::move(result).value();
    }();
    return backend;
}

std::shared_ptr<AppState> make_test_state(std::string model_path) {
    return std::make_shared<AppState>(AppState{std::make_shared<ModelSlot>(), std::move(model_path),
                                               shared_test_backend(),
                                               std::make_shared<SessionMap>()});
}

InProcessServer::InProcessServer(std::shared_ptr<AppState> state) : state_(std::move(state)) {
    boost::system::error_code error;
    auto acceptor = bind_loopback_listener(io_, 0, error);
    if (error) throw std::runtime_error("bind: " + error.message());
    port_ = acceptor.local_endpoint().port();
    net::co_spawn(io_,
                  accept_forever(std::move(acceptor),
                                 [state = state_](net::ip::tcp::socket socket) {
                                     return serve_http_connection(std::move(socket), state);
                                 }),
                  net::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

InProcessServer::~InProcessServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

}  // namespace kestrovan::testing
