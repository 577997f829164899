// One connection of the real HTTP layer served on the calling thread, for the fuzz targets.
#pragma once

// Serves one connection of the real HTTP layer (serve_http_connection, with
// the route table, the body reader, the upgrade and the WebSocket session)
// over a loopback socket, on the calling thread so that every run of the same
// bytes takes the same course. Shared by the request-path fuzz targets and by
// the regression table of what they found.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace kestrovan::testing {

struct ConnectionOutcome {
    // The server's coroutine for the connection returned.
    bool server_finished = false;
    // Everything the server wrote before it closed.
    std::string received;
};

// Sends `bytes` as the whole of one client's traffic on a fresh connection,
// half-closes, and reads until the server closes. Returns once the server has
// finished with the connection and every task it started (inference jobs
// included) has ended, or after a generous limit.
ConnectionOutcome serve_single_connection(std::shared_ptr<Engine> engine, std::string_view bytes);

// Client traffic for a WebSocket session: a valid upgrade request, then the
// frames described by `input`. With an even first byte the rest is read as
// frame records, so that most frames are well-formed enough to reach the
// session:
//   [first header byte: FIN, RSV1-3, opcode; sent as it is]
//   [form: bits 0 and 1 both set = unmasked; bits 2-3: 1 = 16-bit length,
//    2 = 64-bit length, otherwise the shortest length form]
//   [payload length: 2 bytes big-endian, cut to what the input still holds]
//   [payload, masked here]
// With an odd first byte the rest goes on the wire as it is.
std::string websocket_traffic(std::string_view input);

// What is wrong with the server's side of the exchange, or nullopt: the
// connection must have ended, and what came back must be one of the
// service's answers (a status it can give, with a well-formed head). With
// `upgraded` the answer must be the 101, followed only by complete,
// unmasked, unfragmented text, close and pong frames, every text frame a
// stream response.
std::optional<std::string> find_exchange_fault(const ConnectionOutcome& outcome, bool upgraded);

}  // namespace kestrovan::testing
