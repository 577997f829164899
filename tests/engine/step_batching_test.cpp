// The self-check that decides whether steps share a decode: what it finds, and what the scheduler
// does with it.
#include "engine/step_batching.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <ggml-cpu.h>
#include <llama-cpp.h>

#include "engine/model_store.h"
#include "engine_test_support.h"
#include "support/test_engine.h"
#include "test_model/scripted_model.h"

namespace kestrovan {

// Names in failure messages instead of bytes.
void PrintTo(StepCheck found, std::ostream* out) {
    *out << (found == StepCheck::same ? "same" : found == StepCheck::differ ? "differ" : "failed");
}

namespace {

using engine_test::LogRecorder;
namespace sm = scripted_model;

std::string model_path(const char* file_name) {
    return std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + file_name;
}

constexpr WarmLimits kSixSlots{6, std::numeric_limits<std::uint64_t>::max()};

// The check run in the scheduler's own context (six slots: steps of six rows,
// then of three), on the model as given; its finding is recorded.
std::optional<StepCheck> check_in_scheduler(SharedModel model) {
    auto engine = testing::make_test_engine(model_path(sm::kRandomQ4KMFileName), kSixSlots);
    engine->model.model = std::move(model);
    std::optional<StepCheck> found;
    engine->calls.check_steps = [&found](llama_context* context) {
        found = check_batched_steps(context);
        return *found;
    };
    // The model's random layers outweigh its script: whatever it answers.
    const testing::JobRun run = testing::run_job(engine, "hi", "s");
    EXPECT_TRUE(run.outcome);
    return found;
}

// Every logit of a step of six and of three rows against the same steps
// alone, on the Q4_K_M model of a shape whose Q4_K matrices the CPU backend
// repacks: equal as the engine loads it, and equal with the repacked
// weights too, whose one-row kernel the build's patch makes sum as the
// kernel for groups of four rows (where this machine's backend repacks
// Q4_K with that patch: x86 with AVX2).
TEST(StepBatching, BatchedStepsOfAQ4KMModelAreExactWithAndWithoutRepacking) {
    auto backend = testing::shared_test_backend();
    struct Case {
        const char* name;
        bool repacked;
        StepCheck expected;
    };
    const Case cases[] = {
        {"as the engine loads it", false, StepCheck::same},
        {"with repacked weights", true, StepCheck::same},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
#if !defined(__x86_64__)
        if (each.repacked) continue;
#endif
        if (each.repacked && !ggml_cpu_has_avx2()) continue;
        const std::string path = model_path(sm::kRandomQ4KMFileName);
        llama_model_ptr loaded(
            llama_model_load_from_file(path.c_str(), model_load_params(each.repacked)));
        ASSERT_TRUE(loaded) << "cannot load " << path;
        EXPECT_EQ(check_in_scheduler(SharedModel(std::move(loaded))), each.expected);
    }
}

// What the check finds decides the one log line of the context; the job is
// answered either way, and a second job in the same context checks nothing
// again.
TEST(StepBatching, AFailedOrDifferingCheckSaysSoOnce) {
    struct Case {
        const char* name;
        std::function<StepCheck(llama_context*)> check;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"same", [](llama_context*) { return StepCheck::same; }, {}},
        {"differ",
         [](llama_context*) { return StepCheck::differ; },
         {std::string(kStepsDifferLine)}},
        {"failed",
         [](llama_context*) { return StepCheck::failed; },
         {std::string(kStepsUncheckedLine)}},
        {"throws",
         [](llama_context*) -> StepCheck { throw std::runtime_error("check fault"); },
         {std::string(kStepsUncheckedLine)}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        auto engine = testing::make_test_engine(model_path(sm::kRandomQ8FileName), kSixSlots);
        int checks = 0;
        engine->calls.check_steps = [&](llama_context* context) {
            ++checks;
            return each.check(context);
        };
        LogRecorder log;
        for (const char* session : {"a", "b"}) {
            const testing::JobRun run = testing::run_job(engine, "hi", session);
            ASSERT_TRUE(run.outcome) << run.outcome.error().error.chain();
            EXPECT_EQ(run.pieces, (std::vector<std::string>{" Hello", ",", " world", "!"}));
        }
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(log.starting_with("Batched steps"), each.lines);
    }
}

}  // namespace
}  // namespace kestrovan
