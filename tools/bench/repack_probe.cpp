// repack_probe: whether batched steps are exact, and how fast history calls and one-row steps
// are, for a model loaded with or without the CPU backend's repacked weights.
//
//   repack_probe --model FILE --repack on|off [--rows 5] [--threads 7]
//                [--history 2560] [--steps 32] [--load-only 1]
//
// It makes a context with the scheduler's settings (one KV stream per
// sequence, f16 cache, calls of 512), runs the engine's self-check
// (check_batched_steps) on it, then decodes one sequence's history in calls
// of 512 tokens and a run of one-row steps after it, and prints one line per
// measurement: "check same|differ|failed", "history <end> <ms>" per call,
// "steps <position> <ms per step>". With --load-only 1 it loads the model,
// prints "load <ms>" and stops: the load with repacking against the load
// without is what repacking costs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <llama-cpp.h>
#include <llama.h>

#include "engine/llama_handles.h"
#include "engine/step_batching.h"

namespace {

using kestrovan::Batch;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string model_path;
    bool repack = true;
    int rows = 5;
    int threads = 7;
    int history = 2560;
    int steps = 32;
    bool flash_attention = true;
    bool load_only = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--model")
            model_path = value;
        else if (arg == "--repack")
            repack = value == "on";
        else if (arg == "--rows")
            rows = std::stoi(value);
        else if (arg == "--threads")
            threads = std::stoi(value);
        else if (arg == "--history")
            history = std::stoi(value);
        else if (arg == "--steps")
            steps = std::stoi(value);
        else if (arg == "--flash-attention")
            flash_attention = value == "on";
        else if (arg == "--load-only")
            load_only = value == "1";
    }
    if (model_path.empty()) {
        std::fprintf(
            stderr,
            "usage: repack_probe --model FILE --repack on|off [--flash-attention on|off] ...\n");
        return 2;
    }
    if (!std::getenv("PROBE_LOG"))
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    llama_model_params model_params = llama_model_default_params();
    model_params.use_extra_bufts = repack;
    const auto load = Clock::now();
    llama_model_ptr model(llama_model_load_from_file(model_path.c_str(), model_params));
    if (!model) return 1;
    std::printf("load %.1f\n", ms_since(load));
    if (load_only) return 0;

    llama_context_params params = llama_context_default_params();
    params.n_ctx = 8192 * static_cast<std::uint32_t>(rows);
    params.n_seq_max = static_cast<std::uint32_t>(rows);
    params.n_ubatch = 512;
    params.kv_unified = false;
    params.flash_attn_type =
        flash_attention ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
    params.type_k = GGML_TYPE_F16;
    params.type_v = GGML_TYPE_F16;
    params.n_threads = threads;
    params.n_threads_batch = threads;
    llama_context_ptr context(llama_init_from_model(model.get(), params));
    if (!context) return 1;

    const auto start = Clock::now();
    const kestrovan::StepCheck found = kestrovan::check_batched_steps(context.get());
    std::printf("check %s %.1f ms\n",
                found == kestrovan::StepCheck::same     ? "same"
                : found == kestrovan::StepCheck::differ ? "differ"
                                                        : "failed",
                ms_since(start));

    const std::int32_t vocabulary = llama_vocab_n_tokens(llama_model_get_vocab(model.get()));
    Batch batch(512);
    for (int first = 0; first < history; first += 512) {
        batch.clear();
        for (int position = first; position < first + 512 && position < history; ++position)
            batch.add((1000 + 13 * position) % vocabulary, position, 0, position + 1 == history);
        const auto call = Clock::now();
        if (llama_decode(context.get(), batch.get()) != 0) return 1;
        std::printf("history %d %.1f\n", first + batch.size(), ms_since(call));
    }
    const auto run = Clock::now();
    for (int step = 0; step < steps; ++step) {
        batch.clear();
        batch.add((2000 + step) % vocabulary, history + step, 0, true);
        if (llama_decode(context.get(), batch.get()) != 0) return 1;
    }
    std::printf("steps %d %.2f\n", history, ms_since(run) / steps);
    return 0;
}
