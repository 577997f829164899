// POST "/api/generate": starts the job and answers once with the whole text.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/stream_records.h"
#include "engine/engine.h"
#include "http/connection_watch.h"
#include "http/http_response.h"

namespace kestrovan {

// Serves POST "/api/generate" for a request whose body decoded: starts the
// job and answers once with the whole text (503 or 500 with the error report
// when the job fails before any text exists). While it waits it watches the
// connection; when the client goes away it gives up at once (nullopt,
// nothing to send), closing the job's answer so that the generation stops.
boost::asio::awaitable<std::optional<HttpResponse>> generate_handler(std::shared_ptr<Engine> engine,
                                                                     StreamRequest request,
                                                                     ConnectionWatch watch);

}  // namespace kestrovan
