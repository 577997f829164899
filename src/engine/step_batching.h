// Whether a model's steps may share one decode: the kernels for its weight types must not tell.
#pragma once

#include <string>

namespace kestrovan {

// Whether the model in `path` gives a sequence the same numbers when its step
// shares one llama_decode with the steps of other sequences as when it is
// decoded alone. A shared step multiplies each weight matrix by several
// columns at once, and for some weight types llama.cpp's CPU backend then
// takes another kernel, which sums in another order (float matrices: F32,
// F16, BF16). For the types measured to give the same numbers on both
// kernels (Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q3_K, Q4_K, Q5_K, Q6_K) it may; for
// any other type, or a file that cannot be read, it may not, and steps are
// decoded one by one.
bool steps_may_share_a_decode(const std::string& path);

}  // namespace kestrovan
