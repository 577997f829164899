// Where a history's tokens go: the cut, the calls of its decode, the prefix a kept slot keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <llama.h>

#include "engine/llama_calls.h"

namespace kestrovan {

// A history longer than kHistoryLimit after the prompt is appended keeps only
// its last kKeptHistory tokens; with the position limit this leaves at least
// 2048 positions for generation, all below the positions of a slot.
inline constexpr std::size_t kHistoryLimit = 6144;
inline constexpr std::size_t kKeptHistory = 4096;
inline constexpr llama_pos kPositionLimit = 8192;
// The most tokens of one call of a history decode, and the context's ubatch
// size: every call is one whole ubatch at the same place in the history
// whatever else runs, so the other slots take a step between two calls, and
// a call cut short leaves whole calls behind it.
inline constexpr std::int32_t kHistoryCall = 512;
// History calls of fewer tokens than this may share one decode with other
// slots' calls where steps may share one: each of their rows takes the
// attention kernel of a step's row, which sums a row alone in fixed chunks of
// cells. A call of 64 rows or more of one sequence takes ggml's tiled kernel.
inline constexpr std::size_t kSharedCallLimit = 64;

// Keeps only the last kKeptHistory tokens of a history longer than kHistoryLimit.
void cut_history(TokenHistory& history);

// The sizes of the calls in which the tokens `reused` … `length` − 1 of a
// history are decoded. Calls end at multiples of kHistoryCall counted from
// position 0, so a decode that starts after a reused prefix splits the rest
// exactly as a decode of the whole history would.
std::vector<std::size_t> history_call_sizes(std::size_t length, std::size_t reused = 0);

// How many leading positions of a kept slot a generation of `history` may
// keep: the longest prefix shared with `prefilled`, rounded down to a multiple
// of the context's `ubatch` size, and short of the last history token, which
// must be decoded for its logits. llama.cpp computes each ubatch on its own
// and the numbers depend on where ubatches start; a kept prefix made of whole
// ubatches at the same positions is therefore bit for bit what a decode of
// the whole history computes.
std::size_t reusable_prefix(const TokenHistory& prefilled, const TokenHistory& history,
                            std::size_t ubatch);

}  // namespace kestrovan
