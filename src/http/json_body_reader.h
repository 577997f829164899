// Reads the JSON body of a request: its content type, then the body itself within the size limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/http_exchange.h"
#include "http/http_response.h"

namespace kestrovan {

// The largest request body the reader takes; a body of exactly this size is fine.
inline constexpr std::size_t kMaxJsonBody = 2 * 1024 * 1024;

// Whether a "content-type" value names JSON: visible ASCII and tabs only, a
// well-formed media type whose type is "application" and whose subtype (up
// to a "+") or "+" suffix is "json", compared without regard to case;
// parameters are ignored.
bool is_json_content_type(std::string_view value);

// Reads the body of a request that must carry JSON, in this order: the
// content type (415, the body left unread), then the body size counted as it
// arrives (413 past kMaxJsonBody; 400 when the body cannot be read; 408 when
// it has not all arrived within the body bound of exchange.deadline). Either
// the whole body or the rejection. Sets exchange.body_read once the whole body
// has been taken. What the body means is for the route to decode.
boost::asio::awaitable<std::variant<std::string, HttpResponse>> read_json_body(
    HttpExchange& exchange);

}  // namespace kestrovan
