// WebSocket frames written and parsed byte by byte, for tests that speak the protocol raw.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/raw_connection.h"

namespace kestrovan::testing {

enum Opcode : std::uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

using MaskKey = std::array<unsigned char, 4>;

// A frame header as RFC 6455 section 5.2 lays it out, with the length in its
// shortest form. Without a mask key the frame is unmasked.
std::string frame_header(std::uint8_t opcode, bool fin, std::uint64_t payload_size,
                         std::optional<MaskKey> mask = MaskKey{0x12, 0x34, 0x56, 0x78});

// A whole client frame, its payload masked with `mask` (or not masked).
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                         std::optional<MaskKey> mask = MaskKey{0x12, 0x34, 0x56, 0x78});

struct ServerFrame {
    std::uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    std::string payload;
};

// The next frame the server sent, or nullopt when the connection ends first.
std::optional<ServerFrame> read_server_frame(RawConnection& connection);

// A well-formed upgrade request for GET "/api/stream" with the RFC 6455
// sample key, plus `extra_headers` (each ending in CRLF).
std::string upgrade_request(std::string_view extra_headers = {});

}  // namespace kestrovan::testing
