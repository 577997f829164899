#include "engine/generation_loop.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "engine/llama_handles.h"
#include "engine/utf8_decoder.h"
#include "host/activity_log.h"

namespace kestrovan {

namespace {

// A piece that shows either ChatML marker ends the answer: the model has
// started (or closed) a turn of its own.
bool has_stop_marker(std::string_view piece) {
    return piece.find("<|im_end|>") != std::string_view::npos ||
           piece.find("<|im_start|>") != std::string_view::npos;
}

void echo_piece(std::string_view piece) {
    // Under the stream lock, so that a piece never lands inside a log line of
    // another thread; a failed write or flush is ignored.
    flockfile(stdout);
    std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

void cut_history(TokenHistory& history) {
    if (history.size() > kHistoryLimit) {
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kKeptHistory));
    }
}

Error decode_failure(std::int32_t code, std::string outer) {
    return Error::from("llama_decode returned " + std::to_string(code)).wrap(std::move(outer));
}

}  // namespace

std::optional<int> available_processors() {
    // The mask is sized for the machine: a fixed cpu_set_t covers only 1024
    // processors and sched_getaffinity refuses a mask smaller than the kernel's.
    for (int capacity = CPU_SETSIZE; capacity <= (1 << 20); capacity *= 2) {
        cpu_set_t* set = CPU_ALLOC(capacity);
        if (set == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(capacity);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = CPU_COUNT_S(size, set);
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? std::optional<int>(count) : std::nullopt;
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

int generation_threads(std::optional<int> processors) {
    if (!processors) return 4;
    return std::max(1, *processors - 1);
}

std::vector<std::size_t> history_chunk_sizes(std::size_t length, std::size_t reused) {
    std::vector<std::size_t> sizes;
    const auto capacity = static_cast<std::size_t>(kBatchCapacity);
    for (std::size_t first = reused; first < length;) {
        const std::size_t end = std::min(length, (first / capacity + 1) * capacity);
        sizes.push_back(end - first);
        first = end;
    }
    return sizes;
}

std::size_t reusable_prefix(const TokenHistory& prefilled, const TokenHistory& history,
                            std::size_t ubatch) {
    // Chunks end at multiples of 2048; unless ubatches divide them, a multiple
    // of the ubatch size is not where a decode of the whole history splits.
    if (history.empty() || ubatch == 0 || static_cast<std::size_t>(kBatchCapacity) % ubatch != 0)
        return 0;
    const std::size_t limit = std::min(prefilled.size(), history.size() - 1);
    const auto shared = static_cast<std::size_t>(
        std::mismatch(prefilled.begin(), prefilled.begin() + static_cast<std::ptrdiff_t>(limit),
                      history.begin())
            .first -
        prefilled.begin());
    return shared / ubatch * ubatch;
}

std::vector<llama_token> tokenize_prompt(const llama_vocab* vocab, std::string_view prompt) {
    if (prompt.find('\0') != std::string_view::npos ||
        prompt.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return {};
    }
    const auto length = static_cast<std::int32_t>(prompt.size());
    std::vector<llama_token> tokens(
        static_cast<std::size_t>(std::max<std::int32_t>(8, length / 2)));
    std::int32_t count = llama_tokenize(vocab, prompt.data(), length, tokens.data(),
                                        static_cast<std::int32_t>(tokens.size()), false, true);
    if (count < 0) {
        // -count is the number of tokens needed.
        tokens.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(count)));
        count = llama_tokenize(vocab, prompt.data(), length, tokens.data(),
                               static_cast<std::int32_t>(tokens.size()), false, true);
    }
    tokens.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return tokens;
}

std::string token_bytes(const llama_vocab* vocab, llama_token token) {
    std::string bytes(8, '\0');
    std::int32_t length = llama_token_to_piece(vocab, token, bytes.data(), 8, 0, true);
    if (length < 0) {
        bytes.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(length)));
        length = llama_token_to_piece(vocab, token, bytes.data(),
                                      static_cast<std::int32_t>(bytes.size()), 0, true);
    }
    if (length <= 0) return {};
    bytes.resize(std::min(bytes.size(), static_cast<std::size_t>(length)));
    // A NUL byte ends the token's text.
    bytes.resize(std::min(bytes.size(), bytes.find('\0')));
    return bytes;
}

Result<KeptGeneration> perform_inference_keeping_context(
    SharedModel model, [[maybe_unused]] std::shared_ptr<LlamaBackend> backend,
    StreamRequest request, TokenHistory history, TokenSender sender,
    std::optional<WarmContext> warm, const LlamaCalls& calls) {
    const llama_vocab* vocab = llama_model_get_vocab(model.get());

    const std::vector<llama_token> prompt_tokens = tokenize_prompt(vocab, request.prompt);
    history.insert(history.end(), prompt_tokens.begin(), prompt_tokens.end());
    cut_history(history);

    const int threads = generation_threads(available_processors());
    log_info("Initializing context with " + std::to_string(threads) + " threads...");
    llama_context_ptr context;
    std::size_t reused = 0;
    // A kept context is used only with the thread counts a fresh one would be
    // made with now: how work is split across threads is not promised to leave
    // the numbers unchanged.
    if (warm && warm->context && warm->model == model &&
        llama_n_threads(warm->context.get()) == threads &&
        llama_n_threads_batch(warm->context.get()) == 2 * threads) {
        context = std::move(warm->context);
        reused = reusable_prefix(warm->prefilled, history, llama_n_ubatch(context.get()));
        llama_memory_t memory = llama_get_memory(context.get());
        if (!llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(reused), -1)) {
            llama_memory_clear(memory, true);
            reused = 0;
        }
    }
    warm.reset();
    if (!context) {
        llama_context_params params = llama_context_default_params();
        params.n_ctx = kContextSize;
        params.n_threads = threads;
        params.n_threads_batch = 2 * threads;
        context.reset(calls.create_context(model.get(), params));
        if (!context) {
            return Error::from("llama_init_from_model returned no context")
                .wrap("Context init failed");
        }
    }

    log_info("Decoding history (" + std::to_string(history.size()) + " tokens)...");
    Batch batch(kBatchCapacity);
    // Logits are asked for the very last history token only: it is the one
    // the first generated token is sampled from.
    const std::vector<std::size_t> chunks = history_chunk_sizes(history.size(), reused);
    std::size_t next = reused;
    for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) {
        batch.clear();
        for (std::size_t i = 0; i < chunks[chunk]; ++i, ++next) {
            batch.add(history[next], static_cast<llama_pos>(next), next + 1 == history.size());
        }
        const std::int32_t code = calls.decode(context.get(), batch.get());
        if (code != 0) {
            return decode_failure(code, chunk + 1 < chunks.size() ? "Batch decode failed"
                                                                  : "Final history decode failed");
        }
    }
    // Only what the history decode wrote may be reused by the next generation.
    TokenHistory prefilled = history;
    // With nothing decoded there are no logits to sample from: the
    // generation ends at once, without a piece.
    if (history.empty()) {
        return KeptGeneration{std::move(history),
                              WarmContext{std::move(model), std::move(context), {}}};
    }

    // The greedy sampler inside a chain: the chain keeps its candidate array
    // (one entry per vocabulary token) from one token to the next, where a
    // bare sampler would allocate and fill a new one for every token.
    llama_sampler_ptr sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
    Utf8PieceDecoder decoder;
    log_info("Starting token generation...");

    bool trusted = true;
    for (auto position = static_cast<llama_pos>(history.size()); position < kPositionLimit;
         ++position) {
        const llama_token token =
            llama_sampler_sample(sampler.get(), context.get(), batch.size() - 1);
        if (llama_vocab_is_eog(vocab, token)) {
            log_info("End of generation token reached.");
            break;
        }
        const std::string piece = decoder.decode(token_bytes(vocab, token));
        if (has_stop_marker(piece)) {
            log_info("ChatML stop sequence reached.");
            break;
        }
        if (!piece.empty()) {
            echo_piece(piece);
            if (!sender.push_blocking(StreamResponse{piece, false})) {
                log_info("Client disconnected during generation.");
                break;
            }
        }
        history.push_back(token);
        batch.clear();
        batch.add(token, position, true);
        if (calls.decode(context.get(), batch.get()) != 0) {
            log_info("Decode failed during generation.");
            trusted = false;
            break;
        }
    }
    sampler.reset();
    if (!trusted) return KeptGeneration{std::move(history), std::nullopt};
    return KeptGeneration{std::move(history),
                          WarmContext{std::move(model), std::move(context), std::move(prefilled)}};
}

Result<TokenHistory> perform_inference(SharedModel model, std::shared_ptr<LlamaBackend> backend,
                                       StreamRequest request, TokenHistory history,
                                       TokenSender sender, const LlamaCalls& calls) {
    Result<KeptGeneration> done = perform_inference_keeping_context(
        std::move(model), std::move(backend), std::move(request), std::move(history),
        std::move(sender), std::nullopt, calls);
    if (!done) return std::move(done).error();
    return std::move(done).value().history;
}

}  // namespace kestrovan
