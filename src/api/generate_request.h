// The request of POST "/api/generate": the JSON body decoded as a StreamRequest.
#pragma once

#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/stream_messages.h"
#include "api/stream_records.h"
#include "http/http_exchange.h"
#include "http/http_response.h"

namespace kestrovan {

// The 400 or 422 answer for a body that did not decode.
HttpResponse body_decode_rejection(const DecodeFailure& failure);

// Reads the body (415, 413 or 400 from the HTTP layer) and decodes it with
// decode_request_body (400 or 422). Either the request or the rejection.
boost::asio::awaitable<std::variant<StreamRequest, HttpResponse>> read_generate_request(
    HttpExchange& exchange);

}  // namespace kestrovan
