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

// What llama_decode returns when the abort callback stopped it.
constexpr std::int32_t kDecodeAborted = 2;

// While it lives, llama.cpp stops any decode of `context` between two nodes
// of its graph once the receiver of `sender` has gone away: llama_decode then
// returns kDecodeAborted. The ubatches of that call that were finished stay
// in the context's memory, the positions of the one it was in are removed.
// A kept context outlives the job whose sender the callback points at, so the
// callback is removed again before the context is handed on or freed.
class StopWhenReceiverGone {
  public:
    StopWhenReceiverGone(llama_context* context, const TokenSender& sender) : context_(context) {
        llama_set_abort_callback(context_, &receiver_gone,
                                 const_cast<void*>(static_cast<const void*>(&sender)));
    }
    ~StopWhenReceiverGone() { llama_set_abort_callback(context_, nullptr, nullptr); }

    StopWhenReceiverGone(const StopWhenReceiverGone&) = delete;
    StopWhenReceiverGone& operator=(const StopWhenReceiverGone&) = delete;

  private:
    // Called by ggml's compute thread after every node: an atomic load.
    static bool receiver_gone(void* sender) {
        return static_cast<const TokenSender*>(sender)->receiver_gone();
    }

    llama_context* context_;
};

// How a history decode that did not fail ended.
struct HistoryDecode {
    // The receiver went away before the decode was done; nothing is sampled.
    bool stopped = false;
    // Positions 0 … trusted − 1 of the context hold exactly what a decode of
    // the whole history writes: all of them when the decode was done, else the
    // reused prefix and the whole ubatches decoded before the stop.
    std::size_t trusted = 0;
};

// The positions an aborted decode of a chunk that ends before `end` left in
// the context: llama.cpp keeps every ubatch of the call it finished and
// removes the positions of the ubatch it was in (and all after) from the
// memory, so what remains is the positions before the chunk and the chunk's
// whole, finished ubatches, whose KV is what a whole decode writes.
std::size_t positions_left_by_abort(llama_context* context, std::size_t end) {
    const llama_pos last = llama_memory_seq_pos_max(llama_get_memory(context), 0);
    const auto held = static_cast<std::size_t>(std::max<llama_pos>(last + 1, 0));
    return std::min(held, end);
}

// Decodes the history after the reused positions, in chunks that end at
// multiples of 2048. Logits are asked for the very last history token only:
// it is the one the first generated token is sampled from. Once the receiver
// has gone away the decode stops: before the next chunk, or inside one,
// where the abort callback stops llama.cpp between two graph nodes. Neither
// moves a chunk boundary, so what was decoded is what a whole decode writes.
Result<HistoryDecode> decode_history(llama_context* context, Batch& batch,
                                     const TokenHistory& history, std::size_t reused,
                                     const TokenSender& sender, const LlamaCalls& calls) {
    const std::vector<std::size_t> chunks = history_chunk_sizes(history.size(), reused);
    std::size_t next = reused;
    for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) {
        if (sender.receiver_gone()) return HistoryDecode{true, next};
        batch.clear();
        for (std::size_t i = 0; i < chunks[chunk]; ++i, ++next) {
            batch.add(history[next], static_cast<llama_pos>(next), next + 1 == history.size());
        }
        const std::int32_t code = calls.decode(context, batch.get());
        // Only the receiver's leaving aborts a decode; an abort without it
        // would be a fault like any other.
        if (code == kDecodeAborted && sender.receiver_gone()) {
            return HistoryDecode{true, positions_left_by_abort(context, next)};
        }
        if (code != 0) {
            return decode_failure(code, chunk + 1 < chunks.size() ? "Batch decode failed"
                                                                  : "Final history decode failed");
        }
    }
    return HistoryDecode{false, history.size()};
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
        const std::int32_t code = calls.decode(context, batch.get());
        // Stopped because the receiver went away: llama.cpp has removed the
        // token's position again, and the KV of generated tokens is never
        // kept anyway, so the context is still trusted.
        if (code == kDecodeAborted && sender.receiver_gone()) {
            log_info("Client disconnected during generation.");
            break;
        }
        if (code != 0) {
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
    // Declared after the context, so that it is removed before a context the
    // job frees is freed.
    const StopWhenReceiverGone stop(context.get(), sender);

    log_info("Decoding history (" + std::to_string(history.size()) + " tokens)...");
    Batch batch(kBatchCapacity);
    Result<HistoryDecode> decoded =
        decode_history(context.get(), batch, history, prepared.value().reused, sender, calls);
    if (!decoded) return std::move(decoded).error();
    // Only what the history decode wrote may be reused by the next generation.
    TokenHistory prefilled(history.begin(),
                           history.begin() + static_cast<std::ptrdiff_t>(decoded.value().trusted));
    // A receiver gone before the first piece: the job ends as if the first
    // push had failed, with the prompt in the history and no generated token.
    if (decoded.value().stopped) {
        log_info("Client disconnected during generation.");
        return KeptGeneration{std::move(history), WarmContext{std::move(model), std::move(context),
                                                              std::move(prefilled)}};
    }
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
