// A generation whose thread count changes between its decodes answers as one that keeps its count.
//
// The scheduler sets each turn's thread count from readings of how busy the
// processors are. These tests feed it readings that change the count before
// nearly every decode (history calls and steps alike) and compare every row
// of logits, the answer and the stored history bit for bit with the same
// conversation on an engine whose count never changes, on the model whose
// attention is arranged as in real ones (random weights, q8_0): thread
// counts that summed a row in another order would show here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <llama.h>

#include "engine/barrier_waits.h"
#include "engine/generation.h"
#include "engine/machine.h"
#include "engine/thread_policy.h"
#include "prefix_reuse_support.h"

namespace kestrovan {
namespace {

using namespace prefix_reuse;

std::string attention_model_path() {
    return std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + sm::kAttentionFileName;
}

// Readings in which other work keeps busy what leaves each count of `counts`
// in turn, one count per reading, over and over, and the process's own
// threads run on `own_share` of the processors the count gives them.
std::function<std::optional<ProcessorTimes>()> readings_asking(std::vector<int> counts,
                                                               int processors,
                                                               double own_share = 1) {
    auto state = std::make_shared<std::pair<ProcessorTimes, std::size_t>>();
    return [state, counts = std::move(counts), processors,
            own_share]() -> std::optional<ProcessorTimes> {
        auto& [times, next] = *state;
        const int wanted = counts[next++ % counts.size()];
        const double own = own_share * wanted;
        times.at_seconds += 1;
        times.own_seconds += own;
        times.busy_seconds += processors - 1 - wanted + own;
        return times;
    };
}

// A decode's rows and the threads llama.cpp gives it: the context's count
// for one row, its batch count for more.
struct DecodeThreads {
    int rows = 0;
    int threads = 0;
    bool yields = true;  // whether its threads give their processors away while they wait
};

struct Observed {
    Turn turn;
    std::vector<DecodeThreads> decodes;
    // The threads of each decode of one row, and of each decode of several.
    std::vector<int> step_threads() const { return threads_of(false); }
    std::vector<int> batch_threads() const { return threads_of(true); }
    std::vector<bool> yields() const {
        std::vector<bool> yields;
        for (const DecodeThreads& d : decodes) yields.push_back(d.yields);
        return yields;
    }

  private:
    std::vector<int> threads_of(bool several) const {
        std::vector<int> threads;
        for (const DecodeThreads& d : decodes)
            if ((d.rows > 1) == several) threads.push_back(d.threads);
        return threads;
    }
};

Observed run_with(std::function<std::optional<ProcessorTimes>()> read_load, TokenHistory stored,
                  const std::string& prompt) {
    auto engine = make_test_engine(attention_model_path(), kNone);
    engine->sessions.histories["s"] = std::move(stored);
    auto decodes = std::make_shared<std::pair<std::mutex, std::vector<DecodeThreads>>>();
    Observed run;
    run.turn = run_turn(engine, "s", prompt, [&](LlamaCalls& calls) {
        calls.read_load = read_load;
        calls.decode = [decode = calls.decode, decodes](llama_context* context, llama_batch batch) {
            {
                std::lock_guard lock(decodes->first);
                decodes->second.push_back(
                    {batch.n_tokens,
                     batch.n_tokens > 1 ? llama_n_threads_batch(context) : llama_n_threads(context),
                     yields_at_barriers()});
            }
            return decode(context, batch);
        };
    });
    std::lock_guard lock(decodes->first);
    run.decodes = decodes->second;
    return run;
}

TEST(ThreadChanges, EveryRowIsTheOneOfAnUnchangedCount) {
    const std::optional<int> processors = available_processors();
    const int ceiling = generation_threads(processors);
    if (ceiling < 2) GTEST_SKIP() << "one decode thread at most: no count to change to";
    const int half = std::max(1, ceiling / 2);
    struct Case {
        const char* name;
        std::size_t stored;  // history tokens before the prompt
        std::string prompt;
        std::vector<int> counts;  // what the readings ask for, in turn
    };
    const std::vector<Case> cases = {
        // Falls at once and rises on the second reading: the count changes
        // between most of the five history calls and the steps.
        {"down and up", 2400, "hi", {ceiling, 1, ceiling, ceiling, half, ceiling, ceiling}},
        {"a short history", 10, " the hi", {half, 1, ceiling, ceiling}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Observed changing =
            run_with(readings_asking(c.counts, *processors), filler(c.stored), c.prompt);
        const Observed steady =
            run_with([] { return std::optional<ProcessorTimes>{}; }, filler(c.stored), c.prompt);
        ASSERT_TRUE(steady.turn.outcome) << steady.turn.outcome.error().error.chain();
        ASSERT_TRUE(changing.turn.outcome) << changing.turn.outcome.error().error.chain();
        EXPECT_EQ(steady.turn.pieces, (std::vector<std::string>{" Hello", ",", " world", "!"}));
        EXPECT_EQ(changing.turn.pieces, steady.turn.pieces);
        EXPECT_EQ(changing.turn.stored, steady.turn.stored);
        EXPECT_EQ(changing.turn.log, steady.turn.log) << "the activity log says nothing of it";
        EXPECT_TRUE(same_logits(changing.turn.decoded->logits, steady.turn.decoded->logits));
        ASSERT_GE(steady.turn.decoded->logits.size(), 5u);

        // The counts did change, within the quiet machine's.
        const std::vector<int> steady_steps = steady.step_threads();
        EXPECT_EQ(std::set<int>(steady_steps.begin(), steady_steps.end()), std::set<int>{ceiling});
        // (A turn without a decode also takes a reading, so which decode
        // gets which count is not fixed.)
        const std::vector<int> steps = changing.step_threads();
        const std::set<int> seen(steps.begin(), steps.end());
        ASSERT_GE(seen.size(), 2u) << "the count never changed";
        EXPECT_GE(*seen.begin(), 1);
        EXPECT_LE(*seen.rbegin(), ceiling);
    }
}

// A history call does a row's work many times over between two barriers, and
// takes the processor left spare for the service's own threads while the
// machine is quiet; once other work is about, that processor stays with it.
TEST(ThreadChanges, HistoryCallsTakeTheSpareProcessorOnlyWhileQuiet) {
    const std::optional<int> processors = available_processors();
    const int ceiling = generation_threads(processors);
    if (ceiling < 2) GTEST_SKIP() << "one decode thread at most: no count to change to";
    const int half = std::max(1, ceiling / 2);
    const int quiet_batch = std::min(ceiling + 1, *processors);

    const Observed quiet =
        run_with([] { return std::optional<ProcessorTimes>{}; }, filler(2400), "hi");
    ASSERT_TRUE(quiet.turn.outcome) << quiet.turn.outcome.error().error.chain();
    ASSERT_EQ(quiet.batch_threads().size(), 5u) << "five history calls";
    EXPECT_EQ(quiet.batch_threads(), std::vector<int>(5, quiet_batch));
    EXPECT_EQ(quiet.step_threads(), std::vector<int>(quiet.step_threads().size(), ceiling));

    // The first reading only starts a window: the first call is the quiet
    // machine's; every later decode takes what the others leave.
    const Observed busy = run_with(readings_asking({half}, *processors), filler(2400), "hi");
    ASSERT_TRUE(busy.turn.outcome) << busy.turn.outcome.error().error.chain();
    const std::vector<int> calls = busy.batch_threads();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls.front(), quiet_batch);
    EXPECT_EQ(std::vector<int>(calls.begin() + 1, calls.end()), std::vector<int>(4, half));
    EXPECT_EQ(busy.step_threads(), std::vector<int>(busy.step_threads().size(), half));
    EXPECT_EQ(busy.turn.pieces, quiet.turn.pieces);
}

// Waiting threads spin through their barriers only once a reading has found
// the machine quiet, and yield again from the first reading that finds other
// work: never-yielding threads beside busy processes made steps several times
// slower.
TEST(ThreadChanges, WaitingThreadsSpinOnlyWhileTheReadingsFindTheMachineQuiet) {
    const std::optional<int> processors = available_processors();
    const int ceiling = generation_threads(processors);
    if (ceiling < 2) GTEST_SKIP() << "one decode thread at most: never below the ceiling";
    const int half = std::max(1, ceiling / 2);
    struct Case {
        const char* name;
        std::function<std::optional<ProcessorTimes>()> read_load;
        bool later_decodes_yield;  // every decode after the first
    };
    const std::vector<Case> cases = {
        {"no readings", [] { return std::optional<ProcessorTimes>{}; }, true},
        {"quiet", readings_asking({ceiling}, *processors), false},
        {"busy", readings_asking({half}, *processors), true},
        // Its threads ran on a quarter of the processors the count gave them.
        {"quiet, but the threads starved", readings_asking({ceiling}, *processors, 0.25), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Observed run = run_with(c.read_load, filler(600), "hi");
        ASSERT_TRUE(run.turn.outcome) << run.turn.outcome.error().error.chain();
        EXPECT_EQ(run.turn.pieces, (std::vector<std::string>{" Hello", ",", " world", "!"}));
        const std::vector<bool> yields = run.yields();
        ASSERT_GE(yields.size(), 4u);
        EXPECT_TRUE(yields.front()) << "the first reading only starts a window";
        EXPECT_EQ(std::vector<bool>(yields.begin() + 1, yields.end()),
                  std::vector<bool>(yields.size() - 1, c.later_decodes_yield));
    }
    yield_at_barriers(true);
}

}  // namespace
}  // namespace kestrovan
