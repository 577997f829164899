#include "api/generate_endpoint.h"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>

#include "api/error_report.h"
#include "api/stream_messages.h"
#include "engine/inference_job.h"
#include "engine/token_queue.h"

namespace kestrovan {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

// What the job task leaves for the handler: the job's error, if it failed.
using JobFailure = std::optional<Error>;

// The job task of one request. Its own sending end keeps the queue open until
// the job's outcome is recorded, so a handler that sees the end of the queue
// also sees whether the job failed.
net::awaitable<void> run_generate_job(std::shared_ptr<AppState> state, StreamRequest request,
                                      TokenSender job_sender, TokenSender outcome_sender,
                                      std::shared_ptr<JobFailure> failure) {
    Status status =
        co_await run_inference_outer(std::move(state), std::move(request), std::move(job_sender));
    if (!status) *failure = std::move(status).error();
    outcome_sender.release();
}

struct Collected {
    std::string text;
    bool any_piece = false;
};

// Every token until the message with done true or the end of the queue.
net::awaitable<Collected> collect_answer(TokenReceiver& receiver) {
    Collected collected;
    while (std::optional<StreamResponse> value = co_await receiver.next()) {
        collected.any_piece = true;
        collected.text += value->token;
        if (value->done) break;
    }
    co_return collected;
}

HttpResponse json_response(http::status status, const StreamResponse& record) {
    HttpResponse response{status, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = encode_response(record);
    return response;
}

}  // namespace

net::awaitable<std::optional<HttpResponse>> generate_handler(std::shared_ptr<AppState> state,
                                                             StreamRequest request,
                                                             ConnectionWatch watch) {
    using namespace net::experimental::awaitable_operators;
    const auto executor = co_await net::this_coro::executor;
    auto [sender, receiver] = make_token_queue(executor, kTokenQueueCapacity);
    TokenSender outcome_sender = sender;
    auto failure = std::make_shared<JobFailure>();
    net::co_spawn(executor,
                  run_generate_job(std::move(state), std::move(request), std::move(sender),
                                   std::move(outcome_sender), failure),
                  net::detached);

    // A client that goes away is not waited for: the receiver is closed at
    // once, so the generation stops at its next push instead of running on
    // for nobody.
    std::variant<Collected, std::monostate> outcome =
        co_await (collect_answer(receiver) || watch.until_closed());
    receiver.close();
    if (outcome.index() == 1) co_return std::nullopt;

    Collected collected = std::get<0>(std::move(outcome));
    // A job that failed before producing anything is a failure for the
    // client too, not an empty answer; text that came before a failure is
    // still the answer.
    if (*failure && !collected.any_piece) {
        const http::status status = model_unavailable(**failure)
                                        ? http::status::service_unavailable
                                        : http::status::internal_server_error;
        co_return json_response(status, StreamResponse{error_report(**failure), true});
    }
    co_return json_response(http::status::ok, StreamResponse{std::move(collected.text), true});
}

}  // namespace kestrovan
