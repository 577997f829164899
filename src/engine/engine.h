// The one engine of the process: backend, model slot and path, sessions, slots, scheduler, calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include <llama.h>

#include "engine/async_mutex.h"
#include "engine/llama_backend.h"
#include "engine/llama_calls.h"
#include "engine/scheduler.h"
#include "engine/slot_store.h"

namespace kestrovan {

// The one model of the process: empty until the first successful load, then
// never emptied, with what its self-check found and the context made beside
// it (CheckedModel). `model`, `steps_share_decodes` and `prepared` are read
// and written only while `lock` is held.
struct ModelSlot {
    AsyncMutex lock;
    SharedModel model;
    bool steps_share_decodes = false;
    std::shared_ptr<PreparedContext> prepared = nullptr;
};

// Token histories by session identifier; entries are never removed.
// `histories` is read and written only while `lock` is held.
struct SessionHistories {
    AsyncMutex lock;
    std::unordered_map<std::string, TokenHistory> histories;
};

// Shared by every job, by reference count. The model slot and the session
// histories each have their own lock, independent of each other; the slots
// and the shared context belong to the scheduler's thread, which alone
// decodes. `model_path` and `backend` never change.
struct Engine {
    Engine(std::shared_ptr<LlamaBackend> llama_backend, std::string configured_model_path,
           WarmLimits warm_limits = default_warm_limits(),
           StuckReaderRule stuck_reader_rule = kStuckReaderBound)
        : backend(std::move(llama_backend)),
          model_path(std::move(configured_model_path)),
          warm(warm_limits),
          scheduler(warm, stuck_reader_rule) {}

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::shared_ptr<LlamaBackend> backend;
    std::string model_path;
    ModelSlot model;
    SessionHistories sessions;
    // The slots of the shared context and the conversations kept in them.
    SlotStore warm;
    // Read by each job when it starts.
    LlamaCalls calls;
    // Last: its thread ends before the slots go.
    Scheduler scheduler;
};

}  // namespace kestrovan
