// The cross-origin headers of every answer and the answer to a preflight.
#pragma once

#include "http/http_response.h"

namespace kestrovan {

// The permissive cross-origin headers that wrap every route and fallback once
// the origin policy (http/origin_policy.h) has let a request through: any
// origin, any method, any request header, every response header exposed, no
// credentials, no max-age. A refused request never gets them.

// The answer to any OPTIONS request, given by the layer itself: 200, empty
// body, the allow-origin, vary, allow-methods and allow-headers headers.
HttpResponse preflight_response();

// What the layer adds to every other answer: a further "vary" value (one that
// is already there stays), then allow-origin and expose-headers, replacing
// any headers of these two names.
void add_cross_origin_headers(HttpResponse& response);

}  // namespace kestrovan
