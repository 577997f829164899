#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/stream_records.h"
#include "engine/error.h"
#include "engine/generation_loop.h"
#include "engine/token_queue.h"

namespace kestrovan {

struct AppState;

// Serves one request: obtains the model, runs the generation on a blocking
// worker with the session's history, stores the grown history and, on
// success, pushes the final {"token":"","done":true} before releasing
// `sender`. On failure nothing with done true is pushed and the error value
// (its message is the outermost context) is returned to the caller, which
// decides what the client sees. `calls` lets tests make the generation fail.
boost::asio::awaitable<Status> run_inference_outer(std::shared_ptr<AppState> state,
                                                   StreamRequest request, TokenSender sender,
                                                   LlamaCalls calls = {});

}  // namespace kestrovan
