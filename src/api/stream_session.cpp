// The WebSocket session of GET "/api/stream": a request per text message, a message per piece.
#include "api/stream_session.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api/job_records.h"
#include "api/stream_messages.h"
#include "common/activity_log.h"
#include "engine/job.h"

namespace kestrovan {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// How much of a received message the log shows, in Unicode scalar values.
constexpr std::size_t kLoggedScalarValues = 50;

// The first `count` scalar values of UTF-8 text. The WebSocket layer has
// already refused text messages that are not valid UTF-8, so every byte that
// is not a continuation byte begins a scalar value.
std::string_view first_scalar_values(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool continuation = (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
        if (!continuation && seen++ == count) return text.substr(0, at);
    }
    return text;
}

// Sends one record as its own text message, written out at once.
net::awaitable<bool> send_record(WebSocketStream& socket, const StreamResponse& record) {
    const std::string message = encode_response(record);
    const auto [ec, n] =
        co_await socket.async_write(net::buffer(message), net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// Sends every piece of the answer, then the final message or the error
// report, until the answer ends or a send fails.
net::awaitable<void> forward_answer(WebSocketStream& socket, JobAnswer& answer) {
    socket.text(true);
    while (std::optional<std::string> piece = co_await answer.next_piece()) {
        if (!co_await send_record(socket, piece_record(std::move(*piece)))) co_return;
    }
    if (std::optional<JobOutcome> outcome = answer.outcome()) {
        co_await send_record(socket, final_record(*outcome));
    }
}

}  // namespace

UpgradeAnswer stream_handler(const WebSocketUpgrade& upgrade, std::shared_ptr<Engine> engine) {
    return UpgradeAnswer{switching_protocols_response(upgrade),
                         [engine = std::move(engine)](WebSocketStream socket) {
                             return handle_socket(std::move(socket), engine);
                         }};
}

// Requests on one connection are served strictly one after another: while a
// job's answer is forwarded the socket is not read, so whatever the client
// sends meanwhile (a next request, a ping, a close) waits until the answer
// has ended.
net::awaitable<void> handle_socket(WebSocketStream socket, std::shared_ptr<Engine> engine) {
    log_info("New client connected");
    const auto executor = co_await net::this_coro::executor;
    beast::flat_buffer buffer;
    for (;;) {
        const auto [ec, n] = co_await socket.async_read(buffer, net::as_tuple(net::use_awaitable));
        if (ec) break;
        // Pings and closes are answered by the WebSocket layer inside the
        // read; binary messages are not requests.
        if (!socket.got_text()) {
            buffer.consume(buffer.size());
            continue;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        log_info("Received message: " +
                 std::string(first_scalar_values(text, kLoggedScalarValues)));

        RequestDecoding decoded = decode_request(text);
        if (!std::holds_alternative<StreamRequest>(decoded)) continue;

        StreamRequest request = std::get<StreamRequest>(std::move(decoded));
        JobAnswer answer =
            start_job(executor, engine, std::move(request.prompt), std::move(request.session_id));
        co_await forward_answer(socket, answer);
        // Closes the queue if the job still runs (a failed send): its next
        // push fails and the generation stops.
        answer.close();
    }
    engine.reset();
}

}  // namespace kestrovan
