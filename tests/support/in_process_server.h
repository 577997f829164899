#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/llama_backend.h"
#include "host/app_state.h"

namespace kestrovan::testing {

// The llama.cpp backend may be initialised once per process; every
// in-process test of the binary shares this handle.
std::shared_ptr<LlamaBackend> shared_test_backend();

// A fresh state: empty model slot and session map, the given model path.
std::shared_ptr<AppState> make_test_state(std::string model_path = "models/absent.gguf");

// The HTTP layer serving on 127.0.0.1 at a port the system chose: every
// accepted connection goes to serve_http_connection with `state`, on two
// runtime threads. Stopped when destroyed.
class InProcessServer {
  public:
    explicit InProcessServer(std::shared_ptr<AppState> state = make_test_state());
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;
    ~InProcessServer();

    std::uint16_t port() const { return port_; }
    const std::shared_ptr<AppState>& state() const { return state_; }

  private:
    std::shared_ptr<AppState> state_;
    boost::asio::io_context io_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace kestrovan::testing
