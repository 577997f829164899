// The route table: the three routes, 404 and 405, and the cross-origin layer around them.
#include "host/routes.h"

#include <string>
#include <variant>

#include <boost/beast/http/field.hpp>

#include "api/generate_endpoint.h"
#include "api/generate_request.h"
#include "api/stream_session.h"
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

RouteAnswer answered(std::optional<HttpResponse> response) {
    return RouteAnswer{std::move(response), nullptr};
}

HttpResponse method_not_allowed(Route route) {
    HttpResponse response = empty_response(http::status::method_not_allowed);
    response.set(http::field::allow, allowed_methods(route));
    return response;
}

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
            co_return RouteAnswer{std::move(upgrade.response), std::move(upgrade.session)};
        }

        case Route::generate: {
            if (method != "POST") co_return answered(method_not_allowed(route));
            auto body = co_await read_generate_request(exchange);
            if (auto* rejection = std::get_if<HttpResponse>(&body)) {
                co_return answered(std::move(*rejection));
            }
            std::optional<HttpResponse> response = co_await generate_handler(
                std::move(engine), std::get<StreamRequest>(std::move(body)),
                ConnectionWatch(exchange.socket, exchange.buffer, exchange.peer_closed));
            co_return answered(std::move(response));
        }
    }
    co_return answered(empty_response(http::status::not_found));
}

}  // namespace

std::optional<Route> find_route(std::string_view target) {
    const std::string_view path = path_of(target);
    if (path == "/api/stream") return Route::stream;
    if (path == "/api/generate") return Route::generate;
    if (path == "/api/ping") return Route::ping;
    return std::nullopt;
}

std::string_view allowed_methods(Route route) {
    return route == Route::generate ? "POST" : "GET,HEAD";
}

HttpResponse ping_handler() {
    return plain_text_response(http::status::ok, "pong");
}

net::awaitable<RouteAnswer> answer_request(HttpExchange& exchange, std::shared_ptr<Engine> engine) {
    const auto& head = exchange.parser.get();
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
    if (answer.response) add_cross_origin_headers(*answer.response);
    co_return answer;
}

RouteFunction route_table(std::shared_ptr<Engine> engine) {
    return [engine = std::move(engine)](HttpExchange& exchange) {
        return answer_request(exchange, engine);
    };
}

}  // namespace kestrovan
