#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/llama_backend.h"
#include "engine/engine.h"

namespace kestrovan::fuzzing {

// The model path names nothing, so a request that reaches the inference job
// fails at the model search, quickly and without loading anything.
inline constexpr const char* kAbsentModel = "/nonexistent/kestrovan-fuzz/model.gguf";

// The engine every fuzzed connection shares, made once per process.
inline std::shared_ptr<Engine> fuzz_state() {
    static const std::shared_ptr<Engine> engine = [] {
        auto backend = LlamaBackend::init();
        if (!backend) {
            std::fprintf(stderr, "llama.cpp backend: %s\n", backend.error().chain().c_str());
            std::abort();
        }
        // The activity log's standard-output lines would drown the fuzzer's
        // own report, which goes to standard error.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        return std::make_shared<Engine>(std::move(backend).value(), kAbsentModel);
    }();
    return engine;
}

}  // namespace kestrovan::fuzzing
