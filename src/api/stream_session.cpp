#include "api/stream_session.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api/error_report.h"
#include "api/stream_messages.h"
#include "engine/inference_job.h"
#include "engine/token_queue.h"
#include "host/activity_log.h"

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

// The job task of one request. It keeps a sending end of its own besides the
// job's, so the queue stays open until a failure has been reported: the
// session then sees the report before the end of the stream.
net::awaitable<void> run_stream_job(std::shared_ptr<AppState> state, StreamRequest request,
                                    TokenSender job_sender, TokenSender report_sender) {
    const Status status =
        co_await run_inference_outer(std::move(state), std::move(request), std::move(job_sender));
    // A report for a client that has gone (the queue is closed) is dropped.
    if (!status) co_await report_sender.push(StreamResponse{error_report(status.error()), true});
    report_sender.release();
}

// Sends every value of the queue as its own text message, each written out
// at once, until the queue ends or a send fails.
net::awaitable<void> forward_answer(WebSocketStream& socket, TokenReceiver& receiver) {
    socket.text(true);
    while (std::optional<StreamResponse> value = co_await receiver.next()) {
        const std::string message = encode_response(*value);
        const auto [ec, n] =
            co_await socket.async_write(net::buffer(message), net::as_tuple(net::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace

UpgradeAnswer stream_handler(const WebSocketUpgrade& upgrade, std::shared_ptr<AppState> state) {
    return UpgradeAnswer{switching_protocols_response(upgrade),
                         [state = std::move(state)](WebSocketStream socket) {
                             return handle_socket(std::move(socket), state);
                         }};
}

// Requests on one connection are served strictly one after another: while a
// job's answer is forwarded the socket is not read, so whatever the client
// sends meanwhile (a next request, a ping, a close) waits until the answer
// has ended.
net::awaitable<void> handle_socket(WebSocketStream socket, std::shared_ptr<AppState> state) {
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

        auto [sender, receiver] = make_token_queue(executor, kTokenQueueCapacity);
        TokenSender report_sender = sender;
        net::co_spawn(executor,
                      run_stream_job(state, std::get<StreamRequest>(std::move(decoded)),
                                     std::move(sender), std::move(report_sender)),
                      net::detached);
        co_await forward_answer(socket, receiver);
        // Closes the queue if the job still runs (a failed send): its next
        // push fails and the generation stops.
        receiver.close();
    }
    state.reset();
}

}  // namespace kestrovan
