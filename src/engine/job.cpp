// One way to start a job for every endpoint: its text pieces, then its outcome.
#include "engine/job.h"

#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/activity_log.h"
#include "engine/blocking_pool.h"
#include "engine/generation.h"
#include "engine/model_store.h"

namespace kestrovan {

namespace net = boost::asio;

namespace detail {

// Written once by the job, read by the answer's owner, possibly on another
// thread of the runtime.
struct JobOutcomeSlot {
    mutable std::mutex mutex;
    std::optional<JobOutcome> outcome;
};

}  // namespace detail

namespace {

net::awaitable<JobOutcome> run_inference_outer(std::shared_ptr<Engine> engine, std::string prompt,
                                               std::optional<std::string> requested_session,
                                               LlamaCalls calls, TokenSender sender) {
    log_info("Starting inference for prompt length: " + std::to_string(prompt.size()));

    Result<CheckedModel, JobFailure> model = co_await get_or_load_model(engine, calls);
    if (!model) co_return std::move(model).error();

    const std::string session_id = std::move(requested_session).value_or("default");
    TokenHistory history;
    {
        // The entry exists from here on, even if the generation fails.
        AsyncMutex::Guard guard = co_await engine->sessions.lock.lock();
        history = engine->sessions.histories[session_id];
    }

    // Tokenising takes as long as the prompt is long: on the blocking pool,
    // so that neither the scheduler's thread, which decodes for everyone,
    // nor a runtime thread serving connections waits for it.
    Result<TokenHistory> to_decode =
        co_await run_blocking([model = model.value().model, history = std::move(history),
                               prompt = std::move(prompt), calls]() mutable {
            return history_to_decode(model.get(), std::move(history), prompt, calls);
        });
    if (!to_decode) {
        co_return JobFailure{FailureKind::other, std::move(to_decode).error().wrap("Join error")};
    }

    // The scheduler gives the generation a slot (the session's kept one when
    // it is free) and hands back the grown history; nothing here holds a
    // thread while it runs.
    Result<TokenHistory> grown = co_await engine->scheduler.generate(GenerationRequest{
        model.value().model, session_id, std::move(to_decode).value(), std::move(sender),
        std::move(calls), model.value().steps_share_decodes, model.value().prepared});
    if (!grown) co_return JobFailure{FailureKind::other, std::move(grown).error()};

    {
        AsyncMutex::Guard guard = co_await engine->sessions.lock.lock();
        engine->sessions.histories[session_id] = std::move(grown).value();
    }
    log_info("Inference complete.");
    co_return Ok{};
}

// The job keeps a sending end of its own until its outcome is recorded, so
// the reader never sees the end of the pieces before the outcome.
net::awaitable<void> run_job(std::shared_ptr<Engine> engine, std::string prompt,
                             std::optional<std::string> session_id, LlamaCalls calls,
                             TokenSender sender, std::shared_ptr<detail::JobOutcomeSlot> outcome) {
    JobOutcome ended = co_await run_inference_outer(
        std::move(engine), std::move(prompt), std::move(session_id), std::move(calls), sender);
    {
        std::lock_guard lock(outcome->mutex);
        outcome->outcome.emplace(std::move(ended));
    }
    sender.release();
}

}  // namespace

JobAnswer::JobAnswer(TokenReceiver pieces, std::shared_ptr<detail::JobOutcomeSlot> outcome)
    : pieces_(std::move(pieces)), outcome_(std::move(outcome)) {}
JobAnswer::JobAnswer(JobAnswer&&) noexcept = default;
JobAnswer& JobAnswer::operator=(JobAnswer&&) noexcept = default;
JobAnswer::~JobAnswer() = default;

net::awaitable<std::optional<std::string>> JobAnswer::next_piece() {
    co_return co_await pieces_.next();
}

std::optional<JobOutcome> JobAnswer::outcome() const {
    if (!outcome_) return std::nullopt;
    std::lock_guard lock(outcome_->mutex);
    return outcome_->outcome;
}

void JobAnswer::close() {
    pieces_.close();
}

JobAnswer start_job(net::any_io_executor executor, std::shared_ptr<Engine> engine,
                    std::string prompt, std::optional<std::string> session_id) {
    auto [sender, receiver] = make_token_queue(executor, kTokenQueueCapacity);
    auto outcome = std::make_shared<detail::JobOutcomeSlot>();
    LlamaCalls calls = engine->calls;
    net::co_spawn(executor,
                  run_job(std::move(engine), std::move(prompt), std::move(session_id),
                          std::move(calls), std::move(sender), outcome),
                  net::detached);
    return JobAnswer(std::move(receiver), std::move(outcome));
}

}  // namespace kestrovan
