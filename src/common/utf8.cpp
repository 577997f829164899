// The rules of well-formed UTF-8, shared by every reader and writer of text.
#include "common/utf8.h"

namespace kestrovan {

// Decodes and encodes UTF-8 one character at a time, keeping no state between calls.
// read_utf8_character takes the length and second-byte range from utf8_lead and checks the bytes
// that follow against them; is_valid_utf8 repeats this until the input is used up. append_utf8
// goes the other way.
Utf8Lead utf8_lead(std::uint8_t byte) {
    if (byte <= 0x7F) return {1};
    if (byte >= 0xC2 && byte <= 0xDF) return {2};
    if (byte >= 0xE0 && byte <= 0xEF) {
        return {3, static_cast<std::uint8_t>(byte == 0xE0 ? 0xA0 : 0x80),
                static_cast<std::uint8_t>(byte == 0xED ? 0x9F : 0xBF)};
    }
    if (byte >= 0xF0 && byte <= 0xF4) {
        return {4, static_cast<std::uint8_t>(byte == 0xF0 ? 0x90 : 0x80),
                static_cast<std::uint8_t>(byte == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

Utf8Character read_utf8_character(std::string_view bytes) {
    if (bytes.empty()) return {0, 0};
    const Utf8Lead lead = utf8_lead(static_cast<std::uint8_t>(bytes[0]));
    if (lead.length == 0) return {0, 0};
    // Bytes are examined in order, so a byte that breaks the character is
    // reported even when the bytes would also have ended too early.
    for (std::size_t i = 1; i < lead.length; ++i) {
        // E2 82 alone stops here with {0, 2}, the input's size, while E2 41 fails the range check
        // below with {0, 1}.
        if (i == bytes.size()) return {0, i};
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        const std::uint8_t min = i == 1 ? lead.second_min : 0x80;
        const std::uint8_t max = i == 1 ? lead.second_max : 0xBF;
        if (byte < min || byte > max) return {0, i};
    }
    return {lead.length, 0};
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t length = read_utf8_character(bytes).length;
        // Without this return a malformed byte would remove nothing and the loop would never end.
        if (length == 0) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

// Surrogate pairs must be combined first: D800 alone would become ED A0 80, which
// read_utf8_character rejects.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        // The top 4 bits go into the lead byte, then 6 into each following one: U+20AC becomes E2
        // 82 AC.
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace kestrovan
