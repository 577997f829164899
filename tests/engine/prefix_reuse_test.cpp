// A session's next generation starts from the context its last one left
// behind and decodes only the history that context cannot keep. Everything a
// client or the log can see must be what a fresh decode gives, byte for byte:
// these tests run every conversation twice, once with kept contexts and once
// with none, on the scripted model with random layer weights (its logits
// depend on attention over the whole history), and compare the answers, the
// stored histories, the log lines and every row of logits bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/context_settings.h"
#include "engine/history_layout.h"
#include "engine/job.h"
#include "engine/slot_store.h"
#include "engine_test_support.h"
#include "prefix_reuse_support.h"

namespace kestrovan {
namespace {

using namespace engine_test;
using namespace prefix_reuse;
namespace sm = scripted_model;

// Each conversation starts from a stored history of distinct tokens; every
// turn's prompt ends in " hi" and so gets the four-token greeting (whose
// tokens are also compared with a fresh run). `kept` is how many positions
// each turn after the first keeps: the previous history decode's length,
// rounded down to a multiple of 512 (the ubatch size), or 0 after a cut.
TEST(PrefixReuse, AnswersEqualThoseOfAFreshDecode) {
    struct Conversation {
        const char* name;
        std::size_t stored;
        std::vector<std::size_t> prompts;  // tokens of each turn's prompt
        std::vector<std::size_t> kept;     // positions kept by turns 2, 3, …
    };
    const std::vector<Conversation> conversations = {
        // 700 -> 1300: the kept prefix ends inside the first chunk.
        {"past a ubatch boundary", 699, {1, 596}, {512}},
        // 1024 -> 1100: the previous decode ended on a ubatch boundary.
        {"prefix of whole ubatches", 1023, {1, 72}, {1024}},
        // 1500 -> 2500: the rest crosses the chunk boundary at 2048.
        {"across a chunk boundary", 1499, {1, 996}, {1024}},
        // 2100 -> 2600: the kept prefix holds a whole chunk.
        {"after a whole chunk", 2099, {1, 496}, {2048}},
        // 3000 -> 5000 -> 5105: three chunks, then a short turn.
        {"over several chunks", 2999, {1, 1996, 101}, {2560, 4608}},
        // 5000 -> 6100: as long as a history gets without a cut.
        {"up to the cut", 4999, {1, 1096}, {4608}},
        // 510 -> 814: the first ubatch boundary lies among the generated
        // tokens, whose KV is never kept.
        {"generated past a ubatch boundary", 509, {1, 300}, {0}},
        // 511 -> 2049: less than one ubatch decoded before; nothing is kept.
        {"shorter than a ubatch", 0, {511, 1534}, {0}},
        // 5000 -> 6204, cut to its last 4096 -> 4200: after the cut the
        // history starts elsewhere and nothing is kept; the turn after it
        // keeps the whole cut history.
        {"across the cut", 4999, {1, 1200, 100}, {0, 4096}},
    };
    auto reusing = make_engine_keeping(kUnlimited);
    auto fresh = make_engine_keeping(kNone);
    // Each conversation has tokens of its own: a shared opening would let one
    // keep positions of another's context.
    llama_token first = 100000;
    for (const auto& conversation : conversations) {
        SCOPED_TRACE(conversation.name);
        const std::string session = conversation.name;
        reusing->sessions.histories[session] = filler(conversation.stored, first);
        fresh->sessions.histories[session] = filler(conversation.stored, first);
        first += 5000;
        for (std::size_t i = 0; i < conversation.prompts.size(); ++i) {
            SCOPED_TRACE("turn " + std::to_string(i + 1));
            const Turn with = run_turn(reusing, session, prompt_of(conversation.prompts[i]));
            const Turn without = run_turn(fresh, session, prompt_of(conversation.prompts[i]));
            expect_same_turn(with, without);
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_EQ(without.history_tokens_decoded(), without.history_length());
            const std::size_t kept = i == 0 ? 0 : conversation.kept[i - 1];
            EXPECT_EQ(with.history_tokens_decoded(), with.history_length() - kept)
                << "history of " << with.history_length();
            EXPECT_EQ(without.pieces.size(), 4u) << "the greeting";
        }
    }
}

// Two kept contexts at most: the one kept least recently goes first, and its
// session's next turn decodes its whole history, with the same answer. Each
// session's history is its own, so that none can keep another's positions.
TEST(PrefixReuse, LeastRecentlyKeptContextIsEvicted) {
    auto state = make_engine_keeping(kUnlimited);
    auto fresh = make_engine_keeping(kNone);
    llama_token first = 100000;
    for (const std::string session : {"a", "b", "c"}) {
        state->sessions.histories[session] = filler(600, first);
        fresh->sessions.histories[session] = filler(600, first);
        first += 1000;
        ASSERT_TRUE(run_turn(state, session, "hi").outcome);
        ASSERT_TRUE(run_turn(fresh, session, "hi").outcome);
    }
    EXPECT_FALSE(state->warm.holds("a"));
    EXPECT_TRUE(state->warm.holds("b"));
    EXPECT_TRUE(state->warm.holds("c"));
    EXPECT_EQ(state->warm.size(), 2u);

    // "a" decodes everything in the context "b" kept, which it takes over;
    // "c" still keeps 512 positions.
    const Turn evicted = run_turn(state, "a", "hi");
    expect_same_turn(evicted, run_turn(fresh, "a", "hi"));
    EXPECT_EQ(evicted.history_tokens_decoded(), evicted.history_length());
    EXPECT_FALSE(state->warm.holds("b"));

    const Turn kept = run_turn(state, "c", "hi");
    expect_same_turn(kept, run_turn(fresh, "c", "hi"));
    EXPECT_EQ(kept.history_tokens_decoded(), kept.history_length() - 512);
}

// A session without a slot of its own, arriving when every slot is kept,
// takes over the least recently kept slot (the store would evict that
// conversation anyway when the new one is kept). It keeps only the whole
// ubatches its history shares with the conversation that slot decoded, and
// its answer is a fresh decode's, bit for bit, although the cells it does not
// overwrite still hold the other conversation. When the store has room, the
// session takes an empty slot and the other session keeps its own. No job
// creates a context: all slots belong to the one the first job created.
TEST(PrefixReuse, ContextOfAnotherSessionIsTakenOverWhenTheStoreIsFull) {
    struct Case {
        const char* name;
        WarmLimits limits;
        TokenHistory second;   // the second session's stored history
        int contexts_created;  // by the second session's turn
        std::size_t kept;      // positions of the other conversation kept
        bool first_still_kept;
    };
    constexpr WarmLimits kOne{1, std::numeric_limits<std::uint64_t>::max()};
    TokenHistory shared_opening = filler(1100);
    const TokenHistory other_tokens = filler(600, 120000);
    shared_opening.insert(shared_opening.end(), other_tokens.begin(), other_tokens.end());
    const std::vector<Case> cases = {
        {"full, another conversation", kOne, filler(699, 120000), 0, 0, false},
        {"full, the same first 1100 tokens", kOne, shared_opening, 0, 1024, false},
        {"room for another", kUnlimited, filler(699, 120000), 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = make_engine_keeping(kNone);
        ASSERT_TRUE(run_turn(fresh, "load the model", "hi").outcome);
        fresh->sessions.histories["second"] = c.second;
        const Turn expected = run_turn(fresh, "second", "hi");

        auto state = make_engine_keeping(c.limits);
        state->sessions.histories["first"] = filler(2999);
        state->sessions.histories["second"] = c.second;
        ASSERT_TRUE(run_turn(state, "first", "hi").outcome);
        ASSERT_TRUE(state->warm.holds("first"));

        auto created = std::make_shared<int>(0);
        const Turn turn = run_turn(state, "second", "hi", [created](LlamaCalls& calls) {
            calls.create_context = [created](llama_model* model, llama_context_params params) {
                ++*created;
                return llama_init_from_model(model, params);
            };
        });
        expect_same_turn(turn, expected);
        EXPECT_EQ(turn.history_tokens_decoded(), turn.history_length() - c.kept);
        EXPECT_EQ(*created, c.contexts_created);
        EXPECT_TRUE(state->warm.holds("second"));
        EXPECT_EQ(state->warm.holds("first"), c.first_still_kept);
    }
}

// The KV caches of kept contexts never exceed the memory limit: a context
// that would pass it evicts older ones, and one that passes it alone is not
// kept at all.
TEST(PrefixReuse, MemoryLimitBoundsTheKeptContexts) {
    std::uint64_t one = 0;
    {
        auto state = make_engine_keeping(kUnlimited);
        ASSERT_TRUE(run_turn(state, "a", "hi").outcome);
        one = state->warm.kv_bytes();
        ASSERT_GT(one, 0u);
    }
    auto room_for_one = make_engine_keeping(WarmLimits{5, one});
    ASSERT_TRUE(run_turn(room_for_one, "a", "hi").outcome);
    ASSERT_TRUE(run_turn(room_for_one, "b", "hi").outcome);
    EXPECT_FALSE(room_for_one->warm.holds("a"));
    EXPECT_TRUE(room_for_one->warm.holds("b"));
    EXPECT_EQ(room_for_one->warm.kv_bytes(), one);

    auto too_small = make_engine_keeping(WarmLimits{5, one - 1});
    ASSERT_TRUE(run_turn(too_small, "a", "hi").outcome);
    EXPECT_EQ(too_small->warm.size(), 0u);
}

// The memory limit counts what llama.cpp really allocates for the KV caches
// of the slots of a shared context, which it reports in its log.
TEST(PrefixReuse, KvBytesAreWhatLlamaCppAllocates) {
    auto held = shared_test_backend();
    llama_model_ptr model(
        llama_model_load_from_file(random_model_path().c_str(), llama_model_default_params()));
    ASSERT_TRUE(model);
    static std::mutex mutex;
    static std::string logged;
    llama_log_set(
        [](ggml_log_level, const char* text, void*) {
            std::lock_guard lock(mutex);
            logged += text;
        },
        nullptr);
    constexpr std::uint32_t kSlots = 3;
    llama_context_ptr context(llama_init_from_model(model.get(), shared_context_params(kSlots, 1)));
    llama_log_set(nullptr, nullptr);
    ASSERT_TRUE(context);
    std::lock_guard lock(mutex);
    const std::size_t at = logged.find("KV buffer size = ");
    ASSERT_NE(at, std::string::npos) << logged;
    const double mib = std::stod(logged.substr(at + 17));
    EXPECT_NEAR(static_cast<double>(kSlots * slot_kv_bytes(model.get())) / 1024.0 / 1024.0, mib,
                0.01);
}

// A job that fails lets its kept context go; the session's history is as it
// was, and the next turn decodes it whole. A generation stopped by a failed
// decode of a generated token ends normally but keeps no context either.
TEST(PrefixReuse, FailedDecodeDropsTheKeptContext) {
    auto state = make_engine_keeping(kUnlimited);
    auto fresh = make_engine_keeping(kNone);
    ASSERT_NO_FATAL_FAILURE(take_first_turn(state, fresh, "s"));
    const TokenHistory before = state->sessions.histories.at("s");
    ASSERT_TRUE(state->warm.holds("s"));

    const Turn failed = run_turn(state, "s", "hi", [](LlamaCalls& calls) {
        calls.decode = [](llama_context*, llama_batch) { return 3; };
    });
    ASSERT_FALSE(failed.outcome);
    EXPECT_EQ(failed.outcome.error().error.message(), "Final history decode failed");
    EXPECT_TRUE(failed.pieces.empty());
    EXPECT_EQ(failed.stored, before);
    EXPECT_FALSE(state->warm.holds("s"));

    const Turn after = run_turn(state, "s", "hi");
    expect_same_turn(after, run_turn(fresh, "s", "hi"));
    EXPECT_EQ(after.history_tokens_decoded(), after.history_length());
    ASSERT_TRUE(state->warm.holds("s"));

    // The history decode succeeds (it keeps 1024 positions), the first
    // generated token's decode fails.
    int calls_made = 0;
    const Turn stopped = run_turn(state, "s", "hi", [&](LlamaCalls& calls) {
        calls.decode = [&, inner = calls.decode](llama_context* context, llama_batch batch) {
            return ++calls_made == 2 ? 4 : inner(context, batch);
        };
    });
    ASSERT_TRUE(stopped.outcome) << stopped.outcome.error().error.chain();
    EXPECT_EQ(calls_made, 2);
    EXPECT_EQ(stopped.pieces, std::vector<std::string>{" Hello"});
    EXPECT_FALSE(state->warm.holds("s"));
}

}  // namespace
}  // namespace kestrovan
