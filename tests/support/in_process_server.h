// The real HTTP layer and route table served in the test process, on a port the system chose.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/engine.h"
#include "http/origin_policy.h"
#include "http/read_deadline.h"
#include "support/test_engine.h"

namespace kestrovan::testing {

// The HTTP layer serving on 127.0.0.1 at a port the system chose: every
// accepted connection goes to serve_http_connection with the route table of
// `engine` and the origin policy `origins`, its reads bounded by `timeouts`,
// on two runtime threads. Stopped when destroyed.
class InProcessServer {
  public:
    explicit InProcessServer(std::shared_ptr<Engine> engine = make_test_engine(),
                             OriginPolicy origins = OriginPolicy(),
                             HttpTimeouts timeouts = HttpTimeouts());
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;
    ~InProcessServer();

    std::uint16_t port() const { return port_; }
    const std::shared_ptr<Engine>& engine() const { return engine_; }

  private:
    std::shared_ptr<Engine> engine_;
    boost::asio::io_context io_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace kestrovan::testing
