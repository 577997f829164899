// POST "/api/generate": starts the job and answers once with the whole text.
#include "api/generate_endpoint.h"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>

#include "api/error_report.h"
#include "api/job_records.h"
#include "api/stream_messages.h"
#include "engine/job.h"

namespace kestrovan {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

struct Collected {
    std::string text;
    bool any_piece = false;
};

// Every piece until the job ends.
net::awaitable<Collected> collect_answer(JobAnswer& answer) {
    Collected collected;
    while (std::optional<std::string> piece = co_await answer.next_piece()) {
        collected.any_piece = true;
        collected.text += *piece;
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

net::awaitable<std::optional<HttpResponse>> generate_handler(std::shared_ptr<Engine> engine,
                                                             StreamRequest request,
                                                             ConnectionWatch watch) {
    using namespace net::experimental::awaitable_operators;
    const auto executor = co_await net::this_coro::executor;
    JobAnswer answer = start_job(executor, std::move(engine), std::move(request.prompt),
                                 std::move(request.session_id));

    // A client that goes away is not waited for: the answer is closed at
    // once, so the generation stops at its next push instead of running on
    // for nobody.
    std::variant<Collected, std::monostate> outcome =
        co_await (collect_answer(answer) || watch.until_closed());
    answer.close();
    if (outcome.index() == 1) co_return std::nullopt;

    Collected collected = std::get<0>(std::move(outcome));
    // A job that failed before producing anything is a failure for the
    // client too, not an empty answer; text that came before a failure is
    // still the answer.
    const std::optional<JobOutcome> ended = answer.outcome();
    if (ended && !*ended && !collected.any_piece) {
        co_return json_response(failure_status(ended->error().kind), final_record(*ended));
    }
    co_return json_response(http::status::ok, StreamResponse{std::move(collected.text), true});
}

}  // namespace kestrovan
