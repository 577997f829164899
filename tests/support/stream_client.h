// A WebSocket client of "/api/stream" for the end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_connection.h"
#include "support/websocket_frames.h"

namespace kestrovan::testing {

// A WebSocket client of GET "/api/stream" that handles the frames itself, so
// that a test sees every message the service sends as the frame it came in.
class StreamClient {
  public:
    explicit StreamClient(std::uint16_t port,
                          std::chrono::milliseconds patience = std::chrono::seconds(60));

    // Whether the service answered the upgrade with 101.
    bool upgraded() const { return upgraded_; }

    bool send_text(std::string_view text) { return send(kText, text); }
    bool send(std::uint8_t opcode, std::string_view payload);

    std::optional<ServerFrame> next_frame() { return read_server_frame(connection_); }

    // The payloads of the text messages up to and including the first whose
    // record has done true. Nullopt when the connection ends first or a frame
    // arrives that is not a whole, unmasked text message.
    std::optional<std::vector<std::string>> read_answer();

    RawConnection& connection() { return connection_; }

  private:
    RawConnection connection_;
    bool upgraded_ = false;
};

// Whether a record sent by the service has done true.
bool is_final_record(std::string_view payload);

}  // namespace kestrovan::testing
