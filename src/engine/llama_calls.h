// The loaded model, a conversation as model tokens, and the llama.cpp calls tests can replace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "engine/compute_threads.h"
#include "engine/repacking.h"
#include "engine/step_batching.h"
#include "engine/thread_policy.h"
#include "engine/tokenizer.h"

namespace kestrovan {

// The loaded model, shared by every job; it is freed with the last handle,
// and its deleter keeps the llama.cpp backend alive until then.
using SharedModel = std::shared_ptr<llama_model>;

class PreparedContext;

// A loaded model with what its self-check found when it was loaded: whether
// the steps of several slots may share one decode; and the scheduler's
// context, when it was made beside the check (empty once taken).
struct CheckedModel {
    SharedModel model;
    bool steps_share_decodes = false;
    std::shared_ptr<PreparedContext> prepared = nullptr;
};

// One session's conversation as model tokens.
using TokenHistory = std::vector<llama_token>;

// The llama.cpp calls that tests replace to make them fail, to watch what
// they are given, or to hold them: loading the model and whether it is
// loaded with repacked weights, tokenising a prompt, the two calls whose
// failures end a generation with an error value, the self-check that
// decides whether steps share a decode (a test makes it find a difference),
// letting the compute threads sleep when nothing is left to decode, and
// reading how busy the processors are (a test feeds readings that change the
// thread count). Each job carries the calls as they were when it started.
// The job that loads the model loads and checks it with its calls; the
// scheduler creates its context with the calls of the job that first needs
// it, decodes a history call with the calls of the job it belongs to, and a
// batched step with those of the job in the lowest slot of the step; it lets
// the threads of its context sleep, and reads the processors, with the calls
// that created the context.
struct LlamaCalls {
    std::function<llama_model*(const std::string& path, llama_model_params)> load_model =
        [](const std::string& path, llama_model_params params) {
            return llama_model_load_from_file(path.c_str(), params);
        };
    std::function<bool()> choose_repacking = repacking_chosen;
    std::function<std::vector<llama_token>(const llama_vocab*, std::string_view)> tokenize =
        tokenize_prompt;
    std::function<llama_context*(llama_model*, llama_context_params)> create_context =
        llama_init_from_model;
    std::function<std::int32_t(llama_context*, llama_batch)> decode = llama_decode;
    std::function<void(int threads)> rest_threads = rest_compute_threads;
    std::function<StepCheck(llama_context*)> check_steps = check_batched_steps;
    std::function<std::optional<ProcessorTimes>()> read_load = load_readings(llama_build_patches());
};

}  // namespace kestrovan
