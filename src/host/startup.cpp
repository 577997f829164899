// The whole life of the service: configuration, llama.cpp, the engine, the routes, the listener.
#include "host/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/activity_log.h"
#include "common/quoted_text.h"
#include "common/standard_error.h"
#include "engine/engine.h"
#include "host/config.h"
#include "host/routes.h"
#include "http/http_connection.h"
#include "http/listener.h"

namespace kestrovan {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// The asynchronous runtime: an io_context whose worker threads serve the
// connections. Blocking work has a pool of its own (engine/blocking_pool.h).
struct Runtime {
    net::io_context io{static_cast<int>(worker_count())};

    static unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

    [[noreturn]] void run_forever() {
        std::vector<std::jthread> workers;
        for (unsigned i = 1; i < worker_count(); ++i) workers.emplace_back([this] { run(); });
        run();
        // run() only returns when the io_context is stopped, which nothing does.
        std::terminate();
    }

    void run() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
                // A fault escaping one connection's coroutine must not end
                // the worker thread; the connection itself is already lost.
            }
        }
    }
};

// Through the writer of standard error, which never blocks: a standard error
// nobody reads must not keep a failed start-up from ending.
void write_error(const std::string& text) {
    write_standard_error("Error: " + text + "\n");
}

}  // namespace

int run_service(std::span<const std::string> arguments, std::optional<std::string_view> port_value,
                std::optional<std::string_view> allowed_origins_value) {
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::exception& failure) {
        write_standard_error(std::string("Failed building the Runtime: ") + failure.what() + "\n");
        return 101;
    }

    const std::string model_path = choose_model_path(arguments);
    log_info("Target Model Path: " + quote_text(model_path));

    auto origins = choose_origin_policy(allowed_origins_value);
    if (auto* reason = std::get_if<std::string>(&origins)) {
        write_error(*reason);
        return 1;
    }
    OriginPolicy origin_policy = std::get<OriginPolicy>(std::move(origins));
    if (!origin_policy.extra().empty()) {
        std::string entries;
        for (const auto& pattern : origin_policy.extra()) {
            if (!entries.empty()) entries += ", ";
            entries += quote_text(pattern.text());
        }
        log_info("Origins allowed besides the defaults: " + entries);
    }

    auto backend = LlamaBackend::init();
    if (!backend) {
        write_error("Inference backend init failed\n\nCaused by:\n    " +
                    backend.error().message());
        return 1;
    }

    auto engine = std::make_shared<Engine>(std::move(backend).value(), model_path);

    const std::uint16_t port = choose_port(port_value);
    log_info("Production server listening on http://127.0.0.1:" + std::to_string(port));

    boost::system::error_code bind_error;
    tcp::acceptor acceptor = bind_loopback_listener(runtime->io, port, bind_error);
    if (bind_error) {
        // The engine, and with it the llama.cpp backend, is released before the process ends.
        engine.reset();
        write_error(std::string(std::strerror(bind_error.value())) + " (os error " +
                    std::to_string(bind_error.value()) + ")");
        return 1;
    }

    net::co_spawn(
        runtime->io,
        accept_forever(
            std::move(acceptor),
            [routes = route_table(std::move(engine), std::move(origin_policy))](
                tcp::socket socket) { return serve_http_connection(std::move(socket), routes); }),
        net::detached);
    runtime->run_forever();
}

}  // namespace kestrovan
