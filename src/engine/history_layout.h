// Where a history's tokens go: the cut, the chunks of its decode, the prefix a kept context keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <llama.h>

#include "engine/engine.h"

namespace kestrovan {

// A history longer than kHistoryLimit after the prompt is appended keeps only
// its last kKeptHistory tokens; with the position limit this leaves at least
// 2048 positions for generation, all below the context size.
inline constexpr std::size_t kHistoryLimit = 6144;
inline constexpr std::size_t kKeptHistory = 4096;
inline constexpr std::uint32_t kContextSize = 12288;
inline constexpr llama_pos kPositionLimit = 8192;
// The one batch's capacity and the chunk size of the history decode; it equals
// the context's default n_batch, which a chunk must never exceed.
inline constexpr std::int32_t kBatchCapacity = 2048;

// Keeps only the last kKeptHistory tokens of a history longer than kHistoryLimit.
void cut_history(TokenHistory& history);

// The sizes of the chunks in which the tokens `reused` … `length` − 1 of a
// history are decoded. Chunks end at multiples of 2048 counted from position
// 0, so a decode that starts after a reused prefix splits the rest exactly as
// a decode of the whole history would.
std::vector<std::size_t> history_chunk_sizes(std::size_t length, std::size_t reused = 0);

// How many leading positions of a kept context a generation of `history` may
// keep: the longest prefix shared with `prefilled`, rounded down to a multiple
// of the context's `ubatch` size, and short of the last history token, which
// must be decoded for its logits. llama.cpp splits each chunk into ubatches
// of that size and the numbers it computes depend on that split; a kept
// prefix made of whole ubatches at the same positions is therefore bit for
// bit what a decode of the whole history computes.
std::size_t reusable_prefix(const TokenHistory& prefilled, const TokenHistory& history,
                            std::size_t ubatch);

}  // namespace kestrovan
