// The scheduler's context, made while the model's self-check runs, and taken once.
#pragma once

#include <cstdint>
#include <mutex>

#include <llama-cpp.h>
#include <llama.h>

#include "engine/llama_calls.h"

namespace kestrovan {

// Making the scheduler's context mostly waits for the system to hand over
// the pages of its cache (seconds for a 7B model's slots), on one thread;
// the self-check decodes on all the others. The loader makes both at once,
// and the first admission takes the context instead of making its own.
class PreparedContext {
  public:
    // `context` was made from `model`.
    PreparedContext(SharedModel model, llama_context_ptr context);

    PreparedContext(const PreparedContext&) = delete;
    PreparedContext& operator=(const PreparedContext&) = delete;

    // The context, if it was made from `model` with `slots` sequences and
    // nobody has taken it yet; empty otherwise.
    llama_context_ptr take(const llama_model* model, std::uint32_t slots);

  private:
    std::mutex mutex_;
    // Declared before the context, so that the context is freed first.
    SharedModel model_;
    llama_context_ptr context_;
};

}  // namespace kestrovan
