// Loading the model and checking its batched steps, again without repacked weights if they differ.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <llama-cpp.h>
#include <llama.h>

#include "engine/error.h"
#include "engine/llama_backend.h"
#include "engine/llama_calls.h"
#include "engine/step_batching.h"

namespace kestrovan {

// The log line when the check of a model loaded with repacked weights finds
// a difference, and when it cannot be made; the model is loaded once more.
inline constexpr std::string_view kRepackedDifferLine =
    "Repacked weights differ on this machine; the model is loaded again without them.";
inline constexpr std::string_view kRepackedUncheckedLine =
    "Repacked weights could not be checked on this machine; the model is loaded again without "
    "them.";

// The parameters every model is loaded with, with or without the CPU
// backend's repacked weights (its "extra buffer" types).
llama_model_params model_load_params(bool repack);

// What the scheduler's context will be for a model: its slots (sequences)
// for the model, and the threads it decodes with; and, when set, how the
// scheduler makes it, so that the loader can make it beside the check.
struct CheckSettings {
    std::function<std::size_t(const llama_model*)> slots;
    int threads = 1;
    std::function<llama_context_ptr(llama_model*)> make_context = nullptr;
};

// The self-check (calls.check_steps) of `model` in a context of its own with
// the scheduler's settings (shared_context_params) and kCheckPositions
// positions per slot, freed before this returns: nothing the check decodes
// reaches the scheduler's context. A check that throws, or a context that
// cannot be made, is failed.
StepCheck check_model(llama_model* model, const CheckSettings& settings, const LlamaCalls& calls);

// What check_beside_context found, and the context it made beside the check.
struct CheckedBeside {
    StepCheck found = StepCheck::failed;
    llama_context_ptr context;
};

// The self-check of `model` (check_model) on the calling thread while
// settings.make_context, when set, makes the scheduler's context on a thread
// of its own: making it mostly waits for the system to hand over the pages
// of its cache (seconds for a 7B model's slots), on one thread, while the
// check decodes on the others. A context that cannot be made, or whose
// making throws, is none: the scheduler makes its own.
CheckedBeside check_beside_context(llama_model* model, const CheckSettings& settings,
                                   const LlamaCalls& calls);

// Loads `path` on the calling thread (the blocking pool) and checks it.
// The model is loaded with repacked weights when calls.choose_repacking says
// so; if their check is not same, the log says so (kRepackedDifferLine or
// kRepackedUncheckedLine), the repacked model is freed and the file is
// loaded again without them and checked again. Steps share a decode only if
// the last check was same; otherwise the log says kStepsDifferLine or
// kStepsUncheckedLine. The first check runs beside the making of the
// scheduler's context (check_beside_context), which is handed over with the
// model (CheckedModel::prepared) unless the model is loaded again. A failed load is an
// error (for the second load, "the model could not be loaded again without repacked weights" over
// it); the caller puts "Failed to load model file" above it. The model's deleter keeps `backend`.
Result<CheckedModel> load_checked_model(const std::string& path,
                                        std::shared_ptr<LlamaBackend> backend,
                                        const CheckSettings& settings, const LlamaCalls& calls);

}  // namespace kestrovan
