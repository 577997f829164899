// Standard error for the messages of the libraries the service uses: written by a thread of its
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovan {

// What standard error holds while nobody reads it. llama.cpp writes a few
// hundred lines when it loads a model or makes a context, and nothing per
// step, so this covers many loads.
inline constexpr std::size_t kStandardErrorBuffer = std::size_t{256} << 10;

// Hands `text` over to the writer of standard error and returns at once. An
// editor that spawns the service with piped standard error and never reads
// it would otherwise stop the thread that makes a context in the middle of
// llama.cpp's messages. When nobody reads, whole messages are dropped and one
// line says how many bytes were lost.
void write_standard_error(std::string_view text);

// The line that takes the place of dropped messages.
std::string standard_error_dropped_line(std::uint64_t dropped_bytes);

}  // namespace kestrovan
