// A WebSocket client of "/api/stream" for the end-to-end tests.
#include "support/stream_client.h"

namespace kestrovan::testing {

// Upgrades its connection while being constructed, then sends and reads single frames over it. A
// failed send, a missing response or any status but 101 leaves upgraded_ false.
StreamClient::StreamClient(std::uint16_t port, std::chrono::milliseconds patience)
    : connection_(port, patience) {
    if (!connection_.send(upgrade_request())) return;
    const auto response = connection_.read_response();
    upgraded_ = response && response->result_int() == 101;
}

bool StreamClient::send(std::uint8_t opcode, std::string_view payload) {
    return connection_.send(client_frame(opcode, payload));
}

std::optional<std::vector<std::string>> StreamClient::read_answer() {
    std::vector<std::string> payloads;
    for (;;) {
        std::optional<ServerFrame> frame = next_frame();
        if (!frame || frame->opcode != kText || !frame->fin || frame->masked) return std::nullopt;
        payloads.push_back(std::move(frame->payload));
        if (is_final_record(payloads.back())) return payloads;
    }
}

bool is_final_record(std::string_view payload) {
    // This matches the text's end and parses no JSON, so done must be the last key, after a comma
    // and without spaces: {"a":1,"done":true} matches, {"done":true} alone does not.
    return payload.ends_with(",\"done\":true}");
}

}  // namespace kestrovan::testing
