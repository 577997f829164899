// One generation: the history decoded (keeping what a kept context holds), then greedy sampling.
#include "engine/generation_loop.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/activity_log.h"
#include "engine/history_layout.h"
#include "engine/llama_handles.h"
#include "engine/machine.h"
#include "engine/tokenizer.h"
#include "engine/utf8_decoder.h"

namespace kestrovan {

namespace {

// A piece that shows either ChatML marker ends the answer: the model has
// started (or closed) a turn of its own.
bool has_stop_marker(std::string_view piece) {
    return piece.find("<|im_end|>") != std::string_view::npos ||
           piece.find("<|im_start|>") != std::string_view::npos;
}

Error decode_failure(std::int32_t code, std::string outer) {
    return Error::from("llama_decode returned " + std::to_string(code)).wrap(std::move(outer));
}

// A context ready for the history: the kept one when it fits, with the
// positions it may keep, or a fresh one.
struct PreparedContext {
    llama_context_ptr context;
    std::size_t reused = 0;
};

Result<PreparedContext> prepare_context(const SharedModel& model, const TokenHistory& history,
                                        std::optional<WarmContext> warm, int threads,
                                        const LlamaCalls& calls) {
    PreparedContext prepared;
    // A kept context is used only with the thread counts a fresh one would be
    // made with now: how work is split across threads is not promised to leave
    // the numbers unchanged.
    if (warm && warm->context && warm->model == model &&
        llama_n_threads(warm->context.get()) == threads &&
        llama_n_threads_batch(warm->context.get()) == 2 * threads) {
        prepared.context = std::move(warm->context);
        prepared.reused =
            reusable_prefix(warm->prefilled, history, llama_n_ubatch(prepared.context.get()));
        llama_memory_t memory = llama_get_memory(prepared.context.get());
        if (!llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(prepared.reused), -1)) {
            llama_memory_clear(memory, true);
            prepared.reused = 0;
        }
    }
    warm.reset();
    if (!prepared.context) {
        llama_context_params params = llama_context_default_params();
        params.n_ctx = kContextSize;
        params.n_threads = threads;
        params.n_threads_batch = 2 * threads;
        prepared.context.reset(calls.create_context(model.get(), params));
        if (!prepared.context) {
            return Error::from("llama_init_from_model returned no context")
                .wrap("Context init failed");
        }
    }
    return prepared;
}

// Decodes the history after the reused positions, in chunks that end at
// multiples of 2048. Logits are asked for the very last history token only:
// it is the one the first generated token is sampled from.
Status decode_history(llama_context* context, Batch& batch, const TokenHistory& history,
                      std::size_t reused, const LlamaCalls& calls) {
    const std::vector<std::size_t> chunks = history_chunk_sizes(history.size(), reused);
    std::size_t next = reused;
    for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) {
        batch.clear();
        for (std::size_t i = 0; i < chunks[chunk]; ++i, ++next) {
            batch.add(history[next], static_cast<llama_pos>(next), next + 1 == history.size());
        }
        const std::int32_t code = calls.decode(context, batch.get());
        if (code != 0) {
            return decode_failure(code, chunk + 1 < chunks.size() ? "Batch decode failed"
                                                                  : "Final history decode failed");
        }
    }
    return Ok{};
}

// Samples greedily from the logits of the batch last decoded, one token at a
// time, until a stop rule ends the answer; every token kept goes onto
// `history`. Returns whether the context may still be trusted.
bool sample_and_deliver(const llama_vocab* vocab, llama_context* context, Batch& batch,
                        TokenHistory& history, TokenSender& sender, const LlamaCalls& calls) {
    // The greedy sampler inside a chain: the chain keeps its candidate array
    // (one entry per vocabulary token) from one token to the next, where a
    // bare sampler would allocate and fill a new one for every token.
    llama_sampler_ptr sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
    Utf8PieceDecoder decoder;
    log_info("Starting token generation...");

    for (auto position = static_cast<llama_pos>(history.size()); position < kPositionLimit;
         ++position) {
        const llama_token token = llama_sampler_sample(sampler.get(), context, batch.size() - 1);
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
            echo_generated_text(piece);
            if (!sender.push_blocking(piece)) {
                log_info("Client disconnected during generation.");
                break;
            }
        }
        history.push_back(token);
        batch.clear();
        batch.add(token, position, true);
        if (calls.decode(context, batch.get()) != 0) {
            log_info("Decode failed during generation.");
            return false;
        }
    }
    return true;
}

}  // namespace

int generation_threads(std::optional<int> processors) {
    if (!processors) return 4;
    return std::max(1, *processors - 1);
}

Result<KeptGeneration> perform_inference(SharedModel model, std::string_view prompt,
                                         TokenHistory history, TokenSender sender,
                                         std::optional<WarmContext> warm, const LlamaCalls& calls) {
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    const std::vector<llama_token> prompt_tokens = tokenize_prompt(vocab, prompt);
    history.insert(history.end(), prompt_tokens.begin(), prompt_tokens.end());
    cut_history(history);

    const int threads = generation_threads(available_processors());
    log_info("Initializing context with " + std::to_string(threads) + " threads...");
    Result<PreparedContext> prepared =
        prepare_context(model, history, std::move(warm), threads, calls);
    if (!prepared) return std::move(prepared).error();
    llama_context_ptr context = std::move(prepared.value().context);

    log_info("Decoding history (" + std::to_string(history.size()) + " tokens)...");
    Batch batch(kBatchCapacity);
    Status decoded = decode_history(context.get(), batch, history, prepared.value().reused, calls);
    if (!decoded) return std::move(decoded).error();
    // Only what the history decode wrote may be reused by the next generation.
    TokenHistory prefilled = history;
    // With nothing decoded there are no logits to sample from: the
    // generation ends at once, without a piece.
    if (history.empty()) {
        return KeptGeneration{std::move(history),
                              WarmContext{std::move(model), std::move(context), {}}};
    }

    if (!sample_and_deliver(vocab, context.get(), batch, history, sender, calls)) {
        return KeptGeneration{std::move(history), std::nullopt};
    }
    return KeptGeneration{std::move(history),
                          WarmContext{std::move(model), std::move(context), std::move(prefilled)}};
}

}  // namespace kestrovan
