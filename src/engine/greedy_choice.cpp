// The greedy choice of the next token: the highest logit, the lowest token id among equals.
#include "engine/greedy_choice.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrovan {

namespace {

// Lanes of independent running maxima: the compiler turns the loop over
// them into vector instructions, where one running maximum would chain
// every comparison to the one before it.
constexpr std::size_t kLanes = 16;

}  // namespace

// The sequential rule (the first index whose logit is greater than every
// logit before it, NaN never greater) picks 0 when logit 0 is NaN, and
// otherwise the first index holding the highest logit that is not NaN. Each
// lane keeps the same for the indices it sees; the lowest index among the
// lanes holding the highest value is then the answer. Equal values compare
// equal whatever their sign of zero.
llama_token greedy_choice(const float* logits, std::size_t count) {
    if (count == 0 || std::isnan(logits[0])) return 0;
    std::array<float, kLanes> highest;
    std::array<std::uint32_t, kLanes> first;
    highest.fill(-std::numeric_limits<float>::infinity());
    first.fill(0);
    const std::size_t whole = count - count % kLanes;
    for (std::size_t block = 0; block < whole; block += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            const float value = logits[block + lane];
            const bool greater = value > highest[lane];
            highest[lane] = greater ? value : highest[lane];
            first[lane] = greater ? static_cast<std::uint32_t>(block + lane) : first[lane];
        }
    }
    // Logit 0 is not NaN, so the answer starts there, as the sequential rule does.
    float best_value = logits[0];
    std::size_t best = 0;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        if (highest[lane] > best_value || (highest[lane] == best_value && first[lane] < best)) {
            best_value = highest[lane];
            best = first[lane];
        }
    }
    for (std::size_t token = whole; token < count; ++token) {
        if (logits[token] > best_value) {
            best_value = logits[token];
            best = token;
        }
    }
    return static_cast<llama_token>(best);
}

}  // namespace kestrovan
