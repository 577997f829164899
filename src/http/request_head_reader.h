// Reads a request head within the size limits and answers what cannot be parsed (400, 414, 431).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/http_response.h"
#include "http/read_deadline.h"
#include "http/websocket_upgrade.h"

namespace kestrovan {

// Limits of HTTP/1 request heads.
inline constexpr std::size_t kMaxRequestHead = 417'792;  // request line and fields together
inline constexpr std::size_t kMaxRequestTarget = 65'534;
inline constexpr std::size_t kMaxHeaderFields = 100;

// Reads the head only; whoever handles the request decides about the body.
using RequestHeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

struct RequestHeadReading {
    // The head is complete in the parser and within every limit.
    bool complete = false;
    // When not complete: the protocol answer to send before closing, if the
    // peer should get one (not when it simply went away).
    std::optional<HttpResponse> answer;
};

// Reads the next request head from `socket` into `parser`, taking bytes from
// `buffer` first; bytes past the head stay in `buffer`. The head as a whole
// must fit into kMaxRequestHead bytes. Until its first byte the connection
// is idle and may stay so for the idle bound, after which it ends without an
// answer; from its first byte the head must be complete within the head
// bound, or the answer is request_timeout_answer(). `deadline` is unset on
// return.
boost::asio::awaitable<RequestHeadReading> read_request_head(boost::asio::ip::tcp::socket& socket,
                                                             boost::beast::flat_buffer& buffer,
                                                             RequestHeadParser& parser,
                                                             ReadDeadline& deadline);

// The protocol answers, empty and without cross-origin headers: 400 for an
// unparsable head or an HTTP version other than 1.0 and 1.1, 414 for a
// request-target over kMaxRequestTarget bytes, 431 for more than
// kMaxHeaderFields fields, a head over kMaxRequestHead bytes, or a single
// field too long for Beast's header store (a value near 64 KiB).
HttpResponse protocol_answer(boost::beast::http::status status);

// 408 with a plain-text body, the connection closed after it: a request
// head or body that did not arrive within its bound. `text` says which.
HttpResponse request_timeout_answer(std::string text);

// The answer to a parser failure while reading a head.
HttpResponse protocol_answer_for(const boost::beast::error_code& parse_error);

// Checks of a complete head; nullopt when it is acceptable.
std::optional<HttpResponse> check_request_head(const HttpRequestHead& head);

}  // namespace kestrovan
