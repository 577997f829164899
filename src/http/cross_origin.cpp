// The cross-origin headers of every answer and the answer to a preflight.
#include "http/cross_origin.h"

#include <string_view>

#include <boost/beast/http/field.hpp>

namespace kestrovan {

namespace http = boost::beast::http;

namespace {

// Answers differ by these request headers, so caches must key on them.
constexpr std::string_view kVaryList =
    "origin, access-control-request-method, access-control-request-headers";

}  // namespace

HttpResponse preflight_response() {
    HttpResponse response = empty_response(http::status::ok);
    response.set(http::field::access_control_allow_origin, "*");
    response.set(http::field::vary, kVaryList);
    response.set(http::field::access_control_allow_methods, "*");
    response.set(http::field::access_control_allow_headers, "*");
    return response;
}

void add_cross_origin_headers(HttpResponse& response) {
    response.insert(http::field::vary, kVaryList);
    response.set(http::field::access_control_allow_origin, "*");
    response.set(http::field::access_control_expose_headers, "*");
}

}  // namespace kestrovan
