// The self-check that decides whether steps share a decode: what it finds, what it compares, and
// what the engine does with it.
#include "engine/step_batching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <ggml-cpu.h>
#include <llama-cpp.h>

#include "engine/checked_load.h"
#include "engine/context_settings.h"
#include "engine/llama_handles.h"
#include "engine/repacking.h"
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

llama_model_ptr load(const char* file_name, bool repack) {
    const std::string path = model_path(file_name);
    llama_model_ptr loaded(llama_model_load_from_file(path.c_str(), model_load_params(repack)));
    EXPECT_TRUE(loaded) << "cannot load " << path;
    return loaded;
}

// Every logit of steps of 2 to 6 rows, one of them attending to more than
// 512 cells, and of a history call in two slots, on the Q4_K_M model of a
// shape whose Q4_K matrices the CPU backend repacks: equal without repacked
// weights, and with them where the build carries the patch that makes the
// one-row kernel sum as the kernel for groups of four rows (where this
// machine's backend repacks Q4_K: x86 with AVX2); without that patch they
// differ.
TEST(StepBatching, BatchedStepsOfAQ4KMModelAreExactWithAndWithoutRepacking) {
    auto backend = testing::shared_test_backend();
    const bool exact_repacking = has_patch(llama_build_patches(), kExactRepackingPatch);
    struct Case {
        const char* name;
        bool repacked;
        StepCheck expected;
    };
    const Case cases[] = {
        {"without repacked weights", false, StepCheck::same},
        {"with repacked weights", true, exact_repacking ? StepCheck::same : StepCheck::differ},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
#if !defined(__x86_64__)
        if (each.repacked) continue;
#endif
        if (each.repacked && !ggml_cpu_has_avx2()) continue;
        llama_model_ptr model = load(sm::kRandomQ4KMFileName, each.repacked);
        ASSERT_TRUE(model);
        const CheckSettings six{[](const llama_model*) { return std::size_t{6}; }, 4};
        EXPECT_EQ(check_model(model.get(), six, LlamaCalls{}), each.expected);
    }
}

// The sizes cover what the brief of the check promises for any number of
// slots: each size fits, steps of 2 to 8 rows and of every slot are all
// there, and the largest sizes show every remainder of four.
TEST(StepBatching, CheckedStepSizesCoverEveryRemainderUpToEveryRow) {
    for (std::int32_t sequences = 1; sequences <= 16; ++sequences) {
        SCOPED_TRACE(sequences);
        const std::vector<std::int32_t> sizes = checked_step_sizes(sequences);
        if (sequences == 1) {
            EXPECT_TRUE(sizes.empty());
            continue;
        }
        for (const std::int32_t size : sizes) {
            EXPECT_GE(size, 2);
            EXPECT_LE(size, sequences);
        }
        for (std::int32_t size = 2; size <= std::min(sequences, 8); ++size)
            EXPECT_NE(std::find(sizes.begin(), sizes.end(), size), sizes.end()) << size;
        EXPECT_EQ(sizes.back(), sequences);
        if (sequences >= 5) {
            std::vector<bool> remainders(4, false);
            for (std::int32_t size : sizes)
                if (size >= sequences - 3) remainders[static_cast<std::size_t>(size % 4)] = true;
            EXPECT_EQ(std::count(remainders.begin(), remainders.end(), true), 4);
        }
    }
}

// The logits of one step of `sequence` at `position`, decoded alone.
std::vector<float> step_logits(llama_context* context, llama_seq_id sequence, llama_pos position) {
    Batch batch(1);
    batch.add(4242, position, sequence, true);
    EXPECT_EQ(llama_decode(context, batch.get()), 0);
    const float* logits = llama_get_logits_ith(context, 0);
    const auto width = static_cast<std::size_t>(
        llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(context))));
    return logits ? std::vector<float>(logits, logits + width) : std::vector<float>{};
}

// The long conversation of the check is a sequence's saved cache with its
// cells repeated. Restored at its own length, a sequence must step exactly
// as the one it was saved from (a misread layout would scramble its keys
// and values); at 520 cells it holds positions 0 … 519; data laid out
// otherwise (cut short, or with a byte more) gives nothing to restore.
TEST(StepBatching, RepeatedCellsRestoreALongConversationOfTheSameNumbers) {
    auto backend = testing::shared_test_backend();
    llama_model_ptr model = load(sm::kAttentionFileName, false);
    ASSERT_TRUE(model);
    llama_context_params params = shared_context_params(3, 2);
    params.n_ctx = kCheckPositions * 3;
    llama_context_ptr context(llama_init_from_model(model.get(), params));
    ASSERT_TRUE(context);
    llama_memory_t memory = llama_get_memory(context.get());

    Batch history(8);
    for (llama_pos position = 0; position < 8; ++position)
        history.add(1000 + 17 * position, position, 0, false);
    ASSERT_EQ(llama_decode(context.get(), history.get()), 0);
    std::vector<std::uint8_t> saved(llama_state_seq_get_size(context.get(), 0));
    ASSERT_EQ(llama_state_seq_get_data(context.get(), saved.data(), saved.size(), 0), saved.size());

    const std::vector<std::uint8_t> same_length = repeated_cells(saved, 8);
    ASSERT_FALSE(same_length.empty());
    ASSERT_EQ(llama_state_seq_set_data(context.get(), same_length.data(), same_length.size(), 1),
              same_length.size());
    const std::vector<float> original = step_logits(context.get(), 0, 8);
    const std::vector<float> restored = step_logits(context.get(), 1, 8);
    ASSERT_FALSE(original.empty());
    ASSERT_EQ(restored.size(), original.size());
    EXPECT_EQ(std::memcmp(restored.data(), original.data(), original.size() * sizeof(float)), 0);

    const std::vector<std::uint8_t> long_one = repeated_cells(saved, 520);
    ASSERT_FALSE(long_one.empty());
    ASSERT_EQ(llama_state_seq_set_data(context.get(), long_one.data(), long_one.size(), 2),
              long_one.size());
    EXPECT_EQ(llama_memory_seq_pos_min(memory, 2), 0);
    EXPECT_EQ(llama_memory_seq_pos_max(memory, 2), 519);

    std::vector<std::uint8_t> cut(saved.begin(), saved.end() - 1);
    std::vector<std::uint8_t> longer = saved;
    longer.push_back(0);
    EXPECT_TRUE(repeated_cells(cut, 520).empty());
    EXPECT_TRUE(repeated_cells(longer, 520).empty());
    EXPECT_TRUE(repeated_cells({}, 520).empty());
}

// What the check finds decides the one log line of the model; the job is
// answered either way, and a second job checks nothing again.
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
        engine->calls.choose_repacking = [] { return false; };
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
