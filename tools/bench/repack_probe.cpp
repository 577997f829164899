// repack_probe: what the first request waits for (load, self-check, context), whether batched
// steps are exact, and how fast history calls and one-row steps are, for a model loaded with or
// without the CPU backend's repacked weights.
//
//   repack_probe --model FILE --repack on|off [--rows 5] [--threads 7]
//                [--history 2560] [--steps 32] [--flash-attention on|off] [--state FILE]
//                [--load-only 1] [--beside 1]
//
// It loads the model as the service does (model_load_params), runs the
// engine's self-check as the service does (check_model: a context of its
// own with the scheduler's settings for `rows` slots), makes the context of
// `rows` slots of 8,192 positions, then decodes one sequence's history in
// calls of 512 tokens and a run of one-row steps after it, and prints one
// line per measurement: "load <ms>", "check same|differ|failed <ms>",
// "context <ms>" (with --beside 1 instead, as the service loads: the check
// while the context is made beside it, "check-beside-context same|not-same
// <ms>"), "history <end> <ms>" per call, "steps <position> <ms per
// step>", then "step-times <position> <fastest> <median>" (ms): on a shared
// machine the fastest steps are the ones no other process slowed. With
// --state, the history's cells are read from FILE if it exists (written by a
// run of the same model and history, with either llama.cpp build, whose
// history calls are computed alike) instead of being decoded, and written to
// it otherwise: steps at a long history cost seconds to reach, not minutes.
// With --load-only 1 it loads the model, prints "load <ms>" and stops: the
// load with repacking against the load without is what repacking costs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <llama-cpp.h>
#include <llama.h>

#include "engine/checked_load.h"
#include "engine/context_settings.h"
#include "engine/llama_calls.h"
#include "engine/llama_handles.h"
#include "engine/model_store.h"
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
    std::string state_path;
    bool flash_attention = true;
    bool load_only = false;
    bool beside = false;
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
        else if (arg == "--state")
            state_path = value;
        else if (arg == "--flash-attention")
            flash_attention = value == "on";
        else if (arg == "--load-only")
            load_only = value == "1";
        else if (arg == "--beside")
            beside = value == "1";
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
    const auto loading = Clock::now();
    llama_model_ptr model(
        llama_model_load_from_file(model_path.c_str(), kestrovan::model_load_params(repack)));
    if (!model) return 1;
    std::printf("load %.1f ms\n", ms_since(loading));
    if (load_only) return 0;

    llama_context_params params =
        kestrovan::shared_context_params(static_cast<std::size_t>(rows), threads);
    params.flash_attn_type =
        flash_attention ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;

    const auto slots = [rows](const llama_model*) { return static_cast<std::size_t>(rows); };
    llama_context_ptr context;
    if (beside && flash_attention) {
        // As the service loads: the check while the slots' context is made
        // beside it. In a process of its own against a run without --beside
        // (the context made alone, after the check), both contexts made from
        // fresh memory: the difference is what the check adds to the first
        // request.
        const kestrovan::CheckSettings settings{
            slots, threads, [&params](llama_model* checked) {
                return llama_context_ptr(llama_init_from_model(checked, params));
            }};
        const auto both = Clock::now();
        kestrovan::CheckedBeside checked =
            kestrovan::check_beside_context(model.get(), settings, kestrovan::LlamaCalls{});
        std::printf("check-beside-context %s %.1f ms\n",
                    checked.found == kestrovan::StepCheck::same ? "same" : "not-same",
                    ms_since(both));
        context = std::move(checked.context);
        if (!context) return 1;
    } else {
        const auto start = Clock::now();
        kestrovan::StepCheck found = kestrovan::StepCheck::same;
        if (flash_attention) {
            const kestrovan::CheckSettings settings{slots, threads};
            found = kestrovan::check_model(model.get(), settings, kestrovan::LlamaCalls{});
        } else {
            llama_context_params check_params = params;
            check_params.n_ctx = kestrovan::kCheckPositions * check_params.n_seq_max;
            llama_context_ptr checked(llama_init_from_model(model.get(), check_params));
            found = checked ? kestrovan::check_batched_steps(checked.get())
                            : kestrovan::StepCheck::failed;
        }
        std::printf("check %s %.1f ms\n",
                    found == kestrovan::StepCheck::same     ? "same"
                    : found == kestrovan::StepCheck::differ ? "differ"
                                                            : "failed",
                    ms_since(start));

        const auto making = Clock::now();
        context.reset(llama_init_from_model(model.get(), params));
        if (!context) return 1;
        std::printf("context %.1f ms\n", ms_since(making));
    }

    const std::int32_t vocabulary = llama_vocab_n_tokens(llama_model_get_vocab(model.get()));
    Batch batch(512);
    std::vector<llama_token> tokens(static_cast<std::size_t>(history));
    for (int position = 0; position < history; ++position)
        tokens[static_cast<std::size_t>(position)] = (1000 + 13 * position) % vocabulary;
    std::size_t loaded = 0;
    if (!state_path.empty() &&
        llama_state_seq_load_file(context.get(), state_path.c_str(), 0, tokens.data(),
                                  tokens.size(), &loaded) > 0 &&
        loaded == tokens.size()) {
        std::printf("history %d loaded\n", history);
    }
    for (int first = 0; loaded == 0 && first < history; first += 512) {
        batch.clear();
        for (int position = first; position < first + 512 && position < history; ++position)
            batch.add(tokens[static_cast<std::size_t>(position)], position, 0,
                      position + 1 == history);
        const auto call = Clock::now();
        if (llama_decode(context.get(), batch.get()) != 0) return 1;
        std::printf("history %d %.1f\n", first + batch.size(), ms_since(call));
    }
    if (!state_path.empty() && loaded == 0)
        llama_state_seq_save_file(context.get(), state_path.c_str(), 0, tokens.data(),
                                  tokens.size());
    const auto run = Clock::now();
    std::vector<double> times;
    for (int step = 0; step < steps; ++step) {
        batch.clear();
        batch.add((2000 + step) % vocabulary, history + step, 0, true);
        const auto one = Clock::now();
        if (llama_decode(context.get(), batch.get()) != 0) return 1;
        times.push_back(ms_since(one));
    }
    std::printf("steps %d %.2f\n", history, ms_since(run) / steps);
    std::sort(times.begin(), times.end());
    if (!times.empty())
        std::printf("step-times %d %.2f %.2f\n", history, times.front(), times[times.size() / 2]);
    return 0;
}
