// One generation in a slot: its history and decode progress, greedy sampling, stop rules, delivery.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <llama-cpp.h>
#include <llama.h>

#include "engine/error.h"
#include "engine/llama_calls.h"
#include "engine/token_queue.h"
#include "engine/utf8_decoder.h"

namespace kestrovan {

// Threads for decoding: one processor is left to the rest of the service; at
// least 1, and 4 when the processor count is unknown.
int generation_threads(std::optional<int> processors);

// What the log says when a generation ends because its reader has gone.
inline constexpr std::string_view kReaderGoneLine = "Client disconnected during generation.";

// The history a generation decodes: the session's stored history with the
// prompt's tokens appended, cut to its last tokens when too long. Its cost
// grows with the prompt, so the job computes it before it hands the
// generation over, and a huge prompt delays only its own answer.
TokenHistory history_to_decode(const llama_model* model, TokenHistory stored,
                               std::string_view prompt, const LlamaCalls& calls = {});

// What a job hands to the scheduler: the history to decode in a session
// (history_to_decode), where the pieces go, the llama.cpp calls as they
// were when the job started, and whether the model's self-check lets steps
// of several slots share one decode (CheckedModel).
struct GenerationRequest {
    SharedModel model;
    std::string session;
    TokenHistory history;
    TokenSender sender;
    LlamaCalls calls;
    bool steps_share_decodes = false;
    // The context made for the model while it was checked, if not yet taken.
    std::shared_ptr<PreparedContext> prepared_context = nullptr;
};

// One generation from its admission to a slot to its end. The history is
// decoded in calls the scheduler makes, and each token is sampled
// greedily from the logits of the generation's own row, echoed on standard
// output and pushed into the queue, until a stop rule ends the answer.
//
// A piece that finds the queue full is held: the generation is parked, takes
// no steps, and goes on once the reader has made room.
class Generation {
  public:
    enum class Phase {
        prefilling,  // history positions left to decode
        ready,       // a token waits to be decoded in the next step
        parked,      // a piece waits for room in the queue
        ended,
    };

    explicit Generation(GenerationRequest request);

    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;

    // The history decode starts after `reused` positions the slot already holds.
    void start_prefill(std::size_t reused);

    Phase phase() const { return phase_; }
    const GenerationRequest& request() const { return request_; }
    TokenSender& sender() { return request_.sender; }
    const TokenHistory& history() const { return history_; }

    // The history positions whose KV the slot holds, all of them written by
    // whole calls of the history decode: the next call starts here.
    std::size_t decoded() const { return decoded_; }
    // The length of the history to decode.
    std::size_t history_length() const { return prefill_length_; }
    // The calls of the history decode have written [decoded, end).
    void history_decoded(std::size_t end) { decoded_ = end; }

    // The history decode is complete: logs "Starting token generation..." and
    // takes the first token from `row` of the last decode. With nothing
    // decoded there are no logits: the generation ends at once.
    void begin_generation(llama_context* context, std::int32_t row);

    // The token to decode in the next step, at position history().size() − 1.
    llama_token step_token() const { return history_.back(); }
    llama_pos step_position() const { return static_cast<llama_pos>(history_.size() - 1); }

    // The step decoded the ready token; the next one comes from `row`.
    void take_logits(llama_context* context, std::int32_t row);

    // A parked generation tries its held piece again.
    void retry_delivery();

    // The reader has gone: logs "Client disconnected during generation.".
    void stop_for_departed_reader();

    // The reader has fallen `bound` behind the parked generation (see
    // StuckReaderRule): it ends as for a reader that left, and the log says why.
    void stop_for_stuck_reader(std::chrono::milliseconds bound);

    // The step that decoded this generation's token failed: logs "Decode
    // failed during generation."; the slot is not trusted after that.
    void step_failed();

    // Once ended: whether the slot holds trusted KV of the history decode,
    // and which tokens that is.
    bool trusted() const { return trusted_; }
    std::vector<llama_token> prefilled() const;

  private:
    void sample(llama_context* context, std::int32_t row);
    void deliver(std::string piece, llama_token token);
    void append(llama_token token);
    void end(bool trusted);

    GenerationRequest request_;
    TokenHistory history_;
    std::size_t prefill_length_ = 0;
    std::size_t decoded_ = 0;
    Phase phase_ = Phase::prefilling;
    bool trusted_ = true;
    Utf8PieceDecoder decoder_;
    std::string held_piece_;
    llama_token held_token_ = 0;
};

}  // namespace kestrovan
