// One generation in a slot: its history and decode progress, greedy sampling, stop rules, delivery.
#include "engine/generation.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/activity_log.h"
#include "engine/greedy_choice.h"
#include "engine/history_layout.h"
#include "engine/tokenizer.h"

namespace kestrovan {

namespace {

// A piece that shows either ChatML marker ends the answer: the model has
// started (or closed) a turn of its own.
bool has_stop_marker(std::string_view piece) {
    return piece.find("<|im_end|>") != std::string_view::npos ||
           piece.find("<|im_start|>") != std::string_view::npos;
}

}  // namespace

int generation_threads(std::optional<int> processors) {
    if (!processors) return 4;
    // With one processor the subtraction gives 0, which the maximum raises to 1; 8 processors give
    // 7.
    return std::max(1, *processors - 1);
}

TokenHistory history_to_decode(const llama_model* model, TokenHistory stored,
                               std::string_view prompt, const LlamaCalls& calls) {
    const std::vector<llama_token> prompt_tokens =
        calls.tokenize(llama_model_get_vocab(model), prompt);
    stored.insert(stored.end(), prompt_tokens.begin(), prompt_tokens.end());
    // Cut after the prompt is appended, so the length limit covers the stored history and the
    // prompt together.
    cut_history(stored);
    return stored;
}

// The history is moved out of the request, so later reads go through history(), not
// request().history. The initialisers depend on the members' declaration order: prefill_length_
// takes its size from the history just moved, and stays fixed while generated tokens lengthen
// history_.
Generation::Generation(GenerationRequest request)
    : request_(std::move(request)),
      history_(std::move(request_.history)),
      prefill_length_(history_.size()) {}

void Generation::start_prefill(std::size_t reused) {
    decoded_ = reused;
    phase_ = Phase::prefilling;
}

void Generation::begin_generation(llama_context* context, std::int32_t row) {
    if (history_.empty()) {
        end(true);
        return;
    }
    log_info("Starting token generation...");
    sample(context, row);
}

void Generation::take_logits(llama_context* context, std::int32_t row) {
    sample(context, row);
}

// Every path through here leaves the phase ready, parked or ended. A token that ends the answer is
// never appended to the history.
void Generation::sample(llama_context* context, std::int32_t row) {
    const llama_vocab* vocab = llama_model_get_vocab(request_.model.get());
    const float* logits = llama_get_logits_ith(context, row);
    // Without logits for the row there is nothing to choose from, so this counts as a failed step
    // and prefilled() then returns nothing.
    if (logits == nullptr) {
        step_failed();
        return;
    }
    const llama_token token =
        greedy_choice(logits, static_cast<std::size_t>(llama_vocab_n_tokens(vocab)));
    if (llama_vocab_is_eog(vocab, token)) {
        log_info("End of generation token reached.");
        end(true);
        return;
    }
    std::string piece = decoder_.decode(token_bytes(vocab, token));
    if (has_stop_marker(piece)) {
        log_info("ChatML stop sequence reached.");
        end(true);
        return;
    }
    // A token without text yet still has to be decoded in the next step; only the push is skipped.
    if (piece.empty()) {
        append(token);
        return;
    }
    // Echoed before the push, so a piece that is parked and retried appears on standard output
    // once.
    echo_generated_text(piece);
    deliver(std::move(piece), token);
}

void Generation::deliver(std::string piece, llama_token token) {
    switch (request_.sender.try_push(piece)) {
        case TokenSender::TryPush::pushed:
            append(token);
            return;
        case TokenSender::TryPush::full:
            held_piece_ = std::move(piece);
            held_token_ = token;
            phase_ = Phase::parked;
            return;
        case TokenSender::TryPush::receiver_gone:
            stop_for_departed_reader();
            return;
    }
}

void Generation::retry_delivery() {
    // The held piece is taken out first because deliver fills it again, and parks again, if the
    // queue is still full.
    deliver(std::exchange(held_piece_, {}), held_token_);
}

// A token kept is decoded at its position in the next step, unless it took
// the last position a generation may use.
void Generation::append(llama_token token) {
    history_.push_back(token);
    // The token that reaches the limit is delivered and kept but never decoded: with a limit of
    // 10, the tenth token would sit at position 9 and end the generation.
    if (static_cast<llama_pos>(history_.size()) >= kPositionLimit) {
        end(true);
        return;
    }
    phase_ = Phase::ready;
}

void Generation::stop_for_departed_reader() {
    log_info(kReaderGoneLine);
    end(true);
}

void Generation::stop_for_stuck_reader(std::chrono::milliseconds bound) {
    // Whole seconds print as seconds: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
    const std::string took_nothing_for = bound.count() % 1000 == 0
                                             ? std::to_string(bound.count() / 1000) + " s"
                                             : std::to_string(bound.count()) + " ms";
    log_info("Client took no piece for " + took_nothing_for +
             "; generation ended as if it had left.");
    end(true);
}

void Generation::step_failed() {
    log_info("Decode failed during generation.");
    end(false);
}

void Generation::end(bool trusted) {
    phase_ = Phase::ended;
    trusted_ = trusted;
}

// Generated tokens are left out, since decoded_ moves only with the history decode: 50 history
// tokens and 8 generated ones give 50. A generation ended partway through its history gives just
// the part decoded by then.
std::vector<llama_token> Generation::prefilled() const {
    if (!trusted_) return {};
    return std::vector<llama_token>(history_.begin(),
                                    history_.begin() + static_cast<std::ptrdiff_t>(decoded_));
}

}  // namespace kestrovan
