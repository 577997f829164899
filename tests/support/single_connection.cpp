// One connection of the real HTTP layer served on the calling thread, for the fuzz targets.
#include "support/single_connection.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "host/routes.h"
#include "http/http_connection.h"
#include "support/websocket_frames.h"

namespace kestrovan::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using net::ip::tcp;

namespace {

// One runtime and one listener for every connection of the process; each
// call runs the runtime on the caller's thread until the connection is done.
struct Loopback {
    net::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
};

Loopback& loopback() {
    static Loopback instance;
    return instance;
}

net::awaitable<void> act_as_client(tcp::socket& client, std::string_view bytes,
                                   std::string& received) {
    // The server may close before it has taken everything (after a 400, say);
    // the write then fails, which is fine.
    co_await net::async_write(client, net::buffer(bytes.data(), bytes.size()),
                              net::as_tuple(net::use_awaitable));
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    char chunk[16 * 1024];
    for (;;) {
        const auto [ec, n] =
            co_await client.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
        received.append(chunk, n);
        if (ec) break;
    }
}

}  // namespace

ConnectionOutcome serve_single_connection(std::shared_ptr<Engine> engine, std::string_view bytes) {
    Loopback& l = loopback();
    l.io.restart();

    // A fuzzer's timer signal may interrupt the blocking calls; the connection
    // is made all the same, so the interrupted call is only waited out.
    tcp::socket client(l.io);
    boost::system::error_code ec;
    client.connect(l.acceptor.local_endpoint(), ec);
    if (ec == net::error::interrupted) client.wait(tcp::socket::wait_write, ec);
    if (ec) throw boost::system::system_error(ec, "connect");
    tcp::socket server(l.io);
    do {
        l.acceptor.accept(server, ec);
    } while (ec == net::error::interrupted);
    if (ec) throw boost::system::system_error(ec, "accept");

    ConnectionOutcome outcome;
    net::co_spawn(
        l.io,
        [&outcome, server = std::move(server),
         routes = route_table(std::move(engine))]() mutable -> net::awaitable<void> {
            co_await serve_http_connection(std::move(server), std::move(routes));
            outcome.server_finished = true;
        },
        net::detached);
    net::co_spawn(l.io, act_as_client(client, bytes, outcome.received), net::detached);

    // Everything ends by itself once the client has half-closed: the server
    // sees the end of the stream wherever it reads. The limit only turns a
    // hang into a finding instead of a stalled run.
    l.io.run_for(std::chrono::seconds(20));

    // Closing with a reset leaves no TIME_WAIT behind on either side, so that
    // thousands of connections in a row do not use up the loopback's ports.
    boost::system::error_code ignored;
    client.set_option(net::socket_base::linger(true, 0), ignored);
    client.close(ignored);
    return outcome;
}

std::string websocket_traffic(std::string_view input) {
    std::string traffic = upgrade_request();
    if (input.empty()) return traffic;
    const bool raw = (static_cast<unsigned char>(input.front()) & 1) != 0;
    input.remove_prefix(1);
    if (raw) return traffic.append(input);

    while (input.size() >= 4) {
        const auto first = static_cast<unsigned char>(input[0]);
        const auto form = static_cast<unsigned char>(input[1]);
        std::size_t size =
            (static_cast<unsigned char>(input[2]) << 8) | static_cast<unsigned char>(input[3]);
        input.remove_prefix(4);
        if (size > input.size()) size = input.size();
        const std::string_view payload = input.substr(0, size);
        input.remove_prefix(size);

        const bool masked = (form & 3) != 3;
        const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
        // The header with the shortest length form, then the length widened
        // when the record asks for a longer form.
        std::string frame =
            client_frame(first & 0x0f, payload, true, masked ? std::optional(key) : std::nullopt);
        frame[0] = static_cast<char>(first);
        const unsigned length_form = (form >> 2) & 3;
        if (length_form == 1 || length_form == 2) {  // a payload here is under 64 KiB
            const std::size_t old_length_bytes = size < 126 ? 0 : (size <= 0xffff ? 2 : 8);
            std::string length(
                1, static_cast<char>((masked ? 0x80 : 0) | (length_form == 1 ? 126 : 127)));
            const int bytes = length_form == 1 ? 2 : 8;
            for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
                length += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff);
            }
            frame.replace(1, 1 + old_length_bytes, length);
        }
        traffic += frame;
    }
    return traffic;
}

namespace {

// The head of the first response, or a description of what is wrong with it.
std::optional<std::string> check_first_head(std::string_view received, unsigned& status,
                                            std::size_t& head_size) {
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the head only
    beast::error_code ec;
    head_size = parser.put(net::buffer(received.data(), received.size()), ec);
    if (ec || !parser.is_header_done()) {
        return "the answer does not begin with a complete response head: " +
               std::string(received.substr(0, 200));
    }
    status = parser.get().result_int();
    // 500 and 503: a generation that failed before its first piece.
    // 403: an Origin the policy refuses.
    static const std::set<unsigned> statuses{101, 200, 400, 403, 404, 405, 413,
                                             414, 415, 422, 426, 431, 500, 503};
    if (!statuses.contains(status))
        return "an answer the service never gives: " + std::to_string(status);
    return std::nullopt;
}

bool is_stream_response(std::string_view text) {
    return text.starts_with("{\"token\":\"") &&
           (text.ends_with("\",\"done\":true}") || text.ends_with("\",\"done\":false}"));
}

std::optional<std::string> check_server_frames(std::string_view bytes) {
    while (!bytes.empty()) {
        if (bytes.size() < 2) return std::string("a frame cut short in its header");
        const auto byte0 = static_cast<unsigned char>(bytes[0]);
        const auto byte1 = static_cast<unsigned char>(bytes[1]);
        const unsigned opcode = byte0 & 0x0f;
        if ((byte0 & 0xf0) != 0x80)
            return "a fragmented frame or one with RSV bits: " + std::to_string(byte0);
        if (byte1 & 0x80) return std::string("a masked server frame");
        if (opcode != kText && opcode != kClose && opcode != kPong) {
            return "a server frame with opcode " + std::to_string(opcode);
        }
        std::uint64_t size = byte1 & 0x7f;
        std::size_t at = 2;
        if (size >= 126) {
            const std::size_t length_bytes = size == 126 ? 2 : 8;
            if (bytes.size() < 2 + length_bytes)
                return std::string("a frame cut short in its length");
            size = 0;
            for (std::size_t i = 0; i < length_bytes; ++i) {
                size = (size << 8) | static_cast<unsigned char>(bytes[2 + i]);
            }
            at += length_bytes;
        }
        if (bytes.size() - at < size) return std::string("a frame cut short in its payload");
        const std::string_view payload = bytes.substr(at, size);
        if (opcode == kText && !is_stream_response(payload)) {
            return "a text frame that is not a stream response: " +
                   std::string(payload.substr(0, 200));
        }
        if (opcode == kClose && payload.size() == 1)
            return std::string("a close frame of one byte");
        bytes.remove_prefix(at + size);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_exchange_fault(const ConnectionOutcome& outcome, bool upgraded) {
    if (!outcome.server_finished) {
        return std::string("the connection did not end after the client had half-closed it");
    }
    if (outcome.received.empty()) {
        if (upgraded) return std::string("no answer to a valid upgrade request");
        return std::nullopt;
    }
    // A request that asks to hear "100 Continue" before it sends its body
    // gets that interim answer first when its body has not arrived yet.
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string_view received = outcome.received;
    if (received.starts_with(kContinue)) received.remove_prefix(kContinue.size());
    if (received.empty()) return std::string("only an interim 100 Continue, no answer");
    unsigned status = 0;
    std::size_t head_size = 0;
    if (auto fault = check_first_head(received, status, head_size)) return fault;
    if (upgraded && status != 101) return "a valid upgrade answered with " + std::to_string(status);
    if (status == 101) return check_server_frames(received.substr(head_size));
    return std::nullopt;
}

}  // namespace kestrovan::testing
