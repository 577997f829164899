#include "engine/inference_job.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/blocking_pool.h"
#include "engine/model_store.h"
#include "host/activity_log.h"
#include "host/app_state.h"

namespace kestrovan {

boost::asio::awaitable<Status> run_inference_outer(std::shared_ptr<AppState> state,
                                                   StreamRequest request, TokenSender sender,
                                                   LlamaCalls calls) {
    log_info("Starting inference for prompt length: " + std::to_string(request.prompt.size()));

    Result<SharedModel> model = co_await get_or_load_model(state);
    if (!model) co_return std::move(model).error();

    const std::string session_id = request.session_id.value_or("default");
    TokenHistory history;
    {
        // The entry exists from here on, even if the generation fails.
        AsyncMutex::Guard guard = co_await state->sessions->lock.lock();
        history = state->sessions->histories[session_id];
    }

    // The worker gets a sending end of its own, which it releases when the
    // generation returns; the job keeps its own for the final message.
    //
    // The worker also takes the session's kept context, if no other job of the
    // session holds it, and gives it back before the final message is pushed,
    // so that the client's next request finds it. A failed generation frees it.
    Result<Result<TokenHistory>> outcome = co_await run_blocking(
        [model = std::move(model).value(), backend = state->backend, request = std::move(request),
         history = std::move(history), worker_sender = sender, warm_store = state->sessions->warm,
         session_id, calls = std::move(calls)]() mutable -> Result<TokenHistory> {
            std::optional<WarmContext> warm = warm_store->take(session_id, model.get());
            Result<KeptGeneration> done = perform_inference_keeping_context(
                std::move(model), std::move(backend), std::move(request), std::move(history),
                std::move(worker_sender), std::move(warm), calls);
            if (!done) return std::move(done).error();
            if (done.value().warm) warm_store->keep(session_id, std::move(*done.value().warm));
            return std::move(done).value().history;
        });
    if (!outcome) co_return std::move(outcome).error().wrap("Join error");
    Result<TokenHistory> grown = std::move(outcome).value();
    if (!grown) co_return std::move(grown).error();

    {
        AsyncMutex::Guard guard = co_await state->sessions->lock.lock();
        state->sessions->histories[session_id] = std::move(grown).value();
    }
    // Pushed with the map's lock released: a reader that leaves the queue full
    // would otherwise hold up every other job at its history read or store.
    // A failed push means the receiver is gone; the job still completes.
    co_await sender.push(StreamResponse{"", true});
    log_info("Inference complete.");
    sender.release();
    state.reset();
    co_return Ok{};
}

}  // namespace kestrovan
