// The engine every fuzzed connection shares: no model, so a job fails fast at the model search.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/engine.h"
#include "support/test_engine.h"

namespace kestrovan::fuzzing {

// The model path names nothing, so a request that reaches the inference job
// fails at the model search, quickly and without loading anything.
inline constexpr const char* kAbsentModel = "/nonexistent/kestrovan-fuzz/model.gguf";

// The engine every fuzzed connection shares, made once per process.
inline std::shared_ptr<Engine> fuzz_state() {
    static const std::shared_ptr<Engine> engine = [] {
        // The activity log's standard-output lines would drown the fuzzer's
        // own report, which goes to standard error.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        return testing::make_test_engine(kAbsentModel);
    }();
    return engine;
}

}  // namespace kestrovan::fuzzing
