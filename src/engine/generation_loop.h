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

// The sizes of the chunks in which a history of `length` tokens is decoded.
std::vector<std::size_t> history_chunk_sizes(std::size_t length);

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

}  // namespace kestrovan
