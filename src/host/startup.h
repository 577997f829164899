// The whole life of the service: configuration, llama.cpp, the engine, the routes, the listener.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrovan {

// The whole life of the service: reads the configuration, initialises
// llama.cpp, binds 127.0.0.1 and serves until the process is killed. Returns
// only on a start-up failure, with the process's exit status (1, or 101 when
// the runtime cannot be created), after writing the error to standard error.
// `port_value` and `allowed_origins_value` are the values of PORT and
// KESTROVAN_ALLOWED_ORIGINS, nullopt when unset.
int run_service(std::span<const std::string> arguments, std::optional<std::string_view> port_value,
                std::optional<std::string_view> allowed_origins_value = std::nullopt);

}  // namespace kestrovan
