#pragma once

#include <memory>
#include <string>

#include "engine/llama_backend.h"
#include "engine/shared_state.h"

namespace kestrovan {

// The state every handler shares, by reference count.
struct AppState {
    std::shared_ptr<ModelSlot> model;
    std::string model_path;
    std::shared_ptr<LlamaBackend> backend;
    std::shared_ptr<SessionMap> sessions;
};

}  // namespace kestrovan
