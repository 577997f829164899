// The greedy choice of the next token: the highest logit, the lowest token id among equals.
#pragma once

#include <cstddef>

#include <llama.h>

namespace kestrovan {

// The index of the highest of `count` logits, the lowest index among equal
// ones; 0 when there is no higher one (also when the first is NaN). This is
// exactly what llama.cpp's greedy sampler picks, without the array of one
// candidate per vocabulary token it fills for every token, which a step of
// many generations would fill once per generation.
llama_token greedy_choice(const float* logits, std::size_t count);

}  // namespace kestrovan
