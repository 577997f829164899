#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/llama_backend.h"
#include "host/app_state.h"

namespace kestrovan::fuzzing {

// The model path names nothing, so a request that reaches the inference job
// fails at the model search, quickly and without loading anything.
inline constexpr const char* kAbsentModel = "/nonexistent/kestrovan-fuzz/model.gguf";

// The state every fuzzed connection shares, made once per process.
inline std::shared_ptr<AppState> fuzz_state() {
    static const std::shared_ptr<AppState> state = [] {
        auto backend = LlamaBackend::init();
        if (!backend) {
            std::fprintf(stderr, "llama.cpp backend: %s\n", backend.error().chain().c_str());
            std::abort();
        }
        // The activity log's standard-output lines would drown the fuzzer's
        // own report, which goes to standard error.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        return std::make_shared<AppState>(AppState{std::make_shared<ModelSlot>(), kAbsentModel,
                                                   std::move(backend).value(),
                                                   std::make_shared<SessionMap>()});
    }();
    return state;
}

}  // namespace kestrovan::fuzzing
