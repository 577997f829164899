// The inputs the request-path fuzz targets found worth keeping, as a table:
// each is one client's whole traffic on a connection of the in-process HTTP
// layer, and each must end with the connection closed and only answers the
// service can give. A crash or hang found by fuzzing gets its row here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/in_process_server.h"
#include "support/single_connection.h"
#include "support/websocket_frames.h"

namespace kestrovan {
namespace {

using testing::client_frame;
using testing::find_exchange_fault;
using testing::serve_single_connection;
using testing::upgrade_request;

struct Traffic {
    const char* name;
    std::string bytes;
    bool upgraded;              // a valid upgrade comes first
    std::string answer_begins;  // what the server's first bytes must be
};

std::string generate_request(std::string_view body, std::string_view extra = {}) {
    return "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

std::vector<Traffic> traffic_table() {
    const std::string request = R"({"prompt":"hi"})";
    return {
        // Found by request_path_fuzz: an upgrade in HTTP/1.0 is refused
        // with 426, an answer the first fuzz check did not know of.
        {"upgrade request in HTTP/1.0",
         "GET /api/stream HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         false, "HTTP/1.0 426 "},
        // Found by request_path_fuzz: while the generation ran, the
        // connection watch read the client's end of the stream; the answer
        // went out with keep-alive and the next read of the connection
        // waited for ever (Asio reports the end of a stream only once).
        {"a ping, then generate, then the client stops sending",
         "GET /api/ping HTTP/1.1\r\nHost: a\r\n\r\n" + generate_request(request), false,
         "HTTP/1.1 200 "},
        {"pipelined pings, the last one closing",
         "GET /api/ping HTTP/1.1\r\nHost: a\r\n\r\nHEAD /api/ping HTTP/1.1\r\nHost: a\r\n\r\n"
         "GET /api/ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         false, "HTTP/1.1 200 "},
        // The client's half-close reads as a client that went away; whether
        // the job's failure (no model) or the end of the stream comes first
        // decides whether an answer goes out.
        {"generate, then the client stops sending", generate_request(request), false, ""},
        {"body cut short by the end of the stream",
         "POST /api/generate HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
         "Content-Length: 100\r\n\r\n" +
             request,
         false, "HTTP/1.1 400 "},
        {"chunked body with a bad chunk size",
         "POST /api/generate HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\nzz\r\n" +
             request + "\r\n0\r\n\r\n",
         false, "HTTP/1.1 400 "},
        {"text request then close",
         client_frame(testing::kText, request) + client_frame(testing::kClose, "\x03\xe8"), true,
         "HTTP/1.1 101 "},
        {"fragmented request with a ping between the fragments",
         client_frame(testing::kText, R"({"prompt")", false) + client_frame(testing::kPing, "p") +
             client_frame(testing::kContinuation, R"(:"hi"})", true),
         true, "HTTP/1.1 101 "},
        {"frame header announcing 2^40 bytes",
         std::string("\x81\xff\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 14), true,
         "HTTP/1.1 101 "},
    };
}

TEST(ReliabilityRequestPath, FoundInputsEndCleanlyWithKnownAnswers) {
    const auto state = testing::make_test_engine("/nonexistent/reliability/model.gguf");
    for (const Traffic& row : traffic_table()) {
        SCOPED_TRACE(row.name);
        const std::string bytes = row.upgraded ? upgrade_request() + row.bytes : row.bytes;
        const auto outcome = serve_single_connection(state, bytes);
        const auto fault = find_exchange_fault(outcome, row.upgraded);
        EXPECT_FALSE(fault) << *fault;
        EXPECT_TRUE(outcome.received.starts_with(row.answer_begins)) << outcome.received;
    }
}

}  // namespace
}  // namespace kestrovan
