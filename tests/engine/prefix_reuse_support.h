// What the prefix-reuse tests share: engines, conversations, turns recorded to every logit row.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/job.h"
#include "engine/slot_store.h"
#include "engine_test_support.h"

namespace kestrovan::prefix_reuse {

using namespace engine_test;
namespace sm = scripted_model;

inline std::string random_model_path() {
    return std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + sm::kRandomFileName;
}

constexpr WarmLimits kUnlimited{2, std::numeric_limits<std::uint64_t>::max()};
constexpr WarmLimits kNone{0, 0};

inline std::shared_ptr<Engine> make_engine_keeping(WarmLimits limits) {
    return make_test_engine(random_model_path(), limits);
}

// Distinct tokens that no script uses.
inline TokenHistory filler(std::size_t count, llama_token first = 100000) {
    TokenHistory tokens(count);
    for (std::size_t i = 0; i < count; ++i) tokens[i] = first + static_cast<llama_token>(i);
    return tokens;
}

// A prompt of `tokens` tokens (" the" is one token), answered with the greeting.
inline std::string prompt_of(std::size_t tokens) {
    std::string prompt;
    for (std::size_t i = 1; i < tokens; ++i) prompt += " the";
    return prompt + " hi";
}

// What llama_decode was given and what it computed for one sequence (slot).
struct SequenceRecord {
    std::vector<llama_token> tokens;         // every token decoded, in order
    std::vector<llama_pos> positions;        // every position decoded, in order
    std::vector<std::vector<float>> logits;  // every row of logits computed, in order
};

// What llama_decode was given and what it computed, across the calls of one
// job or of several jobs sharing the calls: everything in order, and the same
// by sequence.
struct DecodeRecord {
    std::mutex mutex;
    std::vector<llama_pos> positions;
    std::vector<std::vector<float>> logits;
    std::vector<std::int32_t> codes;  // what each call returned
    std::map<llama_seq_id, SequenceRecord> sequences;
    // Run before every call, on the scheduler's thread, with the batch.
    std::function<void(const llama_batch&)> before_decode;
};

inline LlamaCalls recording_calls(std::shared_ptr<DecodeRecord> record) {
    LlamaCalls calls;
    calls.decode = [record](llama_context* context, llama_batch batch) {
        std::function<void(const llama_batch&)> before;
        {
            std::lock_guard lock(record->mutex);
            before = record->before_decode;
        }
        if (before) before(batch);
        const std::int32_t code = llama_decode(context, batch);
        const auto vocabulary = static_cast<std::size_t>(
            llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(context))));
        std::lock_guard lock(record->mutex);
        record->codes.push_back(code);
        for (std::int32_t i = 0; i < batch.n_tokens; ++i) {
            SequenceRecord& sequence = record->sequences[batch.seq_id[i][0]];
            record->positions.push_back(batch.pos[i]);
            sequence.tokens.push_back(batch.token[i]);
            sequence.positions.push_back(batch.pos[i]);
            if (code != 0 || !batch.logits[i]) continue;
            const float* row = llama_get_logits_ith(context, i);
            record->logits.emplace_back(row, row + vocabulary);
            sequence.logits.emplace_back(row, row + vocabulary);
        }
        return code;
    };
    return calls;
}

// One job of a session, as far as it can be seen.
struct Turn {
    JobOutcome outcome = Ok{};
    std::vector<std::string> pieces;
    std::vector<std::string> log;
    TokenHistory stored;
    std::shared_ptr<DecodeRecord> decoded = std::make_shared<DecodeRecord>();

    // The number H of "Decoding history (H tokens)...".
    std::size_t history_length() const {
        for (const auto& line : log) {
            if (line.starts_with("Decoding history (")) return std::stoul(line.substr(18));
        }
        return 0;
    }

    // History positions handed to llama_decode: the ones not kept from before.
    std::size_t history_tokens_decoded() const {
        const std::size_t length = history_length();
        std::size_t count = 0;
        for (llama_pos position : decoded->positions) {
            if (static_cast<std::size_t>(position) < length) ++count;
        }
        return count;
    }
};

inline Turn run_turn(const std::shared_ptr<Engine>& engine, const std::string& session,
                     std::string prompt, std::function<void(LlamaCalls&)> adjust = {}) {
    Turn turn;
    LlamaCalls calls = recording_calls(turn.decoded);
    if (adjust) adjust(calls);
    engine->calls = std::move(calls);
    LogRecorder log;
    testing::JobRun run = testing::run_job(engine, std::move(prompt), session);
    engine->calls = LlamaCalls{};
    turn.outcome = std::move(run.outcome);
    turn.pieces = std::move(run.pieces);
    turn.log = log.messages();
    turn.stored = engine->sessions.histories.at(session);
    return turn;
}

// Gives `session` a history of 1500 distinct tokens and one turn in both
// states, after which the keeping one holds the session's context.
inline void take_first_turn(const std::shared_ptr<Engine>& keeping,
                            const std::shared_ptr<Engine>& fresh, const std::string& session) {
    for (const auto& state : {keeping, fresh}) {
        state->sessions.histories[session] = filler(1500);
        ASSERT_TRUE(run_turn(state, session, "hi").outcome);
    }
}

// Bit for bit, row by row; on a difference, says where and by how much.
inline ::testing::AssertionResult same_logits(const std::vector<std::vector<float>>& reused,
                                              const std::vector<std::vector<float>>& fresh) {
    if (reused.size() != fresh.size()) {
        return ::testing::AssertionFailure()
               << reused.size() << " rows of logits with reuse, " << fresh.size() << " fresh";
    }
    for (std::size_t row = 0; row < fresh.size(); ++row) {
        if (reused[row].size() != fresh[row].size() ||
            std::memcmp(reused[row].data(), fresh[row].data(), fresh[row].size() * sizeof(float)) !=
                0) {
            float largest = 0;
            for (std::size_t i = 0; i < std::min(reused[row].size(), fresh[row].size()); ++i)
                largest = std::max(largest, std::abs(reused[row][i] - fresh[row][i]));
            return ::testing::AssertionFailure()
                   << "row " << row << " differs, by up to " << largest;
        }
    }
    return ::testing::AssertionSuccess();
}

inline void expect_same_turn(const Turn& reused, const Turn& fresh) {
    ASSERT_TRUE(fresh.outcome) << fresh.outcome.error().error.chain();
    ASSERT_TRUE(reused.outcome) << reused.outcome.error().error.chain();
    EXPECT_EQ(reused.pieces, fresh.pieces);
    EXPECT_EQ(reused.stored, fresh.stored);
    EXPECT_EQ(reused.log, fresh.log);
    EXPECT_TRUE(same_logits(reused.decoded->logits, fresh.decoded->logits));
}

}  // namespace kestrovan::prefix_reuse
