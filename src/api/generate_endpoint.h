#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/connection_watch.h"
#include "api/http_response.h"
#include "api/stream_records.h"
#include "host/app_state.h"

namespace kestrovan {

// Serves POST "/api/generate" for a request the JSON body reader accepted:
// starts the inference job and answers once with the whole text. While it
// waits it watches the connection; when the client goes away it gives up at
// once (nullopt, nothing to send), releasing its end of the token queue so
// that the generation stops.
boost::asio::awaitable<std::optional<HttpResponse>> generate_handler(
    std::shared_ptr<AppState> state, StreamRequest request, ConnectionWatch watch);

}  // namespace kestrovan
