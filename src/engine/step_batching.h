// Whether steps may share one decode: a self-check on the loaded model in the scheduler's context.
#pragma once

#include <cstdint>
#include <string_view>

#include <llama.h>

namespace kestrovan {

// Positions per slot in the context the self-check runs in: the check's
// history and steps, with room to spare.
inline constexpr std::uint32_t kCheckPositions = 256;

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

// Whether a step of several sequences in one llama_decode gives each sequence
// bit for bit the logits of its step decoded alone, in `context` as it is
// made (its model, threads, cache and attention settings), on this machine.
// Which kernels a decode takes depends on the weight types and shapes, the
// instruction set, and how many rows the decode holds (the CPU backend's
// repacked matrices take one kernel for groups of four rows and another for
// one), so the answer is measured, not predicted.
//
// Every sequence of the context (llama_n_seq_max) gets a short history of
// its own; then a few steps are decoded, each first for one sequence at a
// time and then for all of its sequences in one decode, once with every
// sequence and once with three fewer (another remainder of four), and every
// logit is compared. The context's memory must be empty; it is emptied again
// afterwards. With one sequence there is nothing to compare: same.
StepCheck check_batched_steps(llama_context* context);

}  // namespace kestrovan
