// One generation: the history decoded (keeping what a kept context holds), then greedy sampling.
#pragma once

#include <optional>
#include <string_view>

#include "engine/engine.h"
#include "engine/error.h"
#include "engine/token_queue.h"
#include "engine/warm_contexts.h"

namespace kestrovan {

// Threads for decoding one token: one processor is left to the rest of the
// service; at least 1, and 4 when the processor count is unknown.
int generation_threads(std::optional<int> processors);

// A generation that ended normally, with the context it leaves behind (none
// when a decode of a generated token failed: such a context is not trusted).
struct KeptGeneration {
    TokenHistory history;
    std::optional<WarmContext> warm;
};

// Appends the prompt's tokens to `history`, decodes the history from position
// 0 and generates greedily, echoing each non-empty piece on standard output and
// pushing it into the queue, until a stop rule ends the generation. When `warm`
// holds a context of this model with the same thread counts, the positions
// that `reusable_prefix` allows are kept and only the rest of the history is
// decoded; the answer is bit for bit the same. A warm context that cannot be
// used is freed and a fresh one created.
//
// The generation also stops once the queue's receiver has gone away, within
// one step of the engine: a push fails, or llama.cpp's abort callback stops
// the decode under way between two nodes of its graph, in the history decode
// as well ("Client disconnected during generation." either way). Stopped
// before the first piece, the returned history is the stored one with the
// prompt appended (cut as usual), and the context comes back with the
// positions decoded in whole ubatches so far as the ones it may keep.
//
// Returns the grown history with the context to keep, or "Context init
// failed", "Batch decode failed" or "Final history decode failed" over their
// cause (the context is freed then). Blocks its thread: run it on the blocking
// pool.
Result<KeptGeneration> perform_inference(SharedModel model, std::string_view prompt,
                                         TokenHistory history, TokenSender sender,
                                         std::optional<WarmContext> warm, const LlamaCalls& calls);

}  // namespace kestrovan
