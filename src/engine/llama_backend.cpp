// The llama.cpp backend, initialised at most once per process and released by its last holder.
#include "engine/llama_backend.h"

#include <atomic>

#include <llama.h>

namespace kestrovan {

namespace {
std::atomic<bool> backend_initialised{false};
}

Result<std::shared_ptr<LlamaBackend>> LlamaBackend::init() {
    bool expected = false;
    if (!backend_initialised.compare_exchange_strong(expected, true)) {
        return Error::from("the llama.cpp backend is already initialised in this process");
    }
    llama_backend_init();
    return std::make_shared<LlamaBackend>(Key{});
}

LlamaBackend::~LlamaBackend() {
    bool expected = true;
    if (backend_initialised.compare_exchange_strong(expected, false)) llama_backend_free();
}

}  // namespace kestrovan
