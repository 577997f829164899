// The llama.cpp backend, initialised at most once per process and released by its last holder.
#pragma once

#include <memory>

#include "engine/error.h"

namespace kestrovan {

// Stands for the initialised llama.cpp backend. llama.cpp is initialised at
// most once per process; the last holder of the handle releases it.
class LlamaBackend {
  public:
    // Initialises the backend; refused while a handle from an earlier call lives.
    static Result<std::shared_ptr<LlamaBackend>> init();

    LlamaBackend(const LlamaBackend&) = delete;
    LlamaBackend& operator=(const LlamaBackend&) = delete;
    ~LlamaBackend();

  private:
    struct Key {
        explicit Key() = default;
    };

  public:
    explicit LlamaBackend(Key) {}
};

}  // namespace kestrovan
