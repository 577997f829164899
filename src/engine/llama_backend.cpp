// The llama.cpp backend, initialised at most once per process and released by its last holder.
#include "engine/llama_backend.h"

#include <atomic>

#include <llama.h>

#include "common/standard_error.h"

namespace kestrovan {

namespace {
std::atomic<bool> backend_initialised{false};

// llama.cpp writes its messages to standard error itself, with blocking
// writes, on whichever thread works: the scheduler's thread when it makes a
// context. They go through the service's own writer instead, which never waits.
void hand_over_message(ggml_log_level, const char* text, void*) {
    if (text) write_standard_error(text);
}
}  // namespace

Result<std::shared_ptr<LlamaBackend>> LlamaBackend::init() {
    bool expected = false;
    if (!backend_initialised.compare_exchange_strong(expected, true)) {
        return Error::from("the llama.cpp backend is already initialised in this process");
    }
    llama_log_set(hand_over_message, nullptr);
    llama_backend_init();
    return std::make_shared<LlamaBackend>(Key{});
}

LlamaBackend::~LlamaBackend() {
    bool expected = true;
    if (backend_initialised.compare_exchange_strong(expected, false)) llama_backend_free();
}

}  // namespace kestrovan
