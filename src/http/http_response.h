// The answers the service writes over HTTP: plain text and empty ones.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kestrovan {

// Every answer the service writes over HTTP, before framing headers are added.
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The content type of the ping answer and of every rejection text.
inline constexpr std::string_view kPlainTextUtf8 = "text/plain; charset=utf-8";

// A status with a plain-text body.
HttpResponse plain_text_response(boost::beast::http::status status, std::string text);

// A status with an empty body and no content type.
HttpResponse empty_response(boost::beast::http::status status);

}  // namespace kestrovan
