// Reads the JSON body of a request: its content type, then the body itself within the size limit.
#include "http/json_body_reader.h"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/request_head_reader.h"

namespace kestrovan {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kBufferFailure = "Failed to buffer the request body: ";

// RFC 7230 tchar.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_visible_or_tab(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte < 0x7f);
}

// A parameter list after the first ";": name=value pairs separated by ";",
// blanks allowed before a name and after a quoted value, a value either a
// token or a quoted string. An empty list and a trailing ";" are fine.
bool parameters_are_well_formed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const std::size_t name_start = i;
        while (i < text.size() && is_token_char(text[i])) ++i;
        if (i == text.size() || text[i] != '=' || i == name_start) return false;
        ++i;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                const auto byte = static_cast<unsigned char>(text[i]);
                if (byte < 0x20 || byte == 0x7f) return false;
                ++i;
            }
            if (i == text.size()) return false;  // no closing quote
            ++i;
            while (i < text.size() && text[i] == ' ') ++i;
            if (i == text.size()) return true;
            if (text[i] != ';') return false;
            ++i;
        } else {
            while (i < text.size() && is_token_char(text[i])) ++i;
            if (i == text.size()) return true;
            if (text[i] != ';') return false;
            ++i;
        }
    }
    return true;
}

HttpResponse buffer_failure(http::status status, std::string_view reason) {
    return plain_text_response(status, std::string(kBufferFailure) + std::string(reason));
}

// The body within the limit, as read_json_body describes; the deadline set.
net::awaitable<std::variant<std::string, HttpResponse>> read_body(HttpExchange& exchange) {
    const auto& head = exchange.parser.get();

    // A client that waits for leave to send its body gets it now.
    const auto expect = head.find(http::field::expect);
    if (head.version() == 11 && expect != head.end() &&
        beast::iequals(expect->value(), "100-continue") && !exchange.parser.is_done()) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await net::async_write(exchange.socket, net::buffer(kContinue),
                                  net::as_tuple(net::use_awaitable));
    }

    http::request_parser<http::string_body> body_parser(std::move(exchange.parser));
    body_parser.body_limit(kMaxJsonBody);
    // Read by hand rather than with http::async_read, so that the deadline is
    // looked at before every read: a read that completed just as it passed
    // was not cancelled, and the next one would wait for ever.
    while (!body_parser.is_done()) {
        if (exchange.deadline.expired()) {
            co_return request_timeout_answer(std::string(kBufferFailure) + "timed out");
        }
        const auto [ec, n] = co_await http::async_read_some(
            exchange.socket, exchange.buffer, body_parser, net::as_tuple(net::use_awaitable));
        if (ec == http::error::body_limit) {
            co_return buffer_failure(http::status::payload_too_large, "length limit exceeded");
        }
        if (ec && !exchange.deadline.expired()) {
            co_return buffer_failure(http::status::bad_request, ec.message());
        }
    }
    exchange.body_read = true;
    co_return std::move(body_parser.get().body());
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    for (char c : value) {
        if (!is_visible_or_tab(c)) return false;
    }

    const std::size_t slash = value.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    const std::string_view type = value.substr(0, slash);
    for (char c : type) {
        if (!is_token_char(c)) return false;
    }

    // The subtype runs to the first ";"; its last "+" (not its first
    // character) starts a suffix.
    const std::size_t subtype_start = slash + 1;
    std::size_t end = subtype_start;
    std::size_t plus = std::string_view::npos;
    while (end < value.size() && value[end] != ';') {
        if (!is_token_char(value[end])) return false;
        if (value[end] == '+' && end > subtype_start) plus = end;
        ++end;
    }
    if (end < value.size()) {
        if (end == subtype_start) return false;
        if (!parameters_are_well_formed(value.substr(end + 1))) return false;
    }

    const std::string_view subtype_and_suffix = value.substr(subtype_start, end - subtype_start);
    const std::string_view subtype = plus == std::string_view::npos
                                         ? subtype_and_suffix
                                         : value.substr(subtype_start, plus - subtype_start);
    const std::string_view suffix = plus == std::string_view::npos
                                        ? std::string_view()
                                        : value.substr(plus + 1, end - plus - 1);

    return beast::iequals(type, "application") &&
           (beast::iequals(subtype, "json") || beast::iequals(suffix, "json"));
}

net::awaitable<std::variant<std::string, HttpResponse>> read_json_body(HttpExchange& exchange) {
    const auto& head = exchange.parser.get();
    const auto content_type = head.find(http::field::content_type);
    if (content_type == head.end() || !is_json_content_type(content_type->value())) {
        co_return plain_text_response(http::status::unsupported_media_type,
                                      "Expected request with `Content-Type: application/json`");
    }

    // An announced length over the limit is refused before anything is read.
    if (const auto length = exchange.parser.content_length(); length && *length > kMaxJsonBody) {
        co_return buffer_failure(http::status::payload_too_large, "length limit exceeded");
    }

    // The body has its own bound from here, the wait for the 100 included.
    exchange.deadline.expires_after(exchange.deadline.timeouts().request_body);
    std::variant<std::string, HttpResponse> body = co_await read_body(exchange);
    exchange.deadline.expires_never();
    co_return body;
}

}  // namespace kestrovan
