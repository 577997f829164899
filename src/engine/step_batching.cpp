// Whether a model's steps may share one decode: the kernels for its weight types must not tell.
#include "engine/step_batching.h"

#include <algorithm>
#include <array>
#include <memory>

#include <ggml.h>
#include <gguf.h>

namespace kestrovan {

namespace {

// Measured on x86-64 (AVX-512): a batched step of several sequences against
// each decoded alone, every logit compared, on random-weight models holding
// each type. F16 weights differed from the first batched step on.
constexpr std::array kSameNumbersAlone = {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
                                          GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q3_K,
                                          GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

struct GgufFree {
    void operator()(gguf_context* context) const { gguf_free(context); }
};

}  // namespace

bool steps_may_share_a_decode(const std::string& path) {
    // Only the header is read: tensor names, shapes and types.
    std::unique_ptr<gguf_context, GgufFree> file(
        gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}));
    if (!file) return false;
    for (std::int64_t tensor = 0; tensor < gguf_get_n_tensors(file.get()); ++tensor) {
        // Vectors (norms, biases) are never multiplied as matrices.
        if (gguf_get_tensor_ne(file.get(), tensor)[1] <= 1) continue;
        const ggml_type type = gguf_get_tensor_type(file.get(), tensor);
        if (std::find(kSameNumbersAlone.begin(), kSameNumbersAlone.end(), type) ==
            kSameNumbersAlone.end())
            return false;
    }
    return true;
}

}  // namespace kestrovan
