// The one engine of the process: backend, model slot and path, sessions, kept contexts, calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <llama.h>

#include "engine/async_mutex.h"
#include "engine/llama_backend.h"
#include "engine/warm_contexts.h"

namespace kestrovan {

// The loaded model, shared by every job; it is freed with the last handle,
// and its deleter keeps the llama.cpp backend alive until then.
using SharedModel = std::shared_ptr<llama_model>;

// One session's conversation as model tokens.
using TokenHistory = std::vector<llama_token>;

// The two llama.cpp calls whose failures end a generation with an error value;
// tests replace them to make them fail or to watch what they are given.
struct LlamaCalls {
    std::function<llama_context*(llama_model*, llama_context_params)> create_context =
        llama_init_from_model;
    std::function<std::int32_t(llama_context*, llama_batch)> decode = llama_decode;
};

// The one model of the process: empty until the first successful load, then
// never emptied. `model` is read and written only while `lock` is held.
struct ModelSlot {
    AsyncMutex lock;
    SharedModel model;
};

// Token histories by session identifier; entries are never removed.
// `histories` is read and written only while `lock` is held.
struct SessionHistories {
    AsyncMutex lock;
    std::unordered_map<std::string, TokenHistory> histories;
};

// Shared by every job, by reference count. The model slot and the session
// histories each have their own lock, independent of each other; the kept
// contexts have a lock of their own, taken only briefly on the blocking
// workers. `model_path` and `backend` never change.
struct Engine {
    Engine(std::shared_ptr<LlamaBackend> llama_backend, std::string configured_model_path,
           WarmLimits warm_limits = default_warm_limits())
        : backend(std::move(llama_backend)),
          model_path(std::move(configured_model_path)),
          warm(warm_limits) {}

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::shared_ptr<LlamaBackend> backend;
    std::string model_path;
    ModelSlot model;
    SessionHistories sessions;
    WarmContexts warm;
    // Read by each job when it starts.
    LlamaCalls calls;
};

}  // namespace kestrovan
