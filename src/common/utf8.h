// The rules of well-formed UTF-8, shared by every reader and writer of text.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrovan {

// The length of the well-formed UTF-8 character at the start of `bytes`, or 0
// when it does not start with one (invalid, truncated or empty).
std::size_t utf8_character_length(std::string_view bytes);

// Whether all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace kestrovan
