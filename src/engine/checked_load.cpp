// Loading the model and checking its batched steps, again without repacked weights if they differ.
#include "engine/checked_load.h"

#include <exception>
#include <thread>
#include <utility>

#include <llama-cpp.h>

#include "common/activity_log.h"
#include "common/quoted_text.h"
#include "common/utf8.h"
#include "engine/context_settings.h"
#include "engine/prepared_context.h"

namespace kestrovan {

namespace {

Result<SharedModel> load_model(const std::string& path,
                               const std::shared_ptr<LlamaBackend>& backend,
                               const LlamaCalls& calls, bool repack) {
    if (path.find('\0') != std::string::npos) {
        return Error::from("the model path " + quote_text(path) + " contains a NUL byte");
    }
    if (!is_valid_utf8(path)) {
        return Error::from("the model path " + quote_text(path) + " is not valid UTF-8");
    }
    llama_model_ptr model(calls.load_model(path, model_load_params(repack)));
    if (!model) return Error::from("llama.cpp could not load " + quote_text(path));
    // The backend stays initialised for as long as the model (or a context
    // made from it) lives.
    return SharedModel(model.release(),
                       [backend](llama_model* loaded) { llama_model_free(loaded); });
}

// A context that the scheduler makes again itself when this one fails: a
// failure here is no failure of the load.
llama_context_ptr make_quietly(const std::function<llama_context_ptr(llama_model*)>& make,
                               llama_model* model) {
    try {
        return make(model);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

llama_model_params model_load_params(bool repack) {
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 100;
    // Repacked weights (the CPU backend's extra buffer types: Q4_K, Q4_0,
    // IQ4_NL and on x86 also MXFP4 and, with AVX-512, Q2_K matrices) are
    // multiplied four rows at a time with another kernel than one row; the
    // build's patch 0002 makes the one-row kernels sum as the four-row ones on
    // x86, which tests/engine/repacked_exactness_test.cpp checks, and the
    // self-check confirms on the running machine. Without repacking the
    // weights need no second copy, but history calls lose the faster kernel;
    // repacking.h says where they are loaded.
    params.use_extra_bufts = repack;
    return params;
}

StepCheck check_model(llama_model* model, const CheckSettings& settings, const LlamaCalls& calls) {
    llama_context_params params = shared_context_params(settings.slots(model), settings.threads);
    // With one slot no step is ever shared, and no slot differs from another.
    if (params.n_seq_max < 2) return StepCheck::same;
    params.n_ctx = kCheckPositions * params.n_seq_max;
    try {
        llama_context_ptr context(llama_init_from_model(model, params));
        return context ? calls.check_steps(context.get()) : StepCheck::failed;
    } catch (const std::exception&) {
        return StepCheck::failed;
    } catch (...) {
        return StepCheck::failed;
    }
}

CheckedBeside check_beside_context(llama_model* model, const CheckSettings& settings,
                                   const LlamaCalls& calls) {
    CheckedBeside checked;
    std::jthread making;
    if (settings.make_context) {
        making = std::jthread([&checked, &settings, model] {
            checked.context = make_quietly(settings.make_context, model);
        });
    }
    checked.found = check_model(model, settings, calls);
    // Joined before `checked` is handed back, which moves it.
    if (making.joinable()) making.join();
    return checked;
}

Result<CheckedModel> load_checked_model(const std::string& path,
                                        std::shared_ptr<LlamaBackend> backend,
                                        const CheckSettings& settings, const LlamaCalls& calls) {
    const bool repack = calls.choose_repacking();
    Result<SharedModel> loaded = load_model(path, backend, calls, repack);
    if (!loaded) return std::move(loaded).error();
    CheckedBeside first = check_beside_context(loaded.value().get(), settings, calls);
    StepCheck found = first.found;
    llama_context_ptr prepared = std::move(first.context);
    if (repack && found != StepCheck::same) {
        // Made from the model that is freed now.
        prepared.reset();
        log_info(found == StepCheck::differ ? kRepackedDifferLine : kRepackedUncheckedLine);
        // Freed first: two copies of a large model need not fit.
        loaded = Result<SharedModel>(SharedModel{});
        loaded = load_model(path, backend, calls, false);
        if (!loaded) {
            return std::move(loaded).error().wrap(
                "the model could not be loaded again without repacked weights");
        }
        found = check_model(loaded.value().get(), settings, calls);
    }
    if (found != StepCheck::same)
        log_info(found == StepCheck::differ ? kStepsDifferLine : kStepsUncheckedLine);
    std::shared_ptr<PreparedContext> handed;
    if (prepared) handed = std::make_shared<PreparedContext>(loaded.value(), std::move(prepared));
    return CheckedModel{std::move(loaded).value(), found == StepCheck::same, std::move(handed)};
}

}  // namespace kestrovan
