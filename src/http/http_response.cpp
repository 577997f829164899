// The answers the service writes over HTTP: plain text and empty ones.
#include "http/http_response.h"

#include <boost/beast/http/field.hpp>

namespace kestrovan {

namespace http = boost::beast::http;

HttpResponse plain_text_response(http::status status, std::string text) {
    HttpResponse response{status, 11};
    response.set(http::field::content_type, kPlainTextUtf8);
    response.body() = std::move(text);
    return response;
}

HttpResponse empty_response(http::status status) {
    return HttpResponse{status, 11};
}

}  // namespace kestrovan
