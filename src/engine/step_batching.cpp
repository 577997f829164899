// Whether steps may share one decode: a self-check on the loaded model in the scheduler's context.
#include "engine/step_batching.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/llama_handles.h"

namespace kestrovan {

namespace {

// Tokens of history per sequence, and steps with every sequence.
constexpr llama_pos kHistory = 8;

// A token for row `row` at position `position`: distinct across rows, so that
// no two rows compute the same numbers and a row mixed up with another shows.
llama_token check_token(std::int32_t row, llama_pos position, std::int32_t vocabulary) {
    const std::int64_t id = 1000 + 7919LL * row + 31LL * position;
    return static_cast<llama_token>(id % vocabulary);
}

bool decode(llama_context* context, const Batch& batch) {
    return llama_decode(context, batch.get()) == 0;
}

// One step at `position` for rows 0 … rows − 1: each alone, then all in one
// decode, which leaves the KV of the step in every row's stream.
StepCheck check_step(llama_context* context, std::int32_t rows, llama_pos position,
                     std::int32_t vocabulary) {
    llama_memory_t memory = llama_get_memory(context);
    const auto width = static_cast<std::size_t>(vocabulary);
    std::vector<float> alone(width * static_cast<std::size_t>(rows));
    Batch batch(rows);
    for (std::int32_t row = 0; row < rows; ++row) {
        batch.clear();
        batch.add(check_token(row, position, vocabulary), position, row, true);
        if (!decode(context, batch)) return StepCheck::failed;
        const float* logits = llama_get_logits_ith(context, 0);
        if (logits == nullptr) return StepCheck::failed;
        std::copy(logits, logits + width, alone.begin() + static_cast<std::ptrdiff_t>(width * row));
        llama_memory_seq_rm(memory, row, position, -1);
    }
    batch.clear();
    for (std::int32_t row = 0; row < rows; ++row)
        batch.add(check_token(row, position, vocabulary), position, row, true);
    if (!decode(context, batch)) return StepCheck::failed;
    StepCheck found = StepCheck::same;
    for (std::int32_t row = 0; row < rows; ++row) {
        const float* logits = llama_get_logits_ith(context, row);
        if (logits == nullptr) return StepCheck::failed;
        // Bitwise: the same floats, not nearly the same.
        if (std::memcmp(logits, alone.data() + width * static_cast<std::size_t>(row),
                        width * sizeof(float)) != 0)
            found = StepCheck::differ;
    }
    return found;
}

StepCheck run_check(llama_context* context, std::int32_t rows) {
    const std::int32_t vocabulary =
        llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(context)));
    // Every row's history in one decode: the rows' streams are their own, so
    // how the histories were decoded does not matter as long as each row's
    // steps, alone and batched, read the same KV.
    Batch history(rows * kHistory);
    for (std::int32_t row = 0; row < rows; ++row) {
        for (llama_pos position = 0; position < kHistory; ++position)
            history.add(check_token(row, position, vocabulary), position, row, false);
    }
    if (!decode(context, history)) return StepCheck::failed;

    // Every row, then three fewer: rows grouped by four and rows left over
    // take different kernels in some backends.
    const std::int32_t sizes[] = {rows, std::max<std::int32_t>(2, rows - 3)};
    llama_pos position = kHistory;
    for (const std::int32_t size : sizes) {
        const StepCheck step = check_step(context, size, position, vocabulary);
        if (step != StepCheck::same) return step;
        ++position;
    }
    return StepCheck::same;
}

}  // namespace

StepCheck check_batched_steps(llama_context* context) {
    const auto rows = static_cast<std::int32_t>(llama_n_seq_max(context));
    if (rows < 2) return StepCheck::same;
    const StepCheck found = run_check(context, rows);
    llama_memory_clear(llama_get_memory(context), true);
    return found;
}

}  // namespace kestrovan
