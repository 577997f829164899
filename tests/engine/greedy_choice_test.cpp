// The greedy choice picks what llama.cpp's greedy sampler picks, ties and NaN included.
#include "engine/greedy_choice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <llama-cpp.h>
#include <llama.h>

namespace kestrovan {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// llama.cpp's own greedy sampler over the same logits, as the candidate
// array it builds for them: one entry per token, in token order.
llama_token sampler_choice(const std::vector<float>& logits) {
    llama_sampler_ptr greedy(llama_sampler_init_greedy());
    std::vector<llama_token_data> candidates;
    for (std::size_t token = 0; token < logits.size(); ++token)
        candidates.push_back({static_cast<llama_token>(token), logits[token], 0.0F});
    llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
    llama_sampler_apply(greedy.get(), &array);
    return candidates[static_cast<std::size_t>(array.selected)].id;
}

TEST(GreedyChoice, PicksWhatTheGreedySamplerPicks) {
    struct Case {
        const char* name;
        std::vector<float> logits;
        llama_token expected;
    };
    const std::vector<Case> cases = {
        {"one token", {0.5F}, 0},
        {"highest in the middle", {0.1F, 2.0F, -3.0F, 1.9F}, 1},
        {"highest last", {0.1F, 0.2F, 0.3F}, 2},
        {"equal highest: the lowest id", {1.0F, 3.0F, 2.0F, 3.0F, 3.0F}, 1},
        {"all equal", {7.0F, 7.0F, 7.0F}, 0},
        {"negative zero and zero are equal", {-0.0F, 0.0F}, 0},
        {"NaN first stays chosen", {kNan, 5.0F, 9.0F}, 0},
        {"NaN later is passed over", {1.0F, kNan, 0.5F, 2.0F}, 3},
        {"infinities", {-kInf, kInf, 1e38F, kInf}, 1},
        {"all minus infinity", {-kInf, -kInf}, 0},
        {"smallest difference", {1.0F, std::nextafter(1.0F, 2.0F), 1.0F}, 1},
        // Past whole blocks of sixteen, where the last few are looked at one by one.
        {"highest in the tail",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 40, 19},
         18},
        {"highest in a block, equal one in the tail",
         {1, 2, 3, 40, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 40},
         3},
        {"NaN in a block, highest after it",
         {1, kNan, 3, kNan, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 30, 2},
         17},
        {"everything after the first NaN",
         {-kInf, kNan, kNan, kNan, kNan, kNan, kNan, kNan, kNan, kNan, kNan, kNan, kNan, kNan, kNan,
          kNan, kNan, kNan},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(greedy_choice(c.logits.data(), c.logits.size()), c.expected);
        EXPECT_EQ(sampler_choice(c.logits), c.expected);
    }
}

// A vocabulary's worth of logits, many times over, with ties made likely by
// rounding: both choices agree on every one.
TEST(GreedyChoice, AgreesWithTheGreedySamplerOverAVocabulary) {
    std::mt19937 random(7);
    std::normal_distribution<float> logit(0.0F, 4.0F);
    for (int round = 0; round < 20; ++round) {
        std::vector<float> logits(151936);
        for (float& value : logits) value = std::round(logit(random) * 4.0F) / 4.0F;
        // Some rounds with NaN here and there, in one the first logit among them.
        if (round % 4 == 1 || round % 4 == 3) {
            for (std::size_t i = round % 4 == 1 ? 0 : 5; i < logits.size(); i += 997) {
                logits[i] = kNan;
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(greedy_choice(logits.data(), logits.size()), sampler_choice(logits));
    }
}

}  // namespace
}  // namespace kestrovan
