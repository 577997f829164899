// The request of POST "/api/generate": the JSON body decoded as a StreamRequest.
#include "api/generate_request.h"

#include <string>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "http/json_body_reader.h"

namespace kestrovan {

namespace net = boost::asio;
namespace http = boost::beast::http;

// Turns the body of a generate request into either a StreamRequest or a finished rejection.
// Reading comes first, and a rejection from that step is passed on unchanged. Only a body that was
// read is decoded; a failure there is worded as plain text, with 422 for data failures and 400 for
// the rest.
HttpResponse body_decode_rejection(const DecodeFailure& failure) {
    std::string text = failure.kind == DecodeFailureKind::data
                           ? "Failed to deserialize the JSON body into the target type: "
                           : "Failed to parse the request body as JSON: ";
    if (failure.location) text += *failure.location + ": ";
    text += failure.describe();
    return plain_text_response(failure.kind == DecodeFailureKind::data
                                   ? http::status::unprocessable_entity
                                   : http::status::bad_request,
                               std::move(text));
}

net::awaitable<std::variant<StreamRequest, HttpResponse>> read_generate_request(
    HttpExchange& exchange) {
    std::variant<std::string, HttpResponse> body = co_await read_json_body(exchange);
    if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);

    RequestDecoding decoded = decode_request_body(std::get<std::string>(body));
    if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
        co_return body_decode_rejection(*failure);
    }
    co_return std::get<StreamRequest>(std::move(decoded));
}

}  // namespace kestrovan
