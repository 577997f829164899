#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <llama.h>

#include "engine/async_mutex.h"
#include "engine/warm_contexts.h"

namespace kestrovan {

// The loaded model, shared by every job; it is freed with the last handle.
using SharedModel = std::shared_ptr<llama_model>;

// One session's conversation as model tokens.
using TokenHistory = std::vector<llama_token>;

// The one model of the process: empty until the first successful load, then
// never emptied. `model` is read and written only while `lock` is held.
struct ModelSlot {
    AsyncMutex lock;
    SharedModel model;
};

// Token histories by session identifier; entries are never removed.
// `histories` is read and written only while `lock` is held. Next to them, the
// few contexts kept from the sessions' last generations; that store has a lock
// of its own, taken only briefly on the blocking workers.
struct SessionMap {
    AsyncMutex lock;
    std::unordered_map<std::string, TokenHistory> histories;
    std::shared_ptr<WarmContexts> warm = std::make_shared<WarmContexts>();
};

}  // namespace kestrovan
