// Checks a request to open a WebSocket and writes the answer that accepts it.
#include "http/websocket_upgrade.h"

#include <array>
#include <cstdint>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "common/utf8.h"

namespace kestrovan {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Fixed by RFC 6455: the client appends the same text to the key it sent and compares the results,
// so one changed character makes it drop the connection.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Changes the bytes A to Z and leaves the rest alone, so neither the locale nor a multi-byte
// character can affect the match.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The first value of a header, if the header is there at all.
const http::fields::value_type* first_field(const HttpRequestHead& head, http::field name) {
    // With a repeated header, find gives the one that came first. The pointer leads into `head`
    // and is good only while that stays alive and unchanged.
    const auto it = head.find(name);
    return it == head.end() ? nullptr : &*it;
}

HttpResponse rejection(http::status status, std::string_view text) {
    return plain_text_response(status, std::string(text));
}

}  // namespace

std::variant<WebSocketUpgrade, HttpResponse> check_websocket_upgrade(const HttpRequestHead& head) {
    if (head.method_string() != "GET") {
        return rejection(http::status::method_not_allowed, "Request method must be `GET`");
    }

    const auto* connection = first_field(head, http::field::connection);
    // The null test must come first because the two after it read the value. "keep-alive, Upgrade"
    // passes; a value with broken UTF-8 is refused even if it contains the word.
    if (connection == nullptr || !is_valid_utf8(connection->value()) ||
        ascii_lower(connection->value()).find("upgrade") == std::string::npos) {
        return rejection(http::status::bad_request, "Connection header did not include 'upgrade'");
    }

    const auto* upgrade = first_field(head, http::field::upgrade);
    // The whole value must match here, in any letter case: "WebSocket" passes, "websocket, h2c"
    // does not.
    if (upgrade == nullptr || !beast::iequals(upgrade->value(), "websocket")) {
        return rejection(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    }

    const auto* version = first_field(head, http::field::sec_websocket_version);
    if (version == nullptr || version->value() != "13") {
        return rejection(http::status::bad_request,
                         "`Sec-WebSocket-Version` header did not include '13'");
    }

    const auto* key = first_field(head, http::field::sec_websocket_key);
    if (key == nullptr) {
        return rejection(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    }

    // Only HTTP/1.1 has the upgrade mechanism that hands the connection over.
    if (head.version() != 11) {
        // Beast holds HTTP/1.1 as 11, major times ten plus minor. As this test is last, an
        // HTTP/1.0 request without a key gets 400, not 426.
        return rejection(http::status::upgrade_required,
                         "WebSocket request couldn't be upgraded since no upgrade state was "
                         "present");
    }

    return WebSocketUpgrade{std::string(key->value())};
}

std::string websocket_accept_value(std::string_view key) {
    beast::detail::sha1_context context;
    beast::detail::init(context);
    beast::detail::update(context, key.data(), key.size());
    // Hashing in two steps gives the digest of key and GUID joined, without building that string.
    // The order matters.
    beast::detail::update(context, kWebSocketGuid.data(), kWebSocketGuid.size());
    std::array<char, beast::detail::sha1_context::digest_size> digest{};
    beast::detail::finish(context, digest.data());

    std::string accept(beast::detail::base64::encoded_size(digest.size()), '\0');
    // The 20-byte digest needs 4 * ((20 + 2) / 3) = 28 characters. The encoder writes no
    // terminator and returns the length it used, which becomes the string's size.
    accept.resize(beast::detail::base64::encode(accept.data(), digest.data(), digest.size()));
    return accept;
}

HttpResponse switching_protocols_response(const WebSocketUpgrade& upgrade) {
    HttpResponse response = empty_response(http::status::switching_protocols);
    response.set(http::field::connection, "upgrade");
    response.set(http::field::upgrade, "websocket");
    response.set(http::field::sec_websocket_accept, websocket_accept_value(upgrade.key));
    return response;
}

}  // namespace kestrovan
