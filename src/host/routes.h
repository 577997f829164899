// The route table: the origin policy first, then the routes, 404 and 405, and cross-origin headers.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"
#include "http/http_exchange.h"
#include "http/http_response.h"
#include "http/origin_policy.h"
#include "http/route.h"

namespace kestrovan {

// The three routes, matched byte for byte on the path (the query takes no
// part, letter case counts, a trailing "/" makes another path).
enum class Route { stream, generate, ping };

// The route of a request-target (origin form, or absolute form by its path).
std::optional<Route> find_route(std::string_view target);

// The "allow" value of a route: "GET,HEAD" or "POST".
std::string_view allowed_methods(Route route);

// GET "/api/ping": 200, "pong" as plain text. Ignores the request.
HttpResponse ping_handler();

// The answer to a request the origin policy refuses: 403, a short plain-text
// body naming KESTROVAN_ALLOWED_ORIGINS, "vary: origin", and no cross-origin
// header, so that the page that sent it cannot read it.
HttpResponse origin_refused_response();

// Answers one request whose head is in exchange.parser. First the origin
// policy: a request with an Origin field it refuses (a preflight or an upgrade
// request too, on any path) gets origin_refused_response() and one log line,
// and nothing else happens. Otherwise the cross-origin preflight for OPTIONS,
// else the route (404 for an unknown path, 405 with "allow" for a method the
// path does not serve) with the cross-origin headers added to whatever it
// answers.
boost::asio::awaitable<RouteAnswer> answer_request(HttpExchange& exchange,
                                                   std::shared_ptr<Engine> engine,
                                                   std::shared_ptr<const OriginPolicy> origins);

// The route table as the connection loop takes it; without a policy, the
// default origins only.
RouteFunction route_table(std::shared_ptr<Engine> engine, OriginPolicy origins = OriginPolicy());

}  // namespace kestrovan
