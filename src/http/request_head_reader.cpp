// Reads a request head within the size limits and answers what cannot be parsed (400, 414, 431).
#include "http/request_head_reader.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace kestrovan {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// The room asked for per read. The connection's buffer keeps its size for
// the connection's life, and a head is rarely over a kilobyte; a larger one
// grows the buffer as it comes. A first reservation of 64 KiB per connection
// left glibc's per-thread arenas holding ever more freed memory under
// connection churn.
constexpr std::size_t kReadChunk = 4 * 1024;

}  // namespace

HttpResponse protocol_answer(http::status status) {
    HttpResponse response = empty_response(status);
    response.keep_alive(false);
    return response;
}

HttpResponse request_timeout_answer(std::string text) {
    HttpResponse response = plain_text_response(http::status::request_timeout, std::move(text));
    response.keep_alive(false);
    return response;
}

HttpResponse protocol_answer_for(const beast::error_code& parse_error) {
    if (parse_error == http::error::header_limit) {
        return protocol_answer(http::status::request_header_fields_too_large);
    }
    return protocol_answer(http::status::bad_request);
}

std::optional<HttpResponse> check_request_head(const HttpRequestHead& head) {
    if (head.version() != 10 && head.version() != 11) {
        return protocol_answer(http::status::bad_request);
    }
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > kMaxHeaderFields) {
        return protocol_answer(http::status::request_header_fields_too_large);
    }
    if (head.target().size() > kMaxRequestTarget) {
        return protocol_answer(http::status::uri_too_long);
    }
    return std::nullopt;
}

namespace {

net::awaitable<RequestHeadReading> read_head_within_bounds(net::ip::tcp::socket& socket,
                                                           beast::flat_buffer& buffer,
                                                           RequestHeadParser& parser,
                                                           ReadDeadline& deadline) {
    // Bodies are limited by whoever reads them, not while the head is read.
    parser.body_limit(boost::none);

    // Bytes already in the buffer (a pipelined request) have started the head.
    bool started = buffer.size() > 0;
    deadline.expires_after(started ? deadline.timeouts().request_head : deadline.timeouts().idle);

    // Beast limits the request line and the fields separately; lowering the
    // limit by what has been taken so far makes it one limit for the head.
    std::size_t consumed = 0;
    for (;;) {
        if (buffer.size() > 0) {
            parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead - consumed));
            beast::error_code ec;
            std::size_t used = 0;
            try {
                used = parser.put(buffer.data(), ec);
            } catch (const std::length_error&) {
                // Beast's header store holds a field of at most 64 KiB; a
                // longer one cannot be taken however small the rest of the head.
                ec = http::error::header_limit;
            }
            buffer.consume(used);
            consumed += used;
            if (!ec && parser.is_header_done()) break;
            if (ec && ec != http::error::need_more) {
                co_return RequestHeadReading{false, protocol_answer_for(ec)};
            }
        }
        if (deadline.expired()) {
            // An idle connection is closed without a word; a client that has
            // begun a request is told why it gets no answer.
            if (!started) co_return RequestHeadReading{};
            co_return RequestHeadReading{
                false, request_timeout_answer("Timed out waiting for the request head")};
        }
        const auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadChunk),
                                                             net::as_tuple(net::use_awaitable));
        buffer.commit(n);
        if (n > 0 && !started) {
            started = true;
            deadline.expires_after(deadline.timeouts().request_head);
        }
        // Gone, possibly in the middle of a head; a read the deadline cancelled
        // is answered above.
        if (ec && !deadline.expired()) co_return RequestHeadReading{};
    }

    if (auto answer = check_request_head(parser.get().base())) {
        co_return RequestHeadReading{false, std::move(answer)};
    }
    co_return RequestHeadReading{true, std::nullopt};
}

}  // namespace

net::awaitable<RequestHeadReading> read_request_head(net::ip::tcp::socket& socket,
                                                     beast::flat_buffer& buffer,
                                                     RequestHeadParser& parser,
                                                     ReadDeadline& deadline) {
    RequestHeadReading reading = co_await read_head_within_bounds(socket, buffer, parser, deadline);
    deadline.expires_never();
    co_return reading;
}

}  // namespace kestrovan
