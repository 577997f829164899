#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/http_exchange.h"
#include "api/http_response.h"
#include "api/stream_messages.h"
#include "api/stream_records.h"

namespace kestrovan {

// The largest request body the reader takes; a body of exactly this size is fine.
inline constexpr std::size_t kMaxJsonBody = 2 * 1024 * 1024;

// Whether a "content-type" value names JSON: visible ASCII and tabs only, a
// well-formed media type whose type is "application" and whose subtype (up
// to a "+") or "+" suffix is "json", compared without regard to case;
// parameters are ignored.
bool is_json_content_type(std::string_view value);

// The 400 or 422 answer for a body that did not decode.
HttpResponse body_decode_rejection(const DecodeFailure& failure);

// Reads the body of POST "/api/generate" and decodes it, in this order: the
// content type (415, the body left unread), the body size counted as it
// arrives (413 past kMaxJsonBody; 400 when the body cannot be read), then
// decode_request_body (400 or 422). Either the request or the rejection.
// Sets exchange.body_read once the whole body has been taken.
boost::asio::awaitable<std::variant<StreamRequest, HttpResponse>> read_json_body(
    HttpExchange& exchange);

}  // namespace kestrovan
