// Loading the model with its self-check: the reload without repacked weights, what is kept, and
// failures that reach the job.
#include "engine/checked_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/context_settings.h"
#include "engine/model_store.h"
#include "engine/prepared_context.h"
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
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        Recorded seen;
        std::vector<const llama_model*> made_from;
        const CheckSettings two{[](const llama_model*) { return std::size_t{2}; }, 2,
                                [&made_from](llama_model* model) {
                                    made_from.push_back(model);
                                    llama_context_params params = shared_context_params(2, 2);
                                    return llama_context_ptr(llama_init_from_model(model, params));
                                }};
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
        // The scheduler's context is made once, beside the first check, and
        // handed over only when it was made from the model that is kept.
        ASSERT_EQ(made_from.size(), 1u);
        EXPECT_EQ(made_from[0], seen.checked[0]);
        const bool kept_first = each.loads_repacked.size() == 1;
        ASSERT_EQ(loaded.value().prepared != nullptr, kept_first);
        if (kept_first) {
            PreparedContext& prepared = *loaded.value().prepared;
            EXPECT_EQ(prepared.take(loaded.value().model.get(), 3), nullptr) << "other slots";
            llama_context_ptr taken = prepared.take(loaded.value().model.get(), 2);
            ASSERT_NE(taken, nullptr);
            EXPECT_EQ(llama_get_model(taken.get()), loaded.value().model.get());
            EXPECT_EQ(prepared.take(loaded.value().model.get(), 2), nullptr) << "taken twice";
        }
    }
}

// The context is made while the check runs, not before it or after: a check
// that waits for the making to begin sees it begin, and the making that
// waits for the check to begin sees that.
TEST(CheckedLoad, TheSchedulersContextIsMadeWhileTheCheckRuns) {
    auto backend = testing::shared_test_backend();
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        bool checking = false;
        bool making = false;
        // Each side waits this long at most for the other, so that a load
        // that does them one after the other fails instead of hanging.
        bool wait_for(bool& flag) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(20), [&] { return flag; });
        }
        void arrive(bool& flag) {
            std::lock_guard lock(mutex);
            flag = true;
            changed.notify_all();
        }
    } meeting;
    bool check_saw_making = false;
    bool making_saw_check = false;
    Recorded seen;
    LlamaCalls calls = recording_calls(seen, false, {StepCheck::same});
    calls.check_steps = [&](llama_context*) {
        meeting.arrive(meeting.checking);
        check_saw_making = meeting.wait_for(meeting.making);
        return StepCheck::same;
    };
    const CheckSettings two{
        [](const llama_model*) { return std::size_t{2}; }, 2,
        [&](llama_model* model) {
            meeting.arrive(meeting.making);
            making_saw_check = meeting.wait_for(meeting.checking);
            return llama_context_ptr(llama_init_from_model(model, shared_context_params(2, 2)));
        }};
    Result<CheckedModel> loaded =
        load_checked_model(model_path(sm::kFileName), backend, two, calls);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_TRUE(check_saw_making);
    EXPECT_TRUE(making_saw_check);
    EXPECT_NE(loaded.value().prepared, nullptr);
}

// A job that loads the model answers in the context made beside the check:
// one context in all when the model is kept, and one more made at admission
// when the model is loaded again (the first was made from the model freed).
TEST(CheckedLoad, TheFirstJobAnswersInTheContextMadeBesideTheCheck) {
    struct Case {
        const char* name;
        std::vector<StepCheck> found;
        int contexts;
    };
    const Case cases[] = {
        {"kept", {StepCheck::same}, 1},
        {"loaded again", {StepCheck::differ, StepCheck::same}, 2},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        auto engine = testing::make_test_engine(model_path(sm::kFileName), kTwoSlots);
        Recorded seen;
        auto contexts = std::make_shared<std::atomic<int>>(0);
        engine->calls = recording_calls(seen, true, each.found);
        engine->calls.create_context = [contexts](llama_model* model, llama_context_params params) {
            ++*contexts;
            return llama_init_from_model(model, params);
        };
        for (int turn = 0; turn < 2; ++turn) {
            const testing::JobRun answered = testing::run_job(engine, "hi", "s");
            ASSERT_TRUE(answered.outcome) << answered.outcome.error().error.chain();
            EXPECT_EQ(answered.pieces, (std::vector<std::string>{" Hello", ",", " world", "!"}));
        }
        EXPECT_EQ(contexts->load(), each.contexts);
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
