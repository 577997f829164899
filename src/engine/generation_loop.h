#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "api/stream_records.h"
#include "engine/error.h"
#include "engine/llama_backend.h"
#include "engine/shared_state.h"
#include "engine/token_queue.h"
#include "engine/warm_contexts.h"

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

// The processors this process may run on (its CPU affinity), or nullopt when
// the system cannot tell.
std::optional<int> available_processors();

// Threads for decoding one token: one processor is left to the rest of the
// service; at least 1, and 4 when the processor count is unknown.
int generation_threads(std::optional<int> processors);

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

// The prompt's tokens as sent, control-token markers parsed; none when the
// prompt cannot be handed to llama.cpp (a NUL byte, or a length beyond int32).
std::vector<llama_token> tokenize_prompt(const llama_vocab* vocab, std::string_view prompt);

// The bytes of one token, control tokens rendered as their text; empty when
// the library cannot render it.
std::string token_bytes(const llama_vocab* vocab, llama_token token);

// The two llama.cpp calls whose failures end a generation with an error value;
// tests replace them to make them fail or to watch what they are given.
struct LlamaCalls {
    std::function<llama_context*(llama_model*, llama_context_params)> create_context =
        llama_init_from_model;
    std::function<std::int32_t(llama_context*, llama_batch)> decode = llama_decode;
};

// Appends the prompt's tokens to `history`, decodes the history from position
// 0 in a fresh context and generates greedily, echoing each non-empty piece on
// standard output and pushing it into the queue, until a stop rule ends the
// generation. Returns the grown history, or "Context init failed", "Batch
// decode failed" or "Final history decode failed" over their cause. Blocks its
// thread: run it on the blocking pool.
Result<TokenHistory> perform_inference(SharedModel model, std::shared_ptr<LlamaBackend> backend,
                                       StreamRequest request, TokenHistory history,
                                       TokenSender sender, const LlamaCalls& calls = {});

// A generation that ended normally, with the context it leaves behind (none
// when a decode of a generated token failed: such a context is not trusted).
struct KeptGeneration {
    TokenHistory history;
    std::optional<WarmContext> warm;
};

// The same generation, answer for answer and log line for log line, but
// starting from `warm` when it holds a context of this model with the same
// thread counts: the positions that `reusable_prefix` allows are kept and only
// the rest of the history is decoded. A warm context that cannot be used is
// freed and a fresh one created. On failure the context is freed.
Result<KeptGeneration> perform_inference_keeping_context(SharedModel model,
                                                         std::shared_ptr<LlamaBackend> backend,
                                                         StreamRequest request,
                                                         TokenHistory history, TokenSender sender,
                                                         std::optional<WarmContext> warm,
                                                         const LlamaCalls& calls = {});

}  // namespace kestrovan
