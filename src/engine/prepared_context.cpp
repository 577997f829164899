// The scheduler's context, made while the model's self-check runs, and taken once.
#include "engine/prepared_context.h"

#include <utility>

namespace kestrovan {

PreparedContext::PreparedContext(SharedModel model, llama_context_ptr context)
    : model_(std::move(model)), context_(std::move(context)) {}

llama_context_ptr PreparedContext::take(const llama_model* model, std::uint32_t slots) {
    std::lock_guard lock(mutex_);
    if (!context_ || model != model_.get() || slots != llama_n_seq_max(context_.get()))
        return nullptr;
    return std::move(context_);
}

}  // namespace kestrovan
