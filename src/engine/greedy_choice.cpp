// The greedy choice of the next token: the highest logit, the lowest token id among equals.
#include "engine/greedy_choice.h"

namespace kestrovan {

llama_token greedy_choice(const float* logits, std::size_t count) {
    std::size_t best = 0;
    for (std::size_t token = 1; token < count; ++token) {
        if (logits[token] > logits[best]) best = token;
    }
    return static_cast<llama_token>(best);
}

}  // namespace kestrovan
