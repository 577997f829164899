// The rules of well-formed UTF-8, shared by every reader and writer of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovan {

// What a byte promises when it starts a character: how many bytes the
// character has (0 when no character can start with it: a continuation byte,
// C0, C1 or F5 to FF) and the range its second byte must fall in. The range is
// narrower after E0, ED, F0 and F4, which rules out overlong forms, encoded
// surrogates and values above U+10FFFF; every later byte is 80 to BF.
struct Utf8Lead {
    std::size_t length = 0;
    std::uint8_t second_min = 0x80;
    std::uint8_t second_max = 0xBF;
};

Utf8Lead utf8_lead(std::uint8_t byte);

// The character at the start of a byte string, or where it breaks.
struct Utf8Character {
    // The length of the well-formed character at the start; 0 when there is
    // none.
    std::size_t length = 0;
    // When there is none: the index of the first byte that cannot belong to
    // the character (0 for a byte that cannot start one), or the size of the
    // bytes when they end before the character does (truncated, or empty).
    std::size_t break_at = 0;
};

Utf8Character read_utf8_character(std::string_view bytes);

// Whether all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends `code_point` (at most U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// UTF-16 surrogates: a high one (D800 to DBFF) followed by a low one (DC00 to
// DFFF) stands for one code point above U+FFFF.
constexpr bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
constexpr std::uint32_t combine_surrogates(std::uint32_t high, std::uint32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace kestrovan
