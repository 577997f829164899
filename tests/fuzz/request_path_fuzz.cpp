// Feeds arbitrary bytes to the HTTP layer as one client's whole traffic on a
// connection: request heads, bodies, pipelined requests, upgrades and
// whatever follows them. The connection must end once the client has
// half-closed, and every answer must be one the service can give.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_state.h"
#include "support/single_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto outcome =
        kestrovan::testing::serve_single_connection(kestrovan::fuzzing::fuzz_state(), input);
    if (auto fault = kestrovan::testing::find_exchange_fault(outcome, false)) {
        std::fprintf(stderr, "%s\n", fault->c_str());
        std::abort();
    }
    return 0;
}
