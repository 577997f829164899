// Opens a WebSocket session with a valid upgrade request and then sends
// frames made from the input (websocket_traffic: frame records, or raw bytes
// with an odd first byte). The session must end once the client has
// half-closed, and the server must send only whole, well-formed frames.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_state.h"
#include "support/single_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto outcome = kestrovan::testing::serve_single_connection(
        kestrovan::fuzzing::fuzz_state(), kestrovan::testing::websocket_traffic(input));
    if (auto fault = kestrovan::testing::find_exchange_fault(outcome, true)) {
        std::fprintf(stderr, "%s\n", fault->c_str());
        std::abort();
    }
    return 0;
}
