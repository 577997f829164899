#include "api/generate_endpoint.h"

#include <boost/beast/http/field.hpp>

#include "api/stream_messages.h"

namespace kestrovan {

namespace net = boost::asio;
namespace http = boost::beast::http;

// Until the inference job is wired in, every accepted request gets the final
// record of an empty generation.
net::awaitable<std::optional<HttpResponse>> generate_handler(std::shared_ptr<AppState> state,
                                                             StreamRequest request,
                                                             ConnectionWatch watch) {
    (void)state;
    (void)request;
    (void)watch;
    HttpResponse response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = encode_response(StreamResponse{"", true});
    co_return response;
}

}  // namespace kestrovan
