// Loading the model with its self-check: the reload without repacked weights, what is kept, and
// failures that reach the job.
#include "engine/checked_load.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/model_store.h"
#include "engine_test_support.h"
#include "support/test_engine.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

using engine_test::LogRecorder;
namespace sm = scripted_model;

std::string model_path(const char* file_name) {
    return std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + file_name;
}

// What the loads and checks of one model store call saw, and the calls that
// record it: each load with its repacking and thread, each check with the
// model it was given; the checks find `found` in turn, and the load numbered
// `failing_load` (from 0) fails.
struct Recorded {
    std::mutex mutex;
    std::vector<bool> loads_repacked;
    std::vector<std::thread::id> load_threads;
    std::vector<const llama_model*> checked;
};

LlamaCalls recording_calls(Recorded& seen, bool repack, std::vector<StepCheck> found,
                           std::optional<std::size_t> failing_load = std::nullopt) {
    LlamaCalls calls;
    calls.choose_repacking = [repack] { return repack; };
    calls.load_model = [&seen, failing_load](const std::string& path, llama_model_params params) {
        std::size_t number = 0;
        {
            std::lock_guard lock(seen.mutex);
            number = seen.loads_repacked.size();
            seen.loads_repacked.push_back(params.use_extra_bufts);
            seen.load_threads.push_back(std::this_thread::get_id());
        }
        return failing_load == number ? nullptr : llama_model_load_from_file(path.c_str(), params);
    };
    calls.check_steps = [&seen, found](llama_context* context) {
        std::lock_guard lock(seen.mutex);
        const std::size_t number = seen.checked.size();
        seen.checked.push_back(llama_get_model(context));
        return number < found.size() ? found[number] : StepCheck::failed;
    };
    return calls;
}

constexpr WarmLimits kTwoSlots{2, std::numeric_limits<std::uint64_t>::max()};

// A model loaded with repacked weights is kept only if its check finds
// batched steps exact; otherwise it is loaded again without them, once, and
// the check of that model decides whether steps share a decode. Each line
// the log says is the one for what was found.
TEST(CheckedLoad, RepackedWeightsThatDifferAreLoadedAgainWithout) {
    struct Case {
        const char* name;
        bool repack;
        std::vector<StepCheck> found;
        std::vector<bool> loads_repacked;
        bool steps_share;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"repacked and exact: kept", true, {StepCheck::same}, {true}, true, {}},
        {"repacked differ, plain exact",
         true,
         {StepCheck::differ, StepCheck::same},
         {true, false},
         true,
         {std::string(kRepackedDifferLine)}},
        {"repacked unchecked, plain exact",
         true,
         {StepCheck::failed, StepCheck::same},
         {true, false},
         true,
         {std::string(kRepackedUncheckedLine)}},
        {"both differ",
         true,
         {StepCheck::differ, StepCheck::differ},
         {true, false},
         false,
         {std::string(kRepackedDifferLine), std::string(kStepsDifferLine)}},
        {"plain differs: nothing to load again",
         false,
         {StepCheck::differ},
         {false},
         false,
         {std::string(kStepsDifferLine)}},
    };
    auto backend = testing::shared_test_backend();
    const CheckSettings two{[](const llama_model*) { return std::size_t{2}; }, 2};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        Recorded seen;
        LogRecorder log;
        Result<CheckedModel> loaded =
            load_checked_model(model_path(sm::kFileName), backend, two,
                               recording_calls(seen, each.repack, each.found));
        ASSERT_TRUE(loaded) << loaded.error().chain();
        EXPECT_EQ(seen.loads_repacked, each.loads_repacked);
        EXPECT_EQ(loaded.value().steps_share_decodes, each.steps_share);
        // One check per load, and the last one checked the model kept.
        ASSERT_EQ(seen.checked.size(), each.loads_repacked.size());
        EXPECT_EQ(seen.checked.back(), loaded.value().model.get());
        EXPECT_EQ(log.messages(), each.lines);
    }
}

// With one slot nothing is shared: no check is made and repacked weights are kept.
TEST(CheckedLoad, OneSlotKeepsRepackedWeightsUnchecked) {
    auto backend = testing::shared_test_backend();
    Recorded seen;
    const CheckSettings one{[](const llama_model*) { return std::size_t{1}; }, 2};
    Result<CheckedModel> loaded = load_checked_model(
        model_path(sm::kFileName), backend, one, recording_calls(seen, true, {StepCheck::differ}));
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(seen.loads_repacked, std::vector<bool>{true});
    EXPECT_TRUE(seen.checked.empty());
}

// The reload is part of the model store's load, on the blocking pool, under
// the model slot's lock: a job whose reload fails gets the load failure as
// its outcome, the slot stays empty, and the next job loads from the start.
// The job that loads the model checks it with its own calls.
TEST(CheckedLoad, AFailedReloadIsTheJobsLoadFailure) {
    auto engine = testing::make_test_engine(model_path(sm::kFileName), kTwoSlots);
    Recorded seen;
    engine->calls = recording_calls(seen, true, {StepCheck::differ}, 1);
    LogRecorder log;
    const testing::JobRun failed = testing::run_job(engine, "hi", "s");
    ASSERT_FALSE(failed.outcome);
    EXPECT_EQ(failed.outcome.error().kind, FailureKind::model_not_loadable);
    const Error& error = failed.outcome.error().error;
    ASSERT_GE(error.context.size(), 3u) << error.chain();
    EXPECT_EQ(error.context[0], "Failed to load model file");
    EXPECT_EQ(error.context[1], "the model could not be loaded again without repacked weights");
    EXPECT_TRUE(failed.pieces.empty());
    EXPECT_EQ(engine->model.model, nullptr);
    EXPECT_EQ(log.starting_with("Repacked weights"),
              std::vector<std::string>{std::string(kRepackedDifferLine)});
    EXPECT_EQ(seen.loads_repacked, (std::vector<bool>{true, false}));
    for (const std::thread::id thread : seen.load_threads)
        EXPECT_NE(thread, std::this_thread::get_id()) << "a load ran on the job's thread";

    // The next job: repacked differ again, the plain model is exact.
    Recorded next;
    engine->calls = recording_calls(next, true, {StepCheck::differ, StepCheck::same});
    const testing::JobRun answered = testing::run_job(engine, "hi", "s");
    ASSERT_TRUE(answered.outcome) << answered.outcome.error().error.chain();
    EXPECT_EQ(answered.pieces, (std::vector<std::string>{" Hello", ",", " world", "!"}));
    EXPECT_EQ(next.loads_repacked, (std::vector<bool>{true, false}));
    EXPECT_EQ(engine->model.model.get(), next.checked.back());
    EXPECT_TRUE(engine->model.steps_share_decodes);
}

// The real check on the model whose Q4_K matrices the CPU backend repacks,
// loaded with repacked weights: kept where they are exact (a build with the
// patch that makes them so), else loaded again without them, whose steps are
// exact; either way steps share a decode.
TEST(CheckedLoad, ARepackedQ4KMModelEndsWithExactBatchedSteps) {
    auto backend = testing::shared_test_backend();
    const bool exact_repacking = has_patch(llama_build_patches(), kExactRepackingPatch);
    const bool repacks = running_cpu_features().avx2;
    Recorded seen;
    LlamaCalls calls = recording_calls(seen, true, {});
    calls.check_steps = [&seen](llama_context* context) {
        seen.checked.push_back(llama_get_model(context));
        return check_batched_steps(context);
    };
    LogRecorder log;
    const CheckSettings six{[](const llama_model*) { return std::size_t{6}; }, 4};
    Result<CheckedModel> loaded =
        load_checked_model(model_path(sm::kRandomQ4KMFileName), backend, six, calls);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_TRUE(loaded.value().steps_share_decodes);
    if (!repacks || exact_repacking) {
        EXPECT_EQ(seen.loads_repacked, std::vector<bool>{true});
        EXPECT_TRUE(log.messages().empty());
    } else {
        EXPECT_EQ(seen.loads_repacked, (std::vector<bool>{true, false}));
        EXPECT_EQ(log.messages(), std::vector<std::string>{std::string(kRepackedDifferLine)});
    }
}

}  // namespace
}  // namespace kestrovan
