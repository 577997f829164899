// The route table: the origin policy first, then the routes, 404 and 405, and cross-origin headers.
#include "host/routes.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/field.hpp>

#include "api/generate_endpoint.h"
#include "api/generate_request.h"
#include "api/stream_session.h"
#include "common/activity_log.h"
#include "common/quoted_text.h"
#include "host/config.h"
#include "http/connection_watch.h"
#include "http/cross_origin.h"
#include "http/websocket_upgrade.h"

namespace kestrovan {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string_view path_of(std::string_view target) {
    // Absolute form ("http://host/path?query"): the path starts after the authority.
    if (const auto scheme_end = target.find("://");
        !target.empty() && target.front() != '/' && scheme_end != std::string_view::npos) {
        target.remove_prefix(scheme_end + 3);
        const auto path_start = target.find_first_of("/?");
        if (path_start == std::string_view::npos || target[path_start] == '?') return "/";
        target.remove_prefix(path_start);
    }
    return target.substr(0, target.find('?'));
}

// How much of an Origin value a log line shows, in bytes: browsers send
// short values, and a long one must not make a long line.
constexpr std::size_t kLoggedOriginBytes = 200;

// The cut comes before quoting, so the limit counts bytes of the value itself: 200 bytes are shown
// whole, 201 lose the last one and gain "...".
std::string quote_origin(std::string_view value) {
    if (value.size() <= kLoggedOriginBytes) return quote_text(value);
    return quote_text(value.substr(0, kLoggedOriginBytes)) + "...";
}

void log_refusal(const OriginCheck& check) {
    std::string values;
    for (const auto& value : check.values) {
        if (!values.empty()) values += ", ";
        values += quote_origin(value);
    }
    std::string_view reason = "not an allowed origin";
    if (check.verdict == OriginVerdict::malformed) reason = "not a well-formed origin";
    if (check.verdict == OriginVerdict::repeated) reason = "more than one Origin header";
    log_info("Refused request from origin " + values + ": " + std::string(reason));
}

// Wraps an answer that starts no WebSocket session. An empty `response` passes through as it is,
// which the generate route relies on.
RouteAnswer answered(std::optional<HttpResponse> response) {
    return RouteAnswer{std::move(response), nullptr};
}

HttpResponse method_not_allowed(Route route) {
    HttpResponse response = empty_response(http::status::method_not_allowed);
    response.set(http::field::allow, allowed_methods(route));
    return response;
}

// `exchange` is held by reference across suspensions, so the caller must keep it alive until the
// coroutine completes. Each case tests the method first, so a 405 costs neither a body read nor an
// upgrade check.
net::awaitable<RouteAnswer> answer_route(Route route, HttpExchange& exchange,
                                         std::shared_ptr<Engine> engine) {
    const std::string_view method = exchange.parser.get().method_string();
    switch (route) {
        case Route::ping:
            if (method != "GET" && method != "HEAD") co_return answered(method_not_allowed(route));
            co_return answered(ping_handler());

        case Route::stream: {
            if (method != "GET" && method != "HEAD") co_return answered(method_not_allowed(route));
            auto checked = check_websocket_upgrade(exchange.parser.get().base());
            if (auto* rejection = std::get_if<HttpResponse>(&checked)) {
                co_return answered(std::move(*rejection));
            }
            UpgradeAnswer upgrade =
                stream_handler(std::get<WebSocketUpgrade>(checked), std::move(engine));
            // Response and session travel together, because the session takes over the socket only
            // after the 101 answer.
            co_return RouteAnswer{std::move(upgrade.response), std::move(upgrade.session)};
        }

        case Route::generate: {
            if (method != "POST") co_return answered(method_not_allowed(route));
            auto body = co_await read_generate_request(exchange);
            if (auto* rejection = std::get_if<HttpResponse>(&body)) {
                co_return answered(std::move(*rejection));
            }
            // The watch reads from the same socket into the same buffer as the exchange, so it is
            // created only once the body has been read; running earlier, it could take bytes of
            // the body.
            std::optional<HttpResponse> response = co_await generate_handler(
                std::move(engine), std::get<StreamRequest>(std::move(body)),
                ConnectionWatch(exchange.socket, exchange.buffer, exchange.peer_closed));
            co_return answered(std::move(response));
        }
    }
    // Every case above returns, so only a value outside the enumerators gets here.
    co_return answered(empty_response(http::status::not_found));
}

}  // namespace

// Percent escapes are not decoded: "/api/%70ing" matches nothing.
std::optional<Route> find_route(std::string_view target) {
    const std::string_view path = path_of(target);
    if (path == "/api/stream") return Route::stream;
    if (path == "/api/generate") return Route::generate;
    if (path == "/api/ping") return Route::ping;
    return std::nullopt;
}

// These lists must agree with the method tests in answer_route, which are written separately.
std::string_view allowed_methods(Route route) {
    return route == Route::generate ? "POST" : "GET,HEAD";
}

HttpResponse ping_handler() {
    return plain_text_response(http::status::ok, "pong");
}

HttpResponse origin_refused_response() {
    HttpResponse response =
        plain_text_response(http::status::forbidden, "Origin not allowed; to allow it, add it to " +
                                                         std::string(kAllowedOriginsVariable));
    // The refusal depends on the Origin header, so a cache must not reuse it for a request from
    // another origin.
    response.set(http::field::vary, "origin");
    return response;
}

net::awaitable<RouteAnswer> answer_request(HttpExchange& exchange, std::shared_ptr<Engine> engine,
                                           std::shared_ptr<const OriginPolicy> origins) {
    const auto& head = exchange.parser.get();

    // The origin policy comes before everything else: a refused request
    // reaches no route, no body reader, no upgrade and no job.
    if (const OriginCheck origin = check_origin(head, *origins); !origin.passes()) {
        log_refusal(origin);
        co_return answered(origin_refused_response());
    }

    // Looked up before the OPTIONS test because a preflight names the route's methods; on an
    // unknown path it simply has no "allow".
    const std::optional<Route> route = find_route(head.target());

    // The cross-origin layer answers every preflight itself, on any path,
    // without reading the body.
    if (head.method_string() == "OPTIONS") {
        HttpResponse preflight = preflight_response();
        if (route) preflight.set(http::field::allow, allowed_methods(*route));
        co_return answered(std::move(preflight));
    }

    RouteAnswer answer = answered(empty_response(http::status::not_found));
    if (route) answer = co_await answer_route(*route, exchange, std::move(engine));
    // Rejections, 404 and 405 get the headers too, so a page can read why its request failed.
    // There may be no response at all after a generate request.
    if (answer.response) add_cross_origin_headers(*answer.response);
    co_return answer;
}

// The policy is moved once into a shared constant object. Each call copies both pointers into the
// coroutine's own parameters, so a request in progress does not depend on the closure staying
// alive.
RouteFunction route_table(std::shared_ptr<Engine> engine, OriginPolicy origins) {
    return [engine = std::move(engine),
            origins = std::make_shared<const OriginPolicy>(std::move(origins))](
               HttpExchange& exchange) { return answer_request(exchange, engine, origins); };
}

}  // namespace kestrovan
