// Whether steps may share one decode: a self-check on the loaded model in the scheduler's context.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <llama.h>

namespace kestrovan {

// Positions per slot in the context the self-check runs in: a row whose
// conversation holds more than 512 cells (the span at which ggml's attention
// kernels choose another path; the cache pads a span to 256 cells, so 768 are
// attended), with its step.
inline constexpr std::uint32_t kCheckPositions = 768;

// What the self-check found.
enum class StepCheck {
    same,    // every batched row held the numbers of the same step decoded alone
    differ,  // some row did not
    failed,  // a decode of the check failed: nothing was shown
};

// The log line when the check finds a difference, and when it cannot be made.
inline constexpr std::string_view kStepsDifferLine =
    "Batched steps differ from single steps on this machine; each client's step is decoded "
    "alone.";
inline constexpr std::string_view kStepsUncheckedLine =
    "Batched steps could not be checked on this machine; each client's step is decoded alone.";

// The numbers of rows the check steps together with `sequences` sequences:
// 2 to 8 (every remainder of four, alone and beside a group of four) and the
// four largest up to `sequences`, so that every remainder is seen once more
// at the sizes a full context steps with. Never more than `sequences`.
std::vector<std::int32_t> checked_step_sizes(std::int32_t sequences);

// Whether a step of several sequences in one llama_decode gives each sequence
// bit for bit the logits of its step decoded alone, in `context` as it is
// made (its model, threads, cache and attention settings), on this machine.
// Which kernels a decode takes depends on the weight types and shapes, the
// instruction set, how many rows the decode holds (the CPU backend's
// repacked matrices take one kernel for groups of four rows and another for
// the rest) and how many cells a row attends to, so the answer is measured,
// not predicted.
//
// What it compares is what the scheduler's decodes rest on:
//  - a history call (one sequence, its first call of 8 rows) made in one
//    slot, and again in another while the other slots hold conversations: the
//    logits of its last row, from which a first token is sampled, are the
//    same whichever slot a conversation is decoded in and whatever is beside it,
//    and the same when the call is made in two slots in one decode, as the
//    short history calls of newcomers share one (kSharedCallLimit);
//  - steps of every size in checked_step_sizes: each row of a batched step
//    (a token of its own) against the same row decoded alone. One row
//    attends to a conversation of more than 512 cells (its cache is a copy of
//    the short history's, repeated, so that it costs no decode), the others
//    to the short history; the steps of odd sizes leave the long row out, so
//    that steps with and without a long span beside short ones are both seen.
// History calls are never compared with decodes of the same tokens in other
// calls: the scheduler makes every call of a history at the same place
// (history_layout.h), alone in its decode or beside other short calls only,
// whatever else runs.
//
// The context needs kCheckPositions positions per sequence and an empty
// memory; it is emptied again afterwards. With one sequence no step is shared
// and no slot differs from another: same. Its cost is the rows it decodes:
// 4 × 8 for the history calls, one per slot alone, and the sum of the step
// sizes (58 rows with 6 slots, 141 with 16).
StepCheck check_batched_steps(llama_context* context);

// The saved cache of one sequence (llama_state_seq_get_data) with its cells
// repeated until it holds `cells` of them, at positions 0 … cells − 1: the
// data to restore into a sequence (llama_state_seq_set_data) for a long
// conversation that was never decoded. Empty when the saved data is not laid
// out as this llama.cpp writes it (its magic number, one stream with cells, a
// key and a value row per cell and layer, values not transposed).
std::vector<std::uint8_t> repeated_cells(std::span<const std::uint8_t> saved, std::uint32_t cells);

}  // namespace kestrovan
