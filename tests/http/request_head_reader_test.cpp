// The request head reader: what a connection's buffer costs once a head has been read.
#include "http/request_head_reader.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

namespace kestrovan {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;

struct HeadRead {
    RequestHeadReading reading;
    std::size_t buffer_capacity = 0;
};

net::awaitable<void> read_into(tcp::socket& socket, beast::flat_buffer& buffer,
                               RequestHeadParser& parser, RequestHeadReading& reading) {
    ReadDeadline deadline(socket, HttpTimeouts());
    reading = co_await read_request_head(socket, buffer, parser, deadline);
}

// Reads the head of `request`, sent whole by a client on a loopback connection.
HeadRead read_head_sent_as(const std::string& request) {
    net::io_context io;
    tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    net::write(client, net::buffer(request));

    HeadRead result;
    beast::flat_buffer buffer;
    RequestHeadParser parser;
    net::co_spawn(io, read_into(server, buffer, parser, result.reading), net::detached);
    io.run();
    result.buffer_capacity = buffer.capacity();
    return result;
}

std::string head_with_field_of(std::size_t value_size) {
    return "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(value_size, 'f') +
           "\r\n\r\n";
}

// Every connection keeps its buffer until it closes, and under churn of many
// short connections what each one reserved, freed on whichever worker thread
// it ended, stayed in the allocator's per-thread arenas: resident memory
// crept up with the number of connections served. A head takes a buffer about
// its own size, not a large fixed reservation.
TEST(RequestHeadReader, AHeadLeavesTheConnectionABufferAboutItsOwnSize) {
    constexpr std::size_t kSmallBuffer = 8 * 1024;
    const struct {
        const char* name;
        std::string request;
        std::size_t largest_buffer;
    } cases[] = {
        {"ping", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kSmallBuffer},
        {"WebSocket upgrade",
         "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://localhost:3000\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
         "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n",
         kSmallBuffer},
        // Larger heads still come whole, the buffer growing as they arrive.
        {"head of 40 KB", head_with_field_of(40'000), 2 * 40'000 + kSmallBuffer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeadRead read = read_head_sent_as(c.request);
        EXPECT_TRUE(read.reading.complete);
        EXPECT_LE(read.buffer_capacity, c.largest_buffer);
    }
}

}  // namespace
}  // namespace kestrovan
