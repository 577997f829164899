// Quotes text for log lines and error messages, escaping what would break them.
#include "common/quoted_text.h"

#include <cstdint>
#include <cstdio>

#include "common/utf8.h"

namespace kestrovan {

namespace {

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t value,
                       const char* suffix) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%s%x%s", prefix, value, suffix);
    out += digits;
}

// The code point of a well-formed two-byte UTF-8 character.
std::uint32_t two_byte_code_point(std::string_view character) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(character[0]) & 0x1F) << 6) |
           (static_cast<std::uint8_t>(character[1]) & 0x3F);
}

}  // namespace

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const std::size_t length = read_utf8_character(text).length;
        if (length == 0) {
            // A path need not be UTF-8, but the quoted form goes into log lines
            // and into messages sent to clients as text, so a stray byte is
            // written as an escape instead.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<std::uint8_t>(text[0]));
            out += escape;
            text.remove_prefix(1);
            continue;
        }
        const std::string_view character = text.substr(0, length);
        text.remove_prefix(length);
        if (length == 2 && two_byte_code_point(character) <= 0x9F) {
            // C1 control characters
            append_hex_escape(out, "\\u{", two_byte_code_point(character), "}");
            continue;
        }
        if (length > 1) {
            out += character;
            continue;
        }
        const char c = character[0];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    append_hex_escape(out, "\\u{", static_cast<unsigned char>(c), "}");
                } else {
                    out.push_back(c);
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace kestrovan
