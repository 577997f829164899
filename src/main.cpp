// The process entry: arguments and environment in, exit status out.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/activity_log.h"
#include "host/config.h"
#include "host/startup.h"

int main(int argc, char** argv) {
    kestrovan::hold_standard_descriptors();
    // A write to a peer or pipe that has gone away must fail with an error,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> arguments(argv, argv + argc);
    std::optional<std::string_view> port_value;
    if (const char* port = std::getenv("PORT")) port_value = port;
    std::optional<std::string_view> allowed_origins_value;
    if (const char* origins =
            std::getenv(std::string(kestrovan::kAllowedOriginsVariable).c_str())) {
        allowed_origins_value = origins;
    }
    return kestrovan::run_service(arguments, port_value, allowed_origins_value);
}
