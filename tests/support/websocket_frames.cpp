// WebSocket frames written and parsed byte by byte, for tests that speak the protocol raw.
#include "support/websocket_frames.h"

namespace kestrovan::testing {

// Builds client frames and the upgrade request as raw bytes, and parses the server's frames from a
// connection. client_frame appends the masked payload to what frame_header writes, while
// read_server_frame reads in wire order: two fixed bytes, extended length, mask key, payload. A
// short read at any step gives nullopt. The fin, opcode and mask bits are reported, not judged, so
// that a caller can check them.
std::string frame_header(std::uint8_t opcode, bool fin, std::uint64_t payload_size,
                         std::optional<MaskKey> mask) {
    std::string header;
    header += static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f));
    const unsigned char mask_bit = mask ? 0x80 : 0x00;
    // The seven length bits hold sizes up to 125; 126 and 127 announce a 2-byte or 8-byte
    // big-endian length. A size of 300 is written as 126, 0x01, 0x2c.
    if (payload_size < 126) {
        header += static_cast<char>(mask_bit | payload_size);
    } else if (payload_size <= 0xffff) {
        header += static_cast<char>(mask_bit | 126);
        for (int shift = 8; shift >= 0; shift -= 8) {
            header += static_cast<char>((payload_size >> shift) & 0xff);
        }
    } else {
        header += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            header += static_cast<char>((payload_size >> shift) & 0xff);
        }
    }
    if (mask) header.append(reinterpret_cast<const char*>(mask->data()), mask->size());
    return header;
}

std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin,
                         std::optional<MaskKey> mask) {
    std::string frame = frame_header(opcode, fin, payload.size(), mask);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Without a mask the key byte is 0, and XOR with 0 leaves the payload as it is.
        const unsigned char key = mask ? (*mask)[i % 4] : 0;
        frame += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key);
    }
    return frame;
}

std::optional<ServerFrame> read_server_frame(RawConnection& connection) {
    const auto start = connection.read_exact(2);
    if (!start) return std::nullopt;
    ServerFrame frame;
    const auto byte0 = static_cast<unsigned char>((*start)[0]);
    const auto byte1 = static_cast<unsigned char>((*start)[1]);
    frame.fin = (byte0 & 0x80) != 0;
    frame.opcode = byte0 & 0x0f;
    frame.masked = (byte1 & 0x80) != 0;
    std::uint64_t size = byte1 & 0x7f;
    if (size >= 126) {
        const auto extended = connection.read_exact(size == 126 ? 2 : 8);
        if (!extended) return std::nullopt;
        // The marker is not part of the length, so it is cleared before the bytes are folded in:
        // 0x01, 0x2c gives 1 * 256 + 44 = 300.
        size = 0;
        // The cast keeps a byte of 0x80 or more from being sign-extended over the higher bits
        // where char is signed.
        for (char c : *extended) size = (size << 8) | static_cast<unsigned char>(c);
    }
    std::string key;
    if (frame.masked) {
        const auto read = connection.read_exact(4);
        if (!read) return std::nullopt;
        key = *read;
    }
    auto payload = connection.read_exact(static_cast<std::size_t>(size));
    if (!payload) return std::nullopt;
    if (frame.masked) {
        for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= key[i % 4];
    }
    frame.payload = std::move(*payload);
    return frame;
}

std::string upgrade_request(std::string_view extra_headers) {
    std::string request =
        "GET /api/stream HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"
        "Connection: Upgrade\r\n"
        "Upgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    request += extra_headers;
    // The empty line ends the request head, so the extra headers have to come before it.
    request += "\r\n";
    return request;
}

}  // namespace kestrovan::testing
