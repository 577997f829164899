// The WebSocket session of GET "/api/stream": a request per text message, a message per piece.
#include "api/stream_session.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "api/job_records.h"
#include "api/stream_messages.h"
#include "common/activity_log.h"
#include "engine/job.h"
#include "http/taken_frames.h"

namespace kestrovan {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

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

// Text messages read while an answer is forwarded wait for their turn; so
// many at most, and while they hold less than one largest message together.
// Beyond that the session stops reading until one has been taken.
constexpr std::size_t kMaxWaitingRequests = 4;
constexpr std::size_t kMaxWaitingBytes = kMaxWebSocketMessage;

// A wake-up without data; a full bell means one is already pending, so
// ringing it twice loses nothing.
using Bell = net::experimental::channel<void(boost::system::error_code)>;

// What the reader and the forwarder of one connection share. Both run on
// the connection's strand, and so does the WebSocket layer's control
// callback: nothing here needs a lock.
struct Session {
    explicit Session(const net::any_io_executor& executor)
        : message_or_end(executor, 1), room(executor, 1) {}

    std::deque<std::string> waiting;  // text messages in arrival order, not yet served
    std::size_t waiting_bytes = 0;
    // Set once the connection is ending (a Close from the client, the end of
    // the stream, a failed read or write): nothing more is read, served or sent.
    bool ending = false;
    JobAnswer* current = nullptr;  // the answer being forwarded, if any
    Bell message_or_end;           // the forwarder waits on it
    Bell room;                     // the reader waits on it while the waiting list is full

    static void ring(Bell& bell) { bell.try_send(boost::system::error_code{}); }

    bool has_room() const {
        return waiting.size() < kMaxWaitingRequests && waiting_bytes < kMaxWaitingBytes;
    }

    // Stops the job whose answer is being forwarded (see JobAnswer::close).
    void end() {
        ending = true;
        if (current) current->close();
        ring(message_or_end);
        ring(room);
    }
};

// Sends one record as its own text message, written out at once.
net::awaitable<bool> send_record(WebSocketStream& socket, const StreamResponse& record) {
    const std::string message = encode_response(record);
    const auto [ec, n] =
        co_await socket.async_write(net::buffer(message), net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// Sends every piece of the answer, then the final message or the error
// report, until the answer ends or a send fails. False when a send failed.
// Nothing more is sent once the connection is ending.
// The generation is told how many pieces the client has taken: those
// whose frames have left the socket's send queue, not those written into
// it, so that a client whose kernel lets in a few bytes now and then is seen
// to take next to nothing.
net::awaitable<bool> forward_answer(WebSocketStream& socket, JobAnswer& answer,
                                    const Session& session, TakenFrames& taken) {
    socket.text(true);
    while (std::optional<std::string> piece = co_await answer.next_piece()) {
        if (session.ending) co_return true;
        if (!co_await send_record(socket, piece_record(std::move(*piece)))) co_return false;
        taken.frame_written();
    }
    if (session.ending) co_return true;
    if (std::optional<JobOutcome> outcome = answer.outcome()) {
        co_return co_await send_record(socket, final_record(*outcome));
    }
    co_return true;
}

// Reads the connection until it ends. The WebSocket layer answers a Ping
// with a Pong and a Close with a Close from inside the read, serialised with
// the forwarder's writes. Text messages join the waiting list; binary
// messages are not requests.
net::awaitable<void> read_messages(WebSocketStream& socket, Session& session) {
    beast::flat_buffer buffer;
    while (!session.ending) {
        if (!session.has_room()) {
            co_await session.room.async_receive(net::as_tuple(net::use_awaitable));
            continue;
        }
        const auto [ec, n] = co_await socket.async_read(buffer, net::as_tuple(net::use_awaitable));
        if (ec) break;
        if (!socket.got_text()) {
            buffer.consume(buffer.size());
            continue;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        session.waiting_bytes += text.size();
        session.waiting.push_back(std::move(text));
        Session::ring(session.message_or_end);
    }
    session.end();
}

// Serves the waiting messages one after another, in arrival order: each is
// logged when its turn comes, and a request's answer is forwarded to its end
// before the next message is taken.
net::awaitable<void> serve_messages(WebSocketStream& socket, Session& session,
                                    const std::shared_ptr<Engine>& engine) {
    const auto executor = co_await net::this_coro::executor;
    for (;;) {
        while (session.waiting.empty() && !session.ending) {
            co_await session.message_or_end.async_receive(net::as_tuple(net::use_awaitable));
        }
        // Requests still waiting when the connection ends are never answered.
        if (session.ending) co_return;
        std::string text = std::move(session.waiting.front());
        session.waiting.pop_front();
        session.waiting_bytes -= text.size();
        Session::ring(session.room);

        log_info("Received message: " +
                 std::string(first_scalar_values(text, kLoggedScalarValues)));
        RequestDecoding decoded = decode_request(text);
        if (!std::holds_alternative<StreamRequest>(decoded)) continue;

        StreamRequest request = std::get<StreamRequest>(std::move(decoded));
        JobAnswer answer =
            start_job(executor, engine, std::move(request.prompt), std::move(request.session_id));
        session.current = &answer;
        const auto taken = std::make_shared<TakenFrames>(
            socket.next_layer().next_layer().native_handle(), socket.next_layer().bytes_written());
        // The scheduler may still ask until the generation has ended; the
        // socket is not asked about once the answer is over, on every path
        // (a coroutine destroyed while it waits included).
        const std::unique_ptr<TakenFrames, void (*)(TakenFrames*)> detach_at_end(
            taken.get(), [](TakenFrames* frames) { frames->detach(); });
        answer.measure_taken([taken] { return taken->taken(); });
        const bool sent = co_await forward_answer(socket, answer, session, *taken);
        session.current = nullptr;
        // Closes the answer if the job still runs (the connection is ending),
        // which stops the job.
        answer.close();
        if (!sent) {
            // A connection that cannot be written to is over: the pending
            // read is cancelled, which ends the reader.
            beast::error_code ignored;
            socket.next_layer().next_layer().cancel(ignored);
            session.end();
            co_return;
        }
    }
}

}  // namespace

UpgradeAnswer stream_handler(const WebSocketUpgrade& upgrade, std::shared_ptr<Engine> engine) {
    return UpgradeAnswer{switching_protocols_response(upgrade),
                         [engine = std::move(engine)](WebSocketStream socket) {
                             return handle_socket(std::move(socket), engine);
                         }};
}

// The client is heard while it is answered: one coroutine reads the
// connection all the time, another serves the requests strictly one after
// another. A Ping is answered during an answer; a Close (answered with a
// Close), the end of the stream or a failed read stops the job under way at
// once. Requests that arrive during an answer wait for their turn.
net::awaitable<void> handle_socket(WebSocketStream socket, std::shared_ptr<Engine> engine) {
    using namespace net::experimental::awaitable_operators;
    log_info("New client connected");
    const auto executor = co_await net::this_coro::executor;
    Session session(executor);
    // The WebSocket layer reports a Close as soon as it has read it, before it
    // answers it and waits for the client to close the connection.
    socket.control_callback([&session](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) session.end();
    });
    co_await (read_messages(socket, session) && serve_messages(socket, session, engine));
    socket.control_callback();
    engine.reset();
}

}  // namespace kestrovan
