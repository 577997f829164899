// The history cut, the calls of a history decode and the prefix a kept slot may keep.
#include "engine/history_layout.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace kestrovan {
namespace {

// Tokens no script uses, distinct from one another.
TokenHistory filler(std::size_t count) {
    TokenHistory tokens(count);
    // Each value depends only on its index, so a shorter filler is an exact prefix of a longer
    // one: filler(700) matches the first 700 tokens of filler(1300). The prefix cases below rely
    // on this.
    for (std::size_t i = 0; i < count; ++i) tokens[i] = static_cast<llama_token>(100000 + i);
    return tokens;
}

// The sizes add up to the length and only the last call may be short: 2100 is four calls of 512
// and then 52. An empty history gives no calls at all.
TEST(HistoryLayout, SplitsIntoCallsOf512) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {512, {512}},
        {513, {512, 1}},
        {2048, {512, 512, 512, 512}},
        {2100, {512, 512, 512, 512, 52}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(history_call_sizes(c.length), c.sizes) << "length " << c.length;
}

TEST(HistoryLayout, CallsAfterAReusedPrefixEndAtMultiplesOf512) {
    struct Case {
        std::size_t length;
        std::size_t reused;
        std::vector<std::size_t> sizes;
    };
    // Each reused count is a multiple of 512, so the calls are those a full split would make past
    // that point. For 2600 with 2048 reused, 552 tokens are left: one call up to 2560, then 40.
    const Case cases[] = {
        {1300, 512, {512, 276}}, {2600, 2048, {512, 40}}, {1100, 1024, {76}},  {6100, 5632, {468}},
        {1024, 0, {512, 512}},   {2049, 2048, {1}},       {4200, 4096, {104}}, {700, 0, {512, 188}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(history_call_sizes(c.length, c.reused), c.sizes)
            << c.length << " from " << c.reused;
    }
}

TEST(HistoryLayout, ReusablePrefix) {
    struct Case {
        const char* name;
        TokenHistory prefilled;
        TokenHistory history;
        std::size_t ubatch;
        std::size_t kept;
    };
    const TokenHistory long_history = filler(1300);
    TokenHistory changed_at_600 = long_history;
    // Token 7 cannot occur in filler, so the two histories share exactly 600 tokens. That rounds
    // down to 512 with a ubatch of 512, and is less than one ubatch of 1024.
    changed_at_600[600] = 7;
    const std::vector<Case> cases = {
        {"rounded down to whole ubatches", filler(700), long_history, 512, 512},
        {"the whole prefill when it is whole ubatches", filler(1024), long_history, 512, 1024},
        {"less than one ubatch", filler(511), long_history, 512, 0},
        {"the shared part only", long_history, changed_at_600, 512, 512},
        {"a difference in the first ubatch", long_history, changed_at_600, 1024, 0},
        // The last history token is always decoded, for its logits.
        {"a history no longer than the prefill", filler(1024), filler(1024), 512, 512},
        {"a history of one ubatch", filler(512), filler(512), 512, 0},
        {"an empty history", filler(512), {}, 512, 0},
        {"nothing prefilled", {}, long_history, 512, 0},
        // Calls of 512 must be made of whole ubatches, or the split differs.
        {"a ubatch size that does not divide the call", filler(1300), long_history, 768, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reusable_prefix(c.prefilled, c.history, c.ubatch), c.kept) << c.name;
    }
}

}  // namespace
}  // namespace kestrovan
