// A closed answer stops its job within one engine step, also mid-history; the next turn stays
// exact.
//
// The abort callback stops llama.cpp between two nodes of its graph. The job
// then ends as one whose client left before the first piece (the prompt
// stored, no generated token, "Client disconnected during generation."),
// keeps only the positions it decoded in whole ubatches, and the session's
// next answer is still bit for bit a fresh decode's. The decode wrappers below
// see where the stop came: no assertion depends on time.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/history_layout.h"
#include "engine/job.h"
#include "engine_test_support.h"

namespace kestrovan {
namespace {

namespace net = boost::asio;
using namespace engine_test;
namespace sm = scripted_model;

constexpr WarmLimits kUnlimited{2, std::numeric_limits<std::uint64_t>::max()};
constexpr WarmLimits kNone{0, 0};

std::string random_model_path() {
    return std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + sm::kRandomFileName;
}

// Distinct tokens that no script uses.
TokenHistory filler(std::size_t count, llama_token first = 100000) {
    TokenHistory tokens(count);
    for (std::size_t i = 0; i < count; ++i) tokens[i] = first + static_cast<llama_token>(i);
    return tokens;
}

TokenHistory appended(TokenHistory history, llama_token token) {
    history.push_back(token);
    return history;
}

// What the decodes of one job were given and what they computed.
struct Decodes {
    std::mutex mutex;
    std::vector<llama_pos> positions;        // every position handed to llama_decode
    std::vector<std::int32_t> codes;         // what each llama_decode call returned
    std::vector<std::vector<float>> logits;  // every row of logits computed, in order
};

// Records every decode; `before(call)` runs before the call-th (from 1).
LlamaCalls recording(std::shared_ptr<Decodes> decodes, std::function<void(int call)> before = {}) {
    LlamaCalls calls;
    auto counter = std::make_shared<int>(0);
    calls.decode = [decodes, before, counter](llama_context* context, llama_batch batch) {
        const int call = ++*counter;
        if (before) before(call);
        const std::int32_t code = llama_decode(context, batch);
        std::lock_guard lock(decodes->mutex);
        decodes->codes.push_back(code);
        for (std::int32_t i = 0; i < batch.n_tokens; ++i)
            decodes->positions.push_back(batch.pos[i]);
        if (code == 0 && batch.n_tokens > 0 && batch.logits[batch.n_tokens - 1]) {
            const auto vocabulary = static_cast<std::size_t>(
                llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(context))));
            const float* row = llama_get_logits_ith(context, -1);
            decodes->logits.emplace_back(row, row + vocabulary);
        }
        return code;
    };
    return calls;
}

// One job, seen from outside.
struct Turn {
    std::optional<JobOutcome> outcome;
    std::vector<std::string> pieces;
    std::vector<std::string> log;
    TokenHistory stored;
    std::shared_ptr<Decodes> decodes = std::make_shared<Decodes>();

    // History positions handed to llama_decode (those below `length`).
    std::size_t history_positions_decoded(std::size_t length) const {
        std::size_t count = 0;
        for (llama_pos position : decodes->positions)
            count += static_cast<std::size_t>(position) < length ? 1 : 0;
        return count;
    }
};

// Runs one job of `session` with `calls`; `stop` receives a function that
// closes the job's answer, to be called from inside the calls (on the
// generation thread) while the answer is being read.
Turn run_turn(const std::shared_ptr<Engine>& engine, const std::string& session, std::string prompt,
              LlamaCalls calls, std::function<void()>* stop = nullptr) {
    Turn turn;
    engine->calls = std::move(calls);
    LogRecorder log;
    net::io_context io;
    // The job takes the calls as they are when it starts; it runs only once
    // the context runs, so the answer stays where it is meanwhile.
    JobAnswer answer = start_job(io.get_executor(), engine, std::move(prompt), session);
    engine->calls = LlamaCalls{};
    if (stop) *stop = [&answer] { answer.close(); };
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            while (std::optional<std::string> piece = co_await answer.next_piece())
                turn.pieces.push_back(std::move(*piece));
        },
        net::detached);
    io.run();
    if (stop) *stop = {};
    turn.outcome = answer.outcome();
    turn.log = log.messages();
    turn.stored = engine->sessions.histories.at(session);
    return turn;
}

Turn plain_turn(const std::shared_ptr<Engine>& engine, const std::string& session,
                std::string prompt) {
    auto decodes = std::make_shared<Decodes>();
    Turn turn = run_turn(engine, session, std::move(prompt), recording(decodes));
    turn.decodes = decodes;
    return turn;
}

bool same_logits(const std::vector<std::vector<float>>& a,
                 const std::vector<std::vector<float>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t row = 0; row < a.size(); ++row) {
        if (a[row].size() != b[row].size() ||
            std::memcmp(a[row].data(), b[row].data(), a[row].size() * sizeof(float)) != 0)
            return false;
    }
    return true;
}

std::size_t index_of(const std::vector<std::string>& log, const std::string& line) {
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i] == line) return i;
    return log.size();
}

// The log of a job stopped inside its history decode: the decode began, the
// generation never did, and the job ended as one whose client left.
void expect_stopped_in_history_log(const std::vector<std::string>& log, std::size_t length) {
    const std::size_t decoding =
        index_of(log, "Decoding history (" + std::to_string(length) + " tokens)...");
    const std::size_t gone = index_of(log, "Client disconnected during generation.");
    const std::size_t complete = index_of(log, "Inference complete.");
    ASSERT_LT(complete, log.size());
    EXPECT_LT(decoding, gone);
    EXPECT_LT(gone, complete);
    EXPECT_EQ(complete, log.size() - 1);
    EXPECT_EQ(index_of(log, "Starting token generation..."), log.size());
}

// The session's next turn after the stop, against the same turn on an
// engine that keeps no context and holds the same stored history: the same
// pieces, history and logits, bit for bit, with `kept` positions reused.
void expect_next_turn_fresh(const std::shared_ptr<Engine>& stopped_engine,
                            const TokenHistory& stored, std::size_t kept) {
    auto fresh = make_test_engine(random_model_path(), kNone);
    fresh->sessions.histories["s"] = stored;
    const Turn expected = plain_turn(fresh, "s", " hi");
    const Turn next = plain_turn(stopped_engine, "s", " hi");
    ASSERT_TRUE(expected.outcome && *expected.outcome);
    ASSERT_TRUE(next.outcome && *next.outcome) << next.outcome->error().error.chain();
    EXPECT_EQ(next.pieces, std::vector<std::string>({" Hello", ",", " world", "!"}));
    EXPECT_EQ(next.pieces, expected.pieces);
    EXPECT_EQ(next.stored, expected.stored);
    // The fresh engine loads the model in this turn; otherwise the logs match.
    std::vector<std::string> expected_log;
    for (const auto& line : expected.log)
        if (!line.starts_with("Found model at:")) expected_log.push_back(line);
    EXPECT_EQ(next.log, expected_log);
    EXPECT_TRUE(same_logits(next.decodes->logits, expected.decodes->logits));
    const std::size_t length = stored.size() + 1;
    EXPECT_EQ(expected.history_positions_decoded(length), length);
    EXPECT_EQ(next.history_positions_decoded(length), length - kept);
}

// The answer is closed while the second of the history's calls (512 tokens
// each) is about to be decoded: llama.cpp aborts that decode at its first
// graph node (returns 2), no later call is made, and the slot keeps the first
// call's positions.
TEST(JobStop, ClosedAnswerAbortsTheHistoryDecodeInsideACall) {
    auto engine = make_test_engine(random_model_path(), kUnlimited);
    engine->sessions.histories["s"] = filler(5000);  // + " hi": 9 calls of 512, then 393
    std::function<void()> stop;
    auto decodes = std::make_shared<Decodes>();
    const Turn stopped = run_turn(engine, "s", " hi",
                                  recording(decodes,
                                            [&](int call) {
                                                if (call == 2) stop();
                                            }),
                                  &stop);
    ASSERT_TRUE(stopped.outcome) << "the job did not end";
    ASSERT_TRUE(*stopped.outcome) << stopped.outcome->error().error.chain();
    EXPECT_EQ(decodes->codes, (std::vector<std::int32_t>{0, 2}));
    EXPECT_TRUE(stopped.pieces.empty());
    const TokenHistory stored = appended(filler(5000), sm::kSpaceHi.id);
    EXPECT_EQ(stopped.stored, stored);
    ASSERT_NO_FATAL_FAILURE(expect_stopped_in_history_log(stopped.log, 5001));
    ASSERT_TRUE(engine->warm.holds("s"));

    expect_next_turn_fresh(engine, stored, 512);
}

// Closed right after a call was decoded: the next call is not begun.
TEST(JobStop, ClosedAnswerStopsTheHistoryDecodeBetweenCalls) {
    auto engine = make_test_engine(random_model_path(), kUnlimited);
    engine->sessions.histories["s"] = filler(5000);
    std::function<void()> stop;
    auto decodes = std::make_shared<Decodes>();
    LlamaCalls calls = recording(decodes);
    calls.decode = [inner = calls.decode, &stop](llama_context* context, llama_batch batch) {
        const std::int32_t code = inner(context, batch);
        stop();
        return code;
    };
    const Turn stopped = run_turn(engine, "s", " hi", calls, &stop);
    ASSERT_TRUE(stopped.outcome && *stopped.outcome);
    EXPECT_EQ(decodes->codes, std::vector<std::int32_t>{0});
    EXPECT_TRUE(stopped.pieces.empty());
    const TokenHistory stored = appended(filler(5000), sm::kSpaceHi.id);
    EXPECT_EQ(stopped.stored, stored);
    ASSERT_NO_FATAL_FAILURE(expect_stopped_in_history_log(stopped.log, 5001));

    expect_next_turn_fresh(engine, stored, 512);
}

// Counts the ubatches a context computes, by the token embedding node every
// ubatch's graph begins with (the rows of the input tokens, "embd"), and closes the answer once the
// `stop_at`-th has begun: the abort then comes inside that ubatch, after some of the chunk's
// ubatches have been finished. Lives as long as the contexts it is given to.
struct UbatchWatch {
    std::atomic<int> ubatches{0};
    std::atomic<int> stop_at{0};
    std::function<void()>* stop = nullptr;

    static bool observe(ggml_tensor* tensor, bool ask, void* data) {
        auto* watch = static_cast<UbatchWatch*>(data);
        const bool input = std::strcmp(ggml_get_name(tensor), "embd") == 0;
        if (!watch->stop_at.load()) return false;  // done: nothing asked for any more
        if (ask) return input;
        if (input && ++watch->ubatches == watch->stop_at.load()) {
            watch->stop_at = 0;
            (*watch->stop)();
        }
        return true;
    }
};

// The abort comes in the third 512-token ubatch, which is the third call of
// the history decode: the slot keeps the two whole ubatches before it (1024
// positions) and the next turn reuses exactly those.
TEST(JobStop, ClosedAnswerKeepsTheWholeUbatchesDecodedBeforeTheStop) {
    static UbatchWatch watch;  // outlives the engine's kept context
    std::function<void()> stop;
    watch.ubatches = 0;
    watch.stop_at = 3;
    watch.stop = &stop;
    auto engine = make_test_engine(random_model_path(), kUnlimited);
    engine->sessions.histories["s"] = filler(3000);  // + " hi": 5 calls of 512, then 441
    auto decodes = std::make_shared<Decodes>();
    LlamaCalls calls = recording(decodes);
    calls.create_context = [](llama_model* model, llama_context_params params) {
        params.cb_eval = &UbatchWatch::observe;
        params.cb_eval_user_data = &watch;
        return llama_init_from_model(model, params);
    };
    const Turn stopped = run_turn(engine, "s", " hi", calls, &stop);
    ASSERT_TRUE(stopped.outcome && *stopped.outcome);
    EXPECT_EQ(watch.ubatches.load(), 3);
    EXPECT_EQ(decodes->codes, (std::vector<std::int32_t>{0, 0, 2}));
    EXPECT_TRUE(stopped.pieces.empty());
    const TokenHistory stored = appended(filler(3000), sm::kSpaceHi.id);
    EXPECT_EQ(stopped.stored, stored);
    ASSERT_NO_FATAL_FAILURE(expect_stopped_in_history_log(stopped.log, 3001));
    ASSERT_TRUE(engine->warm.holds("s"));

    expect_next_turn_fresh(engine, stored, 1024);
}

// Closed while a generated token is decoded: a step may decode other
// clients' tokens too, so it is never aborted; the job takes no further step
// and ends normally with the pieces pushed so far, and the slot is kept whole
// (only the KV of the history decode is ever reused).
TEST(JobStop, ClosedAnswerEndsTheGenerationAfterTheStepUnderWay) {
    auto engine = make_test_engine(random_model_path(), kUnlimited);
    engine->sessions.histories["s"] = filler(1500);
    std::function<void()> stop;
    auto decodes = std::make_shared<Decodes>();
    // Calls 1-3 decode the history (512, 512, 477), call 4 " Hello", call 5 ",".
    const Turn stopped = run_turn(engine, "s", " hi",
                                  recording(decodes,
                                            [&](int call) {
                                                if (call == 5) stop();
                                            }),
                                  &stop);
    ASSERT_TRUE(stopped.outcome && *stopped.outcome);
    EXPECT_EQ(decodes->codes, (std::vector<std::int32_t>{0, 0, 0, 0, 0}));
    const std::vector<std::string> pushed{" Hello", ","};
    // The reader may have taken both pieces or only the first before the close.
    ASSERT_LE(stopped.pieces.size(), 2u);
    EXPECT_EQ(
        stopped.pieces,
        std::vector<std::string>(
            pushed.begin(), pushed.begin() + static_cast<std::ptrdiff_t>(stopped.pieces.size())));
    EXPECT_EQ(
        stopped.stored,
        appended(appended(appended(filler(1500), sm::kSpaceHi.id), sm::kHello.id), sm::kComma.id));
    const std::size_t gone = index_of(stopped.log, "Client disconnected during generation.");
    EXPECT_LT(index_of(stopped.log, "Starting token generation..."), gone);
    EXPECT_EQ(index_of(stopped.log, "Decode failed during generation."), stopped.log.size());
    EXPECT_EQ(stopped.log.back(), "Inference complete.");
    ASSERT_TRUE(engine->warm.holds("s"));

    expect_next_turn_fresh(engine, stopped.stored, 1024);
}

// The abort callback belongs to one job: a job that ends leaves none behind
// in the context it keeps, so that the next job of the session, whose own
// answer stays open, is not stopped by the first one's closed answer.
TEST(JobStop, AKeptContextCarriesNoStopOfAnEarlierJob) {
    auto engine = make_test_engine(random_model_path(), kUnlimited);
    engine->sessions.histories["s"] = filler(1500);
    std::function<void()> stop;
    auto decodes = std::make_shared<Decodes>();
    const Turn first = run_turn(engine, "s", " hi",
                                recording(decodes,
                                          [&](int call) {
                                              if (call == 2) stop();
                                          }),
                                &stop);
    ASSERT_TRUE(first.outcome && *first.outcome);
    ASSERT_TRUE(engine->warm.holds("s"));
    const Turn next = plain_turn(engine, "s", " hi");
    ASSERT_TRUE(next.outcome && *next.outcome);
    EXPECT_EQ(next.pieces, std::vector<std::string>({" Hello", ",", " world", "!"}));
    for (std::int32_t code : next.decodes->codes) EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kestrovan
